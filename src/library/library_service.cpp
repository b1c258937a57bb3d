/*
 * Turns an audio file into a Track, keeps beat grids per file hash, and loads and saves the
 * library through StorageService. An import checks the file, hashes it, probes its length, lowers
 * that length for files cut short, and reads tags on a worker thread. It then reuses a stored grid
 * or analyses the file and stores the new grid. loadAll decodes the stored grids on several
 * threads at once. The length probe and the UUID generator can be passed in; empty ones fall back
 * to the player probe and QUuid.
 */
#include "library/library_service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QCoroFuture>
#include <QFileInfo>
#include <QUuid>
#include <QtConcurrent>

#include "analysis/beat_analysis_service.h"
#include "library/file_tags.h"
#include "library/storage_service.h"
#include "platform/audio_decoder.h"
#include "platform/logging.h"
#include "platform/media_guard.h"
#include "platform/mpv_audio_player.h"
#include "platform/wav_reader.h"

namespace parvolane {

namespace {
ImportError notAudio(const QString& name) {
    return ImportError((name + QStringLiteral(" is not an audio file Parvolane can read")).toStdString());
}

QCoro::Task<std::int64_t> probeWithPlayer(QString path) {
    const auto length = co_await MpvAudioPlayer::probeDuration(path);
    // A probe that finds no length gives 0 ms.
    co_return length ? std::chrono::duration_cast<std::chrono::milliseconds>(*length).count() : 0;
}
} // namespace

namespace {
// A decoded length this much shorter than the probed one means the header claims audio the file lacks.
constexpr std::int64_t kHeaderSlackMs = 1000;
} // namespace

LibraryService::LibraryService(StorageService& storage, BeatAnalysisService& analysis, UuidGenerator uuid,
                               DurationProbe probe)
    : m_storage(storage), m_analysis(analysis), m_uuid(uuid ? std::move(uuid) : UuidGenerator(newUuidV4)),
      m_probe(probe ? std::move(probe) : DurationProbe(probeWithPlayer)) {}

QCoro::Task<Track> LibraryService::importFile(QString path, QString givenTitle) {
    if (!QFileInfo(path).isFile()) {
        throw std::invalid_argument(("Invalid argument(s): File does not exist: " + path).toStdString());
    }
    const QString name = QFileInfo(path).fileName();
    // Rejected before hashing, so an empty file is never hashed or probed.
    if (QFileInfo(path).size() == 0)
        throw ImportError((name + QStringLiteral(" is empty (0 bytes)")).toStdString());
    const QString fileHash = co_await BeatAnalysisService::hashFile(path);
    std::int64_t durationMs = 0;
    bool unreadable = false;
    try {
        // UnsafeMediaError passes through unchanged; any other probe failure is logged and ends
        // the import as notAudio.
        durationMs = co_await probeDuration(path);
    } catch (const UnsafeMediaError&) {
        throw;
    } catch (const std::exception& e) {
        qCWarning(lcAnalysis) << "Probing" << path << "failed:" << e.what();
        unreadable = true;
    }
    if (unreadable) throw notAudio(name);
    // A recording cut short plays as far as it goes; the length in its header is the planned one.
    if (const auto playable = cutShortWavMilliseconds(path.toStdU16String())) durationMs = *playable;
    // Named, not a temporary (docs/coroutines.md).
    QFuture<FileTags> reading = QtConcurrent::run(readFileTags, path);
    // readFileTags blocks on the file, so it runs on the thread pool while this coroutine waits.
    const FileTags tags = co_await reading;
    // Title precedence: the given title, then the file's title tag, then the file name without its
    // extension.
    const QString title =
        !givenTitle.isEmpty() ? givenTitle : (!tags.title.isEmpty() ? tags.title : titleFromPath(path));
    const QString artist = tags.artist.isEmpty() ? QStringLiteral("Imported track") : tags.artist;
    // Grids are keyed by content hash, so a second import of the same bytes reuses the stored grid
    // without analysing again.
    BeatGridPtr grid = m_storage.loadBeatGrid(fileHash);
    if (!grid) {
        try {
            // Only decode and WAV errors become notAudio; any other analysis or storage failure
            // propagates as it is.
            grid = co_await analyseAndStore(path, fileHash);
        } catch (const AudioDecodeError& e) {
            qCWarning(lcAnalysis) << "Decoding" << path << "failed:" << e.what();
            unreadable = true;
        } catch (const WavError& e) {
            qCWarning(lcAnalysis) << "Reading" << path << "failed:" << e.what();
            unreadable = true;
        }
        if (unreadable) throw notAudio(name);
    }
    // A file cut short after its header was written (FLAC, MP3 with a length tag) plays only as far as the
    // analysis could decode.
    if (const double analysed = grid ? grid->analysedSeconds() : 0.0;
        analysed > 0.0 && std::llround(analysed * 1000.0) + kHeaderSlackMs < durationMs)
        durationMs = std::llround(analysed * 1000.0);
    // durationMs drops to the analysed length only when that is more than kHeaderSlackMs shorter:
    // a probed 200000 ms with 150.4 s analysed gives 150400 ms, but 199.5 s analysed keeps 200000
    // ms. Every import gets a fresh id.
    co_return Track{m_uuid(), path, title, artist, durationMs, fileHash, std::move(grid)};
}

QCoro::Task<BeatGridPtr> LibraryService::analyseAndStore(QString path, QString fileHash) {
    BeatGridPtr grid = co_await m_analysis.analyze(path, fileHash);
    co_await m_storage.saveBeatGrid(fileHash, *grid);
    // Reached only after the grid was saved; a failed analysis or save throws before this.
    m_analysis.discardDecoded(fileHash);
    co_return grid;
}

QCoro::Task<BeatGridPtr> LibraryService::analyseAgain(Track track) {
    // A missing file yields a null grid rather than an error.
    if (!QFileInfo(track.filePath).isFile()) co_return BeatGridPtr();
    if (BeatGridPtr stored = m_storage.loadBeatGrid(track.fileHash)) co_return stored;
    const QString hash = co_await BeatAnalysisService::hashFile(track.filePath);
    // A file whose content changed gets no grid, so a grid is never stored under a hash of other
    // bytes.
    if (hash != track.fileHash) co_return BeatGridPtr();
    co_return co_await analyseAndStore(track.filePath, track.fileHash);
}

QList<Track> LibraryService::loadAll() const {
    QList<Track> tracks = m_storage.loadLibrary();
    // Decoding the grids is most of a large library's start: it is spread over the cores. Nothing writes
    // the stores meanwhile (this call blocks the thread that owns them), so concurrent reads are safe.
    const QList<Track>& read = tracks;
    const std::size_t count = static_cast<std::size_t>(read.size());
    std::vector<BeatGridPtr> grids(count);
    std::vector<std::exception_ptr> errors(count);
    // Shared counter: each thread takes the next unclaimed index, so each track is decoded exactly
    // once.
    std::atomic<std::size_t> next{0};
    auto decode = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                grids[i] = m_storage.loadBeatGrid(read[static_cast<qsizetype>(i)].fileHash);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    // The calling thread also decodes, so one core is left out: 8 cores and 100 tracks give 7
    // helpers plus the caller. A reported concurrency of 0 counts as 1, and a single track uses no
    // helpers.
    const std::size_t helpers =
        count < 2 ? 0
                  : std::min<std::size_t>(count - 1, std::max(1u, std::thread::hardware_concurrency()) - 1);
    {
        // The jthreads join when this block ends, so every slot of grids and errors is filled
        // before they are read.
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        for (std::size_t h = 0; h < helpers; ++h)
            threads.emplace_back(decode);
        decode();
    }
    // The same failure as a decode in order would meet first.
    for (std::size_t i = 0; i < count; ++i) {
        // The error at the lowest index wins, whichever thread met it first.
        if (errors[i]) std::rethrow_exception(errors[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Tracks with no stored grid keep what loadLibrary gave them.
        if (grids[i])
            tracks[static_cast<qsizetype>(i)] =
                tracks[static_cast<qsizetype>(i)].copyWith(std::move(grids[i]));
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
    // With no separator the cut is -1, so the whole path is kept.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString piece = path.mid(cut + 1);
    const qsizetype dot = piece.lastIndexOf(QLatin1Char('.'));
    // A name without a dot, or one whose only dot is its first character, stays whole: ".mp3"
    // stays ".mp3", "a/song.flac" gives "song".
    return dot < 1 ? piece : piece.left(dot);
}

QString LibraryService::newUuidV4() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace parvolane
