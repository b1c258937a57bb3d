#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

struct MHD_Daemon;
struct MHD_Connection;

// The HTTP side over libmicrohttpd: a pool of threads, each serving many connections; request bodies reach an
// Exchange as they arrive; answers may come later from another thread (the connection waits suspended).
namespace parvolane::server {

struct Response {
    int status = 200;
    std::string body;
    // A body kept elsewhere too (a cache): sent from there without a copy, in place of `body`.
    std::shared_ptr<const std::string> sharedBody;
    const char* contentType = "application/json";
    // A streamed body of streamSize bytes: reader(offset, buffer, room) gives the bytes written into the
    // buffer, or -1 when the body cannot go on (the connection is then closed).
    std::function<long(std::uint64_t offset, char* buffer, std::size_t room)> reader;
    std::uint64_t streamSize = 0;
    // Sent as Retry-After when above 0: every 429 and 503 says when to come back.
    std::int64_t retryAfterSeconds = 0;

    static Response json(std::string body);
    static Response json(std::shared_ptr<const std::string> body);
    // {"error": message}
    static Response error(int status, std::string_view message);
    // A refusal that passes with time (429, 503), with the wait in seconds (at least 1).
    static Response retryLater(int status, std::string_view message, std::int64_t seconds);
};

struct RequestHead {
    std::string method;
    std::string path;
    std::string client; // the peer's address, or the forwarded one behind a trusted proxy
    std::optional<std::uint64_t> contentLength;
    MHD_Connection* connection = nullptr;

    // A request header's value; empty when absent.
    std::string header(const char* name) const;
};

class Exchange {
public:
    virtual ~Exchange() = default;
    // A piece of the body as it arrives. A response returned here refuses the request: onAbort follows at
    // once, no more body reaches the exchange, and the response is sent when the body has ended (the rest of
    // it is read and dropped up to a bound, past which the connection is closed).
    virtual std::optional<Response> onBody(std::string_view data) = 0;
    // The body is complete: answer through `respond`, once, now or later from any thread.
    virtual void onComplete(std::function<void(Response)> respond) = 0;
    // The request ended without its answer delivered: the client left or was too slow, or the server stopped.
    virtual void onAbort() {}
};

// Decides at the request's head: an answer now, or the exchange that takes the body.
using Route = std::variant<Response, std::unique_ptr<Exchange>>;
using Router = std::function<Route(RequestHead&)>;

struct HttpOptions {
    std::string address = "127.0.0.1"; // IPv4 or IPv6 text
    std::uint16_t port = 8080;
    int threads = 2;
    unsigned maxConnections = 1000;
    unsigned maxConnectionsPerAddress = 100;
    unsigned idleTimeoutSeconds = 60;
    // A request's head (request line and headers) must arrive whole within this from the connection's start;
    // a later head within the idle time-out from the previous answer. The idle time-out alone restarts with
    // every byte, so a head sent a line at a time could hold a connection for ever.
    unsigned headTimeoutSeconds = 10;
    // A body that arrives slower than this on average, once the grace has passed, is cut off.
    std::uint64_t minBodyBytesPerSecond = 1024;
    unsigned slowBodyGraceSeconds = 20;
    // After a refusal the rest of the body is read and dropped, so the client (which sends it all before it
    // reads) gets the answer: up to its declared length, or this much without one; beyond, the connection
    // is closed.
    std::uint64_t maxDiscardBytes = 4 * 1024 * 1024;
    std::string tlsCertPem;
    std::string tlsKeyPem;
    // Take the client's address from X-Forwarded-For when the peer is a loopback proxy.
    bool trustForwardedFor = false;
    std::FILE* accessLog = nullptr; // one line per request, or none
};

class HttpServer {
public:
    HttpServer(HttpOptions options, Router router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    bool tls() const { return !m_options.tlsCertPem.empty(); }

    // Stops accepting, lets running requests finish for up to `graceSeconds`, then closes everything.
    void stop(unsigned graceSeconds);

private:
    struct Context;
    friend struct HttpCallbacks;

    HttpOptions m_options;
    Router m_router;
    MHD_Daemon* m_daemon = nullptr;
    std::uint16_t m_port = 0;
    std::mutex m_inflightMutex;
    std::condition_variable m_inflightDone;
    int m_inflight = 0;
    std::mutex m_logMutex;

    // Connections waiting for a request head, with the time by which it must have arrived and since when
    // they wait.
    struct HeadWait {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point since;
    };
    // A connection past the limit takes the place of the one that has waited longest for its head (a slow
    // client or an idle keep-alive), so slow heads cannot hold every place until their deadline.
    void makeRoomFor(MHD_Connection* newcomer);
    void watchHeads();
    void stopWatchingHeads();
    std::mutex m_headsMutex;
    std::condition_variable m_headsWake;
    std::unordered_map<MHD_Connection*, HeadWait> m_heads;
    std::size_t m_open = 0; // connections open, under m_headsMutex
    bool m_stopping = false;
    std::thread m_headWatcher;
};

} // namespace parvolane::server
