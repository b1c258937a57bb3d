/*
 * Serves HTTP on libmicrohttpd and turns its per-connection callbacks into calls on a Router and
 * on Exchange objects. access builds a Context for each request from its head, asks the router for
 * a Response or an Exchange, and feeds body pieces to the exchange before asking it to complete.
 * The exchange may then answer from another thread, which suspends and later resumes the
 * connection. A watcher thread closes connections whose next request head is overdue, and
 * makeRoomFor keeps the open-connection cap by closing the oldest idle one. completed logs each
 * request and counts it out, so that stop can wait for in-flight work.
 */
#include "http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include "models/json.h"
#include "time_text.h"

namespace parvolane::server {

namespace {

using Clock = std::chrono::steady_clock;
// Connections told to close that libmicrohttpd has not closed yet (see makeRoomFor).
constexpr unsigned kClosingRoom = 64;

// An address with no address, or of a family other than IPv4 or IPv6, is logged as "-".
std::string addressText(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (!addr) return text;
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    return text;
}

bool isLoopback(const std::string& address) {
    // Only textual forms are checked: any 127.x address, ::1, and IPv4-mapped 127.x.
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// The right-most address of X-Forwarded-For: the one our own proxy added.
std::string lastForwarded(std::string_view header) {
    const auto comma = header.rfind(',');
    if (comma != std::string_view::npos) header.remove_prefix(comma + 1);
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ')
        header.remove_suffix(1);
    if (header.empty() || header.size() > INET6_ADDRSTRLEN) return {};
    // The buffer is sized for an IPv6 address, which also holds an IPv4 one.
    unsigned char buf[sizeof(in6_addr)];
    const std::string text(header);
    if (inet_pton(AF_INET, text.c_str(), buf) != 1 && inet_pton(AF_INET6, text.c_str(), buf) != 1) return {};
    return text;
}

// The path as it may be logged: printable ASCII kept, every other byte as %XX, at most 200 characters.
std::string loggablePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path.substr(0, 200)) {
        const auto u = static_cast<unsigned char>(c);
        // Space, '"' and '%' are escaped too, so the quoted log field cannot be broken and escapes
        // stay unambiguous. Example: "/a b" logs as "/a%20b".
        if (u > 0x20 && u < 0x7F && c != '"' && c != '%') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

} // namespace

Response Response::json(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

Response Response::json(std::shared_ptr<const std::string> body) {
    Response r;
    r.sharedBody = std::move(body);
    return r;
}

Response Response::error(int status, std::string_view message) {
    Response r;
    r.status = status;
    json::Writer w(r.body);
    w.beginObject();
    w.key("error");
    w.string(message);
    w.endObject();
    return r;
}

// The delay is at least one second, so 0 becomes a Retry-After of 1.
Response Response::retryLater(int status, std::string_view message, std::int64_t seconds) {
    Response r = error(status, message);
    r.retryAfterSeconds = std::max<std::int64_t>(1, seconds);
    return r;
}

std::string RequestHead::header(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    // An absent header and an empty one both come back as an empty string.
    return value ? std::string(value) : std::string();
}

// The state of one request, from its head to the end of its answer.
struct HttpServer::Context {
    RequestHead head;
    Clock::time_point start = Clock::now();
    std::unique_ptr<Exchange> exchange;
    std::uint64_t bodyBytes = 0;
    // Nonzero means an answer was queued; later calls then drop the remaining body.
    int status = 0; // of the queued answer; 0 while none
    // This ensures onComplete runs once even though libmicrohttpd calls access again after a
    // resume.
    bool completeCalled = false;
    // Where the body was when the exchange refused it; the answer waits for the body's end.
    std::optional<std::uint64_t> failedAt;
    // Hand-over of an answer given later from another thread.
    std::mutex mutex;
    // True while onComplete runs on this thread; respond then leaves the answer in pending instead
    // of resuming a connection that was never suspended.
    bool insideComplete = false;
    std::optional<Response> pending;
};

struct HttpCallbacks {
    // The body takes one of three forms. A reader is streamed in 64 KiB blocks; a shared body is
    // sent without a copy, kept alive by a heap-held shared_ptr that libmicrohttpd frees; a plain
    // body is copied. If creation fails, the heap holder is deleted here because no free callback
    // will run.
    static MHD_Result queue(HttpServer::Context& ctx, MHD_Connection* connection, Response& r) {
        MHD_Response* response;
        if (r.reader) {
            auto* reader = new std::function<long(std::uint64_t, char*, std::size_t)>(std::move(r.reader));
            response = MHD_create_response_from_callback(
                r.streamSize, 64 * 1024,
                [](void* cls, std::uint64_t pos, char* buf, std::size_t max) -> ssize_t {
                    const long n =
                        (*static_cast<std::function<long(std::uint64_t, char*, std::size_t)>*>(cls))(pos, buf,
                                                                                                     max);
                    // A negative reader result ends the stream with an error, so the client sees a
                    // broken transfer rather than a short but complete one.
                    return n < 0 ? MHD_CONTENT_READER_END_WITH_ERROR : static_cast<ssize_t>(n);
                },
                reader,
                [](void* cls) {
                    delete static_cast<std::function<long(std::uint64_t, char*, std::size_t)>*>(cls);
                });
            if (!response) delete reader;
        } else if (r.sharedBody) {
            // The response holds a reference until libmicrohttpd has sent it.
            auto* held = new std::shared_ptr<const std::string>(std::move(r.sharedBody));
            response = MHD_create_response_from_buffer_with_free_callback_cls(
                (*held)->size(), const_cast<char*>((*held)->data()),
                [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, held);
            if (!response) delete held;
        } else {
            response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
        }
        if (!response) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        if (r.retryAfterSeconds > 0)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                    std::to_string(r.retryAfterSeconds).c_str());
        const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
        // The queued response keeps its own reference, so dropping this one only releases the
        // handle.
        MHD_destroy_response(response);
        ctx.status = r.status;
        return result;
    }

    // Framing that two parsers could read differently (a proxy in front and this server): refused, so that
    // no request can be smuggled past the proxy.
    static const char* framingProblem(const RequestHead& head, const char* version) {
        // Duplicate Content-Length headers with equal values pass. Example: "10" and "10" are
        // allowed, while "10" and "12" are refused.
        int lengths = 0;
        bool differ = false;
        std::string first;
        struct Scan {
            int* lengths;
            bool* differ;
            std::string* first;
        } scan{&lengths, &differ, &first};
        MHD_get_connection_values(
            head.connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                auto& s = *static_cast<Scan*>(cls);
                if (key && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                    if ((*s.lengths)++ == 0)
                        *s.first = value ? value : "";
                    else if (*s.first != (value ? value : ""))
                        *s.differ = true;
                }
                return MHD_YES;
            },
            &scan);
        if (differ) return "The request has two different Content-Length headers.";
        if (lengths > 0 && !head.header(MHD_HTTP_HEADER_TRANSFER_ENCODING).empty())
            return "The request has both Content-Length and Transfer-Encoding.";
        if (version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0 &&
            !MHD_lookup_connection_value(head.connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))
            return "The request has no Host header.";
        return nullptr;
    }

    // Called repeatedly for one request: first with *state null once the head is in, then once per
    // body piece, then with *uploadSize zero after the body ends.
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload, std::size_t* uploadSize, void** state) {
        auto& server = *static_cast<HttpServer*>(cls);
        auto* ctx = static_cast<HttpServer::Context*>(*state);
        if (!ctx) {
            ctx = new HttpServer::Context;
            *state = ctx;
            {
                std::lock_guard lock(server.m_inflightMutex);
                // Every Context is counted here and counted out in completed, which stop waits on.
                ++server.m_inflight;
            }
            {
                // The head is in: no deadline until the next one.
                std::lock_guard lock(server.m_headsMutex);
                server.m_heads.erase(connection);
            }
            RequestHead& head = ctx->head;
            head.connection = connection;
            head.method = method;
            head.path = url;
            const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            head.client = addressText(info ? info->client_addr : nullptr);
            // X-Forwarded-For is honoured only when configured and only from a loopback peer; any
            // other client cannot set its own logged address.
            if (server.m_options.trustForwardedFor && isLoopback(head.client)) {
                const std::string forwarded = lastForwarded(head.header("X-Forwarded-For"));
                if (!forwarded.empty()) head.client = forwarded;
            }
            const std::string length = head.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
            // A non-numeric value parses as 0, which reads as no body below.
            if (!length.empty()) head.contentLength = std::strtoull(length.c_str(), nullptr, 10);
            const char* badFraming = framingProblem(head, version);
            Route route = [&]() -> Route {
                if (badFraming) return Response::error(400, badFraming);
                try {
                    return server.m_router(head);
                } catch (const std::exception&) {
                    return Response::error(500, "The server could not complete the request.");
                }
            }();
            if (auto* response = std::get_if<Response>(&route)) {
                // An answer queued at the first call makes libmicrohttpd close the connection afterwards:
                // right for a body refused unread, a waste for a request without one, whose answer waits for
                // the next call so the connection stays open for the client's next request.
                if (badFraming || head.contentLength.value_or(0) > 0 ||
                    !head.header(MHD_HTTP_HEADER_TRANSFER_ENCODING).empty())
                    return queue(*ctx, connection, *response);
                ctx->pending = std::move(*response);
                return MHD_YES;
            }
            // From here on, body pieces go to the exchange.
            ctx->exchange = std::move(std::get<std::unique_ptr<Exchange>>(route));
            return MHD_YES;
        }
        // This is the second call for a bodiless request answered at once; its held answer is
        // queued now, keeping the connection reusable.
        if (!ctx->exchange && ctx->status == 0 && ctx->pending) {
            *uploadSize = 0;
            Response r = std::move(*ctx->pending);
            ctx->pending.reset();
            return queue(*ctx, connection, r);
        }
        if (ctx->status != 0 || !ctx->exchange) {
            // An answer went out early; what is left of the body is dropped.
            *uploadSize = 0;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            ctx->bodyBytes += *uploadSize;
            // Slow bodies are cut off after the grace time. Example: with a 10 s grace and 1000
            // B/s minimum, a request 20 s old with only 15000 bytes received is closed, since
            // 15000 < 20000.
            const double seconds = std::chrono::duration<double>(Clock::now() - ctx->start).count();
            if (seconds > server.m_options.slowBodyGraceSeconds &&
                static_cast<double>(ctx->bodyBytes) <
                    seconds * static_cast<double>(server.m_options.minBodyBytesPerSecond))
                return MHD_NO; // too slow: the connection is closed
            // The view points into libmicrohttpd's buffer and is valid only during this call, so
            // an exchange has to copy what it keeps.
            const std::string_view data(upload, *uploadSize);
            *uploadSize = 0;
            if (ctx->failedAt) {
                // libmicrohttpd answers only once the body is in: the rest is read and dropped, up to a
                // bound.
                const std::uint64_t bound =
                    std::max(server.m_options.maxDiscardBytes, ctx->head.contentLength.value_or(0));
                // Dropped bytes count from the point of refusal; past the bound the connection is
                // closed instead of reading on.
                return ctx->bodyBytes - *ctx->failedAt > bound ? MHD_NO : MHD_YES;
            }
            // A refusal aborts the exchange and records the answer; it is queued when the body
            // ends.
            if (std::optional<Response> failure = ctx->exchange->onBody(data)) {
                ctx->exchange->onAbort();
                ctx->failedAt = ctx->bodyBytes;
                std::lock_guard lock(ctx->mutex);
                ctx->pending = std::move(failure);
            }
            return MHD_YES;
        }
        // The body is complete; a refusal answer, or one left by a resumed exchange, is queued
        // first.
        std::unique_lock lock(ctx->mutex);
        if (ctx->pending) {
            Response r = std::move(*ctx->pending);
            ctx->pending.reset();
            return queue(*ctx, connection, r);
        }
        if (ctx->completeCalled) return MHD_YES;
        ctx->completeCalled = true;
        ctx->insideComplete = true;
        lock.unlock();
        // respond may run on this thread inside onComplete, leaving the answer for the check
        // below, or on another thread later, resuming the suspended connection.
        ctx->exchange->onComplete([ctx, connection](Response r) {
            std::lock_guard guard(ctx->mutex);
            ctx->pending = std::move(r);
            if (!ctx->insideComplete) MHD_resume_connection(connection);
        });
        // The lock is held from here through the suspend, so a respond from another thread waits
        // until the connection is suspended before it resumes it.
        lock.lock();
        ctx->insideComplete = false;
        if (ctx->pending) {
            Response r = std::move(*ctx->pending);
            ctx->pending.reset();
            return queue(*ctx, connection, r);
        }
        // The answer comes later from another thread; held under the lock so that it cannot resume first.
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    static void connectionChanged(void* cls, MHD_Connection* connection, void**,
                                  MHD_ConnectionNotificationCode code) {
        auto& server = *static_cast<HttpServer*>(cls);
        std::lock_guard lock(server.m_headsMutex);
        // Closed connections leave the deadline table; new ones enter it with the head time-out
        // and count toward the cap.
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            server.m_heads.erase(connection);
            --server.m_open;
            return;
        }
        ++server.m_open;
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        const auto now = Clock::now();
        server.m_heads[connection] = {info->connect_fd,
                                      now + std::chrono::seconds(server.m_options.headTimeoutSeconds), now};
        // This runs under m_headsMutex, which makeRoomFor needs in order to scan the table.
        if (server.m_open > server.m_options.maxConnections) server.makeRoomFor(connection);
    }

