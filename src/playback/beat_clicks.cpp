/*
 * Builds click tracks for the decks: cachedFile decodes a track's audio, moves each grid beat onto
 * the drum onset found near it with refinedBeats, renders a short decaying tone at each beat with
 * render, and writes the result as a 16-bit stereo WAV through writeWav. The file name combines
 * the track's hash with a hash of its beat times and kVersion, so an existing file is reused
 * without decoding, while changed beats or a new version give a new name.
 */
#include "playback/beat_clicks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/user_folders.h"
#include "playback/onset_locator.h"

namespace parvolane::beat_clicks {
namespace {

// Bumped whenever the click's sound or placement changes, so that old files are not used.
constexpr int kVersion = 1;
// Only this many WAV files stay in the cache folder, the most recently modified ones.
constexpr int kKeptFiles = 8;
// At 44100 Hz the click lasts 529 samples.
constexpr double kClickSeconds = 0.012;
constexpr double kClickHz = 2400.0;

// Appends the low `bytes` bytes of value, least significant first, as WAV headers need: 0x12345678
// with 4 bytes gives 78 56 34 12.
void putLittle(QByteArray& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

std::vector<double> refinedBeats(const PcmWindow& audio, const std::vector<double>& gridBeats) {
    std::vector<double> beats;
    beats.reserve(gridBeats.size());
    const double rate = audio.sampleRate;
    for (const double beat : gridBeats) {
        double at = beat;
        if (rate > 0) {
            // The search reaches kReachSeconds on each side of the beat, as sample indices from
            // the decoded window's start; both ends are clamped, so a beat outside the decoded
            // range gives an empty window and keeps its grid time.
            const double from =
                std::max(0.0, (beat - OnsetLocator::kReachSeconds - audio.startSeconds) * rate);
            const double to = (beat + OnsetLocator::kReachSeconds - audio.startSeconds) * rate;
            const auto first = static_cast<std::size_t>(from);
            const auto last = std::min(audio.samples.size(), static_cast<std::size_t>(std::max(0.0, to)));
            if (first < last) {
                const std::vector<float> window(audio.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                                audio.samples.begin() + static_cast<std::ptrdiff_t>(last));
                // onsetIndex counts from the search window's start, so first is added back before
                // converting to seconds in the file.
                if (const auto index = OnsetLocator::onsetIndex(window, audio.sampleRate))
                    at = audio.startSeconds + static_cast<double>(first + *index) / rate;
            }
        }
        beats.push_back(at);
    }
    return beats;
}

std::vector<std::int16_t> render(const std::vector<double>& beats, int sampleRate, std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2, 0);
    // Without a sample rate the result is silence of the requested length.
    if (sampleRate <= 0) return samples;
    const auto length = static_cast<std::size_t>(kClickSeconds * sampleRate);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (beats[i] < 0.0) continue;
        const auto start = static_cast<std::size_t>(std::llround(beats[i] * sampleRate));
        // Even-indexed beats go to the left channel and odd ones to the right, so each channel
        // alone holds every other beat, counted from the first.
        const std::size_t channel = i % 2;
        // A click near the end is cut off at frames instead of running past the buffer.
        for (std::size_t k = 0; k < length && start + k < frames; ++k) {
            const double t = static_cast<double>(k) / sampleRate;
            // Full level from its first sample: the click is heard where the beat is.
            const double v = std::sin(2.0 * std::numbers::pi * kClickHz * t + std::numbers::pi / 2) *
                             std::exp(-t / (kClickSeconds / 4));
            // The peak of 26000 stays below the int16 limit; overlapping clicks on one channel
            // overwrite each other rather than add.
            samples[(start + k) * 2 + channel] = static_cast<std::int16_t>(std::lround(v * 26000.0));
        }
    }
    return samples;
}

void writeWav(const QString& path, const std::vector<std::int16_t>& samples, int sampleRate, int channels) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
    QByteArray header;
    header.append("RIFF");
    // The RIFF size counts everything after these 8 bytes: the 36 remaining header bytes plus the
    // data.
    putLittle(header, 36 + dataBytes, 4);
    header.append("WAVEfmt ");
    putLittle(header, 16, 4);
    putLittle(header, 1, 2); // PCM
    putLittle(header, static_cast<std::uint32_t>(channels), 2);
    putLittle(header, static_cast<std::uint32_t>(sampleRate), 4);
    // At 44100 Hz in stereo this gives 176400 bytes a second and 4 bytes per frame.
    putLittle(header, static_cast<std::uint32_t>(sampleRate * channels * 2), 4);
    putLittle(header, static_cast<std::uint32_t>(channels * 2), 2);
    putLittle(header, 16, 2);
    header.append("data");
    putLittle(header, dataBytes, 4);
    // The path is replaced only on commit, so a failed write leaves no partial WAV; any failure
    // throws with the path and the error text.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(header) != header.size() ||
        file.write(reinterpret_cast<const char*>(samples.data()), dataBytes) != dataBytes || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

QString cachedFile(const Track& track, const QString& cacheDir) {
    if (!track.beatGrid || track.beatGrid->beatTimes.empty())
        throw std::runtime_error("The track has no beats to click on");
    QCryptographicHash beatsHash(QCryptographicHash::Sha256);
    for (const double beat : track.beatGrid->beatTimes)
        beatsHash.addData(QByteArray::number(beat, 'f', 6));
    const QString name = QStringLiteral("%1-%2-v%3.wav")
                             .arg(track.fileHash.isEmpty() ? QStringLiteral("file") : track.fileHash,
                                  QString::fromLatin1(beatsHash.result().toHex().left(16)))
                             .arg(kVersion);
    const QString path = cacheDir + QLatin1Char('/') + name;
    // A file already present is returned without decoding or pruning.
    if (QFileInfo::exists(path)) return path;
    if (!QDir().mkpath(cacheDir))
        throw std::runtime_error(QStringLiteral("Cannot create folder %1").arg(cacheDir).toStdString());
    // A second beyond the track: the decks' mix ends with the shorter of the two, which must be the track.
    const double known = std::max(
        {track.durationMs / 1000.0, track.beatGrid->analysedSeconds(), track.beatGrid->beatTimes.back()});
    const PcmWindow audio = decodePcmWindow(track.filePath, 0.0, known + 1.0);
    // Each decoded sample becomes one stereo frame of the click file.
    const std::size_t frames = audio.samples.size();
    writeWav(path, render(refinedBeats(audio, track.beatGrid->beatTimes), audio.sampleRate, frames),
             audio.sampleRate, 2);
    // The files are large (the track's length in stereo): only the latest few stay.
    QDir dir(cacheDir);
    // Sorted newest first, so every .wav from index kKeptFiles on is removed, whichever track it
    // belongs to.
    const auto files = dir.entryInfoList({QStringLiteral("*.wav")}, QDir::Files, QDir::Time);
    for (qsizetype i = kKeptFiles; i < files.size(); ++i)
        QFile::remove(files[i].absoluteFilePath());
    return path;
}

QString defaultCacheDir() {
    return platform::UserFolders::appData() + QStringLiteral("/click_cache");
}

} // namespace parvolane::beat_clicks
