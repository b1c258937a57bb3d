// The analysis results of a set of WAV files, written bit for bit, so that the Linux and the Windows builds
// can be compared on the same inputs (scripts/windows-lane.sh). The files are made once, by whichever build
// runs first, and then shared: signals made with sin and exp differ by an ulp between C libraries.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_pipeline.h"
#include "audio_fixtures.h"

namespace parvolane::test {
namespace {

#ifdef _WIN32
constexpr char kResults[] = "results-windows.txt";
#else
constexpr char kResults[] = "results-posix.txt";
#endif

std::string bits(double value) {
    char text[17];
    const auto end = std::to_chars(text, text + sizeof text, std::bit_cast<std::uint64_t>(value), 16).ptr;
    return std::string(text, end);
}

void writeFloat32Wav(const std::filesystem::path& file, int channels, int rate,
                     const std::vector<std::int16_t>& pcm) {
    std::vector<float> samples(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i)
        samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    writeFile(file, WavBytes::file(
                        {{"fmt ", WavBytes::fmtBody(3, channels, rate, 32)}, {"data", rawSamples(samples)}}));
}

// Mono, stereo and three channels (whose mix divides by a number that is not a power of two), integer and
// float samples, several rates and tempi.
void makeFixtures(const std::filesystem::path& folder) {
    writePcm16Wav(folder / "a-mono-44100.wav", 1, 44100, clickTrack(1, 44100, 12.0, 120.0, 0.1));
    writePcm16Wav(folder / "b-stereo-48000.wav", 2, 48000, clickTrack(2, 48000, 10.0, 97.0, 0.37));
    writePcm16Wav(folder / "c-three-44100.wav", 3, 44100, clickTrack(3, 44100, 12.0, 110.0, 0.05));
    writeFloat32Wav(folder / "d-float-44100.wav", 2, 44100, clickTrack(2, 44100, 9.0, 128.0, 0.2));
}

TEST(AnalysisDigest, WritesTheResultsOfEveryFixture) {
    const char* folderText = std::getenv("PARVOLANE_ANALYSIS_DIGEST_DIR");
    if (!folderText || !*folderText) GTEST_SKIP() << "run by scripts/windows-lane.sh";
    const std::filesystem::path folder(folderText);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".wav") files.push_back(entry.path());
    if (files.empty()) {
        makeFixtures(folder);
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".wav") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::ofstream out(folder / kResults, std::ios::binary | std::ios::trunc);
    for (const auto& file : files) {
        const BeatGridPtr grid = analysis::analyzeWavFile(file);
        ASSERT_TRUE(grid);
        EXPECT_TRUE(grid->isReliable()) << file.filename().string();
        out << "file " << file.filename().string() << "\nbpm " << bits(grid->bpm) << "\nconfidence "
            << bits(grid->confidence) << "\nhop " << bits(grid->hopSeconds) << "\nbeats "
            << grid->beatTimes.size() << "\n";
        for (std::size_t i = 0; i < grid->beatTimes.size(); ++i)
            out << bits(grid->beatTimes[i]) << ' ' << bits(grid->beatStrength[i]) << '\n';
        out << "envelope " << grid->onsetEnvelope.size() << '\n';
        for (const double v : grid->onsetEnvelope)
            out << bits(v) << '\n';
    }
    ASSERT_TRUE(out.flush());
}

} // namespace
} // namespace parvolane::test
