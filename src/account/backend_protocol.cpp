/*
 * Carries out single HTTP exchanges with the backend and turns each outcome into either an Answer
 * or one of the protocol's exceptions. Client builds each request from the base URL and an
 * optional bearer token, then hands the reply to finish. finish enforces the time limit and sorts
 * failures into TimeoutError, ServerUnreachable or TransportError. Callers then apply
 * requireSession, decode the body by its declared charset into a JSON object, and use
 * failureMessage for failure statuses. Uploads stream a file from disk through a multipart body,
 * and downloads stream into a QSaveFile that is committed only after the whole body has arrived.
 */
#include "account/backend_protocol.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTimer>

#include "account/backend_base_url.h"
#include "models/json.h"

namespace parvolane::backend {

namespace {

enum class Charset { Utf8, Latin1, Ascii };

// The registered names (RFC 2978 / IANA) of the three charsets read; anything else reads as ISO-8859-1.
Charset charsetNamed(const QByteArray& name) {
    // Names are compared in lower case, so "UTF-8" and "utf8" both give Utf8, while for example
    // "windows-1252" falls to Latin1.
    const QByteArray n = name.toLower();
    static const char* const utf8[] = {"utf-8", "utf8", "csutf8"};
    static const char* const ascii[] = {
        "us-ascii",  "ascii", "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso_646.irv:1991",
        "iso646-us", "us",    "ibm367",   "cp367",          "csascii"};
    for (const char* u : utf8)
        if (n == u) return Charset::Utf8;
    for (const char* a : ascii)
        if (n == a) return Charset::Ascii;
    return Charset::Latin1;
}

// Reads the charset parameter of a header such as application/json; charset="UTF-8", with the
// quotes stripped, and the first charset parameter wins. Without one, application/json means
// UTF-8, and anything else, including an empty header, means ISO-8859-1.
Charset charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        // Parameters without '=' or with another name are skipped.
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return charsetNamed(value);
    }
    return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
}

// The text as UTF-8 bytes for the JSON reader.
QByteArray utf8Text(const QByteArray& body, Charset charset) {
    switch (charset) {
    case Charset::Utf8: {
        // The decoder only checks validity. The decoded text is discarded and the original bytes
        // are returned, since they are already UTF-8.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString text = decoder.decode(body);
        if (decoder.hasError()) throw json::DecodeError("The answer is not valid UTF-8");
        return body;
    }
    case Charset::Ascii:
        // Any byte above 0x7F is rejected; the remaining bytes are already valid UTF-8 as they
        // stand.
        for (const char c : body)
            if (static_cast<unsigned char>(c) > 0x7F)
                throw json::DecodeError("The answer is not valid US-ASCII");
        return body;
    case Charset::Latin1:
        // Every byte maps to one code point, so this never fails; re-encoding turns each byte
        // above 0x7F into a two-byte UTF-8 sequence.
        return QString::fromLatin1(body).toUtf8();
    }
    return body;
}

// Disconnects before deletion so that no lambda connected to the reply (timer, readyRead,
// progress) runs after the coroutine frame whose locals it captures by reference has ended.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        reply->disconnect();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// True when the reply's error only mirrors an HTTP status: no error, or a code in the content
// (201–299) or server (401–499) ranges of QNetworkReply::NetworkError.
bool isAnswer(QNetworkReply::NetworkError error) {
    // Errors that only mirror the HTTP status: the answer itself arrived whole.
    const int code = error;
    // (Qt reports a 400 as ProtocolInvalidOperationError.)
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299) ||
           error == QNetworkReply::ProtocolInvalidOperationError || (code >= 401 && code <= 499);
}

