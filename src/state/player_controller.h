#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include "library/storage_service.h"
#include "models/playback_mode.h"
#include "models/track.h"

namespace parvolane {

class AudioEngine;
class LibraryController;
struct EngineSnapshot;

// The observable front of the engine: every published snapshot notifies, settings are restored and saved
// here.
class PlayerController : public QObject {
    Q_OBJECT
    // The current snapshot, as the pages read it.
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    // The track the transport shows: the current one, or one removed from the list while it still
    // sounds, until something else plays.
    Q_PROPERTY(bool hasCurrentTrack READ hasCurrentTrack NOTIFY changed)
    Q_PROPERTY(QVariantMap currentTrack READ currentTrack NOTIFY changed)
    Q_PROPERTY(int playlistCount READ playlistCount NOTIFY changed)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
    Q_PROPERTY(qint64 positionMs READ positionMs NOTIFY changed)
    Q_PROPERTY(qint64 durationMs READ durationMs NOTIFY changed)
    Q_PROPERTY(bool isTransitioning READ isTransitioning NOTIFY changed)
    Q_PROPERTY(bool hasCrossfadeProgress READ hasCrossfadeProgress NOTIFY changed)
    Q_PROPERTY(double crossfadeProgress READ crossfadeProgress NOTIFY changed)
    Q_PROPERTY(QString order READ orderName NOTIFY changed)
    Q_PROPERTY(QString repeatMode READ repeatModeName NOTIFY changed)
    // The two settings held by the engine.
    Q_PROPERTY(double crossfadeBeats READ crossfadeBeats NOTIFY changed)
    Q_PROPERTY(bool tempoMatchEnabled READ tempoMatchEnabled NOTIFY changed)
    // Where the next track enters: "bestMatch" or "firstBeat".
    Q_PROPERTY(QString entryPoint READ entryPointName NOTIFY changed)
    // The track the planned transition goes to and where it enters it: {index, id, title, atMs}; empty for
    // none.
    Q_PROPERTY(QVariantMap nextEntry READ nextEntry NOTIFY changed)
    // The user's volume, 0..1, over both decks.
    Q_PROPERTY(double volume READ volume NOTIFY changed)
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
    QVariantMap currentTrack() const;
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
    QVariantMap nextEntry() const;

signals:
    void changed();
    // Something the window shows as a transient notice (a track passed over because it cannot be played).
    void notice(const QString& text);

private:
    void onLibraryChanged();
    void onSnapshot();
    // Where the next and previous buttons lead while a removed track sounds: the track that followed it
    // took its place in the list.
    std::optional<int> detachedTarget(int step) const;

    AudioEngine& m_engine;
    LibraryController& m_library;
    StorageService& m_storage;
    bool m_initialized = false;
    int m_detachedAt = -1; // the list position of the sounding track when it was removed
    ResumePoint m_saved;   // the last resume point stored
    bool m_wasPlaying = false;
};

} // namespace parvolane
