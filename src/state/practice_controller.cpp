/*
 * Keeps the practice settings of the sounding track (tempo, loop, count-in, click) and a speed
 * trainer, and pushes them into the engine. Engine snapshots reveal when the track changes; the
 * controller then drops the trainer and loads that track's stored state by file hash. Every setter
 * checks its input, builds the next state from a copy of the current one and hands it to commit,
 * which makes it current, applies it to the engine, notifies and saves it; a failed check throws
 * before anything changes. Each loop repetition the engine reports advances the trainer, whose
 * tempo is applied and saved the same way.
 */
#include "state/practice_controller.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "library/storage_service.h"
#include "playback/audio_engine.h"
#include "playback/practice_beats.h"
#include "state/qml_task.h"

namespace parvolane {

namespace {
// The length, in counts, of a loop made from one end when the other end isn't set; it is shortened
// near the track's edges.
constexpr int kDefaultLoopCounts = 8;

// Truncates the snapshot's position to whole milliseconds, the unit setLoopCounts takes.
std::int64_t positionMs(const EngineSnapshot& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s.position).count();
}
} // namespace

PracticeController::PracticeController(AudioEngine& engine, StorageService& storage, QObject* parent)
    : QObject(parent), m_engine(engine), m_storage(storage) {
    connect(&m_engine, &AudioEngine::snapshotPublished, this, &PracticeController::onSnapshot);
    connect(&m_engine, &AudioEngine::loopRepeated, this, &PracticeController::onRepetition);
    // Notifies only when the number of count-in clicks left actually differs from the last one
    // seen.
    connect(&m_engine, &AudioEngine::countInChanged, this, [this](int remaining) {
        if (remaining == m_countInRemaining) return;
        m_countInRemaining = remaining;
        emit countingChanged();
    });
}

void PracticeController::onSnapshot(const EngineSnapshot& snapshot) {
    // Falls back to the engine's active track when the snapshot names no current one. Tracks are
    // compared by id, so a new copy of the same track keeps its state and its trainer.
    std::optional<Track> track = snapshot.currentTrack();
    if (!track) track = m_engine.activeTrack();
    const bool same = track && m_track && track->id == m_track->id;
    if (same) {
        // The grid may arrive after the track (analysed meanwhile).
        if (!m_track->beatGrid && track->beatGrid) m_track = track;
        // The engine ends a loop when a track starts, the same one again too.
        if (m_engine.loop() != engineLoop()) applyToEngine();
        return;
    }
    // No track before and none now: there is nothing to reset.
    if (!track && !m_track) return;
    m_track = track;
    // A different track, or none: the trainer and any loop it made belong to the old track, and
    // the state becomes the one stored for the new file's hash, or defaults.
    m_trainer.reset();
    m_trainerOwnsLoop = false;
    m_state = m_track ? m_storage.loadPracticeState(m_track->fileHash) : PracticeState{};
    applyToEngine();
    emit settingsChanged();
    emit trainerChanged();
}

// The stored loop in the engine's seconds; it is also compared with the engine's loop to see
// whether the engine still holds it.
std::optional<AudioEngine::LoopSpan> PracticeController::engineLoop() const {
    if (!m_state.loop) return std::nullopt;
    return AudioEngine::LoopSpan{practice::toSeconds(m_state.loop->startMs),
                                 practice::toSeconds(m_state.loop->endMs)};
}

void PracticeController::applyToEngine() {
    m_engine.setPracticeTempo(m_state.tempoFactor());
    m_engine.setLoop(engineLoop());
    m_engine.countInClicks = m_state.countIn;
    m_engine.setClick(
        {.enabled = m_state.clickEnabled, .every = m_state.clickEvery, .volume = m_state.clickVolume});
}

const Track& PracticeController::requireTrack() const {
    if (!m_track) throw std::runtime_error("Nothing is playing");
    return *m_track;
}

// Loop setters go through this, so they throw before touching any state when the grid is missing
// or unreliable.
const BeatGrid& PracticeController::requireGrid() const {
    const Track& track = requireTrack();
    if (!track.hasReliableGrid()) throw std::runtime_error("This track has no beats to loop on yet");
    return *track.beatGrid;
}

QCoro::Task<> PracticeController::commit(PracticeState state) {
    // The track is required before the state is replaced, so a commit without a track changes
    // nothing. The hash is taken before the await, so the save goes to the track the state was
    // made for.
    const QString hash = requireTrack().fileHash;
    m_state = std::move(state);
    applyToEngine();
    emit settingsChanged();
    co_await m_storage.savePracticeState(hash, m_state);
}

