#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUrl>

#include "models/track.h"
#include "state/playlist_model.h"

namespace parvolane {

class LibraryService;

// The observable playlist: the library's tracks in order and whether an import runs.
class LibraryController : public QObject {
    Q_OBJECT
    // The rows the playlist page shows, following every change of the list.
    Q_PROPERTY(QAbstractListModel* rows READ rows CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY changed)
public:
    explicit LibraryController(LibraryService& service, QObject* parent = nullptr);

    QCoro::Task<> init();
    QList<Track> tracks() const { return m_tracks; }
    bool isImporting() const { return m_isImporting; }

    // Analyses again, one after another, the tracks whose grid is missing while their file exists (a
    // damaged grid store loses grids); each gets its grid as soon as it is stored. Meant to run in the
    // background: a failure is a console line and the next track goes on. Returns how many got a grid.
    QCoro::Task<int> analyseMissingGrids();

    QCoro::Task<> addTrack(QString path);
    QCoro::Task<> removeTrack(QString id);
    QCoro::Task<> reorder(int oldPosition, int newPosition);
    // Puts a removed track back at the place it had, with its id; nothing when it was not removed or is
    // back already.
    QCoro::Task<> restoreTrack(QString id);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask tryAddTrack(const QString& path);
    Q_INVOKABLE QCoro::QmlTask tryRemoveTrack(const QString& id);
    Q_INVOKABLE QCoro::QmlTask tryReorder(int oldPosition, int newPosition);
    Q_INVOKABLE QCoro::QmlTask tryRestoreTrack(const QString& id);

    // Looks for the track's file again and marks its row: "" when it is there, else a message naming the
    // file and where it was expected.
    Q_INVOKABLE QString checkFile(const QString& id);

    // Dropped or picked files as local paths, as Qt reads a file URL (file://server/share/x gives the
    // network share //server/share/x).
    Q_INVOKABLE static QStringList localPaths(const QList<QUrl>& urls);

    PlaylistModel* rows() { return &m_rows; }
    int count() const { return static_cast<int>(m_tracks.size()); }

signals:
    // The list as it now is, before `changed`: the rows follow it here, so every listener of `changed`
    // sees them in step with the list.
    void tracksChanged(const QList<Track>& tracks);
    // "Notify listeners": every change of the list or of the importing flag.
    void changed();
    // An imported recording was cut short (a recorder that lost power): what the user is told.
    void recordingCutShort(const QString& message);

private:
    void notify();
    // From this many tracks on, a list replaced is freed off the loop (about 0.1 ms per 1,000 tracks).
    static constexpr qsizetype kFreedElsewhere = 1000;
    // Looks for every track's file off the loop, then marks the rows of the missing ones.
    QCoro::Task<> checkAllFiles();

    LibraryService& m_service;
    PlaylistModel m_rows;
    QList<Track> m_tracks;
    bool m_isImporting = false;
    // Removed tracks that an undo can put back, with the place each had.
    struct Removed {
        Track track;
        qsizetype position;
    };
    QHash<QString, Removed> m_removed;
    QSet<QString> m_missing;
};

} // namespace parvolane
