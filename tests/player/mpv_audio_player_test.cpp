/*
 * Tests MpvAudioPlayer against click-track WAV files written into a temporary folder, and uses
 * await to drive its coroutine calls to completion. Each test gets a fresh player from the fixture
 * and checks its starting state. The tests then follow load, play and pause through
 * processingState, position and duration, and watch state changes with a QSignalSpy.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <QCoroTimer>
#include <QFile>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "click_track.h"
#include "platform/mpv_audio_player.h"
#include "support/await.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using parvolane::MpvAudioPlayer;
using parvolane::ProcessingState;
using parvolane::test::await;
using Duration = parvolane::AudioPlayer::Duration;

namespace {

// Divides the raw tick count by a million, so a count of 2,500,000 reads as 2.5 in the comparisons
// below.
double seconds(Duration d) {
    return d.count() / 1e6;
}

class MpvAudioPlayerTest : public parvolane::test::TempDirTest {
protected:
    QString clickTrack(const QString& name, double length, std::vector<double> clicks = {}) {
        const QString file = path(name);
        parvolane::test::writeClickTrack(file, {.seconds = length, .clickTimes = std::move(clicks)});
        return file;
    }

    // Waits on the loop, without blocking it, for the time to pass.
    static void pass(std::chrono::milliseconds time) { await(QCoro::sleepFor(time)); }

    static void waitForState(MpvAudioPlayer& player, ProcessingState state) {
        // The spy exists before the first check, so a change that lands between the check and
        // wait() is still recorded. Each round waits at most five seconds, and a failed ASSERT
        // returns from this helper.
        QSignalSpy spy(&player, &MpvAudioPlayer::processingStateChanged);
        while (player.processingState() != state)
            ASSERT_TRUE(spy.wait(5000)) << "state never reached";
    }

    MpvAudioPlayer m_player{QStringLiteral("null")};
};

TEST_F(MpvAudioPlayerTest, NewPlayerIsIdleAtFullVolumeAndNormalSpeed) {
    EXPECT_EQ(m_player.processingState(), ProcessingState::idle);
    EXPECT_EQ(m_player.volume(), 1.0);
    EXPECT_EQ(m_player.speed(), 1.0);
    EXPECT_EQ(m_player.position(), Duration::zero());
    EXPECT_EQ(m_player.duration(), std::nullopt);
}

TEST_F(MpvAudioPlayerTest, LoadIsReadyAtZeroWithTheLength) {
    // Made before load so that the change to loading is caught as the first entry.
    QSignalSpy states(&m_player, &MpvAudioPlayer::processingStateChanged);
    await(m_player.load(clickTrack("a.wav", 2.5)));
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
    ASSERT_TRUE(m_player.duration());
    EXPECT_NEAR(seconds(*m_player.duration()), 2.5, 0.001);
    EXPECT_EQ(m_player.position(), Duration::zero());
    // Loading does not start playback.
    pass(100ms);
    EXPECT_EQ(m_player.position(), Duration::zero());
    ASSERT_GE(states.size(), 2);
    EXPECT_EQ(states.at(0).at(0).value<ProcessingState>(), ProcessingState::loading);
    EXPECT_EQ(states.last().at(0).value<ProcessingState>(), ProcessingState::ready);
}

TEST_F(MpvAudioPlayerTest, PlayMovesThePositionAndPauseHoldsIt) {
    await(m_player.load(clickTrack("a.wav", 3.0)));
    await(m_player.play());
    await(m_player.play()); // already playing: completes at once
    pass(300ms);
    await(m_player.pause());
    const Duration held = m_player.position();
    // The bounds leave slack around the 300 ms pass for the time play and pause take to settle.
    EXPECT_GT(seconds(held), 0.2);
    EXPECT_LT(seconds(held), 0.6);
    pass(100ms);
    EXPECT_EQ(m_player.position(), held);
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
}

} // namespace
