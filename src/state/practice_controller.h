#pragma once

#include <optional>

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QString>

#include "models/practice_state.h"
#include "models/track.h"
#include "playback/audio_engine.h"
#include "playback/speed_trainer.h"

namespace parvolane {

class StorageService;
struct EngineSnapshot;

// The practice tools of the sounding track, for the pages (QML singleton `Practice`): its practice tempo,
// its loop on beats, the count-in and the click, and the speed trainer. The choices are kept per track (by
// its file hash) in the settings store and come back whenever the track sounds again.
//
// The trainer repeats the loop, or without one the whole track (from its first beat to its last), and
// raises the tempo by its step every N repetitions.
//
// Every try* resolves to "" on success or the failure's text. Positions are the track's own time in ms.
// Notifications: settingsChanged (tempo, loop, count-in, click, hasTrack), countingChanged (the count-in
// as it runs), trainerChanged. hasTrack: whether a track sounds that the choices belong to (every try*
// fails with "Nothing is playing" without one).
class PracticeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasTrack READ hasTrack NOTIFY settingsChanged)
    Q_PROPERTY(int tempoPercent READ tempoPercent NOTIFY settingsChanged)
    Q_PROPERTY(bool hasLoop READ hasLoop NOTIFY settingsChanged)
    // Doubles for the pages (as every position they read): whole milliseconds, exact.
    Q_PROPERTY(double loopStartMs READ loopStartMs NOTIFY settingsChanged)
    Q_PROPERTY(double loopEndMs READ loopEndMs NOTIFY settingsChanged)
    Q_PROPERTY(int loopCounts READ loopCounts NOTIFY settingsChanged)
    Q_PROPERTY(int countIn READ countIn NOTIFY settingsChanged)
    Q_PROPERTY(bool clickEnabled READ clickEnabled NOTIFY settingsChanged)
    Q_PROPERTY(int clickEvery READ clickEvery NOTIFY settingsChanged)
    Q_PROPERTY(double clickVolume READ clickVolume NOTIFY settingsChanged)
    Q_PROPERTY(bool countingIn READ countingIn NOTIFY countingChanged)
    Q_PROPERTY(int countInRemaining READ countInRemaining NOTIFY countingChanged)
    Q_PROPERTY(bool trainerActive READ trainerActive NOTIFY trainerChanged)
    Q_PROPERTY(int trainerPercent READ trainerPercent NOTIFY trainerChanged)
    Q_PROPERTY(QString trainerText READ trainerText NOTIFY trainerChanged)
public:
    PracticeController(AudioEngine& engine, StorageService& storage, QObject* parent = nullptr);

    QCoro::Task<> setTempoPercent(int percent);
    // The loop's ends snap to the beat nearest the given position.
    QCoro::Task<> setLoopStartAt(qint64 ms);
    QCoro::Task<> setLoopEndAt(qint64 ms);
    // 4, 8, 16 or 32 beats from the loop's start, or from the beat nearest `atMs` without a loop.
    QCoro::Task<> setLoopCounts(int counts, qint64 atMs);
    QCoro::Task<> clearLoop();
    QCoro::Task<> startTrainer(SpeedTrainer::Plan plan);
    QCoro::Task<> stopTrainer();
    QCoro::Task<> setCountIn(int clicks);
    QCoro::Task<> setClick(bool enabled, int every, double volume);

    Q_INVOKABLE QCoro::QmlTask trySetTempoPercent(int percent);
    Q_INVOKABLE QCoro::QmlTask tryResetTempo();
    Q_INVOKABLE QCoro::QmlTask trySetLoopStartAt(qint64 ms);
    Q_INVOKABLE QCoro::QmlTask trySetLoopEndAt(qint64 ms);
    // Without a loop, the counts run from the beat nearest the current position.
    Q_INVOKABLE QCoro::QmlTask trySetLoopCounts(int counts);
    Q_INVOKABLE QCoro::QmlTask tryClearLoop();
    Q_INVOKABLE QCoro::QmlTask tryStartTrainer(int fromPercent, int stepPercent, int everyTimes,
                                               int toPercent, bool keepLooping);
    Q_INVOKABLE QCoro::QmlTask tryStopTrainer();
    Q_INVOKABLE QCoro::QmlTask trySetCountIn(int clicks);
    Q_INVOKABLE QCoro::QmlTask trySetClick(bool enabled, int every, double volume);

    const PracticeState& state() const { return m_state; }
    bool hasTrack() const { return m_track.has_value(); }
    int tempoPercent() const { return m_state.tempoPercent; }
    bool hasLoop() const { return m_state.loop.has_value(); }
    qint64 loopStartMs() const { return m_state.loop ? m_state.loop->startMs : 0; }
    qint64 loopEndMs() const { return m_state.loop ? m_state.loop->endMs : 0; }
    int loopCounts() const;
    int countIn() const { return m_state.countIn; }
    bool clickEnabled() const { return m_state.clickEnabled; }
    int clickEvery() const { return m_state.clickEvery; }
    double clickVolume() const { return m_state.clickVolume; }
    bool countingIn() const { return m_countInRemaining > 0; }
    int countInRemaining() const { return m_countInRemaining; }
    bool trainerActive() const { return m_trainer.has_value(); }
    int trainerPercent() const { return m_trainer ? m_trainer->percent() : 0; }
    QString trainerText() const { return m_trainer ? m_trainer->text() : QString(); }

signals:
    void settingsChanged();
    void countingChanged();
    void trainerChanged();

private:
    void onSnapshot(const EngineSnapshot& snapshot);
    void onRepetition();
    // The sounding track with its grid, or a failure the user can read.
    const Track& requireTrack() const;
    const BeatGrid& requireGrid() const;
    // Hands the state to the engine and keeps it for the track.
    QCoro::Task<> commit(PracticeState state);
    void applyToEngine();
    std::optional<AudioEngine::LoopSpan> engineLoop() const;

    AudioEngine& m_engine;
    StorageService& m_storage;
    std::optional<Track> m_track;
    PracticeState m_state;
    std::optional<SpeedTrainer> m_trainer;
    bool m_trainerOwnsLoop = false; // the trainer made the loop over the whole track
    int m_countInRemaining = 0;
};

} // namespace parvolane
