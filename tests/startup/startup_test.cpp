/*
 * Starts the built program as a child process under a private home, private XDG folders and an
 * offscreen screen. It checks how startup ends when a store it opens is locked by this test,
 * cannot be decoded, or is held by a first running copy. Each test reads the exit code and
 * standard error, and checks that the store files and the first copy are left as they were.
 */
#include <cstring>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "kvstore/frame.h"
#include "kvstore/store.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

// Runs the real program with its home, folders and screen pointed at a temporary place.
class ProgramStart : public TempDirTest {
protected:
    QString documents() const { return path(QStringLiteral("home/Documents")); }

    void start(QProcess& program) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("home/.local/share")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("home/.cache")));
        // The runtime folder is created below with owner-only read, write and search rights.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Dropped so that the documents folder is not taken from the outer environment, which
        // keeps the stores under documents().
        env.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
        QDir().mkpath(path(QStringLiteral("runtime")));
        QFile::setPermissions(path(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(PARVOLANE_TOOLS_DIR "/../src/parvolane"), {});
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    // Runs a copy to its end; returns its exit status and console output.
    std::pair<int, std::string> runToEnd() {
        QProcess program;
        start(program);
        EXPECT_TRUE(program.waitForFinished(60000)) << "the program did not end";
        // A crash or kill yields -1, so callers that check code != 0 also fail on abnormal ends.
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                program.readAllStandardError().toStdString()};
    }
};

TEST_F(ProgramStart, StoreLockedByAnotherProcessEndsStartup) {
    auto held = kvstore::Store::open(documents().toStdString(), "library");
    const auto [code, console] = runToEnd();
    EXPECT_NE(code, 0);
    EXPECT_NE(console.find("Opening the local stores"), std::string::npos) << console;
    EXPECT_NE(console.find("The store library is in use by another running copy"), std::string::npos)
        << console;
    // The store held by the test stays empty, so the refused copy wrote nothing into it.
    EXPECT_EQ(held->size(), 0u);
}

TEST_F(ProgramStart, StoreThatCannotBeDecodedEndsStartupAndStaysUntouched) {
    // A whole frame (checksum correct) with a value type the format does not have.
    QByteArray frame("\x00\x00\x00\x00\x01\x01k\x09", 8);
    // The first four bytes hold the frame's total length, counting the checksum appended below: 8
    // + 4 = 12, copied in the machine's byte order.
    const auto length = static_cast<std::uint32_t>(frame.size() + 4);
    std::memcpy(frame.data(), &length, 4);
    // The checksum covers the length field and body as patched, so the frame reads as whole and
    // only its value type can fail.
    const std::uint32_t crc = kvstore::crc32Of(frame.constData(), static_cast<std::size_t>(frame.size()));
    frame.append(reinterpret_cast<const char*>(&crc), 4);
    QDir().mkpath(documents());
    QFile file(documents() + QStringLiteral("/settings.kvs"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(frame);
    file.close();

    const auto [code, console] = runToEnd();
    EXPECT_NE(code, 0);
    EXPECT_NE(console.find("Opening the local stores"), std::string::npos) << console;
    EXPECT_NE(console.find("cannot be decoded"), std::string::npos) << console;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Startup must leave the undecodable file byte for byte as it was written.
    EXPECT_EQ(file.readAll(), frame);
}

TEST_F(ProgramStart, SecondCopyEndsWithoutDisturbingTheFirst) {
    QProcess first;
    start(first);
    // The settings store is opened last, so once its file exists the first copy holds every lock.
    const QDeadlineTimer deadline(60000);
    // Polls every 50 ms until the settings file appears, a minute passes, or the first copy ends.
    while (!QFile::exists(documents() + QStringLiteral("/settings.kvs")) && !deadline.hasExpired() &&
           first.state() == QProcess::Running)
        QThread::msleep(50);
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

    const auto [code, console] = runToEnd();
    EXPECT_NE(code, 0);
    EXPECT_NE(console.find("The store library is in use by another running copy"), std::string::npos)
        << console;

    // Gives the first copy time to react, if the second copy's attempt disturbed it, before
    // checking that it still runs.
    QThread::msleep(500);
    EXPECT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
    // Opening the library here must still fail on its lock, which shows the first copy kept it.
    EXPECT_THROW(kvstore::Store::open(documents().toStdString(), "library"), kvstore::StoreLockedError);
    first.kill();
    first.waitForFinished(10000);
}

} // namespace
} // namespace parvolane::test
