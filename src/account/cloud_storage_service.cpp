/*
 * Implements the cloud library calls on top of backend::Client. Each call builds a path under
 * /cloud/tracks, sends it with its kind's time limit, turns a 401 into SessionEnded, and maps any
 * other status than 200 to CloudStorageException carrying the server's error text or a fallback.
 * downloadFileName separately derives a local file name for a track that Windows accepts.
 */
#include "account/cloud_storage_service.h"

#include "account/backend_base_url.h"
#include "models/json.h"

namespace parvolane {

CloudStorageService::CloudStorageService(BackendBaseUrl& backendBaseUrl, backend::Timeouts timeouts,
                                         QList<QSslCertificate> extraCaCertificates)
    : m_client(backendBaseUrl, timeouts, std::move(extraCaCertificates)) {}

QCoro::Task<CloudUsage> CloudStorageService::listTracks(QString token) {
    QCoro::Task<backend::Answer> request = m_client.send("GET", m_client.url(QStringLiteral("/cloud/tracks")),
                                                         token, std::nullopt, m_client.timeouts().library);
    const backend::Answer answer = co_await std::move(request);
    // Checked before decoding, so an ended session is reported even when the 401 body is not JSON.
    backend::requireSession(answer);
    // Decoded before the status check so a failure can carry the server's message; a failure body
    // that is not JSON throws DecodeError instead.
    const backend::Decoded body = backend::decode(answer);
    if (answer.status != 200) {
        throw CloudStorageException(
            backend::failureMessage(body, QStringLiteral("Could not load cloud library")));
    }
    simdjson::dom::array tracks;
    if (json::requireMember(body.object(), "tracks").get_array().get(tracks)) {
        throw json::DecodeError("Key \"tracks\" is not an array");
    }
    CloudUsage usage;
    usage.tracks.reserve(static_cast<qsizetype>(tracks.size()));
    for (simdjson::dom::element track : tracks)
        usage.tracks.append(CloudTrack::fromJson(json::requireObject(track, "A cloud track")));
    usage.usedBytes = json::requireInteger(body.object(), "usedBytes");
    usage.quotaBytes = json::requireInteger(body.object(), "quotaBytes");
    co_return usage;
}

QCoro::Task<CloudTrack> CloudStorageService::upload(QString token, QString filePath, QString title,
                                                    TransferProgress progress) {
    QCoro::Task<backend::Answer> request =
        m_client.upload(m_client.url(QStringLiteral("/cloud/tracks")), token, filePath, title,
                        m_client.timeouts().transfer, std::move(progress));
    const backend::Answer answer = co_await std::move(request);
    backend::requireSession(answer);
    const backend::Decoded body = backend::decode(answer);
    if (answer.status != 200) {
        throw CloudStorageException(backend::failureMessage(body, QStringLiteral("Upload failed")));
    }
    co_return CloudTrack::fromJson(
        json::requireObject(json::requireMember(body.object(), "track"), "Key \"track\""));
}

QCoro::Task<> CloudStorageService::download(QString token, QString destinationPath, QString id,
                                            TransferProgress progress) {
    // pathSegment throws for an empty id, "." or "..", before any request is made.
    const QString path = QStringLiteral("/cloud/tracks/%1/download").arg(backend::pathSegment(id));
    QCoro::Task<backend::Answer> request = m_client.download(
        m_client.url(path), token, destinationPath, m_client.timeouts().transfer, std::move(progress));
    const backend::Answer answer = co_await std::move(request);
    backend::requireSession(answer);
    // A 200 body went into the file, so only a failure answer is decoded.
    if (answer.status != 200) {
        throw CloudStorageException(
            backend::failureMessage(backend::decode(answer), QStringLiteral("Download failed")));
    }
}

QCoro::Task<> CloudStorageService::deleteTrack(QString token, QString id) {
    const QString path = QStringLiteral("/cloud/tracks/%1").arg(backend::pathSegment(id));
    QCoro::Task<backend::Answer> request =
        m_client.send("DELETE", m_client.url(path), token, std::nullopt, m_client.timeouts().library);
    const backend::Answer answer = co_await std::move(request);
    backend::requireSession(answer);
    // A successful delete's body is never read.
    if (answer.status != 200) {
        throw CloudStorageException(
            backend::failureMessage(backend::decode(answer), QStringLiteral("Could not delete cloud track")));
    }
}

namespace {

QString lastComponent(const QString& text) {
    const qsizetype cut = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
    return text.mid(cut + 1);
}

// Characters Windows forbids in a name or reads specially (':' opens an alternate data stream).
bool isForbidden(QChar c) {
    // Control characters below 0x20 and DEL are replaced along with the listed punctuation.
    return c.unicode() < 0x20 || c.unicode() == 0x7F || QStringView(u"<>:\"/\\|?*").contains(c);
}

// Device names Windows keeps for itself, with or without an extension.
bool isReservedName(const QString& name) {
    // The stem is the text before the first dot, trimmed and upper-cased, so "nul.txt" and "Con "
    // both give a reserved stem.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList reserved = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                         QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                         QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (reserved.contains(stem)) return true;
    if (stem.size() == 4 &&
        (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        const QChar n = stem[3];
        // COM and LPT are reserved with one trailing digit or superscript digit, as in COM1 or
        // LPT².
        return (n >= u'0' && n <= u'9') || n == u'¹' || n == u'²' || n == u'³';
    }
    return false;
}

} // namespace

QString downloadFileName(const QString& id, const QString& filename) {
    // For example id "t1" and filename "dir/a:b.mp3" give "t1_a:b.mp3", which the loop below turns
    // into "t1_a_b.mp3".
    QString name = lastComponent(id) + QLatin1Char('_') + lastComponent(filename);
    for (QChar& c : name)
        if (isForbidden(c)) c = QLatin1Char('_');
    // A trailing dot or blank is dropped by Windows, so "x." and "x" would be one file.
    for (qsizetype i = name.size() - 1; i >= 0 && (name[i] == u'.' || name[i] == u' '); --i)
        name[i] = QLatin1Char('_');
    // The joining '_' is always present, so an empty id and filename give "_", which has nothing
    // usable and becomes "download".
    bool usable = false;
    for (const QChar c : std::as_const(name))
        if (c != u'_' && c != u'.' && c != u' ') usable = true;
    if (!usable) return QStringLiteral("download");
    // Reached when the id holds a dot: id "nul.1" and filename "a" give "nul.1_a", whose stem NUL
    // makes it "_nul.1_a".
    if (isReservedName(name)) name.prepend(QLatin1Char('_'));
    return name;
}

} // namespace parvolane
