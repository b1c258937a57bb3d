#include "platform/media_controls.h"

#include <stdexcept>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>

#include "platform/mpris_adaptors.h"

namespace parvolane::platform {

namespace {
const QString kServiceName = QStringLiteral("org.mpris.MediaPlayer2.parvolane");
const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
// A reported position further than this from where playback should stand is a jump (a seek).
constexpr std::chrono::milliseconds kJumpTolerance{1000};
} // namespace

// The name and object taken on the session bus, given back when the controls go.
class MediaControls::Bus {
public:
    explicit Bus(QDBusConnection connection) : m_connection(std::move(connection)) {}
    ~Bus() {
        m_connection.unregisterService(kServiceName);
        m_connection.unregisterObject(kObjectPath);
    }

private:
    QDBusConnection m_connection;
};

MediaControls::MediaControls(QString desktopEntry, QObject* parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry)) {
    m_sinceStatus.start();
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

MediaControls::~MediaControls() = default;

void MediaControls::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw std::runtime_error("No session bus: " + bus.lastError().message().toStdString());
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors))
        throw std::runtime_error("The object " + kObjectPath.toStdString() + " is taken on the session bus");
    if (!bus.registerService(kServiceName)) {
        const QString why = bus.lastError().message();
        bus.unregisterObject(kObjectPath);
        throw std::runtime_error("The name " + kServiceName.toStdString() +
                                 " cannot be taken on the session bus: " + why.toStdString());
    }
    m_bus = std::make_unique<Bus>(bus);
}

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
