// Drum onsets found from the audio around a beat of the grid, through the real decoder, and the drums' phase
// over the beats around one.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/audio_fixtures.h"
#include "playback/beat_starter.h"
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

// A snare: a tone and a rattle (fixed noise) that ring for tens of milliseconds.
std::vector<float> snare(int rate, float gain) {
    std::vector<float> out;
    unsigned noise = 12345;
    for (int i = 0; i < int(0.15 * rate); ++i) {
        const double t = double(i) / rate;
        noise = noise * 1103515245u + 12345u;
        const double rattle = double((noise >> 16) & 0x7fff) / 16384.0 - 1.0;
        out.push_back(gain *
                      float((0.5 * std::sin(2 * M_PI * 190.0 * t) + 0.5 * rattle) * std::exp(-t / 0.045)));
    }
    return out;
}

struct Stroke {
    double at; // seconds
    std::vector<float> sound;
};

// Stereo 16-bit WAV, the sound in one channel (as the decks' test tracks are).
void writeWav(const QString& path, int rate, const std::vector<float>& mono) {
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

// The strokes mixed into a WAV.
void writeStrokes(const QString& path, int rate, double seconds, const std::vector<Stroke>& strokes) {
    std::vector<float> mono(std::size_t(seconds * rate), 0.0f);
    for (const Stroke& s : strokes) {
        const long start = std::lround(s.at * rate);
        for (std::size_t i = 0; i < s.sound.size() && start + long(i) < long(mono.size()); ++i)
            mono[std::size_t(start) + i] += s.sound[i];
    }
    writeWav(path, rate, mono);
}

// `sound` placed at each sample index, over a hum.
void writeTrack(const QString& path, int rate, double seconds, const std::vector<long>& at,
                const std::vector<float>& sound, float hum = 0.0f) {
    std::vector<float> mono(std::size_t(seconds * rate), 0.0f);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = hum * float(std::sin(2 * M_PI * 220.0 * double(i) / rate));
    for (long start : at)
        for (std::size_t i = 0; i < sound.size() && start + long(i) < long(mono.size()); ++i)
            mono[std::size_t(start) + i] += sound[i];
    writeWav(path, rate, mono);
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

TEST_F(OnsetLocatorTest, LandsOnTheMainStrokeNotOnWhatComesBeforeIt) {
    // Each case's main stroke sounds at a whole second; what sounds before it (relative seconds) must not
    // move the onset; the grid's beat is `gridOff` from the stroke.
    constexpr int rate = 44100;
    struct Case {
        const char* name;
        std::vector<Stroke> before;
        std::vector<float> main;
        double gridOff;
    };
    const std::vector<Case> cases{
        {"clean hit", {}, kick(rate, 1.0), 0.004},
        {"flam, grace 15 ms before", {{-0.015, snare(rate, 0.3f)}}, snare(rate, 0.9f), -0.005},
        {"flam, grace 40 ms before", {{-0.040, snare(rate, 0.4f)}}, snare(rate, 0.9f), 0.02},
        {"ghost note over a kick's ring",
         {{-0.08, kick(rate, 1.0)}, {-0.035, snare(rate, 0.2f)}},
         snare(rate, 0.9f),
         -0.01},
        {"roll into an accent",
         {{-0.126, snare(rate, 0.25f)}, {-0.084, snare(rate, 0.35f)}, {-0.042, snare(rate, 0.45f)}},
         snare(rate, 0.95f),
         0.01},
        {"beat divided out of a gap, 35 ms early", {}, kick(rate, 1.2), -0.035},
    };
    std::vector<Stroke> strokes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const double at = 1.0 + double(i) + 7.0 / rate; // off the 1 ms frames
        for (const Stroke& s : cases[i].before)
            strokes.push_back({at + s.at, s.sound});
        strokes.push_back({at, cases[i].main});
    }
    const QString file = path("strokes.wav");
    writeStrokes(file, rate, double(cases.size()) + 1.5, strokes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const double truth = 1.0 + double(i) + 7.0 / rate;
        const auto found = OnsetLocator::locate(file, truth + cases[i].gridOff);
        ASSERT_TRUE(found);
        EXPECT_NEAR(*found, truth, 0.00025);
    }
}

TEST_F(OnsetLocatorTest, ThePhaseOfTheDrumsIsTakenOverTheBeatsAroundOne) {
    // Drums every 0.5 s, 12 ms after the grid's line with a little human timing; one beat's stroke is 30 ms
    // late (a fill), one is silent (a stop), and the grid lists no beats from 4.3 to 6.3 s.
    constexpr int rate = 48000;
    const std::vector<double> jitter{0.0012, -0.0008, 0.0003, -0.0015, 0.0009, 0.0, -0.0004, 0.0011};
    std::vector<Stroke> strokes;
    for (int k = 0; k < 24; ++k) {
        const double beat = 0.3 + 0.5 * k;
        if (k == 10) continue; // the stop
        if (k == 11)
            strokes.push_back({beat + 0.042, snare(rate, 0.9f)});
        else
            strokes.push_back({beat + 0.012 + jitter[std::size_t(k) % jitter.size()], kick(rate, 1.0)});
    }
    const QString file = path("phase.wav");
    writeStrokes(file, rate, 13.0, strokes);
    BeatGrid grid;
    grid.bpm = 120.0;
    grid.confidence = 0.9;
    constexpr double hop = 512.0 / rate;
    for (int k = 0; k < 24; ++k) {
        if (k >= 9 && k <= 11) continue;
        grid.beatTimes.push_back(std::round((0.3 + 0.5 * k) / hop) * hop);
        grid.beatStrength.push_back(1.0);
    }
    OnsetLocator locator;
    const BeatStarter::OnsetFinder find = [&locator](QString p, double beat) {
        return locator.refine(std::move(p), beat);
    };
    // A beat placed in the gap, 4 ms off the line: beats 7 to 13 around it, the stop and the fill passed
    // over.
    const double filled = 0.3 + 0.5 * 10 + 0.004;
    const auto phase = await(BeatStarter::phaseNear(find, file, grid, filled));
    ASSERT_TRUE(phase);
    // Beats 7, 8, 9, 12, 13 and the fill of 11 (jitter 0.0011, 0.0012, -0.0008, 0.0009, 0.0, 0.030): the
    // median is 0.0010 (their mean would be 0.0057).
    EXPECT_NEAR(*phase, 0.012 + 0.0010 - 0.004, 0.0003);
    // Past the end of the file: too few onsets, no phase.
    EXPECT_FALSE(await(BeatStarter::phaseNear(find, file, grid, 20.0)));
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