    static void completed(void* cls, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode code) {
        auto& server = *static_cast<HttpServer*>(cls);
        auto* ctx = static_cast<HttpServer::Context*>(*state);
        if (!ctx) return;
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
            // The connection stays open for a next request, whose head has the idle time-out to arrive.
            const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            std::lock_guard lock(server.m_headsMutex);
            const auto now = Clock::now();
            if (info)
                server.m_heads[connection] = {
                    info->connect_fd, now + std::chrono::seconds(server.m_options.idleTimeoutSeconds), now};
        }
        *state = nullptr;
        // The exchange is aborted when the request ended badly, or when no answer was ever queued.
        if (ctx->exchange && (code != MHD_REQUEST_TERMINATED_COMPLETED_OK || ctx->status == 0))
            ctx->exchange->onAbort();
        if (server.m_options.accessLog) {
            // Each log line reads as: time, client, "METHOD path", status, duration in ms, then "
            // aborted" unless an answer was delivered in full.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ctx->start).count();
            const bool delivered = code == MHD_REQUEST_TERMINATED_COMPLETED_OK && ctx->status != 0;
            const std::string when = isoUtc(nowMs());
            const std::string path = loggablePath(ctx->head.path);
            std::lock_guard lock(server.m_logMutex);
            std::fprintf(server.m_options.accessLog, "%s %s \"%s %s\" %d %.3fms%s\n", when.c_str(),
                         ctx->head.client.c_str(), loggablePath(ctx->head.method).c_str(), path.c_str(),
                         ctx->status, ms, delivered ? "" : " aborted");
            std::fflush(server.m_options.accessLog);
        }
        // The context is freed before the count drops, so stop never sees zero while one remains.
        delete ctx;
        {
            std::lock_guard lock(server.m_inflightMutex);
            --server.m_inflight;
        }
        server.m_inflightDone.notify_all();
    }
};

