#pragma once

#include <functional>

#include "http_server.h"

namespace parvolane::server {

// A request answered from another thread once its head is in (a body, which these requests do not use, is
// read and dropped): the connection waits suspended while its HTTP worker serves the others.
class DeferredExchange final : public Exchange {
public:
    using Start = std::function<void(std::function<void(Response)> respond)>;

    explicit DeferredExchange(Start start) : m_start(std::move(start)) {}

    std::optional<Response> onBody(std::string_view) override { return std::nullopt; }
    void onComplete(std::function<void(Response)> respond) override { m_start(std::move(respond)); }

private:
    Start m_start;
};

} // namespace parvolane::server
