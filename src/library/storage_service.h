#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QThreadPool>

#include "models/beat_grid.h"
#include "models/playback_mode.h"
#include "models/practice_state.h"
#include "models/shown_tempo.h"
#include "models/track.h"

namespace parvolane {

namespace kvstore {
class Store;
}
class TokenProtection;

// A store that opening found damaged and repaired.
struct StoreRepair {
    QString store;         // library, beat_grids or settings
    qsizetype lostEntries; // as far as the damaged bytes tell
    QString keptCopy;      // where the damaged bytes were kept
    // The notice the window shows for it.
    QString notice() const;
};

// Where playback stood when the program was left.
struct ResumePoint {
    QString trackId;
    qint64 positionMs = 0;
    bool operator==(const ResumePoint&) const = default;
};

// The program's only access to persistent data: the stores `library`, `beat_grids` and `settings`
// in the user's Documents folder. Runs on the UI thread. Saves change what the loads return at the
// moment they are called; their tasks complete once the change is in the store's file, except the
// library's, which is written by a worker of its own (see saveLibrary).
// Loads answer from memory and throw json::DecodeError when a stored value does not have its form.
class StorageService {
public:
    // The stores go into the user's Documents folder (platform/user_folders.h).
    StorageService();
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // Finds the Documents folder and opens `library`, `beat_grids` and `settings`, in that order.
    // Throws when the folder cannot be found or a store cannot be opened (locked by a running copy,
    // unreadable, holding a value that cannot be decoded). Nothing else may be called before it completes.
    QCoro::Task<> init();
    // The stores that init found damaged and repaired, in opening order.
    QList<StoreRepair> repairs() const;

    // Rewrites the library store so that it holds exactly these tracks, in this order, atomically: after a
    // crash or a failed write it holds the old list or the new one. The list is encoded and written on one
    // serial worker, so a large library costs the UI thread nothing, and writes land in call order: the store
    // ends with the list of the last call. Completes once the write is queued; a failed write goes to the
    // failure handler. Going away waits for the queued writes.
    QCoro::Task<> saveLibrary(QList<Track> tracks);
    // The tracks in the order of the last saveLibrary (queued or written); read from the store, before the
    // first save, without beat grids.
    QList<Track> loadLibrary() const;
    // Waits until every queued library write is in the file.
    void waitForWrites();
    // Told, on the UI thread, what a library write that failed said.
    void setWriteFailureHandler(std::function<void(const QString&)> handler);

    // The grid is encoded at the call, so the caller need not keep it alive.
    QCoro::Task<> saveBeatGrid(QString fileHash, const BeatGrid& grid);
    // Null when no grid is stored under that hash.
    BeatGridPtr loadBeatGrid(const QString& fileHash) const;

    QCoro::Task<> saveRepeatMode(RepeatMode mode);
    RepeatMode loadRepeatMode() const; // off when missing

    QCoro::Task<> savePlaybackOrder(PlaybackOrder order);
    PlaybackOrder loadPlaybackOrder() const; // sequential when missing

    QCoro::Task<> saveTempoMatchEnabled(bool enabled);
    bool loadTempoMatchEnabled() const; // true when missing

    QCoro::Task<> saveCrossfadeBeats(double beats);
    double loadCrossfadeBeats() const; // 4.0 when missing

    QCoro::Task<> saveEntryPoint(EntryPoint entry);
    EntryPoint loadEntryPoint() const; // the best-matching beat when missing

    QCoro::Task<> saveMasterVolume(double volume);
    double loadMasterVolume() const; // 1.0 when missing, limited to 0..1

    // The counts of a phrase on the now-playing page: 4, 8 or 16.
    QCoro::Task<> saveCountsPerPhrase(int counts);
    int loadCountsPerPhrase() const; // 8 when missing or not one of those

    // Whether tempos are shown as a drummer counts them, and in which range; off by default.
    QCoro::Task<> saveCountedTempo(bool shown, TempoRange range);
    bool loadCountedTempoShown() const;       // false when missing
    TempoRange loadCountedTempoRange() const; // 80..200 when missing or not a valid range

    // A track's practice choices, under its file hash in the settings store; the defaults remove the entry.
    QCoro::Task<> savePracticeState(QString fileHash, PracticeState state);
    PracticeState loadPracticeState(const QString& fileHash) const; // the defaults when missing or damaged

    // The token is kept in the system keychain, or sealed where none runs (account/token_protection.h);
    // the e-mail in clear.
    QCoro::Task<> saveAuthSession(QString token, QString email);
    std::optional<QString> loadAuthToken() const;
    std::optional<QString> loadAuthEmail() const;
    QCoro::Task<> clearAuthSession();

    // The window's place and size on the screen, as it was left.
    QCoro::Task<> saveWindowGeometry(QRect geometry);
    std::optional<QRect> loadWindowGeometry() const; // none when missing or unreadable

    // The track the user left current and where in it; written while it plays and when the program ends.
    QCoro::Task<> saveResumePoint(ResumePoint point);
    // None when nothing was stored; a point with an empty id when the stored one cannot be read.
    std::optional<ResumePoint> loadResumePoint() const;

    // The address of the account's server, kept across a logout so the next login offers it again.
    QCoro::Task<> saveBackendBaseUrl(QString url);
    std::optional<QString> loadBackendBaseUrl() const; // none when missing

private:
    std::unique_ptr<kvstore::Store> m_libraryStore; // used by the writer only once a save was queued
    std::unique_ptr<kvstore::Store> m_beatGridStore;
    std::unique_ptr<kvstore::Store> m_settingsStore;
    std::unique_ptr<TokenProtection> m_tokens;
    std::optional<QList<Track>> m_library; // the newest list saved, once one was
    std::function<void(const QString&)> m_onWriteFailed;
    std::unique_ptr<QObject> m_context; // receives the writer's failures on the UI thread
    QThreadPool m_writer;               // one thread: the library writes, in call order
};

} // namespace parvolane
