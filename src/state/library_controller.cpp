/*
 * Keeps the playlist's list of tracks for the pages and hands every new list to PlaylistModel
 * through tracksChanged. Each change builds a new list from the current one, assigns it, saves it
 * through LibraryService and then notifies, so work that ended during a suspension is kept.
 * Imports run through addTrack or addTracks with m_isImporting set, and importFilesAsync and
 * importDropped refuse to start a second one. Removed tracks are remembered with their position
 * for restoreTrack, and missing files are tracked by id in m_missing for the rows.
 */
#include "state/library_controller.h"

#include <algorithm>
#include <deque>

#include <QCollator>
#include <QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QtConcurrent>

#include "library/library_service.h"
#include "platform/audio_file_dialog.h"
#include "platform/logging.h"
#include "platform/wav_reader.h"
#include "state/qml_task.h"

namespace parvolane {

LibraryController::LibraryController(LibraryService& service, QObject* parent)
    : QObject(parent), m_service(service) {
    // Every list emitted reaches the rows, so notify is the only place where the rows learn of a
    // change.
    connect(this, &LibraryController::tracksChanged, &m_rows, &PlaylistModel::setTracks);
}

QCoro::Task<> LibraryController::init() {
    m_tracks = m_service.loadAll();
    notify();
    // Not awaited: a large library on a slow disk must not hold the start.
    checkAllFiles();
    co_return;
}

QCoro::Task<> LibraryController::checkAllFiles() {
    // Ids and paths are copied first, so the worker touches no member and the results line up with
    // the ids by index.
    QStringList ids, paths;
    for (const Track& t : std::as_const(m_tracks)) {
        ids.append(t.id);
        paths.append(t.filePath);
    }
    if (paths.isEmpty()) co_return;
    const QPointer<LibraryController> self(this);
    // Named, not a temporary (docs/coroutines.md).
    QFuture<QList<bool>> looking = QtConcurrent::run([paths]() {
        QList<bool> out;
        out.reserve(paths.size());
        for (const QString& path : paths)
            out.append(QFileInfo::exists(path));
        return out;
    });
    const QList<bool> present = co_await looking;
    // The controller may have been destroyed while the worker ran; the guard stops the coroutine
    // from touching it.
    if (!self) co_return;
    // Only the ids checked change state; an id missing for another reason and not in this check
    // stays as it was.
    QSet<QString> missing = m_missing;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (present[i])
            missing.remove(ids[i]);
        else
            missing.insert(ids[i]);
    }
    m_missing = missing;
    m_rows.setMissing(m_missing);
}

QString LibraryController::checkFile(const QString& id) {
    for (const Track& t : std::as_const(m_tracks)) {
        if (t.id != id) continue;
        const QFileInfo file(t.filePath);
        if (file.exists()) {
            if (m_missing.remove(id)) m_rows.setMissing(m_missing);
            return {};
        }
        m_missing.insert(id);
        m_rows.setMissing(m_missing);
        return QStringLiteral("File not found: %1 was expected in %2")
            .arg(file.fileName(), QDir::toNativeSeparators(file.absolutePath()));
    }
    // An id not in the list gets the empty answer, as a file that is present does.
    return {};
}

QCoro::Task<int> LibraryController::analyseMissingGrids() {
    QList<Track> missing;
    // Copies of the tracks as they were, so the loop is not disturbed by the list changing while
    // an analysis runs.
    for (const Track& t : std::as_const(m_tracks))
        if (!t.beatGrid) missing.append(t);
    int analysed = 0;
    for (const Track& track : std::as_const(missing)) {
        BeatGridPtr grid;
        try {
            grid = co_await m_service.analyseAgain(track);
        } catch (const std::exception& e) {
            qCWarning(lcAnalysis) << "Analysing" << track.filePath << "again failed:" << e.what();
            continue;
        }
        if (!grid) continue;
        // The list may have changed meanwhile: every track with this content, still without a grid, gets it.
        QList<Track> next = m_tracks;
        int changed = 0;
        for (Track& t : next) {
            if (!t.beatGrid && t.fileHash == track.fileHash) {
                t = t.copyWith(grid);
                ++changed;
            }
        }
        // No track is left to take it (each already got a grid or was removed), so nothing is
        // saved or notified.
        if (changed == 0) continue;
        analysed += changed;
        m_tracks = next;
        notify();
    }
    co_return analysed;
}

