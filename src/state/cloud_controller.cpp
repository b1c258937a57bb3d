#include "state/cloud_controller.h"

#include <algorithm>
#include <cmath>

#include "account/cloud_storage_service.h"
#include "platform/user_folders.h"
#include "state/auth_controller.h"
#include "state/library_controller.h"
#include "state/qml_task.h"

namespace parvolane {

CloudController::CloudController(CloudStorageService& service, AuthController& auth, QObject* parent)
    : QObject(parent), m_service(service), m_auth(auth) {}

QVariantList CloudController::trackList() const {
    QVariantList list;
    list.reserve(m_tracks.size());
    for (const CloudTrack& t : m_tracks)
        list.append(QVariant::fromValue(t));
    return list;
}

double CloudController::usageFraction() const {
    if (m_quotaBytes == 0) return 0.0;
    return std::clamp(static_cast<double>(m_usedBytes) / static_cast<double>(m_quotaBytes), 0.0, 1.0);
}

QVariantMap CloudController::progress() const {
    QVariantMap map;
    for (auto it = m_progress.cbegin(); it != m_progress.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QString CloudController::token() const {
    if (!m_auth.token()) throw NotLoggedIn();
    return *m_auth.token();
}

void CloudController::setProgress(const QString& key, double fraction) {
    if (fraction < 0) {
        if (m_progress.remove(key)) emit changed();
        return;
    }
    const auto it = m_progress.constFind(key);
    const bool known = it != m_progress.cend();
    // Redrawn at each whole percent, not at each network packet.
    if (known && std::floor(it.value() * 100) == std::floor(fraction * 100)) return;
    m_progress.insert(key, fraction);
    emit changed();
}

QCoro::Task<> CloudController::refreshAsync() {
    if (!m_auth.token()) co_return;
    const QString t = *m_auth.token();
    emit changed();
    try {
        CloudUsage usage = co_await m_service.listTracks(t);
        m_tracks = std::move(usage.tracks);
        m_usedBytes = usage.usedBytes;
        m_quotaBytes = usage.quotaBytes;
    } catch (...) {
        // The page keeps showing the previous list and usage.
    }
    emit changed();
}

QCoro::Task<> CloudController::uploadLocalFileAsync(QString filePath, QString title) {
    const QString t = token();
    setProgress(filePath, 0.0);
    std::exception_ptr failure;
    try {
        // Named, not temporaries of the co_await: GCC 12 destroys a lambda temporary there twice.
        TransferProgress progress = [this, filePath](double f) { setProgress(filePath, f); };
        QCoro::Task<CloudTrack> upload = m_service.upload(t, filePath, title, std::move(progress));
        co_await std::move(upload);
    } catch (...) {
        failure = std::current_exception();
    }
    setProgress(filePath, -1);
    if (failure) std::rethrow_exception(failure);
    co_await refreshAsync();
}

QString CloudController::downloadPath(const CloudTrack& track) {
    return platform::UserFolders::appData() + QStringLiteral("/cloud_downloads/") +
           downloadFileName(track.id, track.filename);
}

QCoro::Task<> CloudController::downloadToLibraryAsync(CloudTrack track, LibraryController& library) {
    const QString destination = downloadPath(track);
    const QString t = token();
    setProgress(track.id, 0.0);
    std::exception_ptr failure;
    try {
        TransferProgress progress = [this, id = track.id](double f) { setProgress(id, f); };
        QCoro::Task<> download = m_service.download(t, destination, track.id, std::move(progress));
        co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    setProgress(track.id, -1);
    if (failure) std::rethrow_exception(failure);
    co_await library.addTrack(destination);
}

QCoro::Task<> CloudController::deleteCloudTrackAsync(QString id) {
    const QString t = token();
    co_await m_service.deleteTrack(t, id);
    co_await refreshAsync();
}

QCoro::QmlTask CloudController::refresh() {
    return toPageTask(refreshAsync());
}

QCoro::QmlTask CloudController::uploadLocalFile(const QString& filePath, const QString& title) {
    return toPageTask(uploadLocalFileAsync(filePath, title));
}

QCoro::QmlTask CloudController::downloadToLibrary(const QVariant& track, QObject* libraryObject) {
    auto* library = qobject_cast<LibraryController*>(libraryObject);
    CloudTrack t;
    if (track.canConvert<CloudTrack>()) {
        t = track.value<CloudTrack>();
    } else {
        const QVariantMap map = track.toMap();
        t.id = map.value(QStringLiteral("id")).toString();
        t.title = map.value(QStringLiteral("title")).toString();
        t.filename = map.value(QStringLiteral("filename")).toString();
        t.sizeBytes = map.value(QStringLiteral("sizeBytes")).toLongLong();
    }
    if (!library) {
        return toPageTask([]() -> QCoro::Task<> {
            throw std::invalid_argument("No library to add the download to");
            co_return;
        }());
    }
    return toPageTask(downloadToLibraryAsync(std::move(t), *library));
}

QCoro::QmlTask CloudController::deleteCloudTrack(const QString& id) {
    return toPageTask(deleteCloudTrackAsync(id));
}

} // namespace parvolane
