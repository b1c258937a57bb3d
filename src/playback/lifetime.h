#pragma once

#include <memory>

namespace parvolane {

// Tells work that waited (a load, a seek, a timer) whether what it belongs to still stands: the engine
// itself, and the run of work begun since the last renewal (a later start abandons what came before). The
// tokens share the state, so they can be asked after the engine is gone.
class Lifetime {
    struct State {
        bool alive = true;
        unsigned epoch = 0;
    };

public:
    class Token {
    public:
        bool engineAlive() const { return m_state->alive; }
        // The engine lives and nothing was abandoned since this token was taken.
        bool current() const { return m_state->alive && m_state->epoch == m_epoch; }

    private:
        friend class Lifetime;
        Token(std::shared_ptr<const State> state, unsigned epoch)
            : m_state(std::move(state)), m_epoch(epoch) {}
        std::shared_ptr<const State> m_state;
        unsigned m_epoch;
    };

    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() { end(); }

    // The engine is going: every token is void from now on.
    void end() { m_state->alive = false; }

    Token token() const { return Token(m_state, m_state->epoch); }
    // Voids every token taken so far.
    void renew() { ++m_state->epoch; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace parvolane
