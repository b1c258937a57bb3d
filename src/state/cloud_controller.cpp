/*
 * Holds the signed-in account's cloud library for the pages: the track listing, the space used
 * against the quota, the transfers running and whether the listing is out of date. Listings come
 * from CloudStorageService through refreshAsync, which every successful upload and deletion ends
 * with, and setListing and the set* helpers emit only the signals whose values changed, each
 * followed by changed. Uploads and downloads are rows of m_transfers under keys of their own,
 * started before the request and finished after it, whether it worked or not. A failure that is
 * the server refusing the session signs the device out through endSessionIfRefused, and an
 * unreachable server starts the single-shot retry timer, which the sign-out handler stops.
 */
#include "state/cloud_controller.h"

#include <algorithm>
#include <cmath>

#include <QFile>
#include <QFileInfo>

#include "account/backend_protocol.h"
#include "account/cloud_storage_service.h"
#include "analysis/beat_analysis_service.h"
#include "platform/logging.h"
#include "platform/user_folders.h"
#include "state/auth_controller.h"
#include "state/library_controller.h"
#include "state/qml_task.h"

namespace parvolane {

namespace {
// Tells a transport failure from any other by rethrowing the stored exception and catching it by
// type; a null pointer must not be passed.
bool isTransportError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const backend::TransportError&) {
        return true;
    } catch (...) {
        return false;
    }
}
// Transfers are keyed by kind, so no upload's key can be a track's id.
QString downloadKey(const QString& trackId) {
    // For example, track id "42" gives "download 42", which the "upload N" keys of
    // uploadLocalFileAsync never equal.
    return QStringLiteral("download ") + trackId;
}
} // namespace

CloudController::CloudController(CloudStorageService& service, AuthController& auth, QObject* parent)
    : QObject(parent), m_service(service), m_auth(auth) {
    // Single-shot: refreshAsync starts it again only after a listing that could not reach the
    // server, so retries stop by themselves once one succeeds.
    m_retry.setSingleShot(true);
    m_retry.setInterval(std::chrono::seconds(15));
    connect(&m_retry, &QTimer::timeout, this, [this] { retryAsync(); });
    // Signed out, nothing is tried again and nothing is stale.
    connect(&m_auth, &AuthController::changed, this, [this] {
        // Only a sign-out while the list is marked stale needs anything done; signing in, or
        // signing out with a fresh list, changes nothing here.
        if (m_auth.isLoggedIn() || m_staleReason.isEmpty()) return;
        m_retry.stop();
        setStaleReason({});
    });
}

void CloudController::setRetryInterval(std::chrono::milliseconds interval) {
    m_retry.setInterval(interval);
}

QCoro::Task<> CloudController::sessionEnded() {
    co_await m_auth.endSession();
}

// Each flag is computed before the members are overwritten, so it compares the new listing with
// the previous one.
void CloudController::setListing(const CloudUsage& usage) {
    const bool tracks = usage.tracks != m_tracks;
    const bool space = usage.usedBytes != m_usedBytes || usage.quotaBytes != m_quotaBytes;
    m_tracks = usage.tracks;
    m_usedBytes = usage.usedBytes;
    m_quotaBytes = usage.quotaBytes;
    // The model is rebuilt only when the track list itself differs, so a listing that changes only
    // the usage leaves the view's rows alone.
    if (tracks) {
        QVariantList values;
        values.reserve(m_tracks.size());
        for (const CloudTrack& t : m_tracks)
            values.append(QVariant::fromValue(t));
        m_trackModel.setValues(values);
        emit tracksChanged();
    }
    if (space) emit usageChanged();
    if (tracks || space) emit changed();
}

void CloudController::setStaleReason(const QString& reason) {
    if (reason == m_staleReason) return;
    m_staleReason = reason;
    emit staleReasonChanged();
    emit changed();
}

