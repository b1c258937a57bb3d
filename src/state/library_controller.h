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
    Q_PROPERTY(parvolane::PlaylistModel* rows READ rows CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY changed)
    // The batch of importFiles running: how many files, which one is being imported (from 1) and its
    // name; 0, 0 and "" when none runs.
    Q_PROPERTY(int importTotal READ importTotal NOTIFY importStateChanged)
    Q_PROPERTY(int importNumber READ importNumber NOTIFY importStateChanged)
    Q_PROPERTY(QString importFileName READ importFileName NOTIFY importStateChanged)
public:
    explicit LibraryController(LibraryService& service, QObject* parent = nullptr);

    QCoro::Task<> init();
    QList<Track> tracks() const { return m_tracks; }
    bool isImporting() const { return m_isImporting; }
    int importTotal() const { return m_importTotal; }
    int importNumber() const { return m_importNumber; }
    QString importFileName() const { return m_importFileName; }

    // Analyses again, one after another, the tracks whose grid is missing while their file exists (a
    // damaged grid store loses grids); each gets its grid as soon as it is stored. Meant to run in the
    // background: a failure is a console line and the next track goes on. Returns how many got a grid.
    QCoro::Task<int> analyseMissingGrids();

    // `title`, when given, names the track in place of its file (a cloud download's title).
    QCoro::Task<> addTrack(QString path, QString title = {});
    // Imports several files, two at a time (analysis keeps a core busy each), and appends them in the
    // given order, each as soon as it and those before it are in. Returns, for each file, "" or the
    // failure's text. Reports each file as it is taken up in importNumber and importFileName.
    QCoro::Task<QStringList> addTracks(QStringList paths);
    // addTracks, then a notice for each failure (naming the file) and one for the outcome, which counts
    // `leftOut` other files passed over before (a dropped folder's non-audio files); importFinished at
    // the end. Refused with a notice while another import runs.
    QCoro::Task<> importFilesAsync(QStringList paths, int leftOut = 0);
    // The notices of a batch: one per failure, then the outcome's ("" when there is nothing to tell).
    static QStringList importNotices(const QStringList& paths, const QStringList& failures, int leftOut);
    // Whether a track of this content (its file's hash) is in the list.
    bool holdsContent(const QString& fileHash) const;
    QCoro::Task<> removeTrack(QString id);
    QCoro::Task<> reorder(int oldPosition, int newPosition);
    // Puts a removed track back at the place it had, with its id; nothing when it was not removed or is
    // back already.
    QCoro::Task<> restoreTrack(QString id);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask tryAddTrack(const QString& path);
    // Resolves to the list of failure texts, "" for each file that came in.
    Q_INVOKABLE QCoro::QmlTask tryAddTracks(const QStringList& paths);
    Q_INVOKABLE void importFiles(const QStringList& paths, int leftOut = 0);
    Q_INVOKABLE QCoro::QmlTask tryRemoveTrack(const QString& id);
    Q_INVOKABLE QCoro::QmlTask tryReorder(int oldPosition, int newPosition);
    Q_INVOKABLE QCoro::QmlTask tryRestoreTrack(const QString& id);

    // Looks for the track's file again and marks its row: "" when it is there, else a message naming the
    // file and where it was expected.
    Q_INVOKABLE QString checkFile(const QString& id);

    // Dropped or picked files as local paths, as Qt reads a file URL (file://server/share/x gives the
    // network share //server/share/x).
    Q_INVOKABLE static QStringList localPaths(const QList<QUrl>& urls);
    // Imports the audio files of a drop (folders searched through, in name order) like picked ones, the
    // other files counted as passed over. Returns false, with a notice saying why, when nothing is
    // imported: an import runs, or the drop holds no audio file.
    Q_INVOKABLE bool importDropped(const QList<QUrl>& urls);

    PlaylistModel* rows() { return &m_rows; }
    int count() const { return static_cast<int>(m_tracks.size()); }

signals:
    // The list as it now is, before `changed`: the rows follow it here, so every listener of `changed`
    // sees them in step with the list.
    void tracksChanged(const QList<Track>& tracks);
    // "Notify listeners": every change of the list or of the importing flag.
    void changed();
    void importStateChanged();
    // An import by importFiles ended: the rows from `firstNew` on, `added` of them, came in.
    void importFinished(int firstNew, int added);
    // What the user is told about an import by importFiles.
    void notice(const QString& text);
    // An imported recording was cut short (a recorder that lost power): what the user is told.
    void recordingCutShort(const QString& message);

private:
    // What a drop brings: the audio files, how many other files were passed over, and one of their names.
    struct Dropped {
        QStringList paths;
        int leftOut = 0;
        QString firstLeftOut;
    };
    static Dropped droppedFiles(const QList<QUrl>& urls);
    void notify();
    void setImportState(int total, int number, const QString& fileName);
    // Appends an imported track to the list current now and persists it; a cut-short recording is told.
    QCoro::Task<> append(QString path, Track track);
    // From this many tracks on, a list replaced is freed off the loop (about 0.1 ms per 1,000 tracks).
    static constexpr qsizetype kFreedElsewhere = 1000;
    // Looks for every track's file off the loop, then marks the rows of the missing ones.
    QCoro::Task<> checkAllFiles();

    LibraryService& m_service;
    PlaylistModel m_rows;
    QList<Track> m_tracks;
    bool m_isImporting = false;
    int m_importTotal = 0;
    int m_importNumber = 0;
    QString m_importFileName;
    // Removed tracks that an undo can put back, with the place each had.
    struct Removed {
        Track track;
        qsizetype position;
    };
    QHash<QString, Removed> m_removed;
    QSet<QString> m_missing;
};

} // namespace parvolane
