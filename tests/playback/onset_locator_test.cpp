// Drum onsets found from the audio around a beat of the grid, through the real decoder.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/audio_fixtures.h"
#include "playback/onset_locator.h"
#include "support/await.h"
#include "support/logged_warnings.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

std::vector<float> kick(int rate, double tuning) {
    std::vector<float> out;
    double phase = 0.0;
    for (int i = 0; i < int(0.18 * rate); ++i) {
        const double t = double(i) / rate;
        phase += 2 * M_PI * tuning * (45 + 105 * std::exp(-t / 0.03)) / rate;
        out.push_back(float(0.7 * std::sin(phase + 0.3) * std::exp(-t / 0.06)));
    }
    return out;
}

std::vector<float> click(int rate) {
    std::vector<float> out;
    for (int i = 0; i < 96; ++i)
        out.push_back(float(0.8 * std::cos(2 * M_PI * 2000.0 * i / rate) * (1 - i / 96.0)));
    return out;
}

// Stereo 16-bit WAV with `sound` placed at each sample index (in one channel, as the decks' test tracks are).
void writeTrack(const QString& path, int rate, double seconds, const std::vector<long>& at,
                const std::vector<float>& sound, float hum = 0.0f) {
    std::vector<float> mono(std::size_t(seconds * rate), 0.0f);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = hum * float(std::sin(2 * M_PI * 220.0 * double(i) / rate));
    for (long start : at)
        for (std::size_t i = 0; i < sound.size() && start + long(i) < long(mono.size()); ++i)
            mono[std::size_t(start) + i] += sound[i];
    std::string data;
    for (float v : mono) {
        const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
        data.append(reinterpret_cast<const char*>(&s), 2);
        data.append(2, '\0');
    }
    WavBytes w;
    w.tag("RIFF");
    w.u32(uint32_t(4 + 8 + 16 + 8 + data.size()));
    w.tag("WAVE");
    w.chunk("fmt ", WavBytes::fmtBody(1, 2, rate, 16));
    w.chunk("data", data);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(w.bytes.data(), qint64(w.bytes.size()));
}

class OnsetLocatorTest : public TempDirTest {};

TEST_F(OnsetLocatorTest, FindsEachDrumWithinASampleOfItsOnsetFromABeatOffTheHopGrid) {
    struct Case {
        const char* name;
        int rate;
        bool isKick;
        double period; // seconds, not a whole number of 512-sample hops
    };
    for (const Case& c :
         {Case{"kick 44.1", 44100, true, 60.0 / 121}, Case{"kick 48", 48000, true, 60.0 / 118.5},
          Case{"click 48", 48000, false, 0.501333}}) {
        SCOPED_TRACE(c.name);
        std::vector<long> at;
        for (double t = 0.2; t < 4.5; t += c.period)
            at.push_back(std::lround(t * c.rate));
        const QString file = path(QString("%1.wav").arg(c.rate));
        writeTrack(file, c.rate, 5.0, at, c.isKick ? kick(c.rate, 1.0) : click(c.rate));
        const double hop = 512.0 / c.rate;
        for (std::size_t i = 1; i < at.size(); ++i) {
            const double truth = double(at[i]) / c.rate;
            // Where the grid puts it: on the hop grid, up to half a hop away, a little more, or 4 hops early.
            const double beat =
                std::round(truth / hop) * hop + (i % 3 == 0 ? 0.004 : 0.0) - (i % 4 == 0 ? 4 * hop : 0.0);
            const auto found = OnsetLocator::locate(file, beat);
            ASSERT_TRUE(found) << i;
            EXPECT_NEAR(*found, truth, 1.0 / c.rate + 1e-9) << i;
        }
    }
}

TEST_F(OnsetLocatorTest, SilenceOrASoundWithoutAnOnsetGivesNone) {
    const QString quiet = path("quiet.wav"), hum = path("hum.wav");
    writeTrack(quiet, 48000, 2.0, {}, {});
    writeTrack(hum, 48000, 2.0, {}, {}, 0.5f);
    EXPECT_FALSE(OnsetLocator::locate(quiet, 1.0));
    EXPECT_FALSE(OnsetLocator::locate(hum, 1.0));
    // Near the start and past the end of the file: what there is is searched, nothing fails.
    const QString early = path("early.wav");
    writeTrack(early, 48000, 1.0, {480}, kick(48000, 1.0));
    const auto found = OnsetLocator::locate(early, 0.005);
    ASSERT_TRUE(found);
    EXPECT_NEAR(*found, 0.01, 1.0 / 48000);
    EXPECT_FALSE(OnsetLocator::locate(early, 5.0));
}

TEST_F(OnsetLocatorTest, RefineWorksOffTheLoopAndAnUndecodableFileGivesNone) {
    QFile bad(path("bad.wav"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not audio at all");
    bad.close();
    EXPECT_THROW(OnsetLocator::locate(bad.fileName(), 1.0), std::exception);
    OnsetLocator locator;
    {
        LoggedWarnings warnings(QStringLiteral("parvolane.engine"));
        EXPECT_FALSE(await(locator.refine(bad.fileName(), 1.0)));
        ASSERT_EQ(warnings.messages().size(), 1); // not found, and the reason left in the log
        EXPECT_TRUE(warnings.messages()[0].contains("bad.wav"));
    }
    const QString good = path("good.wav");
    writeTrack(good, 44100, 2.0, {44100 + 7}, kick(44100, 1.3));
    const auto found = await(locator.refine(good, 1.003));
    ASSERT_TRUE(found);
    EXPECT_NEAR(*found, (44100 + 7) / 44100.0, 1.0 / 44100);
    // A locator that goes while its worker decodes (the engine that owned it is gone) is not written to.
    auto shortLived = std::make_unique<OnsetLocator>();
    auto search = shortLived->refine(good, 1.003);
    shortLived.reset();
    EXPECT_EQ(await(std::move(search)), found);
    // Cached per file and beat: the file is not read again.
    QFile::remove(good);
    EXPECT_EQ(await(locator.refine(good, 1.003)), found);
}

} // namespace
} // namespace parvolane::test
