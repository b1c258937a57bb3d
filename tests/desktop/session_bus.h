#pragma once

#include <memory>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace parvolane::test {

// A private D-Bus session bus for this test program, started on first use and stopped when the tests
// end; optionally with gnome-keyring's Secret Service on it (its login keyring unlocked) and a sound
// server. This process is
// pointed at the bus, so QtDBus and the keychain use it.
class PrivateSessionBus {
public:
    // Throws std::runtime_error when the bus or the keyring cannot be started.
    static PrivateSessionBus& get();
    static void stop();

    ~PrivateSessionBus();

    const QString& address() const { return m_address; }
    // Starts the keyring daemon once.
    void startKeyring();
    // Starts a PulseAudio server with one null sink once (it keeps real time, unlike ALSA's null device);
    // programs started with environmentFor() play into it.
    void startSoundServer();
    // An environment for a program on this bus, with its home in `home`.
    QProcessEnvironment environmentFor(const QString& home) const;

private:
    PrivateSessionBus();

    QTemporaryDir m_dir;
    QString m_address;
    QProcess m_daemon;
    std::unique_ptr<QProcess> m_keyring;
    std::unique_ptr<QProcess> m_sound;
    QString m_soundSocket;
};

// Runs a program to its end (at most `seconds`); its standard output, trimmed, or throws with its error.
QString runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                int seconds = 15);

} // namespace parvolane::test