// Zero without a loop, or without a grid to count it on.
int PracticeController::loopCounts() const {
    if (!m_state.loop || !m_track || !m_track->beatGrid) return 0;
    return practice::countsOf(*m_track->beatGrid, *m_state.loop);
}

QCoro::Task<> PracticeController::setTempoPercent(int percent) {
    if (percent < PracticeState::kMinTempo || percent > PracticeState::kMaxTempo)
        throw std::runtime_error("The practice tempo goes from 50% to 120%");
    PracticeState next = m_state;
    next.tempoPercent = percent;
    co_await commit(next);
}

QCoro::Task<> PracticeController::setLoopStartAt(qint64 ms) {
    const BeatGrid& grid = requireGrid();
    const int start = *practice::nearestBeatIndex(grid, practice::toSeconds(ms));
    PracticeState next = m_state;
    const auto end = m_state.loop ? practice::nearestBeatIndex(grid, practice::toSeconds(m_state.loop->endMs))
                                  : std::nullopt;
    // An existing end that still lies after the new start is kept. Otherwise a default loop runs
    // from the start for up to kDefaultLoopCounts counts, fewer near the end: with 100 beats and a
    // start on beat 95, min(8, 100 - 1 - 95) gives 4 counts.
    if (end && *end > start)
        next.loop = PracticeLoop{practice::toMs(grid.beatTimes[start]), m_state.loop->endMs};
    else
        next.loop = practice::loopOfCounts(
            grid, start, std::min(kDefaultLoopCounts, static_cast<int>(grid.beatTimes.size()) - 1 - start));
    // On the last beat the default loop has zero counts and so no length, and this check throws.
    if (next.loop->endMs <= next.loop->startMs)
        throw std::runtime_error("No beat follows that one to loop to");
    m_trainerOwnsLoop = false; // the user's loop now
    co_await commit(next);
}

QCoro::Task<> PracticeController::setLoopEndAt(qint64 ms) {
    const BeatGrid& grid = requireGrid();
    const int end = *practice::nearestBeatIndex(grid, practice::toSeconds(ms));
    PracticeState next = m_state;
    // With a loop, its start stays and only the end snaps, to a beat after the start. Without one,
    // the loop reaches back up to kDefaultLoopCounts beats: an end on beat 5 gives a loop of 5
    // counts from beat 0.
    if (m_state.loop) {
        const int start = *practice::nearestBeatIndex(grid, practice::toSeconds(m_state.loop->startMs));
        if (end <= start) throw std::runtime_error("The loop's end must come after its start");
        next.loop = PracticeLoop{m_state.loop->startMs, practice::toMs(grid.beatTimes[end])};
    } else {
        if (end == 0) throw std::runtime_error("No beat comes before that one to loop from");
        const int start = std::max(0, end - kDefaultLoopCounts);
        next.loop = practice::loopOfCounts(grid, start, end - start);
    }
    m_trainerOwnsLoop = false; // the user's loop now
    co_await commit(next);
}

QCoro::Task<> PracticeController::setLoopCounts(int counts, qint64 atMs) {
    if (counts != 4 && counts != 8 && counts != 16 && counts != 32)
        throw std::runtime_error("A loop is 4, 8, 16 or 32 counts long");
    const BeatGrid& grid = requireGrid();
    // An existing loop keeps its start and only changes length; otherwise the loop starts at the
    // beat nearest the given position.
    const qint64 from = m_state.loop ? m_state.loop->startMs : atMs;
    const int start = *practice::nearestBeatIndex(grid, practice::toSeconds(from));
    PracticeState next = m_state;
    next.loop = practice::loopOfCounts(grid, start, counts);
    m_trainerOwnsLoop = false; // the user's loop now
    co_await commit(next);
}

QCoro::Task<> PracticeController::clearLoop() {
    requireTrack();
    PracticeState next = m_state;
    next.loop.reset();
    m_trainerOwnsLoop = false; // the user's loop now
    co_await commit(next);
}

