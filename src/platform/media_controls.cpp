#include "platform/media_controls.h"

// What every backend shares; the constructor, the destructor and connectToDesktop are the backend's
// (media_controls_mpris.cpp, media_controls_win.cpp, media_controls_none.cpp).

namespace parvolane::platform {

namespace {
// A reported position further than this from where playback should stand is a jump (a seek).
constexpr std::chrono::milliseconds kJumpTolerance{1000};
} // namespace

MediaControls::Duration MediaControls::currentPosition() const {
    if (m_status.playback != MediaStatus::Playback::playing) return m_status.position;
    const auto advanced = m_status.position + std::chrono::milliseconds(m_sinceStatus.elapsed());
    return m_status.length > Duration::zero() ? std::min(advanced, m_status.length) : advanced;
}

void MediaControls::setStatus(const MediaStatus& status) {
    const Duration expected = currentPosition();
    const MediaStatus previous = m_status;
    m_status = status;
    m_sinceStatus.restart();
    if (!(previous == status)) emit statusChanged(previous);
    const auto drift = status.position > expected ? status.position - expected : expected - status.position;
    if (status.trackId != previous.trackId || drift > kJumpTolerance) emit positionJumped(status.position);
}

} // namespace parvolane::platform
