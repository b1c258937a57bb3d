#pragma once

#include <optional>
#include <tuple>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QVariantList>

#include "library/storage_service.h"
#include "models/playback_mode.h"
#include "models/track.h"
#include "playback/engine_snapshot.h"

namespace parvolane {

class AudioEngine;
class LibraryController;

// The observable front of the engine: settings are restored and saved here. Each published snapshot
// notifies only the groups of properties it changed (position; transport; current track; transition), so a
// position tick re-evaluates only what shows the position.
class PlayerController : public QObject {
    Q_OBJECT
    // The current track and the list around it.
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentTrackChanged)
    // The track the transport shows: the current one, or one removed from the list while it still
    // sounds, until something else plays.
    Q_PROPERTY(bool hasCurrentTrack READ hasCurrentTrack NOTIFY currentTrackChanged)
    // Its id, title, stored length, and whether its grid is reliable with that grid's tempo; "", "", 0,
    // false and 0 for none.
    Q_PROPERTY(QString currentId READ currentId NOTIFY currentTrackChanged)
    Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY currentTrackChanged)
    Q_PROPERTY(double currentTrackDurationMs READ currentTrackDurationMs NOTIFY currentTrackChanged)
    Q_PROPERTY(bool currentTrackReliable READ currentTrackReliable NOTIFY currentTrackChanged)
    Q_PROPERTY(double currentTrackBpm READ currentTrackBpm NOTIFY currentTrackChanged)
    Q_PROPERTY(int playlistCount READ playlistCount NOTIFY currentTrackChanged)
    // The position in the sounding track. Positions are doubles for the pages: whole milliseconds, exact.
    Q_PROPERTY(double positionMs READ positionMs NOTIFY positionChanged)
    Q_PROPERTY(double durationMs READ durationMs NOTIFY positionChanged)
    // The transport: playing or not, and how the list is walked.
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY transportChanged)
    Q_PROPERTY(QString order READ orderName NOTIFY transportChanged)
    Q_PROPERTY(QString repeatMode READ repeatModeName NOTIFY transportChanged)
    // The fade between two tracks.
    Q_PROPERTY(bool isTransitioning READ isTransitioning NOTIFY transitionChanged)
    Q_PROPERTY(bool hasCrossfadeProgress READ hasCrossfadeProgress NOTIFY transitionChanged)
    Q_PROPERTY(double crossfadeProgress READ crossfadeProgress NOTIFY transitionChanged)
    // The settings held by the engine, and the user's volume, 0..1, over both decks.
    Q_PROPERTY(double crossfadeBeats READ crossfadeBeats NOTIFY settingsChanged)
    Q_PROPERTY(bool tempoMatchEnabled READ tempoMatchEnabled NOTIFY settingsChanged)
    Q_PROPERTY(double volume READ volume NOTIFY settingsChanged)
    // Where the next track enters: "bestMatch" or "firstBeat".
    Q_PROPERTY(QString entryPoint READ entryPointName NOTIFY settingsChanged)
    // The track the planned transition goes to, where it enters it and the current track's beat its fade
    // starts on; "", "", -1 and -1 for none.
    Q_PROPERTY(QString nextEntryId READ nextEntryId NOTIFY nextEntryChanged)
    Q_PROPERTY(QString nextEntryTitle READ nextEntryTitle NOTIFY nextEntryChanged)
    Q_PROPERTY(double nextEntryAtMs READ nextEntryAtMs NOTIFY nextEntryChanged)
    Q_PROPERTY(double nextEntryLeavesAtMs READ nextEntryLeavesAtMs NOTIFY nextEntryChanged)