QCoro::Task<> PracticeController::startTrainer(SpeedTrainer::Plan plan) {
    const BeatGrid& grid = requireGrid();
    // Built before any state changes, so a rejected plan throws with nothing altered.
    SpeedTrainer trainer(plan); // checks the plan
    PracticeState next = m_state;
    // Without a loop the whole track is the repetition: a loop from its first beat to its last.
    m_trainerOwnsLoop = !next.loop;
    // The trainer owns the loop only when it had to make one, so stopping or finishing removes
    // just that loop, never the user's. A whole-track loop spans beatTimes.size() - 1 counts, from
    // the first beat to the last.
    if (!next.loop) next.loop = practice::loopOfCounts(grid, 0, static_cast<int>(grid.beatTimes.size()) - 1);
    m_trainer = trainer;
    emit trainerChanged();
    next.tempoPercent = m_trainer->percent();
    co_await commit(next);
}

QCoro::Task<> PracticeController::stopTrainer() {
    // Without a trainer there is nothing to undo. Below, an unchanged state is not saved again.
    if (!m_trainer) co_return;
    m_trainer.reset();
    emit trainerChanged();
    PracticeState next = m_state;
    if (std::exchange(m_trainerOwnsLoop, false)) next.loop.reset();
    if (next != m_state) co_await commit(next);
}

void PracticeController::onRepetition() {
    if (!m_trainer || !m_track) return;
    // repetitionDone advances the trainer and reports whether it goes on; the percent is read
    // after it, so it is the new step's tempo.
    const bool goesOn = m_trainer->repetitionDone();
    PracticeState next = m_state;
    next.tempoPercent = m_trainer->percent();
    if (!goesOn) {
        // Played at its target as often as asked: the track plays on at the target, out of the trainer's
        // own loop (the user's loop stays).
        m_trainer.reset();
        if (std::exchange(m_trainerOwnsLoop, false)) next.loop.reset();
    }
    emit trainerChanged();
    // The trainer moved without a new tempo or loop, so nothing is applied or saved. This handler
    // is not a coroutine, so it does commit's steps itself.
    if (next == m_state) return;
    const QString hash = m_track->fileHash;
    m_state = next;
    applyToEngine();
    emit settingsChanged();
    // The settings store writes at the call; the task is already complete.
    auto saved = m_storage.savePracticeState(hash, m_state);
}

QCoro::Task<> PracticeController::setCountIn(int clicks) {
    if (clicks != 0 && clicks != 4 && clicks != 8) throw std::runtime_error("A count-in is 0, 4 or 8 clicks");
    requireTrack();
    PracticeState next = m_state;
    next.countIn = clicks;
    co_await commit(next);
}

QCoro::Task<> PracticeController::setClick(bool enabled, int every, double volume) {
    if (every != 1 && every != 2) throw std::runtime_error("The click sounds on every beat or every other");
    // Written as a negated range so that NaN fails the check too.
    if (!(volume >= 0.0 && volume <= 1.0)) throw std::runtime_error("The click's volume goes from 0 to 1");
    requireTrack();
    PracticeState next = m_state;
    next.clickEnabled = enabled;
    next.clickEvery = every;
    next.clickVolume = volume;
    co_await commit(next);
}

QCoro::QmlTask PracticeController::trySetTempoPercent(int percent) {
    return toPageTask(setTempoPercent(percent));
}
QCoro::QmlTask PracticeController::tryResetTempo() {
    // Back to normal speed, 100 percent, through the same checks as any other tempo.
    return toPageTask(setTempoPercent(100));
}
QCoro::QmlTask PracticeController::trySetLoopStartAt(qint64 ms) {
    return toPageTask(setLoopStartAt(ms));
}
QCoro::QmlTask PracticeController::trySetLoopEndAt(qint64 ms) {
    return toPageTask(setLoopEndAt(ms));
}
QCoro::QmlTask PracticeController::trySetLoopCounts(int counts) {
    // The engine's present position serves as the loop's start only when no loop exists yet.
    return toPageTask(setLoopCounts(counts, positionMs(m_engine.snapshot())));
}
QCoro::QmlTask PracticeController::tryClearLoop() {
    return toPageTask(clearLoop());
}
QCoro::QmlTask PracticeController::tryStartTrainer(int fromPercent, int stepPercent, int everyTimes,
                                                   int toPercent, bool keepLooping) {
    return toPageTask(startTrainer({fromPercent, stepPercent, everyTimes, toPercent, keepLooping}));
}
QCoro::QmlTask PracticeController::tryStopTrainer() {
    return toPageTask(stopTrainer());
}
QCoro::QmlTask PracticeController::trySetCountIn(int clicks) {
    return toPageTask(setCountIn(clicks));
}
QCoro::QmlTask PracticeController::trySetClick(bool enabled, int every, double volume) {
    return toPageTask(setClick(enabled, every, volume));
}

} // namespace parvolane