bool LibraryController::holdsContent(const QString& fileHash) const {
    return std::any_of(m_tracks.cbegin(), m_tracks.cend(),
                       [&](const Track& t) { return t.fileHash == fileHash; });
}

QCoro::Task<> LibraryController::addTrack(QString path, QString title) {
    // Set and notified before the import, so the pages show an import running and importFilesAsync
    // and importDropped refuse to start another.
    m_isImporting = true;
    notify();
    std::exception_ptr failure;
    try {
        Track track = co_await m_service.importFile(path, title);
        co_await append(path, std::move(track));
    } catch (...) {
        failure = std::current_exception();
    }
    m_isImporting = false;
    notify();
    // Rethrown only after the flag is cleared, so a failed import never leaves the library marked
    // as importing.
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LibraryController::append(QString path, Track track) {
    if (cutShortWavMilliseconds(path.toStdU16String())) {
        const qint64 seconds = track.durationMs / 1000;
        // For example, a duration of 125000 ms gives 125 seconds, shown as "2:05" with the seconds
        // padded to two digits.
        emit recordingCutShort(QStringLiteral("%1 was cut short: the recording stops at %2:%3, and that "
                                              "part plays.")
                                   .arg(QFileInfo(path).fileName())
                                   .arg(seconds / 60)
                                   .arg(seconds % 60, 2, 10, QLatin1Char('0')));
    }
    // Appended to the list current now: a removal or another import that ended meanwhile is kept.
    QList<Track> next = m_tracks;
    next.append(std::move(track));
    m_tracks = next;
    // The list is assigned before the save, so it holds the track even while the save runs or if
    // it throws.
    co_await m_service.persist(m_tracks);
}

QCoro::Task<QStringList> LibraryController::addTracks(QStringList paths) {
    const int total = static_cast<int>(paths.size());
    QStringList failures;
    failures.reserve(total);
    // An empty selection returns an empty list without setting the importing flag.
    if (total == 0) co_return failures;
    m_isImporting = true;
    setImportState(total, 0, {});
    notify();
    // Two imports at a time: each one's analysis keeps a core busy. Their tracks go in in the given order.
    const int width = std::clamp(QThread::idealThreadCount(), 1, 2);
    std::deque<QCoro::Task<Track>> running;
    int started = 0;
    // Imports are started in path order; with a width of 2 and three paths, the first two start at
    // once and the third as soon as the first has been taken.
    const auto startNext = [&] {
        running.push_back(m_service.importFile(paths[started]));
        ++started;
    };
    while (started < total && static_cast<int>(running.size()) < width)
        startNext();
    for (int i = 0; i < total; ++i) {
        // The number shown is 1-based: the third file reads as 3 of its total.
        setImportState(total, i + 1, QFileInfo(paths[i]).fileName());
        QCoro::Task<Track> task = std::move(running.front());
        running.pop_front();
        QString failure;
        try {
            Track track = co_await std::move(task);
            co_await append(paths[i], std::move(track));
            notify();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        // Exactly one entry per path, in path order: "" for a track that was added, otherwise the
        // failure's text, so importNotices can pair each with its path by index.
        failures.append(failure);
        // A new import starts each time one is taken, so no more than width imports ever run.
        if (started < total) startNext();
    }
    m_isImporting = false;
    setImportState(0, 0, {});
    notify();
    co_return failures;
}

void LibraryController::setImportState(int total, int number, const QString& fileName) {
    if (total == m_importTotal && number == m_importNumber && fileName == m_importFileName) return;
    m_importTotal = total;
    m_importNumber = number;
    m_importFileName = fileName;
    emit importStateChanged();
}

QStringList LibraryController::importNotices(const QStringList& paths, const QStringList& failures,
                                             int leftOut) {
    QStringList notices;
    int added = 0;
    // For example, failures "", "bad header", "" with one file left out give "Could not add b.wav:
    // bad header" and then "Added 2 tracks; left out 1 other file that is not audio.".
    for (qsizetype i = 0; i < failures.size(); ++i) {
        const QString& error = failures[i];
        if (error.isEmpty()) {
            ++added;
            continue;
        }
        // A failure that names the file says it all by itself.
        const QString name = QFileInfo(paths.value(i)).fileName();
        notices.append(error.startsWith(name + QLatin1Char(' '))
                           ? error
                           : QStringLiteral("Could not add %1: %2").arg(name, error));
    }
    const QString others = leftOut == 1 ? QStringLiteral("1 other file that is not audio")
                                        : QStringLiteral("%1 other files that are not audio").arg(leftOut);
    // With nothing added the notices hold only the failures and the left-out count, and no "Added"
    // line.
    if (added == 0) {
        if (leftOut > 0) notices.append(QStringLiteral("Left out %1.").arg(others));
        return notices;
    }
    const QString text =
        added == 1 ? QStringLiteral("Added 1 track") : QStringLiteral("Added %1 tracks").arg(added);
    notices.append(leftOut > 0 ? QStringLiteral("%1; left out %2.").arg(text, others) : text);
    return notices;
}

QCoro::Task<> LibraryController::importFilesAsync(QStringList paths, int leftOut) {
    if (m_isImporting) {
        emit notice(QStringLiteral("An import is running; add these when it has finished."));
        co_return;
    }
    // The count before the import is the position of the first new row, since the tracks are
    // appended at the end.
    const int firstNew = count();
    const QStringList failures = co_await addTracks(paths);
    const QStringList notices = importNotices(paths, failures, leftOut);
    for (const QString& text : notices)
        emit notice(text);
    // The successes are the empty entries of the failure list.
    emit importFinished(firstNew, static_cast<int>(failures.count(QString())));
}

QCoro::Task<> LibraryController::removeTrack(QString id) {
    QList<Track> next;
    next.reserve(m_tracks.size());
    for (qsizetype i = 0; i < m_tracks.size(); ++i) {
        // Read-only: the list is shared with the rows and the player, and a write access copies it whole.
        const Track& t = std::as_const(m_tracks)[i];
        if (t.id != id)
            next.append(t);
        else if (!m_removed.contains(id))
            m_removed.insert(id, Removed{t, i});
    }
    m_tracks = next;
    co_await m_service.persist(m_tracks);
    notify();
}

QCoro::Task<> LibraryController::reorder(int oldPosition, int newPosition) {
    QList<Track> next = m_tracks;
    if (oldPosition < 0 || oldPosition >= next.size()) {
        throw std::out_of_range("No track at position " + std::to_string(oldPosition));
    }
    Track moved = next.takeAt(oldPosition);
    // newPosition counts in the list before the move. Moving from 1 to 4 in five tracks takes the
    // track out, leaving four, and inserts it at 3, so it lands before the track that was at 4.
    const int target = oldPosition < newPosition ? newPosition - 1 : newPosition;
    // A newPosition out of range is clamped, so the track goes first or last instead of failing.
    next.insert(std::clamp<qsizetype>(target, 0, next.size()), std::move(moved));
    m_tracks = next;
    co_await m_service.persist(m_tracks);
    notify();
}

QCoro::Task<> LibraryController::restoreTrack(QString id) {
    const auto removed = m_removed.constFind(id);
    if (removed == m_removed.constEnd()) co_return;
    Removed entry = *removed;
    // The entry is used up even when the track turns out to be back already, so a second restore
    // does nothing.
    m_removed.erase(removed);
    for (const Track& t : std::as_const(m_tracks))
        if (t.id == id) co_return;
    QList<Track> next = m_tracks;
    // The list may have become shorter since; the track then goes last.
    next.insert(std::min(entry.position, next.size()), std::move(entry.track));
    m_tracks = next;
    co_await m_service.persist(m_tracks);
    notify();
}

QCoro::QmlTask LibraryController::tryAddTrack(const QString& path) {
    return toPageTask(addTrack(path));
}
QCoro::QmlTask LibraryController::tryAddTracks(const QStringList& paths) {
    return [](QCoro::Task<QStringList> task) -> QCoro::Task<QVariant> {
        // Resolves to the failure list of addTracks, one entry per path.
        co_return QVariant(co_await std::move(task));
    }(addTracks(paths));
}
void LibraryController::importFiles(const QStringList& paths, int leftOut) {
    importFilesAsync(paths, leftOut);
}
QCoro::QmlTask LibraryController::tryRemoveTrack(const QString& id) {
    return toPageTask(removeTrack(id));
}
QCoro::QmlTask LibraryController::tryReorder(int oldPosition, int newPosition) {
    return toPageTask(reorder(oldPosition, newPosition));
}
QCoro::QmlTask LibraryController::tryRestoreTrack(const QString& id) {
    return toPageTask(restoreTrack(id));
}

QStringList LibraryController::localPaths(const QList<QUrl>& urls) {
    QStringList paths;
    paths.reserve(urls.size());
    for (const QUrl& url : urls)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    return paths;
}

bool LibraryController::importDropped(const QList<QUrl>& urls) {
    // Refused while an import runs, and the caller learns it through the return value as well as
    // the notice.
    if (m_isImporting) {
        emit notice(QStringLiteral("An import is running; drop again when it has finished."));
        return false;
    }
    const Dropped found = droppedFiles(urls);
    if (found.paths.isEmpty()) {
        emit notice(
            found.leftOut == 1
                ? QStringLiteral("Nothing to import: %1 is not an audio file.").arg(found.firstLeftOut)
            : found.leftOut == 0
                ? QStringLiteral("Nothing to import: the drop held no files.")
                : QStringLiteral("Nothing to import: none of the %1 dropped files is an audio file.")
                      .arg(found.leftOut));
        return false;
    }
    importFiles(found.paths, found.leftOut);
    return true;
}

LibraryController::Dropped LibraryController::droppedFiles(const QList<QUrl>& urls) {
    QStringList audio;
    int leftOut = 0;
    QString firstLeftOut;
    const auto consider = [&](const QString& path) {
        if (platform::AudioFileDialog::isAudioPath(path)) {
            audio.append(path);
        } else {
            if (firstLeftOut.isEmpty()) firstLeftOut = QFileInfo(path).fileName();
            ++leftOut;
        }
    };
    for (const QUrl& url : urls) {
        // A web address dropped from a browser is no file of this computer.
        if (!url.isLocalFile()) {
            if (firstLeftOut.isEmpty()) firstLeftOut = url.toString();
            ++leftOut;
            continue;
        }
        const QString path = url.toLocalFile();
        // A path that is no folder is judged as a file by its own name, including a file that does
        // not exist.
        if (!QFileInfo(path).isDir()) {
            consider(path);
            continue;
        }
        QStringList inFolder;
        // Folders are walked with all their subfolders; only files are collected.
        QDirIterator it(path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            inFolder.append(it.next());
        // Numbered takes come in their order, not the file system's.
        QCollator order;
        order.setNumericMode(true);
        // Numeric mode orders "take 2" before "take 10", which a plain text order would reverse.
        std::sort(inFolder.begin(), inFolder.end(), order);
        for (const QString& file : std::as_const(inFolder))
            consider(file);
    }
    return {audio, leftOut, firstLeftOut};
}

void LibraryController::notify() {
    // The list the rows held until now; once the rows and the player have let go of it, this may be its
    // last copy, and freeing a long list (every track's strings and grid) is left to a worker.
    QList<Track> before = m_rows.tracks();
    emit tracksChanged(m_tracks);
    emit changed();
    // A list still shared with the current one would free nothing, and lists shorter than
    // kFreedElsewhere are freed here when this copy goes.
    if (!before.isSharedWith(m_tracks) && before.size() >= kFreedElsewhere)
        (void)QtConcurrent::run([list = std::move(before)]() mutable { list = {}; });
}

} // namespace parvolane
