#pragma once

#include <functional>
#include <string>

#include "http_server.h"

namespace parvolane::server {

// Collects a small request body (a JSON request) up to a limit, then hands it on whole.
class BufferedExchange final : public Exchange {
public:
    using Handler = std::function<void(std::string body, std::function<void(Response)> respond)>;

    BufferedExchange(std::size_t limit, Handler handler) : m_limit(limit), m_handler(std::move(handler)) {}

    static Response tooLarge() { return Response::error(413, "The request is too large."); }

    std::optional<Response> onBody(std::string_view data) override {
        if (m_body.size() + data.size() > m_limit) return tooLarge();
        m_body.append(data);
        return std::nullopt;
    }
    void onComplete(std::function<void(Response)> respond) override {
        m_handler(std::move(m_body), std::move(respond));
    }

private:
    std::size_t m_limit;
    Handler m_handler;
    std::string m_body;
};

} // namespace parvolane::server
