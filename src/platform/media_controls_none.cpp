#include <stdexcept>

#include "platform/media_controls.h"

namespace parvolane::platform {

// A build without a media-control backend (no MPRIS, not Windows): the player works, the keys do not.
class MediaControls::Backend {};

MediaControls::MediaControls(QString desktopEntry, QObject* parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry)) {
    m_sinceStatus.start();
}

MediaControls::~MediaControls() = default;

void MediaControls::connectToDesktop() {
    throw std::runtime_error("this build has no media controls (built without MPRIS)");
}

} // namespace parvolane::platform