HttpServer::HttpServer(HttpOptions options, Router router)
    : m_options(std::move(options)), m_router(std::move(router)) {
    sockaddr_storage addr{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    // Only numeric IPv4 or IPv6 addresses are accepted; a host name throws.
    if (inet_pton(AF_INET, m_options.address.c_str(), &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr) ==
        1) {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        a.sin_port = htons(m_options.port);
    } else if (inet_pton(AF_INET6, m_options.address.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr) == 1) {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(m_options.port);
        flags |= MHD_USE_IPv6;
    } else {
        throw std::invalid_argument("Not an IP address to listen on: " + m_options.address);
    }
    // Suspend and resume are always enabled because deferred exchanges rely on them.
    if (tls()) flags |= MHD_USE_TLS;
    // When TLS is off, the first TLS entry becomes MHD_OPTION_END and ends the array there, so any
    // option placed after the TLS entries would be ignored.
    MHD_OptionItem items[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &addr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(std::max(1, m_options.threads)), nullptr},
        // The limit is kept by makeRoomFor; libmicrohttpd's own leaves room for the connections it has
        // been told to close and has not yet closed.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(m_options.maxConnections + kClosingRoom),
         nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(m_options.maxConnectionsPerAddress),
         nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(m_options.idleTimeoutSeconds), nullptr},
        // libmicrohttpd zeroes a connection's memory between requests: at 64 KiB that was over half of a
        // cached listing's instructions. 16 KiB holds any head this API takes; longer heads are refused.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(16 * 1024), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpCallbacks::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpCallbacks::connectionChanged), this},
        {tls() ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0,
         const_cast<char*>(m_options.tlsCertPem.c_str())},
        {tls() ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         const_cast<char*>(m_options.tlsKeyPem.c_str())},
        // TLS 1.2 and 1.3 only, and only key exchanges with forward secrecy (no static RSA).
        {tls() ? MHD_OPTION_HTTPS_PRIORITIES : MHD_OPTION_END, 0,
         const_cast<char*>("SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-AES-128-CBC:-AES-256-CBC:"
                           "-CAMELLIA-128-CBC:-CAMELLIA-256-CBC:-3DES-CBC")},
        {MHD_OPTION_END, 0, nullptr},
    };
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpCallbacks::access, this, MHD_OPTION_ARRAY,
                                items, MHD_OPTION_END);
    if (!m_daemon)
        throw std::runtime_error("Cannot listen on " + m_options.address + ":" +
                                 std::to_string(m_options.port) +
                                 (tls() ? " (or the TLS certificate and key were not accepted)" : ""));
    const auto* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    // This reads back the port actually bound, for example the one the system chose when port 0
    // was given.
    m_port = info ? info->port : m_options.port;
    m_headWatcher = std::thread([this] { watchHeads(); });
}