double CloudController::usageFraction() const {
    // A quota of 0 would divide by zero; it reads as nothing used. For example, 52428800 used of
    // 209715200 gives 0.25, and more than the quota is held at 1.
    if (m_quotaBytes == 0) return 0.0;
    return std::clamp(static_cast<double>(m_usedBytes) / static_cast<double>(m_quotaBytes), 0.0, 1.0);
}

QVariantMap CloudController::downloads() const {
    QVariantMap map;
    for (const CloudTrack& t : m_tracks)
        if (const double f = m_transfers.fraction(downloadKey(t.id)); f >= 0) map.insert(t.id, f);
    return map;
}

QString CloudController::token() const {
    // Every cloud operation calls this before touching any transfer row, so a signed-out call
    // throws NotLoggedIn with nothing started.
    if (!m_auth.token()) throw NotLoggedIn();
    return *m_auth.token();
}

void CloudController::startTransfer(const QString& key, const QString& title,
                                    TransferListModel::Direction direction) {
    // Each of these three emits only when the model reports that it changed something.
    if (!m_transfers.start(key, title, direction)) return;
    emit transfersChanged();
    emit changed();
}

void CloudController::updateTransfer(const QString& key, double fraction) {
    if (!m_transfers.update(key, fraction)) return;
    emit transfersChanged();
    emit changed();
}

void CloudController::finishTransfer(const QString& key) {
    if (!m_transfers.finish(key)) return;
    emit transfersChanged();
    emit changed();
}

void CloudController::setReloading(bool reloading) {
    if (reloading == m_reloading) return;
    m_reloading = reloading;
    emit reloadingChanged();
    emit changed();
}

QCoro::Task<> CloudController::reloadAsync() {
    // Returns at once while signed out or while a reload already runs, so at most one reload runs
    // at a time.
    if (!m_auth.isLoggedIn() || m_reloading) co_return;
    setReloading(true);
    co_await refreshAsync();
    // The listing may have signed the device out (a refused session), so the devices are loaded
    // only if the account is still signed in.
    if (m_auth.isLoggedIn()) co_await m_auth.loadSessionsAsync();
    setReloading(false);
}

QCoro::Task<> CloudController::retryAsync() {
    co_await refreshAsync();
    // The devices are loaded only once the listing reached the server and the account is still
    // signed in.
    if (m_staleReason.isEmpty() && m_auth.isLoggedIn()) co_await m_auth.loadSessionsAsync();
}

QCoro::Task<> CloudController::refreshAsync() {
    if (!m_auth.token()) co_return;
    // The token is copied before the first suspension, so the request goes out with the token
    // current when the refresh began.
    const QString t = *m_auth.token();
    // A manual refresh stops a pending retry; the timer is started again below only if this
    // listing cannot reach the server either.
    m_retry.stop();
    bool ended = false;
    try {
        const CloudUsage usage = co_await m_service.listTracks(t);
        setListing(usage);
        setStaleReason({});
    } catch (const backend::ServerUnreachable& e) {
        // The previous list stays, marked as such, and the listing is tried again until the server is back.
        setStaleReason(QString::fromUtf8(e.what()));
        if (m_auth.isLoggedIn()) m_retry.start();
    } catch (const backend::SessionEnded&) {
        // A flag rather than the sign-out itself, because C++ does not allow co_await inside a
        // catch handler; the same holds for the stored exception_ptr in the methods below.
        ended = true;
    } catch (...) {
        // The page keeps showing the previous list and usage.
        qCWarning(lcCloud) << "The cloud listing failed:" << describeFailure(std::current_exception());
    }
    if (ended) co_await sessionEnded();
}

