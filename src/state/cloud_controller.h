#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include "models/cloud_track.h"
#include "state/transfer_list_model.h"
#include "state/value_list_model.h"

namespace parvolane {

class AuthController;
class CloudStorageService;
class LibraryController;

// A download asked for while one of the same cloud track runs.
class DownloadRunning : public std::runtime_error {
public:
    DownloadRunning() : std::runtime_error("This track is already being downloaded") {}
};

// A cloud operation asked for while no account is signed in.
class NotLoggedIn : public std::runtime_error {
public:
    NotLoggedIn() : std::runtime_error("Not logged in") {}
};

// The observable cloud library: the account's tracks and the space used against its quota, with the
// transfers running. Each group of properties notifies on its own (tracks; usage; transfers; staleness;
// reloading).
class CloudController : public QObject {
    Q_OBJECT
    // CloudTrack values in listing order; trackModel holds the same for a view, changed row by row.
    Q_PROPERTY(QVariantList tracks READ trackList NOTIFY tracksChanged)
    Q_PROPERTY(parvolane::ValueListModel* trackModel READ trackModel CONSTANT)
    // Doubles for the pages: whole byte counts far below 2^53 stay exact.
    Q_PROPERTY(double usedBytes READ usedBytes NOTIFY usageChanged)
    Q_PROPERTY(double quotaBytes READ quotaBytes NOTIFY usageChanged)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY usageChanged)
    // The transfers running, each with its title, direction and fraction done.
    Q_PROPERTY(parvolane::TransferListModel* transfers READ transfers CONSTANT)
    // The downloads running, by cloud track id, to the fraction done (0 to 1).
    Q_PROPERTY(QVariantMap downloads READ downloads NOTIFY transfersChanged)
    // Whether a reload (listing, then the account's devices) runs.
    Q_PROPERTY(bool reloading READ reloading NOTIFY reloadingChanged)
    // Why the list shown may be out of date: the last listing could not reach the server ("" otherwise).
    // While it is set the listing is tried again every retryInterval.
    Q_PROPERTY(QString staleReason READ staleReason NOTIFY staleReasonChanged)
public:
    static constexpr std::int64_t initialQuotaBytes = 209715200;

    CloudController(CloudStorageService& service, AuthController& auth, QObject* parent = nullptr);

    QList<CloudTrack> tracks() const { return m_tracks; }
    QVariantList trackList() const { return m_trackModel.values(); }
    ValueListModel* trackModel() { return &m_trackModel; }
    std::int64_t usedBytes() const { return m_usedBytes; }
    std::int64_t quotaBytes() const { return m_quotaBytes; }
    double usageFraction() const;
    TransferListModel* transfers() { return &m_transfers; }
    QVariantMap downloads() const;
    bool reloading() const { return m_reloading; }
    QString staleReason() const { return m_staleReason; }
    void setRetryInterval(std::chrono::milliseconds interval);

    // Never fails: a failed listing keeps the previous list and usage.
    QCoro::Task<> refreshAsync();
    // The listing, then the account's devices (AuthController::loadSessionsAsync); one at a time, and
    // nothing while signed out. Never fails.
    QCoro::Task<> reloadAsync();
    QCoro::Task<> uploadLocalFileAsync(QString filePath, QString title);
    // Into `<application data>/cloud_downloads/<id>_<filename>`, then into the playlist under the cloud
    // track's title. False when the playlist already holds this content: no second row is added. Throws
    // DownloadRunning while a download of the same cloud track runs.
    QCoro::Task<bool> downloadToLibraryAsync(CloudTrack track, LibraryController& library);
    QCoro::Task<> deleteCloudTrackAsync(QString id);

    // The file a download of this track is written to: its own name in the downloads folder, or a numbered
    // one where that name is taken (a file there may be playing, so none is ever written over).
    static QString downloadPath(const CloudTrack& track);

    Q_INVOKABLE void reload();
    // A byte count in MB with `decimals` (0 or 1) decimals, rounded to the nearest with an exact half going
    // up. Whole byte counts over 2^20 are exact in binary, so the tenths carry no rounding error of their
    // own.
    Q_INVOKABLE static QString megabytes(double bytes, int decimals);
    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask uploadLocalFile(const QString& filePath, const QString& title);
    // `track` is one of `tracks` (or an object with its id, title, filename and sizeBytes).
    // `library` is the LibraryController (a QObject here so that QML can always pass it). Resolves to
    // { error: text or "", added: whether a row was added }.
    Q_INVOKABLE QCoro::QmlTask downloadToLibrary(const QVariant& track, QObject* library);
    // Whether the cloud library lists a track of this title and of this file's size: an upload of it
    // would most likely be a second copy.
    Q_INVOKABLE bool holdsCopyOf(const QString& filePath, const QString& title) const;
    Q_INVOKABLE QCoro::QmlTask deleteCloudTrack(const QString& id);

signals:
    void tracksChanged();
    void usageChanged();
    void transfersChanged();
    void reloadingChanged();
    void staleReasonChanged();
    // After any of the above, once per change.
    void changed();

private:
    QString token() const; // throws NotLoggedIn
    // After a request the server refused for the session: this device signs out.
    QCoro::Task<> sessionEnded();
    // Signs out when `failure` is the server refusing the session; any other failure changes nothing.
    QCoro::Task<> endSessionIfRefused(std::exception_ptr failure);
    // A transfer's rows, notifying what changed.
    void startTransfer(const QString& key, const QString& title, TransferListModel::Direction direction);
    void updateTransfer(const QString& key, double fraction);
    void finishTransfer(const QString& key);
    // The listing tried again after the server could not be reached; once it is back, the devices too.
    QCoro::Task<> retryAsync();
    void setReloading(bool reloading);
    // Takes a listing's outcome, notifying what it changed.
    void setListing(const CloudUsage& usage);
    void setStaleReason(const QString& reason);

    CloudStorageService& m_service;
    AuthController& m_auth;
    QList<CloudTrack> m_tracks;
    std::int64_t m_usedBytes = 0;
    std::int64_t m_quotaBytes = initialQuotaBytes;
    TransferListModel m_transfers;
    // Uploads are told apart by a number: the same file may be uploaded twice at once.
    int m_uploadNumber = 0;
    bool m_reloading = false;
    QString m_staleReason;
    ValueListModel m_trackModel;
    QTimer m_retry;
};

} // namespace parvolane
