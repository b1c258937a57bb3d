/*
 * Publishes MediaControls on the session bus under the MPRIS name and object path. The constructor
 * attaches both adaptors as children, and connectToDesktop exports them through ExportAdaptors
 * before taking the name. The Backend exists only once both registrations have succeeded. Its
 * destructor gives the name and the object back.
 */
#include <stdexcept>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>

#include "platform/media_controls.h"
#include "platform/mpris_adaptors.h"

namespace parvolane::platform {

namespace {
const QString kServiceName = QStringLiteral("org.mpris.MediaPlayer2.parvolane");
const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
} // namespace

// The name and object taken on the session bus, given back when the controls go.
class MediaControls::Backend {
public:
    // Keeps the connection that the registrations were made on, so the destructor undoes them on
    // that same connection.
    explicit Backend(QDBusConnection connection) : m_connection(std::move(connection)) {}
    ~Backend() {
        m_connection.unregisterService(kServiceName);
        m_connection.unregisterObject(kObjectPath);
    }

private:
    QDBusConnection m_connection;
};

MediaControls::MediaControls(QString desktopEntry, QObject* parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry)) {
    m_sinceStatus.start();
    // Both adaptors are children of this object and are exported with it when it is registered.
    // They are deleted with it.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

MediaControls::~MediaControls() = default;

void MediaControls::connectToDesktop() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw std::runtime_error("No session bus: " + bus.lastError().message().toStdString());
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors))
        throw std::runtime_error("The object " + kObjectPath.toStdString() + " is taken on the session bus");
    if (!bus.registerService(kServiceName)) {
        // The message is read before unregisterObject, which could replace the connection's last
        // error.
        const QString why = bus.lastError().message();
        // Takes the object back off the bus, so a failed connect leaves nothing registered.
        bus.unregisterObject(kObjectPath);
        throw std::runtime_error("The name " + kServiceName.toStdString() +
                                 " cannot be taken on the session bus: " + why.toStdString());
    }
    m_backend = std::make_unique<Backend>(bus);
}

} // namespace parvolane::platform
