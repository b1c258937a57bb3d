#include "state/library_controller.h"

#include <cstdio>

#include "services/library_service.h"
#include "state/qml_task.h"

namespace parvolane {

LibraryController::LibraryController(LibraryService& service, QObject* parent)
    : QObject(parent), m_service(service) {}

QCoro::Task<> LibraryController::init() {
    m_tracks = m_service.loadAll();
    notify();
    co_return;
}

QCoro::Task<int> LibraryController::analyseMissingGrids() {
    QList<Track> missing;
    for (const Track& t : std::as_const(m_tracks))
        if (!t.beatGrid) missing.append(t);
    int analysed = 0;
    for (const Track& track : std::as_const(missing)) {
        BeatGridPtr grid;
        try {
            grid = co_await m_service.analyseAgain(track);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Analysing %s again failed: %s\n", qPrintable(track.filePath), e.what());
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
        if (changed == 0) continue;
        analysed += changed;
        m_tracks = next;
        notify();
    }
    co_return analysed;
}

QCoro::Task<> LibraryController::addTrack(QString path) {
    m_isImporting = true;
    notify();
    std::exception_ptr failure;
    try {
        Track track = co_await m_service.importFile(path);
        // Appended to the list current now: a removal or another import that ended meanwhile is kept.
        QList<Track> next = m_tracks;
        next.append(std::move(track));
        m_tracks = next;
        co_await m_service.persist(m_tracks);
    } catch (...) {
        failure = std::current_exception();
    }
    m_isImporting = false;
    notify();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LibraryController::removeTrack(QString id) {
    QList<Track> next;
    next.reserve(m_tracks.size());
    for (const Track& t : std::as_const(m_tracks)) {
        if (t.id != id) next.append(t);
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
    const int target = oldPosition < newPosition ? newPosition - 1 : newPosition;
    next.insert(std::clamp<qsizetype>(target, 0, next.size()), std::move(moved));
    m_tracks = next;
    co_await m_service.persist(m_tracks);
    notify();
}

QCoro::QmlTask LibraryController::tryAddTrack(const QString& path) {
    return toPageTask(addTrack(path));
}
QCoro::QmlTask LibraryController::tryRemoveTrack(const QString& id) {
    return toPageTask(removeTrack(id));
}
QCoro::QmlTask LibraryController::tryReorder(int oldPosition, int newPosition) {
    return toPageTask(reorder(oldPosition, newPosition));
}

QStringList LibraryController::localPaths(const QList<QUrl>& urls) {
    QStringList paths;
    paths.reserve(urls.size());
    for (const QUrl& url : urls)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    return paths;
}

void LibraryController::notify() {
    m_rows.setTracks(m_tracks);
    emit changed();
}

} // namespace parvolane
