#pragma once

#include <cstdint>
#include <stdexcept>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>

#include "models/cloud_track.h"

namespace parvolane {

class AuthController;
class CloudStorageService;
class LibraryController;

// A cloud operation asked for while no account is signed in.
class NotLoggedIn : public std::runtime_error {
public:
    NotLoggedIn() : std::runtime_error("Not logged in") {}
};

// The observable cloud library: the account's tracks and the space used against its quota, with the
// transfers running.
class CloudController : public QObject {
    Q_OBJECT
    // CloudTrack values in listing order.
    Q_PROPERTY(QVariantList tracks READ trackList NOTIFY changed)
    Q_PROPERTY(qint64 usedBytes READ usedBytes NOTIFY changed)
    Q_PROPERTY(qint64 quotaBytes READ quotaBytes NOTIFY changed)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
    // The transfers running: for an upload its local file path, for a download the cloud track's id, each
    // to the fraction done (0 to 1).
    Q_PROPERTY(QVariantMap progress READ progress NOTIFY changed)
public:
    static constexpr std::int64_t initialQuotaBytes = 209715200;

    CloudController(CloudStorageService& service, AuthController& auth, QObject* parent = nullptr);

    QList<CloudTrack> tracks() const { return m_tracks; }
    QVariantList trackList() const;
    std::int64_t usedBytes() const { return m_usedBytes; }
    std::int64_t quotaBytes() const { return m_quotaBytes; }
    double usageFraction() const;
    QVariantMap progress() const;

    // Never fails: a failed listing keeps the previous list and usage.
    QCoro::Task<> refreshAsync();
    QCoro::Task<> uploadLocalFileAsync(QString filePath, QString title);
    // Into `<application data>/cloud_downloads/<id>_<filename>`, then into the playlist.
    QCoro::Task<> downloadToLibraryAsync(CloudTrack track, LibraryController& library);
    QCoro::Task<> deleteCloudTrackAsync(QString id);

    // The file a download of this track is written to.
    static QString downloadPath(const CloudTrack& track);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask refresh();
    Q_INVOKABLE QCoro::QmlTask uploadLocalFile(const QString& filePath, const QString& title);
    // `track` is one of `tracks` (or an object with its id, title, filename and sizeBytes).
    // `library` is the LibraryController (a QObject here so that QML can always pass it).
    Q_INVOKABLE QCoro::QmlTask downloadToLibrary(const QVariant& track, QObject* library);
    Q_INVOKABLE QCoro::QmlTask deleteCloudTrack(const QString& id);

signals:
    // "Notify listeners".
    void changed();

private:
    QString token() const; // throws NotLoggedIn
    // Records a transfer's fraction, notifying at each whole percent; a negative fraction ends it.
    void setProgress(const QString& key, double fraction);

    CloudStorageService& m_service;
    AuthController& m_auth;
    QList<CloudTrack> m_tracks;
    std::int64_t m_usedBytes = 0;
    std::int64_t m_quotaBytes = initialQuotaBytes;
    QHash<QString, double> m_progress;
};

} // namespace parvolane