HttpServer::~HttpServer() {
    // The watcher stops before the daemon, so it never shuts down a descriptor of a stopped
    // server.
    stopWatchingHeads();
    if (m_daemon) MHD_stop_daemon(m_daemon);
}

void HttpServer::stopWatchingHeads() {
    {
        std::lock_guard lock(m_headsMutex);
        m_stopping = true;
        // The table is cleared under the lock, so no deadline fires after stopping.
        m_heads.clear();
    }
    m_headsWake.notify_all();
    if (m_headWatcher.joinable()) m_headWatcher.join();
}

// Called with m_headsMutex held. The table holds only connections waiting for a head, since access
// erases a connection once its head is in. Example: waiting connections opened at t=1, 2 and 3
// plus a newcomer at t=4 lose the one from t=1.
void HttpServer::makeRoomFor(MHD_Connection* newcomer) {
    auto oldest = m_heads.end();
    for (auto it = m_heads.begin(); it != m_heads.end(); ++it)
        if (it->first != newcomer && (oldest == m_heads.end() || it->second.since < oldest->second.since))
            oldest = it;
    // Every other place is busy with a request: the newcomer is the one that goes.
    if (oldest == m_heads.end()) oldest = m_heads.find(newcomer);
    if (oldest == m_heads.end()) return;
    // As in watchHeads: libmicrohttpd closes it as if the client had gone.
    ::shutdown(oldest->second.fd, SHUT_RDWR);
    m_heads.erase(oldest);
}

