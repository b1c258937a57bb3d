// Startup with a large library: the time from process start until the library and player controllers are
// initialised, and the peak memory, against reading the same store files in the same run.
//
//   startup_bench [DIR]       generates DIR (default: a temporary folder) once, then measures 5 starts
//   startup_bench --child DIR one start over DIR (run by the parent)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/user_folders.h"
#include "services/audio_engine.h"
#include "services/beat_analysis_service.h"
#include "services/library_service.h"
#include "services/storage_service.h"
#include "state/library_controller.h"
#include "state/player_controller.h"

using namespace parvolane;

namespace {

constexpr int kTracks = 1000;
constexpr int kEnvelope = 15500;

void writeClickWav(const QString& path) {
    const int rate = 44100;
    const int frames = rate * 4;
    std::vector<std::int16_t> samples(frames);
    for (int i = 0; i < frames; ++i)
        samples[i] = (i % (rate / 2)) < 200 ? 12000 : 0;
    std::ofstream f(path.toStdString(), std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + frames * 2);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(frames * 2);
    f.write(reinterpret_cast<const char*>(samples.data()), frames * 2);
}

QCoro::Task<> generate(QString dir) {
    platform::UserFolders::overrideDocuments(dir + "/Documents");
    platform::UserFolders::overrideAppData(dir + "/AppData");
    const QString audio = dir + "/click.wav";
    writeClickWav(audio);
    StorageService storage;
    co_await storage.init();
    std::uint32_t seed = 1;
    QList<Track> tracks;
    for (int i = 0; i < kTracks; ++i) {
        BeatGrid grid;
        grid.bpm = 120.0 + i % 40;
        grid.confidence = 0.8;
        grid.hopSeconds = 512.0 / 44100.0;
        for (double t = 0.25; t < 180.0; t += 0.5) {
            grid.beatTimes.push_back(t);
            grid.beatStrength.push_back(0.75);
        }
        grid.onsetEnvelope.resize(kEnvelope);
        for (double& v : grid.onsetEnvelope) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<double>(seed >> 8) / 16777216.0;
        }
        const QString hash = QStringLiteral("%1").arg(i, 64, 10, QLatin1Char('0'));
        co_await storage.saveBeatGrid(hash, grid);
        tracks.append(Track{LibraryService::newUuidV4(), audio, QStringLiteral("Track %1").arg(i),
                            QStringLiteral("Imported track"), 4000, hash, nullptr});
    }
    co_await storage.saveLibrary(tracks);
}

// One start as the program makes it: stores, library, engine on two decks, both controllers initialised.
QCoro::Task<> childStart(QString dir) {
    platform::UserFolders::overrideDocuments(dir + "/Documents");
    platform::UserFolders::overrideAppData(dir + "/AppData");
    QElapsedTimer steps;
    steps.start();
    auto lap = [&](const char* what) {
        if (qEnvironmentVariableIsSet("STARTUP_BENCH_STEPS"))
            std::fprintf(stderr, "%-22s %6lld ms\n", what, steps.restart());
    };
    auto* storage = new StorageService;
    co_await storage->init();
    lap("stores opened");
    auto* analysis = new BeatAnalysisService;
    auto* service = new LibraryService(*storage, *analysis);
    auto* engine =
        new AudioEngine(AudioEngine::mpvPlayerFactory(QStringLiteral("null")), TimeSource::system());
    auto* library = new LibraryController(*service);
    auto* player = new PlayerController(*engine, *library, *storage);
    lap("engine and controllers");
    co_await library->init();
    lap("library loaded");
    co_await player->init();
    lap("player initialised");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("ready %d %ld\n", static_cast<int>(library->tracks().size()), usage.ru_maxrss);
    std::fflush(stdout);
    std::_Exit(0); // like the program, nothing is released: the process ends here
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--child") {
        // waitFor never returns from a task that throws: catch inside.
        QCoro::waitFor([](QString dir) -> QCoro::Task<> {
            try {
                co_await childStart(dir);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "start failed: %s\n", e.what());
                std::_Exit(1);
            }
        }(args[2]));
        return 1;
    }

    QTemporaryDir temp;
    const QString dir = args.size() > 1 ? args[1] : temp.path();
    if (!QFile::exists(dir + "/Documents/library.kvs")) {
        std::printf("generating %d tracks with %d envelope values each in %s\n", kTracks, kEnvelope,
                    qPrintable(dir));
        QCoro::waitFor(generate(dir));
    }
    const qint64 storeBytes = QFileInfo(dir + "/Documents/library.kvs").size() +
                              QFileInfo(dir + "/Documents/beat_grids.kvs").size() +
                              QFileInfo(dir + "/Documents/settings.kvs").size();

    std::vector<double> startMs, exitedMs, readMs, peakMb;
    for (int run = 0; run < 5; ++run) {
        // Anchor: reading the same store files once.
        QElapsedTimer read;
        read.start();
        for (const char* name : {"library.kvs", "beat_grids.kvs", "settings.kvs"}) {
            QFile f(dir + "/Documents/" + name);
            f.open(QIODevice::ReadOnly);
            while (!f.read(1 << 20).isEmpty()) {
            }
        }
        readMs.push_back(read.nsecsElapsed() / 1e6);

        QElapsedTimer timer;
        timer.start();
        QProcess child;
        child.start(app.applicationFilePath(), {"--child", dir});
        // The start ends when the child says it is ready; its exit (the system taking its memory back) is
        // timed apart.
        QByteArray got;
        double ms = -1;
        while (ms < 0 && child.waitForReadyRead(120000)) {
            got += child.readAllStandardOutput();
            if (got.contains('\n')) ms = timer.nsecsElapsed() / 1e6;
        }
        child.waitForFinished(120000);
        const double exitMs = timer.nsecsElapsed() / 1e6;
        got += child.readAllStandardOutput();
        const QString out = QString::fromUtf8(got).trimmed();
        const QStringList parts = out.split(' ');
        if (parts.size() != 3 || parts[0] != "ready" || parts[1].toInt() != kTracks) {
            std::fprintf(stderr, "child failed: %s %s\n", qPrintable(out),
                         child.readAllStandardError().constData());
            return 1;
        }
        startMs.push_back(ms);
        exitedMs.push_back(exitMs);
        peakMb.push_back(parts[2].toDouble() / 1024.0);
    }
    const double storeMb = storeBytes / (1024.0 * 1024.0);
    std::printf("store files: %.1f MiB\n", storeMb);
    std::printf("start until controllers initialised: median %.0f ms (target <= 1500 ms)\n", median(startMs));
    std::printf("start until the child has exited: median %.0f ms\n", median(exitedMs));
    std::printf("reading the store files (anchor): median %.0f ms; start / read = %.2f\n", median(readMs),
                median(startMs) / median(readMs));
    std::printf("peak memory: median %.1f MiB = %.2f x the store files (target <= 1.5)\n", median(peakMb),
                median(peakMb) / storeMb);
    return 0;
}