QCoro::Task<> CloudController::uploadLocalFileAsync(QString filePath, QString title) {
    const QString t = token();
    // The number is incremented before use, so the first upload's key is "upload 1".
    const QString key = QStringLiteral("upload %1").arg(++m_uploadNumber);
    // An empty title names the row after the file; the service still receives the title as given.
    startTransfer(key, title.isEmpty() ? QFileInfo(filePath).fileName() : title,
                  TransferListModel::Direction::Upload);
    std::exception_ptr failure;
    try {
        // Named, not temporaries of the co_await (docs/coroutines.md).
        TransferProgress progress = [this, key](double f) { updateTransfer(key, f); };
        QCoro::Task<CloudTrack> upload = m_service.upload(t, filePath, title, std::move(progress));
        co_await std::move(upload);
    } catch (...) {
        failure = std::current_exception();
    }
    // The row goes before any failure is handled, so a failed upload never stays listed as
    // running.
    finishTransfer(key);
    if (failure) {
        // A server refusing the session may answer before the body has been read and close the
        // connection, and the answer is then lost: a listing tells whether the session was the reason.
        if (isTransportError(failure)) {
            try {
                // Only a SessionEnded from this probe replaces the upload's failure; any other
                // outcome keeps the transport error as what the caller gets.
                co_await m_service.listTracks(t);
            } catch (const backend::SessionEnded&) {
                failure = std::current_exception();
            } catch (...) {
                qCInfo(lcCloud) << "The listing after a cut upload failed too:"
                                << describeFailure(std::current_exception());
            }
        }
        // Rethrown after the session check, so the page shows the failure while a refused session
        // has already signed out.
        co_await endSessionIfRefused(failure);
        std::rethrow_exception(failure);
    }
    // A successful upload is followed by a listing, so the new track and the new usage show.
    co_await refreshAsync();
}

