/*
 * Runs the daemons that the desktop tests need as children of the test process. A dbus-daemon
 * starts on first use of the singleton; a gnome-keyring Secret Service and a PulseAudio server
 * with a null sink start on request. Every daemon gets its environment from environmentFor, which
 * confines HOME, the XDG folders, the bus address and the sound server to a temporary folder. A
 * gtest global environment tears down the singleton, stopping the sound server, the keyring and
 * the bus in that order. runTool runs short command-line tools against the same environment.
 */
#include "session_bus.h"

#include <csignal>
#include <stdexcept>

#include <sys/prctl.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace parvolane::test {

namespace {

// Holds the single bus: empty until get() succeeds, and empty again after stop().
std::unique_ptr<PrivateSessionBus>& instance() {
    static std::unique_ptr<PrivateSessionBus> bus;
    return bus;
}

// Stops the bus while the application object still exists.
class BusEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PrivateSessionBus::stop(); }
};
// Registered during static initialisation, so gtest calls its TearDown once, after all tests have
// run.
[[maybe_unused]] ::testing::Environment* const busEnvironment =
    ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// The daemons end with the test program, also when it crashes.
void endWithParent(QProcess& process) {
    // The modifier runs in the child between fork and exec and asks the Linux kernel to send
    // SIGTERM when the parent dies.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    // Each wait allows 5 s; a daemon that ignores SIGTERM is killed.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

PrivateSessionBus& PrivateSessionBus::get() {
    // If the constructor throws, instance stays empty and the next get() tries again.
    if (!instance()) instance().reset(new PrivateSessionBus());
    return *instance();
}

void PrivateSessionBus::stop() {
    instance().reset();
}

PrivateSessionBus::PrivateSessionBus() {
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    // XDG_RUNTIME_DIR must belong to its user alone, with mode 0700, under the XDG base directory
    // rules.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    endWithParent(m_daemon);
    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    // --print-address=1 writes the bus address to file descriptor 1, standard output, which is
    // read below.
    m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // m_address is still empty at this point, so the daemon's own environment names no session bus
    // address.
    m_daemon.setProcessEnvironment(environmentFor(m_dir.filePath(QStringLiteral("home"))));
    m_daemon.start();
    if (!m_daemon.waitForStarted(10000)) throw std::runtime_error("dbus-daemon could not be started");
    const QDeadlineTimer deadline(10000);
    // Waits up to 10 s, in steps of 200 ms, for the first complete line.
    while (!m_daemon.canReadLine() && !deadline.hasExpired())
        m_daemon.waitForReadyRead(200);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    // An empty address means the daemon printed nothing in time.
    if (m_address.isEmpty()) throw std::runtime_error("dbus-daemon gave no address");
    // Before this process first uses the bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
}

// The sound server and keyring stop first, while the bus they joined still runs.
PrivateSessionBus::~PrivateSessionBus() {
    if (m_sound) stopProcess(*m_sound);
    if (m_keyring) stopProcess(*m_keyring);
    stopProcess(m_daemon);
}

QProcessEnvironment PrivateSessionBus::environmentFor(const QString& home) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
    env.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
    // Without DISPLAY there is no X server to reach; without XDG_DOCUMENTS_DIR the documents
    // folder is not taken from the machine's own setting.
    env.remove(QStringLiteral("DISPLAY"));
    // Empty only while the constructor starts the daemon itself.
    if (!m_address.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    // Without a sound server of ours, none at all: nothing may reach the machine's own.
    env.insert(QStringLiteral("PULSE_SERVER"), m_soundSocket.isEmpty()
                                                   ? QStringLiteral("unix:/nonexistent/pulse")
                                                   : QStringLiteral("unix:") + m_soundSocket);
    return env;
}

void PrivateSessionBus::startKeyring() {
    // Later calls do nothing once a keyring process object exists.
    if (m_keyring) return;
    m_keyring = std::make_unique<QProcess>();
    endWithParent(*m_keyring);
    m_keyring->setProgram(QStringLiteral("gnome-keyring-daemon"));
    // The password on standard input creates the login keyring and unlocks it, so no prompt is needed.
    m_keyring->setArguments(
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    m_keyring->setProcessEnvironment(environmentFor(m_dir.filePath(QStringLiteral("home"))));
    m_keyring->start();
    if (!m_keyring->waitForStarted(10000))
        throw std::runtime_error("gnome-keyring-daemon could not be started");
    m_keyring->write("test-keyring-password");
    m_keyring->waitForBytesWritten(5000);
    // Closing standard input marks the end of the password.
    m_keyring->closeWriteChannel();
    // A connection of its own: QtDBus's session connection may already have been made (and failed) by
    // the application object before this bus existed.
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("parvolane-test-bus"));
    const QDeadlineTimer deadline(15000);
    // Polls every 50 ms for the Secret Service name; waitForFinished(50) serves as the pause and
    // also notices an early exit, which like the 15 s deadline throws with the daemon's standard
    // error.
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()) {
        if (deadline.hasExpired() || m_keyring->state() == QProcess::NotRunning)
            throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets: " +
                                     m_keyring->readAllStandardError().toStdString());
        m_keyring->waitForFinished(50);
    }
}

void PrivateSessionBus::startSoundServer() {
    if (m_sound) return;
    const QString socket = m_dir.filePath(QStringLiteral("pulse-native"));
    m_sound = std::make_unique<QProcess>();
    endWithParent(*m_sound);
    m_sound->setProcessEnvironment(environmentFor(m_dir.filePath(QStringLiteral("home"))));
    m_sound->setProcessChannelMode(QProcess::MergedChannels);
    // -n skips the default configuration, so only the two modules loaded here exist;
    // --exit-idle-time=-1 keeps the server up while no client is connected.
    m_sound->start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                    QStringLiteral("--disallow-exit"),
                    QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                    QStringLiteral("--load=module-null-sink sink_name=tests rate=48000 channels=2")});
    if (!m_sound->waitForStarted(10000)) throw std::runtime_error("pulseaudio could not be started");
    const QDeadlineTimer deadline(15000);
    // The socket file appearing marks that clients can connect; merged channels let readAll report
    // all of the server's output on failure.
    while (!QFile::exists(socket)) {
        if (deadline.hasExpired() || m_sound->state() == QProcess::NotRunning)
            throw std::runtime_error("pulseaudio did not start: " + m_sound->readAll().toStdString());
        m_sound->waitForFinished(50);
    }
    // Set only once the socket exists, so environments made earlier, the server's own included,
    // point PULSE_SERVER at a path that does not exist.
    m_soundSocket = socket;
}

QString runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                int seconds) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A tool that runs out of time is killed and reaped before the error is thrown.
    if (!process.waitForFinished(seconds * 1000)) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error(
            (program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))).toStdString() + " did not end");
    }
    // A crash or a non-zero exit throws with the tool's standard error; only success returns the
    // trimmed standard output.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(
            (program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))).toStdString() +
            " failed: " + process.readAllStandardError().toStdString());
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace parvolane::test