void HttpServer::watchHeads() {
    std::unique_lock lock(m_headsMutex);
    while (!m_stopping) {
        // Deadlines are checked every 250 ms, so a connection may outlive its deadline by up to
        // that long.
        m_headsWake.wait_for(lock, std::chrono::milliseconds(250), [&] { return m_stopping; });
        const auto now = Clock::now();
        // Shutting the socket down makes libmicrohttpd close the connection as if the client had gone. The
        // entry leaves the table before libmicrohttpd closes the descriptor, so no reused one is touched.
        std::erase_if(m_heads, [&](const auto& entry) {
            if (entry.second.deadline > now) return false;
            ::shutdown(entry.second.fd, SHUT_RDWR);
            return true;
        });
    }
}

void HttpServer::stop(unsigned graceSeconds) {
    if (!m_daemon) return;
    // Quiescing stops new connections while those already open go on; the listening socket handed
    // back is closed here.
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon);
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
    {
        std::unique_lock lock(m_inflightMutex);
        // The wait is bounded by graceSeconds; requests still running after that are cut off when
        // the daemon stops.
        m_inflightDone.wait_for(lock, std::chrono::seconds(graceSeconds), [&] { return m_inflight == 0; });
    }
    stopWatchingHeads();
    MHD_stop_daemon(m_daemon);
    // The daemon is cleared so that the destructor and a second stop do nothing.
    m_daemon = nullptr;
}

} // namespace parvolane::server
