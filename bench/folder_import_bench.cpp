// A folder of 20 recordings imported into the playlist: the batch import (two files at a time, kept in
// order) against the anchor of the same 20 files imported one at a time, in the same run. Each round
// starts from empty stores and an empty decode cache, so every file is hashed, probed and analysed.
//
//   folder_import_bench [--rounds N]   prints one line per round and the median of the ratios
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "analysis/beat_analysis_service.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "state/library_controller.h"
#include "support/await.h"

using namespace parvolane;

namespace {

constexpr int kFiles = 20;
constexpr int kSeconds = 45;

// A drum-like recording: clicks at `bpm` over noise, 44.1 kHz stereo 16-bit.
void writeRecording(const QString& path, double bpm, unsigned seed) {
    const int rate = 44100;
    const int frames = rate * kSeconds;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    std::mt19937 noise(seed);
    std::uniform_int_distribution<int> hiss(-600, 600);
    const double period = 60.0 / bpm * rate;
    for (int i = 0; i < frames; ++i) {
        const double phase = std::fmod(i, period);
        const double click = phase < 400 ? 14000 * std::exp(-phase / 80.0) * std::sin(phase * 0.3) : 0;
        const auto v = static_cast<std::int16_t>(std::clamp(click + hiss(noise), -32767.0, 32767.0));
        samples[static_cast<std::size_t>(i) * 2] = v;
        samples[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    std::ofstream f(path.toStdString(), std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Seconds to import `files` into fresh stores, one at a time or as one batch.
double importSeconds(const QStringList& files, bool batch) {
    QTemporaryDir home;
    platform::UserFolders::overrideDocuments(home.filePath(QStringLiteral("Documents")));
    platform::UserFolders::overrideAppData(home.filePath(QStringLiteral("AppData")));
    StorageService storage;
    test::await(storage.init());
    BeatAnalysisService analysis(home.filePath(QStringLiteral("cache")));
    LibraryService service(storage, analysis);
    LibraryController library(service);
    test::await(library.init());
    QElapsedTimer timer;
    timer.start();
    if (batch) {
        const QStringList failures = test::await(library.addTracks(files));
        if (std::count(failures.begin(), failures.end(), QString()) != files.size())
            std::fprintf(stderr, "a batch import failed\n");
    } else {
        for (const QString& file : files)
            test::await(library.addTrack(file));
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (library.count() != files.size())
        std::fprintf(stderr, "imported %d of %d\n", library.count(), int(files.size()));
    platform::UserFolders::overrideDocuments({});
    platform::UserFolders::overrideAppData({});
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    QTemporaryDir folder;
    QStringList files;
    for (int i = 0; i < kFiles; ++i) {
        const QString file =
            folder.filePath(QStringLiteral("rep %1.wav").arg(i + 1, 2, 10, QLatin1Char('0')));
        writeRecording(file, 96 + 2 * i, static_cast<unsigned>(i));
        files.append(file);
    }
    std::printf("%d files of %d s, 44.1 kHz stereo WAV; %d rounds, anchor and batch alternating\n", kFiles,
                kSeconds, rounds);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double oneByOne = importSeconds(files, false);
        const double batch = importSeconds(files, true);
        ratios.push_back(oneByOne / batch);
        std::printf("round %d: one at a time %.2f s, batch %.2f s, speed-up %.2f\n", r + 1, oneByOne, batch,
                    oneByOne / batch);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median speed-up (one-at-a-time time / batch time): %.2f\n", ratios[ratios.size() / 2]);
    return 0;
}