// Errors meaning no connection could be made or kept; finish consults this only when no HTTP
// status arrived.
bool isUnreachable(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// For example 10000 ms gives "10 seconds" and 1500 ms gives "1500 ms".
QString secondsText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return QStringLiteral("%1 seconds").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

// Waits for the reply within `limit` (until its headers when `headersOnly`). Abandons it at the limit:
// nothing that arrives later reaches the caller.
QCoro::Task<Answer> finish(ReplyPtr reply, std::chrono::milliseconds limit, bool headersOnly) {
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QNetworkReply* r = reply.get();
    // Aborted from the event loop, not inside the timer's own signal.
    QObject::connect(&timer, &QTimer::timeout, r, [r, &timedOut] {
        timedOut = true;
        QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    if (headersOnly) {
        // When headersOnly, the timer stops as soon as a status is known, so the limit covers only
        // sending the request and receiving the headers. The rest of the answer is waited for
        // without a limit.
        QObject::connect(r, &QNetworkReply::metaDataChanged, &timer, [r, &timer, &timedOut] {
            if (!timedOut && r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) timer.stop();
        });
    }
    timer.start(limit);
    // An already finished reply would never emit finished again, so the await is skipped for it.
    if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
    timer.stop();
    // Checked first, because the timer's abort also sets a reply error that would otherwise
    // surface as a TransportError.
    if (timedOut)
        throw TimeoutError(("The server did not answer within " + secondsText(limit)).toStdString());
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Reported as unreachable only when no status came back at all.
    if (!status.isValid() && isUnreachable(r->error())) throw ServerUnreachable(r->url());
    // A failure status still counts when the connection broke after it: a server refusing an upload
    // answers before it has read the whole body, and closes.
    if (!status.isValid() || (!isAnswer(r->error()) && status.toInt() < 400))
        throw TransportError(r->errorString().toStdString());
    // Reached with any error-free status, a status whose error only mirrors it, or any status of
    // 400 or more. A 413 followed by a reset connection lands here, while a 200 cut off midway
    // throws above.
    Answer answer;
    answer.status = status.toInt();
    answer.contentType = r->rawHeader("Content-Type");
    // Takes whatever a caller's readyRead handler has not already consumed; for a download this is
    // the remainder.
    answer.body = r->readAll();
    co_return answer;
}

// A part header value: a double quote as %22 and each line break as %0D%0A.
QByteArray headerValue(const QString& value) {
    QByteArray out = value.toUtf8();
    out.replace("\"", "%22");
    out.replace("\r\n", "%0D%0A");
    out.replace("\r", "%0D%0A");
    out.replace("\n", "%0D%0A");
    return out;
}

bool isAscii(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() > 0x7F) return false;
    return true;
}

} // namespace

// The parser lives on the heap because m_object points into its memory, and moving a Decoded must
// not move the parser.
Decoded::Decoded() : m_parser(std::make_unique<simdjson::dom::parser>()) {}
Decoded::~Decoded() = default;

Decoded decode(const QByteArray& body, const QByteArray& contentType) {
    const QByteArray text = utf8Text(body, charsetOf(contentType));
    Decoded decoded;
    simdjson::dom::element element;
    // An empty body is read as "{}", so an answer without content decodes to an empty object
    // instead of a parse error.
    const std::string_view json =
        text.isEmpty() ? std::string_view("{}")
                       : std::string_view(text.constData(), static_cast<std::size_t>(text.size()));
    if (auto error = decoded.m_parser->parse(json.data(), json.size()).get(element)) {
        throw json::DecodeError(std::string("The answer is not JSON: ") + simdjson::error_message(error));
    }
    // Arrays and scalars at top level are rejected here.
    decoded.m_object = json::requireObject(element, "The answer");
    return decoded;
}

Decoded decode(const Answer& answer) {
    return decode(answer.body, answer.contentType);
}

QString failureMessage(const Decoded& answer, const QString& fallback) {
    simdjson::dom::element error;
    // A missing key (get returns an error code) or a null value gives the fallback.
    if (answer.object().at_key("error").get(error) || error.is_null()) return fallback;
    std::string_view text;
    // A number, array or object under "error" is a format error rather than a message.
    if (error.get_string().get(text)) throw json::DecodeError("Key \"error\" is not a string");
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString deviceName() {
    // The machine's name as the system shows it (the computer name on Windows).
    QString host = QSysInfo::machineHostName();
    // When the host name is empty, the OS product name takes its place.
    if (host.isEmpty()) host = QSysInfo::prettyProductName();
    return QStringLiteral("Parvolane on ") + host;
}

ServerUnreachable::ServerUnreachable(const QUrl& server) : TransportError(message(server).toStdString()) {}

QString ServerUnreachable::message(const QUrl& server) {
    const QString address =
        server.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
            .toString();
    return QStringLiteral("Could not reach the server at %1. Check your connection; Parvolane tries again "
                          "when it is back.")
        .arg(address);
}

SessionEnded::SessionEnded() : std::runtime_error(kMessage) {}

void requireSession(const Answer& answer) {
    // Only the status is checked; any 401 throws, whatever its body.
    if (answer.status == 401) throw SessionEnded();
}

QByteArray credentialsBody(const QString& email, const QString& password) {
    std::string out;
    // The Writer appends to out. toStdString encodes as UTF-8, and the keys come in the fixed
    // order email, password, deviceName.
    json::Writer w(out);
    w.beginObject();
    w.key("email");
    w.string(email.toStdString());
    w.key("password");
    w.string(password.toStdString());
    w.key("deviceName");
    w.string(deviceName().toStdString());
    w.endObject();
    return QByteArray::fromStdString(out);
}

QString uploadFileName(const QString& filePath) {
    // lastIndexOf gives -1 when neither separator occurs, so mid(0) returns the whole path;
    // "C:\music\a.mp3" gives "a.mp3".
    const qsizetype cut =
        std::max(filePath.lastIndexOf(QLatin1Char('/')), filePath.lastIndexOf(QLatin1Char('\\')));
    return filePath.mid(cut + 1);
}

QString pathSegment(const QString& id) {
    // "." and ".." would be path steps even percent-encoded (%2E is a dot to every URL parser), and an
    // empty id names another resource: no identifier of the server looks like that.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) {
        throw json::DecodeError("The server gave an unusable identifier: \"" + id.toStdString() + "\"");
    }
    // Everything but unreserved characters is escaped, so "a/b?c" becomes "a%2Fb%3Fc" and stays
    // one segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

Client::Client(BackendBaseUrl& baseUrl, Timeouts timeouts, QList<QSslCertificate> extraCaCertificates)
    : m_baseUrl(baseUrl), m_timeouts(timeouts), m_extraCa(std::move(extraCaCertificates)) {
    // A redirect is an answer other than 200, and the token must never follow one elsewhere.
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Client::~Client() = default;

QUrl Client::url(const QString& path) const {
    return url(m_baseUrl.get(), path);
}

QUrl Client::url(const QUrl& base, const QString& path) const {
    // The base stays empty until a login sets it, so every request throws before anything is sent.
    if (base.isEmpty()) throw InvalidBackendUrl("No server is set: type the address of your server");
    return QUrl::fromEncoded(base.toEncoded() + path.toUtf8(), QUrl::StrictMode);
}

QNetworkRequest Client::request(const QUrl& url, const std::optional<QString>& token) const {
    QNetworkRequest request(url);
    if (token) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    // Only with extra certificates is the TLS configuration replaced, by a copy of the default
    // with them added to the system trust store.
    if (!m_extraCa.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_extraCa);
        request.setSslConfiguration(tls);
    }
    return request;
}

QCoro::Task<Answer> Client::send(QByteArray verb, QUrl url, std::optional<QString> token,
                                 std::optional<QByteArray> jsonBody, std::chrono::milliseconds limit) {
    QNetworkRequest req = request(url, token);
    if (jsonBody) req.setRawHeader("Content-Type", "application/json");
    // The reply is owned by a ReplyPtr from the start, so every exit disposes of it through
    // ReplyDeleter.
    ReplyPtr reply(jsonBody ? m_network.sendCustomRequest(req, verb, *jsonBody)
                            : m_network.sendCustomRequest(req, verb));
    QCoro::Task<Answer> waiting = finish(std::move(reply), limit, false);
    co_return co_await std::move(waiting);
}

QCoro::Task<Answer> Client::upload(QUrl url, QString token, QString filePath, QString title,
                                   std::chrono::milliseconds limit, std::function<void(double)> progress) {
    // The file is opened before the multipart body is built, so an unreadable file throws
    // FileError before any request is made.
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        throw FileError(
            QStringLiteral("Cannot open file \"%1\": %2").arg(filePath, file->errorString()).toStdString());
    }
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart titlePart;
    titlePart.setRawHeader("content-disposition", "form-data; name=\"title\"");
    // A pure ASCII title gets no part content type.
    if (!isAscii(title)) {
        titlePart.setRawHeader("content-type", "text/plain; charset=utf-8");
        titlePart.setRawHeader("content-transfer-encoding", "binary");
    }
    titlePart.setBody(title.toUtf8());
    multipart->append(titlePart);

    QHttpPart filePart;
    filePart.setRawHeader("content-type", "application/octet-stream");
    filePart.setRawHeader("content-disposition", "form-data; name=\"file\"; filename=\"" +
                                                     headerValue(uploadFileName(filePath)) + '"');
    filePart.setBodyDevice(file.get());
    // The file is parented to the multipart body and the body to the reply (below), so the reply's
    // deleteLater frees all three, and the file stays open as long as the upload streams from it.
    file.release()->setParent(multipart.get());
    multipart->append(filePart);

    ReplyPtr reply(m_network.post(request(url, token), multipart.get()));
    multipart.release()->setParent(reply.get());
    if (progress) {
        // A total of zero or less (unknown size) sends nothing, avoiding a division by zero.
        QObject::connect(reply.get(), &QNetworkReply::uploadProgress, [progress](qint64 sent, qint64 total) {
            if (total > 0) progress(static_cast<double>(sent) / static_cast<double>(total));
        });
    }
    QCoro::Task<Answer> waiting = finish(std::move(reply), limit, true);
    co_return co_await std::move(waiting);
}

QCoro::Task<Answer> Client::download(QUrl url, QString token, QString destinationPath,
                                     std::chrono::milliseconds limit, std::function<void(double)> progress) {
    ReplyPtr reply(m_network.get(request(url, token)));
    QNetworkReply* r = reply.get();
    // QSaveFile writes to a temporary file, which is discarded when the object is destroyed
    // without commit, as on every throw below.
    QSaveFile file(destinationPath);
    QString writeError;
    QByteArray failureBody;
    int status = 0;
    // The body of a 200 goes to the temporary file as it arrives; another status keeps its body for the
    // failure message.
    auto take = [&] {
        // After a write error, data is still read and dropped until the queued abort takes effect,
        // so it does not pile up in the reply.
        if (!writeError.isEmpty()) {
            r->readAll();
            return;
        }
        // The status is read at the first chunk and then kept, because the headers precede any
        // readyRead.
        if (status == 0) status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) {
            failureBody += r->readAll();
            return;
        }
        if (!file.isOpen()) {
            // The folder is created only once a 200 arrives, so a failure status creates nothing
            // on disk.
            QDir().mkpath(QFileInfo(destinationPath).absolutePath());
            if (!file.open(QIODevice::WriteOnly)) {
                writeError = file.errorString();
                QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
                return;
            }
        }
        const QByteArray chunk = r->readAll();
        if (file.write(chunk) != chunk.size()) {
            writeError = file.errorString();
            QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, take);
    if (progress) {
        QObject::connect(r, &QNetworkReply::downloadProgress, [progress](qint64 received, qint64 total) {
            if (total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
        });
    }
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
        // The exception is caught rather than propagated so that a write error can take
        // precedence: the abort it caused would otherwise surface as a TransportError.
        QCoro::Task<Answer> waiting = finish(std::move(reply), limit, false);
        answer = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto fileError = [&](const QString& why) {
        return FileError(QStringLiteral("Cannot write \"%1\": %2").arg(destinationPath, why).toStdString());
    };
    if (!writeError.isEmpty()) throw fileError(writeError);
    if (failure) std::rethrow_exception(failure);
    // answer is set here, since any failure has already been rethrown.
    if (answer->status != 200) {
        // failureBody holds the chunks that readyRead took, and answer->body holds the rest read
        // by finish, so prepending restores the body's order.
        answer->body.prepend(failureBody);
        co_return std::move(*answer);
    }
    // The rest that readyRead did not take (all of an empty file, which never signals).
    if (!file.isOpen()) {
        QDir().mkpath(QFileInfo(destinationPath).absolutePath());
        if (!file.open(QIODevice::WriteOnly)) throw fileError(file.errorString());
    }
    // commit renames the temporary file over destinationPath only after this last write succeeded.
    if (file.write(answer->body) != answer->body.size()) throw fileError(file.errorString());
    if (!file.commit()) throw fileError(file.errorString());
    // The body already went to the file, so the Answer returns with an empty one.
    answer->body.clear();
    co_return std::move(*answer);
}

} // namespace parvolane::backend
