#include <cmath>
#include <filesystem>
#include <span>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "models/beat_grid.h"
#include "platform/wav_reader.h"
#include "playback/beat_clicks.h"
#include "support/click_track.h"

namespace parvolane::test {
namespace {

constexpr int kRate = 44100;

// The first sample at or after `from` whose magnitude is above a few LSB in `channel`, or -1.
long long firstSound(const std::vector<double>& interleaved, int channel, long long from, long long to) {
    for (long long i = std::max(0LL, from);
         i < to && i * 2 + channel < static_cast<long long>(interleaved.size()); ++i)
        if (std::abs(interleaved[static_cast<std::size_t>(i * 2 + channel)]) > 0.01) return i;
    return -1;
}

TEST(BeatClicks, TheClickFileSoundsOnTheDrumOnsetsAndAlternatesItsChannels) {
    QTemporaryDir dir;
    const QString music = dir.path() + QStringLiteral("/cadence.wav");
    // Drum hits every 0.5 s from 0.5 s, the grid's beats 4.1 ms before them (an analysis hop early), and one
    // beat (the fourth) where the drummer left a rest: the click stays on the grid there.
    std::vector<double> hits;
    auto grid = std::make_shared<BeatGrid>();
    for (int i = 0; i < 10; ++i) {
        const double drum = 0.5 + 0.5 * i;
        if (i != 3) hits.push_back(drum);
        grid->beatTimes.push_back(drum - 0.0041);
        grid->beatStrength.push_back(1.0);
    }
    grid->confidence = 0.9;
    writeClickTrack(music, {.sampleRate = kRate, .channels = 1, .seconds = 6.0, .clickTimes = hits});
    Track track;
    track.filePath = music;
    track.fileHash = QString(64, QLatin1Char('a'));
    track.durationMs = 6000;
    track.beatGrid = grid;

    const QString cache = dir.path() + QStringLiteral("/clicks");
    const QString file = beat_clicks::cachedFile(track, cache);
    WavReader reader(std::filesystem::path(file.toStdU16String()));
    ASSERT_EQ(reader.channels(), 2);
    ASSERT_EQ(reader.sampleRate(), kRate);
    // At least as long as the track: the decks' mix ends with the shorter input.
    ASSERT_GE(reader.frameCount(), 6 * kRate);
    std::vector<double> samples(static_cast<std::size_t>(reader.frameCount()) * 2);
    for (std::size_t done = 0; done < samples.size();) {
        const std::size_t frames = reader.read(std::span<double>(samples).subspan(done));
        if (frames == 0) break;
        done += frames * 2;
    }

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const double expected =
            i == 3 ? grid->beatTimes[3] : hits[static_cast<std::size_t>(i < 3 ? i : i - 1)];
        const auto at = static_cast<long long>(std::llround(expected * kRate));
        const int channel = i % 2;
        // Searched from well before the grid's beat: nothing sounds early.
        EXPECT_EQ(firstSound(samples, channel, at - 4000, at + 4000), at);
        EXPECT_EQ(firstSound(samples, 1 - channel, at - 4000, at + 4000), -1);
    }

    // Asked again, the same file is used; other beats make another one.
    const auto written = QFileInfo(file).lastModified();
    EXPECT_EQ(beat_clicks::cachedFile(track, cache), file);
    EXPECT_EQ(QFileInfo(file).lastModified(), written);
    auto moved = std::make_shared<BeatGrid>(*grid);
    moved->beatTimes.back() += 0.25;
    Track other = track;
    other.beatGrid = moved;
    EXPECT_NE(beat_clicks::cachedFile(other, cache), file);
}

TEST(BeatClicks, ATrackWithoutBeatsOrAudioHasNoClickFile) {
    QTemporaryDir dir;
    Track track;
    track.filePath = dir.path() + QStringLiteral("/missing.wav");
    track.beatGrid = BeatGrid::empty();
    EXPECT_THROW(beat_clicks::cachedFile(track, dir.path()), std::runtime_error);
    auto grid = std::make_shared<BeatGrid>();
    grid->beatTimes = {0.5, 1.0};
    track.beatGrid = grid;
    EXPECT_THROW(beat_clicks::cachedFile(track, dir.path()), std::exception);
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty());
}

} // namespace
} // namespace parvolane::test
