#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <simdjson.h>

namespace parvolane {

class BackendBaseUrl;

namespace backend {

// Limits per kind of request, each measured from the request's start. Tests shorten them.
struct Timeouts {
    std::chrono::milliseconds session{10000};   // device list, device sign-out, log-out
    std::chrono::milliseconds account{15000};   // log in, create account
    std::chrono::milliseconds library{15000};   // cloud listing, delete
    std::chrono::milliseconds transfer{300000}; // upload (until the answer's headers), download
};

// No answer within the request's limit; the request was abandoned.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection failed (refused, unresolved name, TLS, cut off): the HTTP client's own description.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No connection to the server could be made or kept (refused, unknown name, network down). Its text says
// so in the user's words, naming the server's address.
class ServerUnreachable : public TransportError {
public:
    explicit ServerUnreachable(const QUrl& server);
    static QString message(const QUrl& server);
};

// The server no longer accepts the session's token (status 401 to a signed-in request): signed out from
// another device, or expired.
class SessionEnded : public std::runtime_error {
public:
    SessionEnded();
    static constexpr const char* kMessage =
        "You were signed out (from another device, or the session expired). Log in again.";
};

// A local file could not be read or written.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer as received. For a download of status 200 the body went to the file and is empty here.
struct Answer {
    int status = 0;
    QByteArray contentType; // the Content-Type header, empty when absent
    QByteArray body;
};

// Throws SessionEnded for an answer of status 401 to a request made with a token.
void requireSession(const Answer& answer);

// A decoded answer body: a JSON object, the parser that holds it kept alive with it.
class Decoded {
public:
    Decoded(Decoded&&) noexcept = default;
    Decoded& operator=(Decoded&&) noexcept = default;
    ~Decoded();
    simdjson::dom::object object() const { return m_object; }

private:
    friend Decoded decode(const QByteArray&, const QByteArray&);
    Decoded();
    std::unique_ptr<simdjson::dom::parser> m_parser;
    simdjson::dom::object m_object;
};

// The answer's text by the charset of its Content-Type (UTF-8, ISO-8859-1 or US-ASCII; without one,
// UTF-8 for application/json and ISO-8859-1 otherwise), then parsed as a JSON object; an empty text is
// an empty object. Throws json::DecodeError for bytes invalid in the charset, text that is not JSON, or
// JSON that is not an object.
Decoded decode(const QByteArray& body, const QByteArray& contentType);
Decoded decode(const Answer& answer);

// The message of a failure answer: its `error` text, or `fallback` when `error` is absent or null.
// Throws json::DecodeError when `error` has another type.
QString failureMessage(const Decoded& answer, const QString& fallback);

// The name this device gives at login: "Parvolane on " and the machine's name.
QString deviceName();

// The body of a login or registration: email, password and device name, in that order.
QByteArray credentialsBody(const QString& email, const QString& password);

// The name an upload gives its file: the last component of the path, cut at '/' or '\\'.
QString uploadFileName(const QString& filePath);

// An identifier as one percent-encoded path segment, so it can never steer a request elsewhere. Throws
// json::DecodeError for "", "." and "..", which no encoding keeps from meaning another path.
QString pathSegment(const QString& id);

// Sends the requests of both backend clients: the base URL read at each request, the bearer token, the
// time-outs, TLS with the system's trust store plus any extra CA certificates. Keeps nothing between
// requests but the HTTP client's connection pool.
class Client {
public:
    Client(BackendBaseUrl& baseUrl, Timeouts timeouts, QList<QSslCertificate> extraCaCertificates);
    ~Client();

    const Timeouts& timeouts() const { return m_timeouts; }

    // The base URL followed by `path` (whose segments are already encoded). Throws when no server is set.
    QUrl url(const QString& path) const;
    QUrl url(const QUrl& base, const QString& path) const;

    // GET, POST or DELETE with an optional bearer token and an optional JSON body. The limit covers the
    // whole exchange.
    QCoro::Task<Answer> send(QByteArray verb, QUrl url, std::optional<QString> token,
                             std::optional<QByteArray> jsonBody, std::chrono::milliseconds limit);

    // POST of a multipart/form-data body: the `title` field, then the file streamed from disk. The limit
    // covers sending and the answer's headers. `progress` receives the fraction sent.
    QCoro::Task<Answer> upload(QUrl url, QString token, QString filePath, QString title,
                               std::chrono::milliseconds limit, std::function<void(double)> progress);

    // GET whose body of status 200 is streamed into a temporary file beside `destinationPath` (its folder
    // made first) and renamed over it once complete; on any failure or time-out nothing is left behind.
    // Another status keeps its body in the answer. `progress` receives the fraction received.
    QCoro::Task<Answer> download(QUrl url, QString token, QString destinationPath,
                                 std::chrono::milliseconds limit, std::function<void(double)> progress);

private:
    QNetworkRequest request(const QUrl& url, const std::optional<QString>& token) const;

    BackendBaseUrl& m_baseUrl;
    Timeouts m_timeouts;
    QList<QSslCertificate> m_extraCa;
    QNetworkAccessManager m_network;
};

} // namespace backend
} // namespace parvolane
