/*
 * Exercises WavReader against small WAV files that the tests build byte by byte in a temporary
 * folder. Each test writes a file through the fixture and opens a reader on it. It then checks the
 * header values (channels, sample rate, frame count), the samples read back, or the WavError
 * raised. readAll drains a reader in blocks of a few frames, so most files take several reads and
 * end on a partial block. The rejection cases also require that every error message names both the
 * reason and the file's path.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "core/temp_folder.h"
#include "platform/wav_reader.h"

using namespace parvolane;
using parvolane::test::WavBytes;

namespace {

// Opens its own reader, so the file is parsed again apart from any reader the caller holds. read
// returns a frame count, and each frame holds channels() interleaved samples, so n * channels
// samples are copied. The loop stops when read returns 0. With the default of 3 frames, a 4-frame
// file is read as 3, then 1, then 0.
std::vector<double> readAll(const std::filesystem::path& path, std::size_t block = 3) {
    WavReader reader(path);
    std::vector<double> out;
    std::vector<double> buffer(block * static_cast<std::size_t>(reader.channels()));
    for (std::size_t n; (n = reader.read(buffer)) > 0;) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + n * reader.channels());
    }
    return out;
}

// Narrowing to char keeps the low byte, so 255 is stored as the byte 0xFF and 128 as 0x80.
std::string bytesOf(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

class WavReaderTest : public test::TempFolderTest {
protected:
    // The counter gives each call a distinct name (f1.wav, f2.wav, …), so no case overwrites an
    // earlier case's file.
    std::filesystem::path write(const std::string& bytes) {
        const std::filesystem::path file = path("f" + std::to_string(++m_count) + ".wav");
        test::writeFile(file, bytes);
        return file;
    }
    int m_count = 0;
};

} // namespace

// Integer samples are divided by 2^(bits-1) after centring, and 8-bit is unsigned with 128 as
// zero: 0 → -1, 255 → 127/128, 64 → -0.5. The 24-bit bytes are little-endian, so 00 00 80 is
// -8388608 → -1 and 00 00 40 is 4194304 → 0.5. Float samples pass through unscaled (-1.5 stays
// -1.5), and only non-finite values become 0.
TEST_F(WavReaderTest, ReadsEveryAcceptedEncodingScaledToPlusMinusOne) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::string fmt;
        std::string data;
        std::vector<double> expected;
    } cases[] = {
        {"unsigned 8",
         WavBytes::fmtBody(1, 1, 8000, 8),
         bytesOf({0, 128, 255, 64}),
         {-1.0, 0.0, 127 / 128.0, -0.5}},
        {"signed 16",
         WavBytes::fmtBody(1, 1, 8000, 16),
         test::pcm16({-32768, 0, 32767, 16384}),
         {-1.0, 0.0, 32767 / 32768.0, 0.5}},
        {"signed 24",
         WavBytes::fmtBody(1, 1, 8000, 24),
         bytesOf({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF}),
         {-1.0, 8388607 / 8388608.0, 0.5, -1 / 8388608.0}},
        {"signed 32",
         WavBytes::fmtBody(1, 1, 8000, 32),
         test::rawSamples<std::int32_t>({INT32_MIN, 1 << 30, -1}),
         {-1.0, 0.5, -1 / 2147483648.0}},
        {"float 32",
         WavBytes::fmtBody(3, 1, 8000, 32),
         test::rawSamples<float>({0.25f, -1.5f, 1e-7f}),
         {0.25, -1.5, static_cast<double>(1e-7f)}},
        {"float 64", WavBytes::fmtBody(3, 1, 8000, 64), test::rawSamples<double>({0.1, -0.3}), {0.1, -0.3}},
        {"float 32 non-finite reads as 0",
         WavBytes::fmtBody(3, 1, 8000, 32),
         test::rawSamples<float>({std::numeric_limits<float>::infinity(), 0.5f, std::nanf("")}),
         {0.0, 0.5, 0.0}},
        {"float 64 non-finite reads as 0",
         WavBytes::fmtBody(3, 1, 8000, 64),
         test::rawSamples<double>({nan, -inf, 0.5}),
         {0.0, 0.0, 0.5}},
        {"extensible 24", WavBytes::extensibleBody(1, 1, 8000, 24), bytesOf({0x00, 0x00, 0x40}), {0.5}},
        {"extensible float 32",
         WavBytes::extensibleBody(3, 1, 8000, 32),
         test::rawSamples<float>({-0.75f}),
         {-0.75}},
    };
    // Every case is mono, so the frame count equals the number of expected samples. The vector
    // comparison is exact, so each expected value must be the exact double the reader produces.
    for (const auto& c : cases) {
        const std::filesystem::path file = write(WavBytes::file({{"fmt ", c.fmt}, {"data", c.data}}));
        WavReader reader(file);
        EXPECT_EQ(reader.channels(), 1) << c.name;
        EXPECT_EQ(reader.sampleRate(), 8000) << c.name;
        EXPECT_EQ(reader.frameCount(), static_cast<std::int64_t>(c.expected.size())) << c.name;
        EXPECT_EQ(readAll(file), c.expected) << c.name;
    }
}

// The 3-byte "junk" chunk carries a pad byte, so the reader must skip 4 bytes to reach "fmt ".
// Reading 5 frames in blocks of 2 gives reads of 2, 2 and 1, and samples must keep their
// left/right order.
TEST_F(WavReaderTest, FindsDataPastOtherChunksAndKeepsChannelsInterleaved) {
    const std::vector<std::int16_t> stereo = {100, -100, 200, -200, 300, -300, 400, -400, 500, -500};
    // An odd-sized chunk (padded) before "fmt " and a LIST chunk between "fmt " and "data".
    const std::filesystem::path file = write(WavBytes::file({{"junk", "odd"},
                                                             {"fmt ", WavBytes::fmtBody(1, 2, 44100, 16)},
                                                             {"LIST", std::string(26, 'x')},
                                                             {"data", test::pcm16(stereo)}}));
    WavReader reader(file);
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.sampleRate(), 44100);
    EXPECT_EQ(reader.frameCount(), 5);
    std::vector<double> expected;
    for (std::int16_t s : stereo)
        expected.push_back(s / 32768.0);
    EXPECT_EQ(readAll(file, 2), expected);
}

// Offset 30 lies inside the 16-byte fmt body, which starts after the 12-byte RIFF header and the
// 8-byte chunk header. "partial frame" declares 6 data bytes where a 2-channel, 16-bit frame takes
// 4. That size error is rejected, whereas a file that simply ends early is accepted (see the next
// test).
TEST_F(WavReaderTest, RejectsWhatItCannotRead) {
    const std::string fmt16 = WavBytes::fmtBody(1, 1, 8000, 16);
    const std::string good = WavBytes::file({{"fmt ", fmt16}, {"data", test::pcm16({1, 2, 3, 4})}});
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty file", "", "not a RIFF WAVE file"},
        {"not RIFF", "RIFX" + good.substr(4), "not a RIFF WAVE file"},
        {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), "not a RIFF WAVE file"},
        {"header cut short", good.substr(0, 30), "truncated"},
        {"no data chunk", WavBytes::file({{"fmt ", fmt16}}), "no \"data\" chunk"},
        {"data before fmt", WavBytes::file({{"data", test::pcm16({1})}, {"fmt ", fmt16}}),
         "before the \"data\""},
        {"ADPCM", WavBytes::file({{"fmt ", WavBytes::fmtBody(2, 1, 8000, 4)}, {"data", "ab"}}),
         "unsupported sample encoding"},
        {"12-bit PCM", WavBytes::file({{"fmt ", WavBytes::fmtBody(1, 1, 8000, 12)}, {"data", "ab"}}),
         "unsupported sample encoding"},
        {"16-bit float", WavBytes::file({{"fmt ", WavBytes::fmtBody(3, 1, 8000, 16)}, {"data", "ab"}}),
         "unsupported sample encoding"},
        {"unknown extensible sub-format",
         WavBytes::file({{"fmt ", WavBytes::extensibleBody(1, 1, 8000, 16, false)}, {"data", "ab"}}),
         "extensible sub-format"},
        {"partial frame", WavBytes::file({{"fmt ", WavBytes::fmtBody(1, 2, 8000, 16)}, {"data", "abcdef"}}),
         "inside a sample frame"},
    };
    for (const auto& c : cases) {
        const std::filesystem::path file = write(c.bytes);
        // The error may come from the constructor or from read. Only a WavError counts; any other
        // exception escapes and fails the test.
        try {
            readAll(file);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const WavError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(platform::utf8Path(file)), std::string::npos) << c.name;
        }
    }
}

// The full data chunk holds 3 stereo frames in 12 bytes. Dropping the last 3 bytes leaves 9 bytes:
// 2 whole frames plus one stray byte, which is ignored.
TEST_F(WavReaderTest, ADataChunkCutShortGivesTheWholeFramesThatAreThere) {
    const std::string fmt16 = WavBytes::fmtBody(1, 2, 8000, 16);
    const std::string full = WavBytes::file({{"fmt ", fmt16}, {"data", test::pcm16({1, 2, 3, 4, 5, 6})}});
    const std::filesystem::path whole = write(full);
    EXPECT_FALSE(WavReader(whole).cutShort());
    EXPECT_EQ(cutShortWavMilliseconds(whole), std::nullopt);
    // Cut inside the third frame: two frames are left.
    const std::filesystem::path cut = write(full.substr(0, full.size() - 3));
    WavReader reader(cut);
    EXPECT_TRUE(reader.cutShort());
    EXPECT_EQ(reader.frameCount(), 2);
    EXPECT_EQ(readAll(cut, 2), (std::vector<double>{1 / 32768.0, 2 / 32768.0, 3 / 32768.0, 4 / 32768.0}));
    // 2 frames at 8000 Hz last 0.25 ms, which is reported as 0. A file that is complete or missing
    // gives nullopt instead.
    EXPECT_EQ(cutShortWavMilliseconds(cut), 0); // 2 frames at 8 kHz
    EXPECT_EQ(cutShortWavMilliseconds(path("missing.wav")), std::nullopt);
}

// The constructor itself throws, before any read.
TEST_F(WavReaderTest, MissingFileFails) {
    EXPECT_THROW(WavReader(path("missing.wav")), WavError);
}
