// parvolane-play over real libmpv (null output) and the real analysis, on click tracks made here.
#include <cmath>
#include <cstdint>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "models/json.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

// 48 kHz mono 16-bit clicks every 47 × 512 samples (119.68 BPM), a whole number of analysis hops.
void writeClicks(const QString& path, double seconds, double frequency) {
    constexpr int rate = 48000;
    constexpr int period = 47 * 512;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<std::int16_t> samples(frames, 0);
    const int click = rate / 100;
    for (std::uint32_t start = 0; start < frames; start += period)
        for (int k = 0; k < click && start + k < frames; ++k)
            samples[start + k] =
                static_cast<std::int16_t>(26000.0 * std::sin(2.0 * M_PI * frequency * k / rate) *
                                          (1.0 - static_cast<double>(k) / click));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const auto put32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF");
    put32(36 + frames * 2);
    file.write("WAVEfmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    file.write("data");
    put32(frames * 2);
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<qint64>(frames * 2));
}

class PlayToolTest : public TempDirTest {
protected:
    void SetUp() override {
        if (!QFileInfo(tool).isExecutable()) GTEST_SKIP() << "parvolane-play is not built";
    }

    const QString tool = QStringLiteral(PARVOLANE_TOOLS_DIR "/parvolane-play");
};

TEST_F(PlayToolTest, PlaysAPlaylistWithATransitionStartedOnTheBeat) {
    writeClicks(path("a.wav"), 40.0, 1000.0);
    writeClicks(path("b.wav"), 40.0, 2000.0);

    QProcess process;
    process.start(tool, {"--audio-output", "null", "--start-near-end", "4", "--crossfade-beats", "2",
                         path("a.wav"), path("b.wav")});
    ASSERT_TRUE(process.waitForFinished(60000)) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    std::vector<std::string> lines;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) lines.push_back(line.toStdString());
    int transitions = 0;
    bool endedStopped = false;
    for (const std::string& line : lines) {
        auto object = json::parse(line).get_object().value();
        const std::string_view event = json::requireString(object, "event");
        if (event == "transition") {
            ++transitions;
            EXPECT_EQ(json::requireInteger(object, "from"), 0);
            EXPECT_EQ(json::requireInteger(object, "to"), 1);
            EXPECT_EQ(json::requireNumber(object, "ratio"), 1.0);
            const double beat = json::requireNumber(object, "beat");
            const double outgoing = json::requireNumber(object, "outgoingAtStart");
            const double phase =
                json::requireNumber(object, "incomingAtStart") - json::requireNumber(object, "incomingStart");
            // Started on the beat, or as far past its own beat as the outgoing deck was past its latest one
            // (a loaded machine can be more than a beat late, so compare within one beat period).
            const double periodSeconds = 47.0 * 512.0 / 48000.0;
            const double lateBy = std::fmod(outgoing - beat, periodSeconds);
            const double off = std::abs(lateBy - phase);
            EXPECT_LT(std::min(off, periodSeconds - off), 0.02) << line;
            EXPECT_GE(phase, 0.0);
            // The measurement's fields: the automatic transition's beat as planned, when it started, how far
            // the outgoing deck was from the beat then, and the tempos read.
            EXPECT_TRUE(object["automatic"].get_bool().value());
            EXPECT_NEAR(json::requireNumber(object, "plannedBeat"), beat, 0.06);
            EXPECT_NEAR(json::requireNumber(object, "startVsBeat"), outgoing - beat, 1e-9);
            const double startTime = json::requireNumber(object, "startTime");
            EXPECT_GT(startTime, 0.0);
            EXPECT_LE(startTime, json::requireNumber(object, "time"));
            EXPECT_FALSE(object["caughtUp"].get_bool().error());
            EXPECT_GT(json::requireNumber(object, "outgoingBpm"), 0.0);
        }
        endedStopped =
            json::requireString(object, "event") != "transition" && !object["isPlaying"].get_bool().value();
    }
    EXPECT_EQ(transitions, 1);
    EXPECT_TRUE(endedStopped) << lines.back();
}

TEST_F(PlayToolTest, StartsTwoPlainDecksOnTheirBeatsForTheBench) {
    writeClicks(path("a.wav"), 30.0, 1000.0);
    writeClicks(path("b.wav"), 30.0, 2000.0);

    QProcess process;
    process.start(tool, {"--audio-output", "null", "--plain-starts", "2", "--no-tempo-match", path("a.wav"),
                         path("b.wav")});
    ASSERT_TRUE(process.waitForFinished(60000)) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    int starts = 0;
    int positions = 0;
    double previousBeat = 0.0;
    double lateMs = 0.0; // the last start's outgoing deck past its beat
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.isEmpty()) continue;
        auto object = json::parse(line.toStdString()).get_object().value();
        if (json::requireString(object, "event") == "positions") {
            // Each start's two decks by their positions, read while both play: apart by as much as the
            // incoming deck was started after the beat, no more.
            ++positions;
            const auto offsets = json::requireMember(object, "offsetsMs").get_array().value();
            ASSERT_EQ(offsets.size(), 2u) << line.toStdString();
            for (const auto offset : offsets)
                EXPECT_NEAR(json::toNumber(offset, "offsetsMs"), -lateMs, 10.0) << line.toStdString();
            continue;
        }
        ASSERT_EQ(json::requireString(object, "event"), "transition");
        ++starts;
        const double beat = json::requireNumber(object, "beat");
        // Unpaused when the outgoing deck reached its beat: a loaded machine can be a few ms past it.
        const double outgoing = json::requireNumber(object, "outgoingAtStart");
        EXPECT_GE(outgoing, beat) << line.toStdString();
        EXPECT_LT(outgoing - beat, 0.03) << line.toStdString();
        lateMs = (outgoing - beat) * 1e3;
        EXPECT_EQ(json::requireNumber(object, "ratio"), 1.0);
        EXPECT_GT(beat, previousBeat);
        previousBeat = beat;
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(positions, 2);

    process.start(tool, {"--audio-output", "null", "--plain-starts", "2", path("a.wav")});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("two files"))
        << process.readAllStandardError().toStdString();
}

TEST_F(PlayToolTest, RejectsBadArgumentsAndMissingFiles) {
    QProcess process;
    process.start(tool, {"--order", "shuffle", path("a.wav")});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("--order"));
    process.start(tool, {"--audio-output", "null", path("missing.wav")});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("no such file"));
}

} // namespace
} // namespace parvolane::test
