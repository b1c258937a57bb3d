/*
 * Relays between the player controller and the desktop media controls. Each `changed` of the
 * player republishes a status built from its snapshot and shown track, and each request from the
 * controls becomes a player command passed through `run`, whose exception turns into
 * `commandFailed`. A stop takes two steps: markStopped sets a pending flag and remembers the
 * track's id, and publish turns it into a shown stop once the player is still. A later publish
 * that finds the player playing ends the stop.
 */
#include "state/media_session.h"

#include "platform/media_controls.h"
#include "playback/audio_engine.h"
#include "state/player_controller.h"

namespace parvolane {

using platform::MediaControls;
using platform::MediaStatus;

MediaSession::MediaSession(PlayerController& player, MediaControls& controls, QObject* parent)
    : QObject(parent), m_player(player), m_controls(controls) {
    connect(&m_player, &PlayerController::changed, this, &MediaSession::publish);
    // Play and pause both go through togglePlayPause, so each first checks isPlaying; a play
    // request while playing, or a pause while paused, does nothing.
    connect(&m_controls, &MediaControls::playPauseRequested, this,
            [this] { run(m_player.togglePlayPause()); });
    connect(&m_controls, &MediaControls::playRequested, this, [this] {
        if (!m_player.snapshot().isPlaying) run(m_player.togglePlayPause());
    });
    connect(&m_controls, &MediaControls::pauseRequested, this, [this] {
        if (m_player.snapshot().isPlaying) run(m_player.togglePlayPause());
    });
    connect(&m_controls, &MediaControls::stopRequested, this, [this] { run(stop()); });
    connect(&m_controls, &MediaControls::nextRequested, this, [this] { run(m_player.next()); });
    connect(&m_controls, &MediaControls::previousRequested, this, [this] { run(m_player.previous()); });
    // The offset is relative to the position the controls report, and the target is clamped to [0,
    // duration]: at 5 s an offset of -10 s seeks to 0.
    connect(&m_controls, &MediaControls::seekRequested, this, [this](std::chrono::microseconds offset) {
        const auto& s = m_player.snapshot();
        const auto target =
            std::clamp(m_controls.currentPosition() + offset, std::chrono::microseconds(0), s.duration);
        run(m_player.seek(target));
    });
    connect(&m_controls, &MediaControls::setPositionRequested, this,
            [this](const QString& trackId, std::chrono::microseconds position) {
                // A request that names another track than the shown one is dropped.
                const auto track = m_player.shownTrack();
                if (track && track->id == trackId) run(m_player.seek(position));
            });
    publish();
}

MediaStatus MediaSession::status() const {
    const EngineSnapshot& s = m_player.snapshot();
    MediaStatus status;
    // A track removed from the list while it sounds is still what plays.
    const auto track = m_player.shownTrack();
    if (!track) return status;
    // Stopped is shown only once publish has taken up the stop, the player is still, and the same
    // track is shown; any other track shows as paused.
    const bool stopped = m_stopped && !s.isPlaying && m_stoppedTrackId == track->id;
    status.playback = s.isPlaying ? MediaStatus::Playback::playing
                      : stopped   ? MediaStatus::Playback::stopped
                                  : MediaStatus::Playback::paused;
    status.trackId = track->id;
    status.title = track->title;
    // Without a positive duration in the snapshot, the track's own duration is used.
    status.length = s.duration > std::chrono::microseconds(0) ? s.duration : track->duration();
    status.position = s.position;
    // As on the transport bar: skips wait for a running transition, play and pause never do.
    status.canGoNext = !s.isTransitioning;
    status.canGoPrevious = !s.isTransitioning;
    status.canPlay = true;
    status.canPause = true;
    // Seeking also needs a positive length to seek within.
    status.canSeek = !s.isTransitioning && status.length > std::chrono::microseconds(0);
    return status;
}

QCoro::Task<> MediaSession::stop() {
    // With no shown track there is nothing to stop, and no status is published.
    if (!m_player.shownTrack()) co_return;
    // Marked before pausing: markStopped's publish still sees playback and only leaves the stop
    // pending, and the publish that follows the pause turns it into a stop.
    markStopped();
    if (m_player.snapshot().isPlaying) co_await m_player.togglePlayPause();
    co_await m_player.seek(std::chrono::microseconds(0));
    publish();
}

void MediaSession::followWindow(QObject* window) {
    connect(window, SIGNAL(mediaStopped()), this, SLOT(markStopped()));
}

void MediaSession::markStopped() {
    const auto track = m_player.shownTrack();
    if (!track) return;
    // Only pending here, so a stop marked while sound still plays waits for the player to stand
    // still.
    m_stopPending = true;
    m_stoppedTrackId = track->id;
    publish();
}

void MediaSession::publish() {
    // Playing again, by whatever way (the window, the controls), ends a stop.
    const bool playing = m_player.snapshot().isPlaying;
    // The order matters: a pending stop is taken up only when not playing, and a stop already
    // taken up is cleared by any later publish that finds playback running.
    if (m_stopPending && !playing) {
        m_stopPending = false;
        m_stopped = true;
    } else if (m_stopped && playing) {
        m_stopped = false;
    }
    m_controls.setStatus(status());
}

void MediaSession::run(QCoro::Task<> command) {
    // The wrapper coroutine starts at once and keeps the command alive until it ends; a
    // std::exception it throws is emitted as commandFailed instead of escaping.
    [](MediaSession* self, QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception& e) {
            emit self->commandFailed(QString::fromUtf8(e.what()));
        }
    }(this, std::move(command));
}

} // namespace parvolane
