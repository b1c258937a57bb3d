/*
 * Builds library tracks from audio files and reloads stored ones with their beat grids. An import
 * checks that the file exists, hashes it, probes its duration and takes the title from the file
 * name. It then reuses a beat grid stored under the hash, or analyses the file and saves the new
 * grid. The id generator and duration probe can be injected; empty ones fall back to random
 * lowercase UUIDs and the mpv probe.
 */
#include "services/library_service.h"

#include <stdexcept>

#include <QFileInfo>
#include <QUuid>

#include "platform/mpv_audio_player.h"
#include "services/beat_analysis_service.h"
#include "services/storage_service.h"

namespace parvolane {

namespace {
QCoro::Task<std::int64_t> probeWithPlayer(QString path) {
    const auto length = co_await MpvAudioPlayer::probeDuration(path);
    // An unknown length becomes 0 ms.
    co_return length ? std::chrono::duration_cast<std::chrono::milliseconds>(*length).count() : 0;
}
} // namespace

// Storage and analysis are held by reference, so both must outlive this service.
LibraryService::LibraryService(StorageService& storage, BeatAnalysisService& analysis, UuidGenerator uuid,
                               DurationProbe probe)
    : m_storage(storage), m_analysis(analysis), m_uuid(uuid ? std::move(uuid) : UuidGenerator(newUuidV4)),
      m_probe(probe ? std::move(probe) : DurationProbe(probeWithPlayer)) {}

QCoro::Task<Track> LibraryService::importFile(QString path) {
    if (!QFileInfo(path).isFile()) {
        throw std::invalid_argument(("Invalid argument(s): File does not exist: " + path).toStdString());
    }
    const QString fileHash = co_await BeatAnalysisService::hashFile(path);
    const std::int64_t durationMs = co_await probeDuration(path);
    const QString title = titleFromPath(path);
    BeatGridPtr grid = m_storage.loadBeatGrid(fileHash);
    // Analysis runs only when no grid is stored under this hash. A second import of the same
    // content reuses the first grid.
    if (!grid) {
        grid = co_await m_analysis.analyze(path, fileHash);
        co_await m_storage.saveBeatGrid(fileHash, *grid);
    }
    // Each import gets a fresh id. Importing one file twice gives two tracks that share a grid.
    co_return Track{m_uuid(),   path,     title,          QStringLiteral("Imported track"),
                    durationMs, fileHash, std::move(grid)};
}

QList<Track> LibraryService::loadAll() const {
    QList<Track> tracks = m_storage.loadLibrary();
    for (Track& t : tracks) {
        // A track whose grid is not in storage is kept as loadLibrary returned it.
        if (BeatGridPtr grid = m_storage.loadBeatGrid(t.fileHash)) t = t.copyWith(std::move(grid));
    }
    return tracks;
}

QCoro::Task<> LibraryService::persist(QList<Track> tracks) {
    co_await m_storage.saveLibrary(std::move(tracks));
}

QCoro::Task<std::int64_t> LibraryService::probeDuration(QString path) {
    return m_probe(std::move(path));
}

QString LibraryService::titleFromPath(const QString& path) {
    // Both separators count. "C:\m\song.mp3" gives "song.mp3", which becomes "song".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString piece = path.mid(cut + 1);
    const qsizetype dot = piece.lastIndexOf(QLatin1Char('.'));
    // A leading dot (".hidden") or no dot keeps the whole name.
    return dot < 1 ? piece : piece.left(dot);
}

QString LibraryService::newUuidV4() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace parvolane
