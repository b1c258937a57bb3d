#include <stdexcept>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <windows.h>

#include "platform/media_controls.h"

namespace parvolane::platform {

// The keyboard's media keys, which Windows sends to the active window as WM_APPCOMMAND (and on to its
// parents while unhandled). Only while a window of the program is active: the system media transport
// controls (lock screen, volume overlay, keys while another program is active) need WinRT, which this
// build does not use yet.
class MediaControls::Backend : public QAbstractNativeEventFilter {
public:
    explicit Backend(MediaControls& controls) : m_controls(controls) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Backend() override {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_APPCOMMAND) return false;
        switch (GET_APPCOMMAND_LPARAM(msg->lParam)) {
        case APPCOMMAND_MEDIA_PLAY_PAUSE:
            emit m_controls.playPauseRequested();
            break;
        case APPCOMMAND_MEDIA_PLAY:
            emit m_controls.playRequested();
            break;
        case APPCOMMAND_MEDIA_PAUSE:
            emit m_controls.pauseRequested();
            break;
        case APPCOMMAND_MEDIA_STOP:
            emit m_controls.stopRequested();
            break;
        case APPCOMMAND_MEDIA_NEXTTRACK:
            emit m_controls.nextRequested();
            break;
        case APPCOMMAND_MEDIA_PREVIOUSTRACK:
            emit m_controls.previousRequested();
            break;
        default:
            return false;
        }
        *result = TRUE; // handled: Windows does not pass it on to other programs
        return true;
    }

private:
    MediaControls& m_controls;
};

MediaControls::MediaControls(QString desktopEntry, QObject* parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry)) {
    m_sinceStatus.start();
}

MediaControls::~MediaControls() = default;

void MediaControls::connectToDesktop() {
    if (!QCoreApplication::instance())
        throw std::runtime_error("no application object to receive the media keys");
    m_backend = std::make_unique<Backend>(*this);
}

} // namespace parvolane::platform