public:
    PlayerController(AudioEngine& engine, LibraryController& library, StorageService& storage,
                     QObject* parent = nullptr);

    // Restores the settings, the list, and the track left current at its position, paused.
    QCoro::Task<> init();
    // Stores the shown track and its position now (also done while it plays and when it pauses).
    void saveResumePoint();
    const EngineSnapshot& snapshot() const;
    // The track the transport shows: the current one, or one removed from the list while it still sounds.
    std::optional<Track> shownTrack() const;
    double crossfadeBeats() const;
    bool tempoMatchEnabled() const;
    double volume() const;

    QCoro::Task<> togglePlayPause();
    QCoro::Task<> next();
    QCoro::Task<> previous();
    QCoro::Task<> seek(std::chrono::microseconds position);
    QCoro::Task<> playAtIndex(int index);
    QCoro::Task<> setRepeatMode(RepeatMode mode);
    QCoro::Task<> setOrder(PlaybackOrder order);
    QCoro::Task<> setTempoMatchEnabled(bool enabled);
    QCoro::Task<> setCrossfadeBeats(double beats);
    QCoro::Task<> setVolume(double volume);
    QCoro::Task<> setEntryPoint(EntryPoint entry);

    // For the pages: each resolves to "" on success or the failure's text.
    Q_INVOKABLE QCoro::QmlTask tryTogglePlayPause();
    Q_INVOKABLE QCoro::QmlTask tryNext();
    Q_INVOKABLE QCoro::QmlTask tryPrevious();
    Q_INVOKABLE QCoro::QmlTask trySeek(qint64 positionMs);
    Q_INVOKABLE QCoro::QmlTask tryPlayAtIndex(int index);
    Q_INVOKABLE QCoro::QmlTask trySetRepeatMode(const QString& mode);
    Q_INVOKABLE QCoro::QmlTask trySetOrder(const QString& order);
    Q_INVOKABLE QCoro::QmlTask trySetTempoMatchEnabled(bool enabled);
    Q_INVOKABLE QCoro::QmlTask trySetCrossfadeBeats(double beats);
    Q_INVOKABLE QCoro::QmlTask trySetVolume(double volume);
    Q_INVOKABLE QCoro::QmlTask trySetEntryPoint(const QString& entry);

    int currentIndex() const;
    bool hasCurrentTrack() const;
    QString currentId() const;
    QString currentTitle() const;
    double currentTrackDurationMs() const;
    bool currentTrackReliable() const;
    double currentTrackBpm() const;
    int playlistCount() const;
    bool isPlaying() const;
    qint64 positionMs() const;
    qint64 durationMs() const;
    bool isTransitioning() const;
    bool hasCrossfadeProgress() const;
    double crossfadeProgress() const;
    QString orderName() const;
    QString repeatModeName() const;
    QString entryPointName() const;
    QString nextEntryId() const;
    QString nextEntryTitle() const;
    double nextEntryAtMs() const;
    double nextEntryLeavesAtMs() const;

signals:
    void currentTrackChanged();
    void positionChanged();
    void transportChanged();
    void transitionChanged();
    void settingsChanged();
    void nextEntryChanged();
    // After any of the above, once per change, for those that follow the whole state (the media controls).
    void changed();
    // Something the window shows as a transient notice (a track passed over because it cannot be played).
    void notice(const QString& text);

private:
    // The playlist's track the planned transition goes to, or null.
    const Track* nextEntryTrack() const;
    void onLibraryChanged();
    // Notifies the groups in which the engine's state differs from what was last notified.
    void onSnapshotPublished();
    void notifySettings();
    // Saves where the user is, for the next start.
    void onSnapshot();
    // Where the next and previous buttons lead while a removed track sounds: the track that followed it
    // took its place in the list.
    std::optional<int> detachedTarget(int step) const;

    AudioEngine& m_engine;
    LibraryController& m_library;
    StorageService& m_storage;
    bool m_initialized = false;
    int m_detachedAt = -1;     // the list position of the sounding track when it was removed
    EngineSnapshot m_notified; // the snapshot the last notifications described
    std::optional<Track> m_notifiedTrack;
    std::optional<std::tuple<int, double, double>> m_notifiedEntry; // index, entry, outgoing beat
    ResumePoint m_saved;                                            // the last resume point stored
    bool m_wasPlaying = false;
};

} // namespace parvolane
