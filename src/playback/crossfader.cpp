#include "playback/crossfader.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <numbers>

#include <QCoreApplication>

#include "platform/logging.h"

namespace parvolane {

using namespace std::chrono_literals;

namespace {

constexpr auto kTickInterval = 33ms;
constexpr auto kSilentTail = 250ms;
constexpr auto kRampStepInterval = 100ms;
constexpr int kRampSteps = 20;

struct FadeState {
    bool finished = false;
    bool reachedEnd = false;
    bool faded = false; // both volumes at their end, the outgoing deck playing on silent
    std::coroutine_handle<> waiter;
};

struct FadeAwaiter {
    std::shared_ptr<FadeState> state;
    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    bool await_resume() const noexcept { return state->reachedEnd; }
};

} // namespace

Crossfader::Crossfader(TimeSource& time) : m_time(time) {}

Crossfader::~Crossfader() {
    // A fade still waited for ends unfinished, so its transition ends too (its engine is gone) and is freed.
    finish(false);
}

std::optional<std::pair<AudioPlayer*, AudioPlayer*>> Crossfader::players() const {
    if (!m_players.first) return std::nullopt;
    return m_players;
}

void Crossfader::finish(bool reachedEnd) {
    m_timer.reset();
    m_tick = {};
    m_runningSince.reset();
    m_players = {nullptr, nullptr};
    if (m_done) std::exchange(m_done, {})(reachedEnd);
}

void Crossfader::hold() {
    if (!m_runningSince) return;
    m_elapsed += m_time.now() - *m_runningSince;
    m_runningSince.reset();
    m_timer.reset();
}

void Crossfader::resume() {
    if (m_runningSince || !m_tick) return;
    m_runningSince = m_time.now();
    m_timer = m_time.startTimer(kTickInterval, true, [this]() {
        // A copy: the tick may end the fade, which drops the stored one.
        if (const auto tick = m_tick) tick();
    });
}

QCoro::Task<bool> Crossfader::run(AudioPlayer* outgoing, AudioPlayer* incoming, double seconds,
                                  std::function<void(double)> progress) {
    const std::chrono::milliseconds total{std::max<long long>(200, std::llround(seconds * 1000.0))};
    finish(false);
    auto state = std::make_shared<FadeState>();
    m_done = [this, state](bool reachedEnd) {
        if (state->finished) return;
        state->finished = true;
        state->reachedEnd = reachedEnd;
        // Queued on the application, not on this fader: it may be destroyed before the call runs.
        if (auto waiter = std::exchange(state->waiter, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter]() { waiter.resume(); }, Qt::QueuedConnection);
    };
    m_players = {outgoing, incoming};
    m_elapsed = TimeSource::Duration::zero();
    // Time held by a pause does not count.
    m_tick = [=, this]() {
        TimeSource::Duration running = m_elapsed;
        if (m_runningSince) running += m_time.now() - *m_runningSince;
        // The outgoing deck plays on silent for a moment before it is paused: a sound server that resamples
        // the deck's stream keeps the last millisecond it heard and plays it at the deck's next start.
        if (state->faded) {
            if (running >= total + kSilentTail) finish(true);
            return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(running);
        const double t =
            std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 0.0, 1.0);
        try {
            outgoing->setVolume(std::cos(t * std::numbers::pi / 2.0));
            incoming->setVolume(std::sin(t * std::numbers::pi / 2.0));
        } catch (...) {
            qCWarning(lcEngine) << "A fade step failed:" << describeFailure(std::current_exception());
            finish(false);
            return;
        }
        progress(t);
        state->faded = t >= 1.0;
    };
    resume();
    // Named, not a temporary (docs/coroutines.md).
    FadeAwaiter awaiter{state};
    const bool reachedEnd = co_await awaiter;
    co_return reachedEnd;
}

QCoro::Task<> Crossfader::rampToNormal(AudioPlayer* player, double normal) {
    m_ramps.renew();
    m_ramping = player;
    const Lifetime::Token token = m_ramps.token();
    TimeSource& time = m_time;
    const double v = player->speed();
    double last = v;
    for (int i = 1; i <= kRampSteps; ++i) {
        co_await time.sleep(kRampStepInterval);
        // Held, replaced or gone with its crossfader: nothing of this object may be touched any more.
        if (!token.current()) co_return;
        // Someone else set the speed (a stop, a practice tempo): the deck is no longer this ramp's.
        if (player->speed() != last) {
            m_ramping = nullptr;
            co_return;
        }
        last = i == kRampSteps ? normal : v + (static_cast<double>(i) / kRampSteps) * (normal - v);
        player->setSpeed(last);
    }
    m_ramping = nullptr;
}

} // namespace parvolane
