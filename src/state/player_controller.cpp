/*
 * Ties the audio engine, the library and storage into the player the pages and media controls
 * drive. init restores the stored settings and resume point and loads the library's tracks;
 * afterwards each library change is passed to the engine. Each published snapshot is compared with
 * the last notified one, so only the signals whose part changed are emitted, and the resume point
 * is stored when the shown track changes, on a pause, or when playback drifts 5 s from the stored
 * place. A current track removed from the list keeps playing, and next and previous count from the
 * place it left.
 */
#include "state/player_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "library/storage_service.h"
#include "platform/logging.h"
#include "playback/audio_engine.h"
#include "state/library_controller.h"
#include "state/qml_task.h"

namespace parvolane {

namespace {
// While a track plays its place is stored this often, so that a program that ends without closing
// (a crash, a power cut) comes back near where it was.
constexpr qint64 kResumeSaveStepMs = 5000;
} // namespace

PlayerController::PlayerController(AudioEngine& engine, LibraryController& library, StorageService& storage,
                                   QObject* parent)
    : QObject(parent), m_engine(engine), m_library(library), m_storage(storage) {
    // Both slots run on every publication; Qt calls them in connection order, so the notifications
    // go out before the resume point is considered.
    connect(&m_engine, &AudioEngine::snapshotPublished, this, &PlayerController::onSnapshotPublished);
    connect(&m_engine, &AudioEngine::snapshotPublished, this, &PlayerController::onSnapshot);
    connect(&m_engine, &AudioEngine::trackUnavailable, this, &PlayerController::notice);
    connect(&m_library, &LibraryController::changed, this, &PlayerController::onLibraryChanged);
}

QCoro::Task<> PlayerController::init() {
    m_engine.crossfadeBeats = m_storage.loadCrossfadeBeats();
    m_engine.tempoMatchEnabled = m_storage.loadTempoMatchEnabled();
    m_engine.entryPoint = m_storage.loadEntryPoint();
    m_engine.setMasterVolume(m_storage.loadMasterVolume());
    const PlaybackOrder order = m_storage.loadPlaybackOrder();
    const RepeatMode repeat = m_storage.loadRepeatMode();
    m_engine.setOrder(order);
    m_engine.setRepeatMode(repeat);
    const QList<Track> tracks = m_library.tracks();
    const std::optional<ResumePoint> resume = m_storage.loadResumePoint();
    // A first start selects the first track; a stored track that is gone or unreadable selects nothing.
    int current = 0;
    if (resume) {
        current = -1;
        for (int i = 0; i < tracks.size(); ++i)
            if (!resume->trackId.isEmpty() && tracks[i].id == resume->trackId) current = i;
    }
    // An empty library loads nothing here; onLibraryChanged loads the first tracks that arrive, as
    // the engine's playlist is then empty.
    if (!tracks.isEmpty()) co_await m_engine.loadPlaylist(tracks, current);
    // The seek needs the stored track found, an active track in the engine and a positive stored
    // position.
    if (resume && current >= 0 && m_engine.activeTrack() && resume->positionMs > 0) {
        try {
            co_await m_engine.seek(std::chrono::milliseconds(resume->positionMs));
        } catch (const std::exception& e) {
            // The track stays current from its start.
            qCWarning(lcStore) << "The last position could not be restored:" << e.what();
        }
    }
    // Holding the loaded point keeps the first snapshots from storing the same point again.
    if (resume) m_saved = *resume;
    // Until this flag is set, onSnapshot and onLibraryChanged ignore their signals, so loading
    // neither stores a resume point nor reloads the playlist.
    m_initialized = true;
}

void PlayerController::onSnapshot() {
    if (!m_initialized) return;
    const auto shown = shownTrack();
    const QString id = shown ? shown->id : QString();
    const bool playing = snapshot().isPlaying;
    const qint64 position = positionMs();
    // True only on the publication where playing turns into not playing.
    const bool paused = m_wasPlaying && !playing;
    m_wasPlaying = playing;
    // On the same track, only a pause or playback 5 s from the stored position stores it: stored
    // at 10000 ms, 14000 ms returns here and 15000 ms saves.
    if (id == m_saved.trackId && !paused &&
        !(playing && std::llabs(position - m_saved.positionMs) >= kResumeSaveStepMs))
        return;
    saveResumePoint();
}

void PlayerController::saveResumePoint() {
    const auto shown = shownTrack();
    // With no shown track the point holds an empty id and position 0.
    const ResumePoint point{shown ? shown->id : QString(), shown ? positionMs() : 0};
    if (point == m_saved) return;
    m_saved = point;
    // m_saved changes before the write, so a failed write is logged and not retried until the
    // point changes again; the coroutine is started here and not awaited.
    [](StorageService& storage, ResumePoint p) -> QCoro::Task<> {
        try {
            auto saving = storage.saveResumePoint(std::move(p)); // named: see g++ 12 and co_await temporaries
            co_await std::move(saving);
        } catch (const std::exception& e) {
            qCWarning(lcStore) << "The playing position could not be stored:" << e.what();
        }
    }(m_storage, point);
}

void PlayerController::onLibraryChanged() {
    if (!m_initialized) return;
    const QList<Track> tracks = m_library.tracks();
    // An empty engine playlist gets the whole list with the engine's default selection; otherwise
    // updatePlaylist keeps the current track where it can.
    if (m_engine.snapshot().playlist.isEmpty() && !tracks.isEmpty()) {
        m_engine.loadPlaylist(tracks);
        return;
    }
    const int before = m_engine.snapshot().currentIndex;
    const bool hadCurrent = m_engine.snapshot().currentTrack().has_value();
    m_engine.updatePlaylist(tracks);
    // The current track dropped out of the list: its old index is kept for detachedTarget.
    if (hadCurrent && !m_engine.snapshot().currentTrack()) m_detachedAt = before;
}

void PlayerController::onSnapshotPublished() {
    const EngineSnapshot& now = snapshot();
    std::optional<Track> shown = shownTrack();
    // The shown track is compared too, since a detached track can change while playlist and index
    // stay the same.
    const bool track = now.playlist != m_notified.playlist || now.currentIndex != m_notified.currentIndex ||
                       shown != m_notifiedTrack;
    const bool position = now.position != m_notified.position || now.duration != m_notified.duration;
    const bool transport = now.isPlaying != m_notified.isPlaying || now.order != m_notified.order ||
                           now.repeatMode != m_notified.repeatMode;
    const bool transition = now.isTransitioning != m_notified.isTransitioning ||
                            now.crossfadeProgress != m_notified.crossfadeProgress;
    // The next entry is compared as a tuple of index, entry time and leaving time, or nullopt.
    const auto next = m_engine.nextEntry();
    const auto entry =
        next ? std::optional(std::tuple(next->index, next->seconds, next->leavesAt)) : std::nullopt;
    const bool nextChanged = entry != m_notifiedEntry;
    m_notified = now;
    m_notifiedTrack = std::move(shown);
    m_notifiedEntry = entry;
    if (nextChanged) emit nextEntryChanged();
    if (track) emit currentTrackChanged();
    if (position) emit positionChanged();
    if (transport) emit transportChanged();
    if (transition) emit transitionChanged();
    // `changed` comes after the specific signals, once per publication that differed in any part.
    if (track || position || transport || transition || nextChanged) emit changed();
}

void PlayerController::notifySettings() {
    emit settingsChanged();
    emit changed();
}

std::optional<Track> PlayerController::shownTrack() const {
    // A track removed while it plays is still the engine's active track and stays shown.
    if (auto current = snapshot().currentTrack()) return current;
    return m_engine.activeTrack();
}

std::optional<int> PlayerController::detachedTarget(int step) const {
    const int count = static_cast<int>(snapshot().playlist.size());
    if (count == 0) return std::nullopt;
    // Detached at 3 in a list now of 5, next targets 3 (the track that moved into its place) and
    // previous 2; detached at 5, next has no target unless repeat all gives 0, and previous from 0
    // is clamped to 0.
    const int target = step > 0 ? m_detachedAt : m_detachedAt - 1;
    if (target >= count) {
        if (snapshot().repeatMode == RepeatMode::all) return 0;
        return std::nullopt;
    }
    return std::clamp(target, 0, count - 1);
}

const EngineSnapshot& PlayerController::snapshot() const {
    return m_engine.snapshot();
}
double PlayerController::crossfadeBeats() const {
    return m_engine.crossfadeBeats;
}
bool PlayerController::tempoMatchEnabled() const {
    return m_engine.tempoMatchEnabled;
}
double PlayerController::volume() const {
    return m_engine.masterVolume();
}

QCoro::Task<> PlayerController::togglePlayPause() {
    // Playing pauses, an unloaded current track is loaded and played, and anything else resumes.
    if (snapshot().isPlaying) {
        co_await m_engine.pause();
    } else if (!m_engine.activeTrack() && snapshot().currentTrack()) {
        // The current track never loaded (no sound device at the start, say): playing it loads it first.
        co_await playAtIndex(snapshot().currentIndex);
    } else {
        co_await m_engine.play();
    }
}

QCoro::Task<> PlayerController::next() {
    if (!snapshot().currentTrack() && m_engine.activeTrack()) {
        // With no target the engine's own skip runs.
        if (const auto target = detachedTarget(1)) return m_engine.skipTo(*target, true);
    }
    return m_engine.skipNext();
}
QCoro::Task<> PlayerController::previous() {
    if (!snapshot().currentTrack() && m_engine.activeTrack()) {
        if (const auto target = detachedTarget(-1)) return m_engine.skipTo(*target, false);
    }
    return m_engine.skipPrevious();
}
QCoro::Task<> PlayerController::seek(std::chrono::microseconds position) {
    return m_engine.seek(position);
}
QCoro::Task<> PlayerController::playAtIndex(int index) {
    // A copy, so the index still names the track the caller saw after the await, whatever the list
    // has become.
    const QList<Track> playlist = snapshot().playlist;
    try {
        co_await m_engine.playAtIndex(index);
    } catch (const NoAudioOutputError&) {
        throw;
    } catch (...) {
        // A file that is gone says so, on its row too, instead of the player's "loading failed".
        if (index >= 0 && index < playlist.size()) {
            const QString missing = m_library.checkFile(playlist[index].id);
            // checkFile also marks the row; its message replaces the engine's failure.
            if (!missing.isEmpty()) throw std::runtime_error(missing.toStdString());
        }
        throw;
    }
}

// Each setter changes the engine first and stores after; when storing throws, the notification
// that follows is not reached.
QCoro::Task<> PlayerController::setRepeatMode(RepeatMode mode) {
    m_engine.setRepeatMode(mode);
    co_await m_storage.saveRepeatMode(mode);
    onSnapshotPublished(); // at once, not when the engine's publication arrives
}

QCoro::Task<> PlayerController::setOrder(PlaybackOrder order) {
    m_engine.setOrder(order);
    co_await m_storage.savePlaybackOrder(order);
    onSnapshotPublished(); // at once, not when the engine's publication arrives
}

QCoro::Task<> PlayerController::setTempoMatchEnabled(bool enabled) {
    m_engine.tempoMatchEnabled = enabled;
    co_await m_storage.saveTempoMatchEnabled(enabled);
    notifySettings();
}

QCoro::Task<> PlayerController::setCrossfadeBeats(double beats) {
    m_engine.crossfadeBeats = beats;
    co_await m_storage.saveCrossfadeBeats(beats);
    notifySettings();
}

QCoro::Task<> PlayerController::setVolume(double volume) {
    m_engine.setMasterVolume(volume);
    // The engine's value is stored, not the argument, so what setMasterVolume made of it is what
    // comes back at the next start.
    co_await m_storage.saveMasterVolume(m_engine.masterVolume());
    notifySettings();
}

QCoro::Task<> PlayerController::setEntryPoint(EntryPoint entry) {
    m_engine.entryPoint = entry;
    co_await m_storage.saveEntryPoint(entry);
    notifySettings();
}

QCoro::QmlTask PlayerController::tryTogglePlayPause() {
    return toPageTask(togglePlayPause());
}
QCoro::QmlTask PlayerController::tryNext() {
    return toPageTask(next());
}
QCoro::QmlTask PlayerController::tryPrevious() {
    return toPageTask(previous());
}
QCoro::QmlTask PlayerController::trySeek(qint64 positionMs) {
    return toPageTask(seek(std::chrono::milliseconds(positionMs)));
}
QCoro::QmlTask PlayerController::tryPlayAtIndex(int index) {
    return toPageTask(playAtIndex(index));
}
QCoro::QmlTask PlayerController::trySetRepeatMode(const QString& mode) {
    return toPageTask(setRepeatMode(repeatModeFromName(mode)));
}
QCoro::QmlTask PlayerController::trySetOrder(const QString& order) {
    return toPageTask(setOrder(playbackOrderFromName(order)));
}
QCoro::QmlTask PlayerController::trySetTempoMatchEnabled(bool enabled) {
    return toPageTask(setTempoMatchEnabled(enabled));
}
QCoro::QmlTask PlayerController::trySetCrossfadeBeats(double beats) {
    return toPageTask(setCrossfadeBeats(beats));
}
QCoro::QmlTask PlayerController::trySetVolume(double volume) {
    return toPageTask(setVolume(volume));
}
QCoro::QmlTask PlayerController::trySetEntryPoint(const QString& entry) {
    return toPageTask(setEntryPoint(entryPointFromName(entry)));
}

// The index comes from the snapshot, while the other current values use shownTrack, so a detached
// track still shows its id and title.
int PlayerController::currentIndex() const {
    return snapshot().currentIndex;
}
bool PlayerController::hasCurrentTrack() const {
    return shownTrack().has_value();
}
QString PlayerController::currentId() const {
    const auto t = shownTrack();
    return t ? t->id : QString();
}
QString PlayerController::currentTitle() const {
    const auto t = shownTrack();
    return t ? t->title : QString();
}
double PlayerController::currentTrackDurationMs() const {
    const auto t = shownTrack();
    return t ? static_cast<double>(t->durationMs) : 0.0;
}
bool PlayerController::currentTrackReliable() const {
    const auto t = shownTrack();
    return t && t->hasReliableGrid();
}
double PlayerController::currentTrackBpm() const {
    const auto t = shownTrack();
    return t && t->beatGrid ? t->beatGrid->bpm : 0.0;
}
int PlayerController::playlistCount() const {
    return static_cast<int>(snapshot().playlist.size());
}
bool PlayerController::isPlaying() const {
    return snapshot().isPlaying;
}
qint64 PlayerController::positionMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(snapshot().position).count();
}
qint64 PlayerController::durationMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(snapshot().duration).count();
}
bool PlayerController::isTransitioning() const {
    return snapshot().isTransitioning;
}
bool PlayerController::hasCrossfadeProgress() const {
    return snapshot().crossfadeProgress.has_value();
}
double PlayerController::crossfadeProgress() const {
    return snapshot().crossfadeProgress.value_or(0.0);
}
QString PlayerController::orderName() const {
    return nameOf(snapshot().order);
}
QString PlayerController::repeatModeName() const {
    return nameOf(snapshot().repeatMode);
}
QString PlayerController::entryPointName() const {
    return nameOf(m_engine.entryPoint);
}
const Track* PlayerController::nextEntryTrack() const {
    const auto entry = m_engine.nextEntry();
    const auto& playlist = snapshot().playlist;
    // No entry, or an index outside the list, gives null.
    if (!entry || entry->index < 0 || entry->index >= playlist.size()) return nullptr;
    return &playlist[entry->index];
}
QString PlayerController::nextEntryId() const {
    const Track* t = nextEntryTrack();
    return t ? t->id : QString();
}
QString PlayerController::nextEntryTitle() const {
    const Track* t = nextEntryTrack();
    return t ? t->title : QString();
}
double PlayerController::nextEntryAtMs() const {
    // -1 with no next entry; otherwise seconds are rounded to milliseconds, 12.3456 s giving
    // 12346.
    if (!nextEntryTrack()) return -1;
    return static_cast<double>(std::llround(m_engine.nextEntry()->seconds * 1000.0));
}
double PlayerController::nextEntryLeavesAtMs() const {
    if (!nextEntryTrack()) return -1;
    return static_cast<double>(std::llround(m_engine.nextEntry()->leavesAt * 1000.0));
}

} // namespace parvolane
