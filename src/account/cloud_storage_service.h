#pragma once

#include <functional>

#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "account/backend_protocol.h"
#include "models/cloud_track.h"

namespace parvolane {

class BackendBaseUrl;

// Fraction of a transfer done, 0 to 1.
using TransferProgress = std::function<void(double)>;

// The cloud library requests: list, upload, download, delete. Failure answers throw
// CloudStorageException with the server's `error` or the request's fallback; time-outs, transport, file
// and format failures pass through.
class CloudStorageService {
public:
    explicit CloudStorageService(BackendBaseUrl& backendBaseUrl, backend::Timeouts timeouts = {},
                                 QList<QSslCertificate> extraCaCertificates = {});

    QCoro::Task<CloudUsage> listTracks(QString token);
    // Streams the file from disk; a file that cannot be opened fails before anything is sent.
    QCoro::Task<CloudTrack> upload(QString token, QString filePath, QString title,
                                   TransferProgress progress = {});
    // Writes the track to `destinationPath` only once it has arrived whole, replacing what is there.
    QCoro::Task<> download(QString token, QString destinationPath, QString id,
                           TransferProgress progress = {});
    QCoro::Task<> deleteTrack(QString token, QString id);

private:
    backend::Client m_client;
};

// The file name a download of this track is written under: `<id>_<filename>`, each part cut after its
// last '/' or '\', with every character that a file system forbids or treats specially replaced by '_'
// and "download" standing in for a name with nothing usable left. The same track always gives the same
// name.
QString downloadFileName(const QString& id, const QString& filename);

} // namespace parvolane
