/*
 * Drives MpvAudioPlayer through its coroutine API on click tracks and tones written into each
 * test's temporary folder, blocking on each task with await while the event loop keeps running.
 * Fixture tests cover state, position, duration, seeking, speed, completion and what happens to
 * pending loads. A parameterised suite feeds unreadable files and checks that the player can still
 * load a good one. A render fixture plays through mpv's file output and parses the dumped WAV to
 * measure gain, beat spacing and pitch. State changes arrive through processingStateChanged, which
 * the tests watch with QSignalSpy.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mpv_audio_player.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using parvolane::MpvAudioPlayer;
using parvolane::ProcessingState;
using parvolane::test::await;
using Duration = parvolane::AudioPlayer::Duration;

namespace {

// Duration counts microseconds, as the seek to 1'234'567 read back as 1.234567 s shows.
double seconds(Duration d) {
    return d.count() / 1e6;
}

class MpvAudioPlayerTest : public parvolane::test::TempDirTest {
protected:
    // Writes a WAV of the given length in seconds, with a click at each listed time, and returns
    // its path.
    QString clickTrack(const QString& name, double length, std::vector<double> clicks = {}) {
        const QString file = path(name);
        parvolane::test::writeClickTrack(file, {.seconds = length, .clickTimes = std::move(clicks)});
        return file;
    }

    // Waits on the loop, without blocking it, for the time to pass.
    static void pass(std::chrono::milliseconds time) { await(QCoro::sleepFor(time)); }

    // The spy exists before the first check, so a change that lands between the check and the wait
    // is still seen; each wait allows 5 s, and a failed assertion ends the helper.
    static void waitForState(MpvAudioPlayer& player, ProcessingState state) {
        QSignalSpy spy(&player, &MpvAudioPlayer::processingStateChanged);
        while (player.processingState() != state)
            ASSERT_TRUE(spy.wait(5000)) << "state never reached";
    }

    // Each test gets a fresh player on mpv's "null" audio output, so playback runs without a sound
    // device.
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
    // The spy is created before load so it sees the first emission, which must be loading, and the
    // last, which must be ready.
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
    // 300 ms of playback lands between 0.2 and 0.6 s, allowing for scheduling slack.
    EXPECT_GT(seconds(held), 0.2);
    EXPECT_LT(seconds(held), 0.6);
    pass(100ms);
    // The comparison is exact: a paused position must not drift at all.
    EXPECT_EQ(m_player.position(), held);
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
}

TEST_F(MpvAudioPlayerTest, ProbeReadsTheLengthAndFailsOnAMissingFile) {
    const auto length = await(MpvAudioPlayer::probeDuration(clickTrack("a.wav", 1.25)));
    ASSERT_TRUE(length);
    EXPECT_NEAR(seconds(*length), 1.25, 0.001);
    // probeDuration is static and leaves m_player untouched; for a missing file its task throws
    // when awaited.
    EXPECT_THROW(await(MpvAudioPlayer::probeDuration(path("missing.wav"))), std::runtime_error);
}

struct BadFile {
    const char* name;
    QByteArray contents; // none: the file is not created
};

class MpvAudioPlayerLoadFailureTest : public MpvAudioPlayerTest,
                                      public ::testing::WithParamInterface<BadFile> {};

// Each bad file must make load throw a runtime_error with a non-empty message and leave the player
// idle, without a duration, at position zero and refusing seeks. After that the player must still
// load a good file.
TEST_P(MpvAudioPlayerLoadFailureTest, FailsWithMpvsTextAndStaysUsable) {
    const QString bad = path(GetParam().name);
    // A null QByteArray skips creating the file (missing.wav); QByteArray("") is not null, so
    // empty.mp3 exists with zero bytes.
    if (!GetParam().contents.isNull()) {
        QFile file(bad);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().contents);
    }
    try {
        await(m_player.load(bad));
        FAIL() << "loaded " << GetParam().name;
    } catch (const std::runtime_error& error) {
        EXPECT_STRNE(error.what(), "");
    }
    EXPECT_EQ(m_player.processingState(), ProcessingState::idle);
    EXPECT_EQ(m_player.duration(), std::nullopt);
    EXPECT_EQ(m_player.position(), Duration::zero());
    EXPECT_THROW(await(m_player.seek(1s)), std::runtime_error);

    await(m_player.load(clickTrack("good.wav", 1.0)));
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
    EXPECT_NEAR(seconds(*m_player.duration()), 1.0, 0.001);
}

// The name generator replaces the dot, turning "missing.wav" into "missing_wav", because test
// names may not contain dots.
INSTANTIATE_TEST_SUITE_P(
    Files, MpvAudioPlayerLoadFailureTest,
    ::testing::Values(BadFile{"missing.wav", {}},
                      BadFile{"notes.txt", QByteArray("not audio at all\n").repeated(50)},
                      BadFile{"empty.mp3", QByteArray("")},
                      BadFile{"noise.wav", QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24).repeated(20)}),
    [](const auto& info) { return QString::fromLatin1(info.param.name).replace('.', '_').toStdString(); });

TEST_F(MpvAudioPlayerTest, SeekIsExactPausedAndPlaying) {
    await(m_player.load(clickTrack("a.wav", 4.0)));
    // A paused seek lands within 1 ms of the target and stays there 50 ms later.
    await(m_player.seek(Duration(1'234'567)));
    EXPECT_NEAR(seconds(m_player.position()), 1.234567, 0.001);
    pass(50ms);
    EXPECT_NEAR(seconds(m_player.position()), 1.234567, 0.001); // still paused

    await(m_player.play());
    await(m_player.seek(3s));
    const double after = seconds(m_player.position());
    // A seek while playing lands at 3 s or just after it, below 3.2 s since playback keeps going.
    EXPECT_GE(after, 2.999);
    EXPECT_LT(after, 3.2);
    pass(100ms);
    EXPECT_GT(seconds(m_player.position()), after);
    // Back to the start: the engine parks an outgoing deck this way.
    await(m_player.pause());
    await(m_player.seek(0s));
    EXPECT_EQ(m_player.position(), Duration::zero());
}

TEST_F(MpvAudioPlayerTest, PositionFollowsTheSpeed) {
    await(m_player.load(clickTrack("a.wav", 6.0)));
    m_player.setSpeed(1.5);
    EXPECT_EQ(m_player.speed(), 1.5);
    await(m_player.play());
    pass(100ms); // let the new speed take hold
    // The speed is the position moved divided by the wall time measured here, which must be 1.5
    // within 0.15.
    QElapsedTimer clock;
    clock.start();
    const double from = seconds(m_player.position());
    pass(600ms);
    const double moved = seconds(m_player.position()) - from;
    const double elapsed = clock.nsecsElapsed() / 1e9;
    EXPECT_NEAR(moved / elapsed, 1.5, 0.15);
}

TEST_F(MpvAudioPlayerTest, CompletesAtTheEndWithThePositionClampedAndSeekRevives) {
    await(m_player.load(clickTrack("short.wav", 0.6)));
    // Starting at 100 ms leaves 0.5 s to play.
    await(m_player.seek(100ms));
    const Duration length = *m_player.duration();
    QSignalSpy states(&m_player, &MpvAudioPlayer::processingStateChanged);
    await(m_player.play());
    Duration last = Duration::zero();
    // Each pass waits for a state change and checks that the position never passes the length and
    // never goes back.
    while (m_player.processingState() != ProcessingState::completed) {
        const Duration now = m_player.position();
        EXPECT_LE(now, length);
        EXPECT_GE(now, last);
        last = now;
        ASSERT_TRUE(states.wait(3000));
    }
    EXPECT_EQ(states.last().at(0).value<ProcessingState>(), ProcessingState::completed);
    pass(300ms);
    // 300 ms after completion the position still equals the length exactly: it is held at the end.
    EXPECT_EQ(m_player.position(), length);

    // Finished is paused: a seek moves the position and does not play on by itself.
    await(m_player.seek(50ms));
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
    EXPECT_NEAR(seconds(m_player.position()), 0.05, 0.001);
    pass(100ms);
    EXPECT_NEAR(seconds(m_player.position()), 0.05, 0.001);
    await(m_player.play());
    pass(100ms);
    // 50 ms plus 100 ms of playback gives about 0.15 s.
    EXPECT_NEAR(seconds(m_player.position()), 0.15, 0.05);
}

TEST_F(MpvAudioPlayerTest, ANewerLoadFailsTheWaitingOne) {
    const QString first = clickTrack("first.wav", 1.0), second = clickTrack("second.wav", 2.0);
    std::exception_ptr firstFailure;
    bool firstDone = false;
    // The lambda is called at once, so the first load is already pending when the second starts;
    // its failure is stored instead of escaping.
    auto firstLoad = [&]() -> QCoro::Task<> {
        try {
            co_await m_player.load(first);
        } catch (...) {
            firstFailure = std::current_exception();
        }
        firstDone = true;
    }();
    await(m_player.load(second));
    await(std::move(firstLoad));
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(firstFailure);
    // The player ends with the second file's 2.0 s length.
    EXPECT_NEAR(seconds(*m_player.duration()), 2.0, 0.001);
    EXPECT_EQ(m_player.processingState(), ProcessingState::ready);
}

TEST_F(MpvAudioPlayerTest, StopUnloadsAndFailsAWaitingLoad) {
    await(m_player.load(clickTrack("a.wav", 2.0)));
    await(m_player.play());
    // The task is kept unawaited, so stop() runs while it waits and must fail it.
    auto loading = m_player.load(clickTrack("b.wav", 2.0));
    m_player.stop();
    EXPECT_THROW(await(std::move(loading)), std::runtime_error);
    EXPECT_EQ(m_player.processingState(), ProcessingState::idle);
    EXPECT_EQ(m_player.duration(), std::nullopt);
    EXPECT_EQ(m_player.position(), Duration::zero());
    // Stopping leaves the player paused: the next file waits for play.
    await(m_player.load(clickTrack("c.wav", 2.0)));
    pass(100ms);
    EXPECT_EQ(m_player.position(), Duration::zero());
}

TEST_F(MpvAudioPlayerTest, ReleasingThePlayerFailsItsWaiters) {
    // A player of the test's own, so it can be destroyed while its load is pending; the task
    // outlives the player.
    auto player = std::make_unique<MpvAudioPlayer>(QStringLiteral("null"));
    auto loading = player->load(clickTrack("a.wav", 2.0));
    player.reset();
    EXPECT_THROW(await(std::move(loading)), std::runtime_error);
}

// Renders through mpv's file output (audiodump.wav in the working folder) and reads the samples back.
class MpvAudioPlayerRenderTest : public MpvAudioPlayerTest {
protected:
    // Returns the first channel's samples as floats, or nothing if no dump was written. The
    // working folder points at the temp folder only while the scoped player lives, and the dump is
    // read after the block has destroyed it.
    std::vector<float> render(const QString& file, double volume, double speed) {
        const QString previous = QDir::currentPath();
        QDir::setCurrent(path());
        {
            MpvAudioPlayer player(QStringLiteral("pcm"));
            // Set first: the file output writes what it renders ahead while paused, beyond recall.
            player.setVolume(volume);
            player.setSpeed(speed);
            await(player.load(file));
            await(player.play());
            QSignalSpy states(&player, &MpvAudioPlayer::processingStateChanged);
            // A 10 s wait with no state change breaks out instead of looping forever, and the dump
            // is read as far as it got.
            while (player.processingState() != ProcessingState::completed)
                if (!states.wait(10000)) break;
            pass(600ms); // completion comes before the output has written its last buffers
        }
        QDir::setCurrent(previous);
        QFile dump(path("audiodump.wav"));
        if (!dump.open(QIODevice::ReadOnly)) return {};
        const QByteArray bytes = dump.readAll();
        // Little-endian readers for the 16- and 32-bit fields; each byte passes through uint8_t so
        // values above 0x7f do not sign-extend.
        const auto u16 = [&](qsizetype at) { return int(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
        const auto u32 = [&](qsizetype at) { return qsizetype(u16(at) | u16(at + 2) << 16); };
        // Walk the chunks: the header is the extensible kind, with 16-bit or float samples.
        int format = 0, channels = 1, bits = 16;
        std::vector<float> mono;
        // Chunks follow the 12-byte RIFF header, each with a 4-byte id and a 4-byte size; the size
        // is clamped to the remaining bytes so a short dump is not read past its end.
        for (qsizetype at = 12; at + 8 <= bytes.size();) {
            const QByteArray id = bytes.mid(at, 4);
            const qsizetype size = std::min(u32(at + 4), bytes.size() - at - 8);
            if (id == "fmt ") {
                // In the extensible header the actual format code is the first field of the
                // subformat, 24 bytes into the fmt body; otherwise it is the body's first field.
                format = u16(at + 8) == 0xfffe ? u16(at + 8 + 24) : u16(at + 8);
                channels = u16(at + 10);
                bits = u16(at + 22);
            } else if (id == "data") {
                const char* data = bytes.constData() + at + 8;
                // A frame holds one sample per channel, e.g. 2 channels of 32 bits give 8 bytes,
                // and only the frame's first sample is kept.
                const int frameBytes = channels * bits / 8;
                for (qsizetype i = 0; i + frameBytes <= size; i += frameBytes) {
                    // Only format 1 at 16 bits (scaled by 32768 to about -1..1) and format 3 at 32
                    // bits give samples; any other pair returns an empty vector.
                    if (format == 1 && bits == 16)
                        mono.push_back(*reinterpret_cast<const int16_t*>(data + i) / 32768.0f);
                    else if (format == 3 && bits == 32)
                        mono.push_back(*reinterpret_cast<const float*>(data + i));
                }
            }
            // A chunk of odd size is followed by one pad byte.
            at += 8 + size + (size & 1);
        }
        return mono;
    }

    QString tone(const QString& name, double frequency, double length) {
        const QString file = path(name);
        // A steady tone at the given frequency and amplitude 0.5 instead of clicks.
        parvolane::test::writeClickTrack(file, {.seconds = length, .amplitude = 0.5, .toneHz = frequency});
        return file;
    }
};

TEST_F(MpvAudioPlayerRenderTest, VolumeIsALinearGain) {
    const QString file = clickTrack("clicks.wav", 1.0, {0.1, 0.4, 0.7});
    const auto peak = [](const std::vector<float>& samples) {
        float result = 0;
        for (float s : samples)
            result = std::max(result, std::abs(s));
        return result;
    };
    const float full = peak(render(file, 1.0, 1.0));
    // The full-volume peak must be above 0.5 so that the ratios are meaningful.
    ASSERT_GT(full, 0.5f);
    for (double gain : {0.5, 0.125}) {
        SCOPED_TRACE(gain);
        // The peak at gain g over the full peak must equal g within 0.01, e.g. 0.125 for the
        // second pass.
        EXPECT_NEAR(peak(render(file, gain, 1.0)) / full, gain, 0.01);
    }
}

// Another speed is plain resampling: beats keep exactly their spacing, scaled by the speed (a time-stretch
// filter moved them by several milliseconds, even at 1.0), and the pitch moves with the speed.
TEST_F(MpvAudioPlayerRenderTest, SpeedResamplesAndKeepsBeatsEvenlySpaced) {
    const double period = 0.501333; // not a whole number of 512-sample hops
    std::vector<double> clicks;
    // Clicks at 0.1, 0.601333, ... up to 3.609 s: eight in all, since a ninth would fall past 3.8.
    for (double t = 0.1; t < 3.8; t += period)
        clicks.push_back(t);
    const QString file = clickTrack("beats.wav", 4.0, clicks);
    // The measurements assume the dump comes out at 48000 samples per second.
    const int rate = 48000;
    for (double speed : {1.0, 0.96, 1.04}) {
        SCOPED_TRACE(speed);
        const auto samples = render(file, 1.0, speed);
        std::vector<double> onsets;
        // A sample of magnitude 0.2 or more starts a new onset only if more than 4800 samples (0.1
        // s) have passed since the last loud one, so each click's ringing counts once.
        for (size_t i = 0, last = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) < 0.2f) continue;
            if (onsets.empty() || i - last > size_t(rate / 10)) onsets.push_back(double(i) / rate);
            last = i;
        }
        // Every click must give exactly one onset, neither merged nor split.
        ASSERT_EQ(onsets.size(), clicks.size());
        for (size_t i = 1; i < onsets.size(); ++i)
            EXPECT_NEAR(onsets[i] - onsets[i - 1], period / speed, 0.0001) << i;
    }
    // A 1000 Hz tone at speed 0.8 must come out at 800 Hz.
    const auto low = render(tone("tone.wav", 1000.0, 2.0), 1.0, 0.8);
    ASSERT_GT(low.size(), size_t(2 * rate));
    int crossings = 0;
    // The window runs from 0.5 to 1.5 s, one second away from both ends; a tone changes sign twice
    // per cycle, so half the crossings gives its frequency.
    for (size_t i = rate / 2 + 1; i < size_t(3 * rate / 2); ++i)
        crossings += (low[i - 1] < 0) != (low[i] < 0);
    EXPECT_NEAR(crossings / 2.0, 800.0, 15.0);
}

} // namespace

namespace {

// A sound server that is not there: loading fails as "no sound device", not as a bad file.
TEST_F(MpvAudioPlayerTest, NoSoundOutputIsToldApartFromABadFile) {
    const QString file = clickTrack(QStringLiteral("a.wav"), 1.0);
    const QByteArray before = qgetenv("PULSE_SERVER");
    // PULSE_SERVER points at a socket path in the temp folder that the test never creates, so the
    // "pulse" output has no server to reach.
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + path(QStringLiteral("no-server"))));
    {
        MpvAudioPlayer player(QStringLiteral("pulse"));
        // The load must throw the distinct NoAudioOutputError, not a plain runtime_error, and
        // leave the player idle.
        EXPECT_THROW(await(player.load(file)), parvolane::NoAudioOutputError);
        EXPECT_EQ(player.processingState(), ProcessingState::idle);
    }
    // qgetenv returns a null array for a variable that was not set, so it is removed again instead
    // of being set to an empty value.
    if (before.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", before);
}

} // namespace
