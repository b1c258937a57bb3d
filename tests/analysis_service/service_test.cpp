/*
 * Tests BeatAnalysisService from hashing to beat grid, then the decoder and the command-line tool
 * built on it. hashFile gives the SHA-256 hex digest of a file. analyze reads WAV files where they
 * lie and first decodes any other format into the cache folder under "<hash>.wav". await blocks on
 * the asynchronous results and rethrows their failures, which lets the tests use EXPECT_THROW.
 * Source audio is a generated 120 BPM click track, re-encoded with ffmpeg when a compressed file
 * is needed. Results are compared with analysis::analyzeWavFile run directly on the same WAV.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "analysis/analysis_pipeline.h"
#include "analysis/beat_analysis_service.h"
#include "platform/audio_decoder.h"
#include "platform/wav_reader.h"
#include "support/await.h"
#include "support/media_files.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

using namespace parvolane;
using test::await;
using test::UserFoldersOverride;

namespace {

class AnalysisServiceTest : public test::TempDirTest {
protected:
    // A 6-second stereo click track at 120 BPM.
    QString clickWav(const QString& name = QStringLiteral("clicks.wav"), int rate = 44100, int channels = 2) {
        // Defaults give 44.1 kHz stereo; the decoder test also asks for a 22050 Hz mono version.
        const QString file = path(name);
        test::writePcm16Wav(file, channels, rate, test::clickTrack(channels, rate, 6.0, 120.0, 0.1));
        return file;
    }

    // ffmpeg picks the output format from the file extension, and codecArgs go between the input
    // and the output. A failed run records a test failure but still returns the path, so later
    // steps fail on the missing file rather than stopping here.
    QString encode(const QString& wav, const QString& name, const QStringList& codecArgs = {}) {
        const QString out = path(name);
        const auto [code, message] =
            test::runFfmpeg(QStringList{QStringLiteral("-i"), wav} + codecArgs + QStringList{out});
        if (code != 0) ADD_FAILURE() << "ffmpeg: " << message.toStdString();
        return out;
    }

    // The folder is nested several levels deep and is not created here, so the tests show that the
    // service creates it together with its parents.
    QString cache() const { return path(QStringLiteral("app/data/analysis_wav_cache")); }
};

} // namespace

// The two literals are the standard SHA-256 digests of "abc" and of empty input.
TEST_F(AnalysisServiceTest, HashIsTheSha256OfTheBytes) {
    test::writeFile(path(QStringLiteral("abc")), "abc");
    test::writeFile(path(QStringLiteral("empty")), "");
    EXPECT_EQ(await(BeatAnalysisService::hashFile(path(QStringLiteral("abc")))),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(await(BeatAnalysisService::hashFile(path(QStringLiteral("empty")))),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // Larger than any read block.
    std::string big(3'000'001, 'x');
    test::writeFile(path(QStringLiteral("big")), big);
    // 3,000,001 bytes spans many read blocks, and the result must equal a one-shot hash of the
    // same bytes.
    EXPECT_EQ(
        await(BeatAnalysisService::hashFile(path(QStringLiteral("big")))),
        QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromStdString(big), QCryptographicHash::Sha256).toHex()));
    EXPECT_THROW(await(BeatAnalysisService::hashFile(path(QStringLiteral("missing")))), std::runtime_error);
}

// The extension is in upper case, yet no cache folder appears, so the WAV check ignores case.
TEST_F(AnalysisServiceTest, WavFilesAreReadInPlaceWhateverTheCaseOfTheExtension) {
    const QString file = clickWav(QStringLiteral("LOUD.WAV"));
    const BeatAnalysisService service(cache());
    const QString hash = await(BeatAnalysisService::hashFile(file));
    const BeatGridPtr grid = await(service.analyze(file, hash));
    EXPECT_FALSE(QDir(cache()).exists());
    EXPECT_NEAR(grid->bpm, 120.0, 2.0);
    EXPECT_TRUE(grid->isReliable());
    // The worker's result is exactly the one computed here on the loop's thread.
    EXPECT_EQ(*grid, *analysis::analyzeWavFile(file.toStdU16String()));
}

// The cached file is named by the caller's hash and is the only file the cache holds afterwards.
TEST_F(AnalysisServiceTest, CompressedFilesAreDecodedOnceIntoTheCache) {
    const QString mp3 = encode(clickWav(), QStringLiteral("clicks.mp3"));
    const BeatAnalysisService service(cache());
    const QString hash = await(BeatAnalysisService::hashFile(mp3));
    const BeatGridPtr grid = await(service.analyze(mp3, hash));
    const QString cached = cache() + QLatin1Char('/') + hash + QStringLiteral(".wav");
    ASSERT_TRUE(QFile::exists(cached)); // the folder and its parents were created
    EXPECT_EQ(QDir(cache()).entryList(QDir::Files), QStringList{hash + QStringLiteral(".wav")});
    EXPECT_NEAR(grid->bpm, 120.0, 2.0);
    EXPECT_TRUE(grid->isReliable());
    EXPECT_EQ(*grid, *analysis::analyzeWavFile(cached.toStdU16String()));

    // An existing decoded copy is used as it is: put silence in its place and the analysis follows it.
    test::writePcm16Wav(cached, 1, 44100, std::vector<std::int16_t>(44100 * 3, 0));
    const BeatGridPtr again = await(service.analyze(mp3, hash));
    EXPECT_EQ(again->bpm, 220.0);
    EXPECT_EQ(again->confidence, 0.0);
}

// Each file is hashed and then analysed through the service, as a caller would.
TEST_F(AnalysisServiceTest, EmptyGridCases) {
    const BeatAnalysisService service(cache());
    const auto analyzeFile = [&](const QString& file) {
        return await(service.analyze(file, await(BeatAnalysisService::hashFile(file))));
    };
    // 0.05 s: 2205 samples, fewer than 8 envelope frames.
    test::writePcm16Wav(path(QStringLiteral("short.wav")), 2, 44100,
                        std::vector<std::int16_t>(2 * 2205, 1000));
    EXPECT_EQ(analyzeFile(path(QStringLiteral("short.wav"))), BeatGrid::empty());
    // No channels, and no sample rate.
    test::writeFile(path(QStringLiteral("none.wav")),
                    test::WavBytes::file({{"fmt ", test::WavBytes::fmtBody(1, 0, 44100, 16)}, {"data", ""}}));
    // A zero channel count and a zero sample rate each give BeatGrid::empty() rather than an
    // error.
    EXPECT_EQ(analyzeFile(path(QStringLiteral("none.wav"))), BeatGrid::empty());
    test::writePcm16Wav(path(QStringLiteral("norate.wav")), 1, 0, std::vector<std::int16_t>(44100, 1000));
    EXPECT_EQ(analyzeFile(path(QStringLiteral("norate.wav"))), BeatGrid::empty());

    // Silence is no empty grid but an even one at 220 BPM that is never reliable.
    test::writePcm16Wav(path(QStringLiteral("silence.wav")), 2, 44100,
                        std::vector<std::int16_t>(2 * 44100 * 2, 0));
    const BeatGridPtr silent = analyzeFile(path(QStringLiteral("silence.wav")));
    EXPECT_EQ(silent->bpm, 220.0);
    EXPECT_EQ(silent->beatTimes.front(), 0.0);
    EXPECT_EQ(silent->confidence, 0.0);
    EXPECT_FALSE(silent->isReliable());
}

// The hashes of noise.mp3 are reused for the other files; the hash serves only as a cache name, so
// a mismatch does not affect these failures.
TEST_F(AnalysisServiceTest, FailuresReachTheCallerAndLeaveNothingInTheCache) {
    const BeatAnalysisService service(cache());
    test::writeFile(path(QStringLiteral("noise.mp3")), std::string(5000, '\x17'));
    const QString hash = await(BeatAnalysisService::hashFile(path(QStringLiteral("noise.mp3"))));
    try {
        await(service.analyze(path(QStringLiteral("noise.mp3")), hash));
        ADD_FAILURE() << "decoded garbage";
    } catch (const AudioDecodeError& e) {
        EXPECT_STRNE(e.what(), "");
    }
    // Hidden files are listed too, so no temporary or partial decode may be left behind.
    EXPECT_TRUE(QDir(cache()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The extension decides the path taken: .ogg fails in the decoder with AudioDecodeError, while
    // .wav fails in WavReader with WavError.
    EXPECT_THROW(await(service.analyze(path(QStringLiteral("missing.ogg")), hash)), AudioDecodeError);
    test::writeFile(path(QStringLiteral("bad.wav")), "RIFF....WAVEjunk");
    EXPECT_THROW(await(service.analyze(path(QStringLiteral("bad.wav")), hash)), WavError);

    // A cache folder that cannot be made.
    test::writeFile(path(QStringLiteral("blocker")), "x");
    const BeatAnalysisService blocked(path(QStringLiteral("blocker/cache")));
    const QString mp3 = encode(clickWav(), QStringLiteral("clicks.mp3"));
    EXPECT_THROW(await(blocked.analyze(mp3, hash)), std::runtime_error);
}

TEST_F(AnalysisServiceTest, DefaultCacheIsInTheAppDataFolder) {
    // The override points the user folders at the temporary directory for as long as this object
    // lives, so the default constructor resolves its cache there.
    const UserFoldersOverride folders{path(QStringLiteral("documents")), path(QStringLiteral("appdata"))};
    const BeatAnalysisService service;
    EXPECT_EQ(service.cacheDir(), path(QStringLiteral("appdata/analysis_wav_cache")));
    const QString mp3 = encode(clickWav(), QStringLiteral("clicks.mp3"));
    const QString hash = await(BeatAnalysisService::hashFile(mp3));
    await(service.analyze(mp3, hash));
    EXPECT_TRUE(
        QFile::exists(path(QStringLiteral("appdata/analysis_wav_cache/")) + hash + QStringLiteral(".wav")));
}

// The output must be 16-bit PCM that keeps the source's rate and channel count, including a 48 kHz
// re-encode.
TEST_F(AnalysisServiceTest, DecoderWrites16BitPcmAtTheSourceRateAndChannels) {
    const QString stereo = clickWav(QStringLiteral("s.wav"));
    const QString mono = clickWav(QStringLiteral("m.wav"), 22050, 1);
    const struct {
        const char* name;
        QString source;
        QStringList args;
        int channels;
        int rate;
    } cases[] = {
        {"clicks.mp3", stereo, {}, 2, 44100},
        {"clicks.ogg", stereo, {QStringLiteral("-c:a"), QStringLiteral("libvorbis")}, 2, 44100},
        {"clicks.m4a", stereo, {}, 2, 44100},
        {"clicks.aac", mono, {}, 1, 22050},
        {"clicks.flac", mono, {}, 1, 22050},
        {"clicks48.mp3", stereo, {QStringLiteral("-ar"), QStringLiteral("48000")}, 2, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = encode(c.source, QString::fromLatin1(c.name), c.args);
        const QString output =
            path(QStringLiteral("out/") + QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        // The parent folder is made before decodeToWav is called.
        QDir().mkpath(path(QStringLiteral("out")));
        decodeToWav(input, output);
        QFile raw(output);
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        // Offsets 20 and 34 are the little-endian audio-format and bits-per-sample fields of a
        // canonical 44-byte header, in which "fmt " directly follows the RIFF header.
        const QByteArray header = raw.read(44);
        EXPECT_EQ(header.mid(20, 2), QByteArray("\x01\x00", 2)); // PCM
        EXPECT_EQ(header.mid(34, 2), QByteArray("\x10\x00", 2)); // 16 bits
        WavReader reader(output.toStdU16String());
        EXPECT_EQ(reader.channels(), c.channels);
        EXPECT_EQ(reader.sampleRate(), c.rate);
        // 6 s of audio, give or take the encoders' padding.
        EXPECT_NEAR(static_cast<double>(reader.frameCount()) / c.rate, 6.0, 0.1);
        const BeatGridPtr decoded = analysis::analyzeWavFile(output.toStdU16String());
        const BeatGridPtr original = analysis::analyzeWavFile(c.source.toStdU16String());
        // For lossy codecs, only the tempo has to come within 2 BPM of the original.
        if (QString::fromLatin1(c.name).endsWith(QStringLiteral(".flac"))) {
            EXPECT_EQ(*decoded, *original); // lossless: the very same samples
        } else {
            EXPECT_NEAR(decoded->bpm, original->bpm, 2.0);
        }
    }
}

// Each AudioDecodeError message comes from FFmpeg: an unreadable file, a missing file and a file
// without an audio stream each give their own text.
TEST_F(AnalysisServiceTest, DecoderFailureCarriesFfmpegsMessage) {
    test::writeFile(path(QStringLiteral("text.mp3")), "this is not audio at all");
    const QString target = path(QStringLiteral("target.wav"));
    try {
        decodeToWav(path(QStringLiteral("text.mp3")), target);
        ADD_FAILURE() << "decoded text";
    } catch (const AudioDecodeError& e) {
        // FFmpeg's own words (which depend on how far its probing got), never our fallback.
        EXPECT_STRNE(e.what(), "");
        EXPECT_STRNE(e.what(), "Unknown conversion error");
    }
    try {
        decodeToWav(path(QStringLiteral("missing.mp3")), target);
        ADD_FAILURE() << "decoded a missing file";
    } catch (const AudioDecodeError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    // A file with video only has no audio stream.
    const auto [code, message] = test::runFfmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc=duration=0.2:size=32x32"), path(QStringLiteral("video.mkv"))});
    ASSERT_EQ(code, 0) << message.toStdString();
    try {
        decodeToWav(path(QStringLiteral("video.mkv")), target);
        ADD_FAILURE() << "decoded a video without audio";
    } catch (const AudioDecodeError& e) {
        EXPECT_STREQ(e.what(), "Stream not found");
    }
    // None of the three failures leaves the target file behind.
    EXPECT_FALSE(QFile::exists(target));
}

// The tool has three modes: by default it prints each grid as JSON, --summary prints one
// tab-separated line per file, and --cache sets the folder for decoded copies.
TEST_F(AnalysisServiceTest, CommandLineTool) {
    const QString wav = clickWav();
    const QString mp3 = encode(wav, QStringLiteral("clicks.mp3"));
    const QString tool = QStringLiteral(PARVOLANE_TOOLS_DIR "/parvolane-analyze");
    ASSERT_TRUE(QFile::exists(tool)) << "build the parvolane-analyze target";

    QProcess json;
    json.start(tool, {wav});
    ASSERT_TRUE(json.waitForFinished(60000));
    EXPECT_EQ(json.exitCode(), 0);
    const BeatGridPtr grid = analysis::analyzeWavFile(wav.toStdU16String());
    // Default output is exactly the grid's JSON plus a newline, matching the in-process analysis.
    EXPECT_EQ(json.readAllStandardOutput().toStdString(), grid->toJson() + "\n");

    QProcess summary;
    summary.start(tool, {QStringLiteral("--summary"), QStringLiteral("--cache"), cache(), mp3,
                         path(QStringLiteral("missing.wav"))});
    ASSERT_TRUE(summary.waitForFinished(60000));
    // Exit code 1 means at least one file failed; the other file is still analysed and printed.
    EXPECT_EQ(summary.exitCode(), 1); // one file failed, the other was still analysed
    const QString line = QString::fromLocal8Bit(summary.readAllStandardOutput());
    // The tempo is printed with decimals, and the accepted tempo lies just below or at 120.
    EXPECT_TRUE(line.startsWith(mp3 + QStringLiteral("\t120.")) ||
                line.startsWith(mp3 + QStringLiteral("\t119.")))
        << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" beats\treliable\n"))) << line.toStdString();
    EXPECT_EQ(line.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(
        QString::fromLocal8Bit(summary.readAllStandardError()).contains(QStringLiteral("missing.wav")));
    // Only the mp3 was decoded into the cache, since the missing WAV never got that far.
    EXPECT_EQ(QDir(cache()).entryList(QDir::Files).size(), 1);

    QProcess usage;
    usage.start(tool, {QStringLiteral("--bogus")});
    ASSERT_TRUE(usage.waitForFinished(60000));
    // An unknown option gives exit code 2, distinct from the 1 for a failed file.
    EXPECT_EQ(usage.exitCode(), 2);
}
