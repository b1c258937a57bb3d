/*
 * Drives the running program through playerctl over the private session bus, as desktop media
 * controls would. Each query goes through runTool, which throws when playerctl exits non-zero.
 * waitFor polls such a query every 100 ms until a predicate holds or its deadline passes, and it
 * treats a thrown error's message as just another answer. The tests start the program and wait
 * until playerctl lists it. They then issue commands and poll for the resulting status, position
 * or title, because the program applies each change asynchronously.
 */
#include <functional>

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "support/qt_print.h"

namespace parvolane::test {
namespace {

// The desktop's media controls drive the real program through MPRIS, as a panel or headset would;
// playerctl is the desktop here.
class MprisTest : public ProgramOnBus {
protected:
    // Every call is pinned to the player named parvolane, so other players on the bus are never
    // addressed; a failed playerctl run surfaces as std::runtime_error from runTool.
    QString playerctl(const QStringList& arguments) {
        return runTool(QStringLiteral("playerctl"),
                       QStringList{QStringLiteral("--player=parvolane")} + arguments, environment());
    }
    QString title() { return playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}); }
    double position() { return playerctl({QStringLiteral("position")}).toDouble(); }

    // Asks again until the answer satisfies `ok`; the last answer when time runs out.
    QString waitFor(const std::function<QString()>& ask, const std::function<bool(const QString&)>& ok,
                    int seconds = 20) {
        const QDeadlineTimer deadline(seconds * 1000);
        QString answer;
        while (true) {
            try {
                answer = ask();
            } catch (const std::runtime_error& e) {
                answer = QString::fromUtf8(e.what());
            }
            // The predicate is checked before the deadline, so an answer from the final poll still
            // counts; on expiry the failing answer is returned so the EXPECT shows what was last
            // seen.
            if (ok(answer) || deadline.hasExpired()) return answer;
            QThread::msleep(100);
        }
    }
    // Uses waitFor's default deadline of 20 s.
    QString waitForStatus(const QString& status) {
        return waitFor([&] { return playerctl({QStringLiteral("status")}); },
                       [&](const QString& s) { return s == status; });
    }
};

TEST_F(MprisTest, PlayerctlDrivesTheProgram) {
    // The library is written before the program starts, so the program finds three tracks when it
    // first loads.
    makeLibrary(3);
    startProgram();
    // Starting under the sanitizers takes a while.
    const QString players =
        waitFor([&] { return runTool(QStringLiteral("playerctl"), {QStringLiteral("-l")}, environment()); },
                [](const QString& s) { return s.split(u'\n').contains(u"parvolane"); }, 60);
    // When the 60 s wait runs out without parvolane appearing, the last listing is returned and
    // this assertion stops the test, printing it.
    ASSERT_TRUE(players.split(u'\n').contains(u"parvolane")) << players.toStdString();

    // The first track is loaded, not playing.
    EXPECT_EQ(waitForStatus(QStringLiteral("Paused")), QStringLiteral("Paused"));
    // mpris:length is in microseconds: the 40 s click tracks give 40000000.
    EXPECT_EQ(playerctl({QStringLiteral("metadata"), QStringLiteral("--format"),
                         QStringLiteral("{{xesam:title}}|{{mpris:length}}")}),
              QStringLiteral("Cadence A|40000000"));

    // Changes reach the desktop as PropertiesChanged signals, which --follow prints.
    QProcess follower;
    follower.setProcessEnvironment(environment());
    follower.start(QStringLiteral("playerctl"), {QStringLiteral("--player=parvolane"),
                                                 QStringLiteral("--follow"), QStringLiteral("status")});
    ASSERT_TRUE(follower.waitForStarted(5000));
    // Gives the follower time to start printing before the next command, whose Playing change its
    // output must contain at the end.
    QThread::msleep(500);

    playerctl({QStringLiteral("play-pause")});
    EXPECT_EQ(waitForStatus(QStringLiteral("Playing")), QStringLiteral("Playing"));
    // Waiting for more than 0.5 s shows that the position actually advances, not only the status.
    const double early = waitFor([&] { return QString::number(position()); },
                                 [](const QString& p) { return p.toDouble() > 0.5; })
                             .toDouble();
    EXPECT_GT(early, 0.5);

    // SetPosition, then a relative Seek.
    playerctl({QStringLiteral("position"), QStringLiteral("20")});
    // The poll accepts 20 s to just under 23 s and the check 19 to 22 s, so a reading from 20 to
    // 22 s passes, which allows for playback after the seek.
    EXPECT_NEAR(waitFor([&] { return QString::number(position()); },
                        [](const QString& p) { return p.toDouble() >= 20.0 && p.toDouble() < 23.0; })
                    .toDouble(),
                20.5, 1.5);
    // "5-" asks playerctl for a relative seek 5 s back; from about 20.5 s that lands near 15.5 s,
    // and the window of 15 to 18 s allows for playing time before and after.
    playerctl({QStringLiteral("position"), QStringLiteral("5-")});
    EXPECT_NEAR(waitFor([&] { return QString::number(position()); },
                        [](const QString& p) { return p.toDouble() >= 15.0 && p.toDouble() < 18.0; })
                    .toDouble(),
                16.0, 2.0);

    // Next is a beat-synced transition: the second track becomes current once it has faded in.
    playerctl({QStringLiteral("next")});
    EXPECT_EQ(waitFor([&] { return title(); }, [](const QString& t) { return t == u"Cadence B"; }),
              QStringLiteral("Cadence B"));
    // The transition must leave playback running rather than paused.
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));

    playerctl({QStringLiteral("previous")});
    EXPECT_EQ(waitFor([&] { return title(); }, [](const QString& t) { return t == u"Cadence A"; }),
              QStringLiteral("Cadence A"));

    playerctl({QStringLiteral("play-pause")});
    EXPECT_EQ(waitForStatus(QStringLiteral("Paused")), QStringLiteral("Paused"));
    playerctl({QStringLiteral("stop")});
    EXPECT_EQ(waitForStatus(QStringLiteral("Stopped")), QStringLiteral("Stopped"));
    // Unlike pause, stop rewinds: the position must drop below 0.5 s.
    EXPECT_LT(position(), 0.5);

    // The follower ends only when terminated; its buffered output is then read at once and must
    // hold each of the three states.
    follower.terminate();
    follower.waitForFinished(5000);
    const QString followed = QString::fromUtf8(follower.readAllStandardOutput());
    EXPECT_TRUE(followed.contains(u"Playing") && followed.contains(u"Paused") &&
                followed.contains(u"Stopped"))
        << followed.toStdString();
}

TEST_F(MprisTest, AnEmptyLibraryOffersNothingToPlay) {
    // No makeLibrary call here, so the scratch home holds no tracks.
    startProgram();
    const QString players =
        waitFor([&] { return runTool(QStringLiteral("playerctl"), {QStringLiteral("-l")}, environment()); },
                [](const QString& s) { return s.split(u'\n').contains(u"parvolane"); }, 60);
    ASSERT_TRUE(players.split(u'\n').contains(u"parvolane")) << players.toStdString();
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    // Nothing can be played, and the program says so (playerctl then refuses); nothing ends it.
    EXPECT_THROW(playerctl({QStringLiteral("play-pause")}), std::runtime_error);
    EXPECT_THROW(playerctl({QStringLiteral("next")}), std::runtime_error);
    // Gives any delayed reaction to the refused commands time to show before the status is checked
    // again.
    QThread::msleep(300);
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    // The refusals must not have ended the program's process.
    EXPECT_EQ(m_program.state(), QProcess::Running);
}

} // namespace
} // namespace parvolane::test