QString CloudController::downloadPath(const CloudTrack& track) {
    const QString folder = platform::UserFolders::appData() + QStringLiteral("/cloud_downloads/");
    const QString name = downloadFileName(track.id, track.filename);
    // A file already there may be playing or be in the playlist: it is never written over. A copy of the
    // same content is dropped after the download; another gets a name of its own.
    if (!QFileInfo::exists(folder + name)) return folder + name;
    const QFileInfo parts(name);
    // QFileInfo's suffix is the text after the last dot: "x_song.mp3" gives stem "x_song" and
    // suffix ".mp3", and the first free candidate may be "x_song (2).mp3"; a name with no dot gets
    // " (2)" with nothing after it.
    const QString stem = parts.suffix().isEmpty() ? name : name.left(name.size() - parts.suffix().size() - 1);
    const QString dotSuffix = parts.suffix().isEmpty() ? QString() : QLatin1Char('.') + parts.suffix();
    for (int n = 2;; ++n) {
        const QString candidate = folder + stem + QStringLiteral(" (%1)").arg(n) + dotSuffix;
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

QCoro::Task<bool> CloudController::downloadToLibraryAsync(CloudTrack track, LibraryController& library) {
    // The path is chosen before the download starts, so two downloads of different tracks never
    // pick the same free name.
    const QString destination = downloadPath(track);
    const QString t = token();
    const QString key = downloadKey(track.id);
    // Checked before the row is started, so the running download keeps its row and its progress.
    if (m_transfers.contains(key)) throw DownloadRunning();
    startTransfer(key, track.title, TransferListModel::Direction::Download);
    std::exception_ptr failure;
    try {
        TransferProgress progress = [this, key](double f) { updateTransfer(key, f); };
        QCoro::Task<> download = m_service.download(t, destination, track.id, std::move(progress));
        co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // On a failed download the row goes at once; it is kept through the import only when the
        // file arrived.
        finishTransfer(key);
        co_await endSessionIfRefused(failure);
        std::rethrow_exception(failure);
    }
    // Still shown as running until it is in the playlist, so a second press cannot add it twice.
    std::exception_ptr importFailure;
    bool added = false;
    try {
        // The content is compared by hash, so a copy of a track already in the playlist under
        // another path or title adds no row.
        const QString hash = co_await BeatAnalysisService::hashFile(destination);
        if (!library.holdsContent(hash)) {
            co_await library.addTrack(destination, track.title);
            added = true;
        }
    } catch (...) {
        importFailure = std::current_exception();
    }
    // A copy that did not join the playlist is not kept.
    if (!added) QFile::remove(destination);
    finishTransfer(key);
    if (importFailure) std::rethrow_exception(importFailure);
    co_return added;
}

QCoro::Task<> CloudController::deleteCloudTrackAsync(QString id) {
    const QString t = token();
    std::exception_ptr failure;
    try {
        co_await m_service.deleteTrack(t, id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await endSessionIfRefused(failure);
        std::rethrow_exception(failure);
    }
    co_await refreshAsync();
}

// Classifies by rethrowing: only SessionEnded leads to signing out, and the retry timer is stopped
// first so no listing is tried with a token that was refused.
QCoro::Task<> CloudController::endSessionIfRefused(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const backend::SessionEnded&) {
        m_retry.stop();
    } catch (...) {
        co_return;
    }
    co_await sessionEnded();
}

bool CloudController::holdsCopyOf(const QString& filePath, const QString& title) const {
    const QFileInfo file(filePath);
    // A path that is no regular file, or no longer exists, never matches.
    if (!file.isFile()) return false;
    return std::any_of(m_tracks.cbegin(), m_tracks.cend(),
                       [&](const CloudTrack& t) { return t.title == title && t.sizeBytes == file.size(); });
}

QString CloudController::megabytes(double bytes, int decimals) {
    const double scale = decimals == 1 ? 10.0 : 1.0;
    // Rounds half up through floor(x + 0.5). For example, 1572864 bytes with one decimal: 15728640
    // / 1048576 = 15, giving "1.5"; with no decimals 1.5 + 0.5 floors to 2, giving "2".
    const auto rounded = static_cast<qint64>(std::floor(bytes * scale / 1048576.0 + 0.5));
    return decimals == 1 ? QStringLiteral("%1.%2").arg(rounded / 10).arg(rounded % 10)
                         : QString::number(rounded);
}

void CloudController::reload() {
    // The task is not awaited; the reloading property tells the page when it has finished.
    reloadAsync();
}

QCoro::QmlTask CloudController::uploadLocalFile(const QString& filePath, const QString& title) {
    return toPageTask(uploadLocalFileAsync(filePath, title));
}

QCoro::QmlTask CloudController::downloadToLibrary(const QVariant& track, QObject* libraryObject) {
    auto* library = qobject_cast<LibraryController*>(libraryObject);
    CloudTrack t;
    // A track given as a map is read field by field; a key it lacks leaves an empty string or 0.
    if (track.canConvert<CloudTrack>()) {
        t = track.value<CloudTrack>();
    } else {
        const QVariantMap map = track.toMap();
        t.id = map.value(QStringLiteral("id")).toString();
        t.title = map.value(QStringLiteral("title")).toString();
        t.filename = map.value(QStringLiteral("filename")).toString();
        t.sizeBytes = map.value(QStringLiteral("sizeBytes")).toLongLong();
    }
    // Without a LibraryController nothing is downloaded, and the page gets the same map shape as
    // for a failure.
    if (!library) {
        return []() -> QCoro::Task<QVariant> {
            co_return QVariant(QVariantMap{{QStringLiteral("error"), QStringLiteral("No library to add to")},
                                           {QStringLiteral("added"), false}});
        }();
    }
    return [](QCoro::Task<bool> task) -> QCoro::Task<QVariant> {
        QString error;
        bool added = false;
        try {
            added = co_await std::move(task);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        co_return QVariant(QVariantMap{{QStringLiteral("error"), error}, {QStringLiteral("added"), added}});
    }(downloadToLibraryAsync(std::move(t), *library));
}

QCoro::QmlTask CloudController::deleteCloudTrack(const QString& id) {
    return toPageTask(deleteCloudTrackAsync(id));
}

} // namespace parvolane
