// Startup with a large library: the time from process start until the library and player controllers are
// initialised, and the peak memory, against reading the same store files in the same run; then the whole
// program's start until its window is shown and its CPU idle, next to the same start with an empty library;
// then what one import, removal or move costs the UI thread, counted from the controller's notification until
// the window has drawn the change, in libraries of 1,000 and 10,000 tracks.
//
//   startup_bench [DIR]        generates DIR (default: a temporary folder) once, then measures
//   startup_bench --child DIR  one start until the controllers are ready (run by the parent)
//   startup_bench --window DIR one start of the program with its window (run by the parent)
//   startup_bench --ops DIR N  the program's start, then N timed changes of each kind (run by the parent)
//   startup_bench --generate DIR N  only generates N tracks with small grids into DIR (to try the program
//                              with a large library: DIR/Documents is the Documents folder)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "analysis/beat_analysis_service.h"
#include "app.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "playback/audio_engine.h"
#include "startup.h"
#include "state/library_controller.h"
#include "state/player_controller.h"

using namespace parvolane;

namespace {

constexpr int kTracks = 1000;
constexpr int kEnvelope = 15500;
// Changes of each kind timed per library size.
constexpr int kChanges = 40;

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

QCoro::Task<> generate(QString dir, int trackCount = kTracks, int envelope = kEnvelope) {
    platform::UserFolders::overrideDocuments(dir + "/Documents");
    platform::UserFolders::overrideAppData(dir + "/AppData");
    const QString audio = dir + "/click.wav";
    writeClickWav(audio);
    StorageService storage;
    co_await storage.init();
    std::uint32_t seed = 1;
    QList<Track> tracks;
    for (int i = 0; i < trackCount; ++i) {
        BeatGrid grid;
        grid.bpm = 120.0 + i % 40;
        grid.confidence = 0.8;
        grid.hopSeconds = 512.0 / 44100.0;
        for (double t = 0.25; t < 180.0; t += 0.5) {
            grid.beatTimes.push_back(t);
            grid.beatStrength.push_back(0.75);
        }
        grid.onsetEnvelope.resize(static_cast<std::size_t>(envelope));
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

// Median, 95th percentile and worst.
std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t p95 = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(v.size() * 0.95)) - 1);
    char text[96];
    std::snprintf(text, sizeof text, "median %.2f / p95 %.2f / worst %.2f", v[v.size() / 2], v[p95],
                  v.back());
    return text;
}

std::unique_ptr<Application> started; // kept until the process ends, as the program keeps it

// The program's own start (stores, controllers, window, media controls) over DIR.
void startProgram(const QString& dir, std::function<void(Application&)> then) {
    platform::UserFolders::overrideDocuments(dir + "/Documents");
    platform::UserFolders::overrideAppData(dir + "/AppData");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTimer::singleShot(0, [then = std::move(then)] {
        [](std::function<void(Application&)> next) -> QCoro::Task<> {
            try {
                started = co_await startApplication();
                next(*started);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "start failed: %s\n", e.what());
                std::_Exit(1);
            }
        }(then);
    });
}

// CPU time of the calling thread, in nanoseconds: what the UI thread spent, whatever else the machine ran.
qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Watches the UI thread through one change of the list, in CPU time of the UI thread. From the controller's
// notification: the change's last notification counts until the loop next goes idle (the diff, the rows'
// signals, the listeners, their queued calls), then the loop's work counts on until it goes idle after the
// first frame that began after that notification (the ListView's relayout in the frame's polish, the scene's
// sync and, with the software scene graph of the offscreen platform, the painting). From the call: everything
// from the call that makes the change to that same end (the save of the list included).
class ChangeProbe {
public:
    struct Figures {
        double fromNotification = 0; // ms of UI thread CPU
        double fromCall = 0;         // ms of UI thread CPU
        bool framed = false;         // ended by a frame, not by the loop staying idle
        // Where the time from the notification went, ms: the rows' signals and the view's handling of
        // them; the rest of that event (the listeners of `changed`); the frame's polish (the ListView's
        // relayout); the frame's sync and painting.
        double rows = 0, listeners = 0, polish = 0, paint = 0;
    };

    ChangeProbe(LibraryController& library, QQuickWindow& window) {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &m_context,
                         [this] { onIdle(); });
        // The probe hears the notification before the rows do: it is connected ahead of them.
        auto* rows = library.rows();
        QObject::disconnect(&library, &LibraryController::tracksChanged, rows, nullptr);
        QObject::connect(&library, &LibraryController::tracksChanged, &m_context, [this] { onNotified(); });
        QObject::connect(&library, &LibraryController::tracksChanged, rows, &PlaylistModel::setTracks);
        // Connected last (QML's bindings run ahead of every connection): the notification's direct work ends.
        QObject::connect(&library, &LibraryController::changed, &m_context, [this] {
            if (m_state != State::idle && m_inSegment) m_cpuAtDirectEnd = threadCpuNs();
        });
        // Connected after the view: runs once the view has handled the rows' change.
        auto rowsDone = [this] {
            if (m_state != State::idle) m_cpuAtRowsDone = threadCpuNs();
        };
        QObject::connect(rows, &QAbstractItemModel::rowsInserted, &m_context, rowsDone);
        QObject::connect(rows, &QAbstractItemModel::rowsRemoved, &m_context, rowsDone);
        QObject::connect(rows, &QAbstractItemModel::rowsMoved, &m_context, rowsDone);
        QObject::connect(rows, &QAbstractItemModel::modelReset, &m_context, rowsDone);
        // Emitted on the UI thread once the frame's items are polished, right before the scene is synced.
        QObject::connect(&window, &QQuickWindow::afterAnimating, &m_context, [this] {
            if (m_state == State::idle) return;
            m_framed = m_notifications > 0;
            m_cpuAtPolished = threadCpuNs();
        });
        m_done.setSingleShot(true);
        // A change that draws nothing ends when the loop has stayed idle this long.
        m_quiet.setSingleShot(true);
        m_quiet.setInterval(300);
        QObject::connect(&m_quiet, &QTimer::timeout, &m_context, [this] {
            if (m_state == State::finishing) finish();
        });
    }

    QCoro::Task<Figures> measure(std::function<QCoro::Task<>()> change) {
        // Let the previous change's frames and timers run out first.
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(60);
        co_await qCoro(&pause, &QTimer::timeout);
        m_state = State::running;
        m_framed = false;
        m_notifications = 0;
        m_inSegment = false;
        m_counted = 0;
        m_tailFrom = -1;
        m_cpuAtCall = threadCpuNs();
        co_await change();
        if (m_notifications == 0) throw std::runtime_error("the change did not notify");
        m_state = State::finishing;
        m_quiet.start();
        co_await qCoro(&m_done, &QTimer::timeout);
        co_return m_figures;
    }

private:
    enum class State { idle, running, finishing };

    // An import notifies twice: its importing flag, then the list with the new track. An earlier
    // notification counts its direct work only (the rows, the listeners of `changed`): what follows it in
    // that event is the import's own work, not the notification's.
    void onNotified() {
        if (m_state == State::idle) return;
        if (m_notifications++ > 0) m_counted += std::max(m_cpuAtDirectEnd, m_segmentFrom) - m_segmentFrom;
        m_framed = false;
        m_segmentFrom = threadCpuNs();
        m_cpuAtDirectEnd = m_segmentFrom;
        m_inSegment = true;
        m_cpuAtLastNotification = m_segmentFrom;
        m_cpuAtRowsDone = -1;
    }

    void onIdle() {
        m_cpuAtIdle = threadCpuNs();
        if (m_inSegment) m_cpuAtEventEnd = m_cpuAtIdle;
        m_inSegment = false;
        if (m_state != State::finishing) return;
        if (m_tailFrom < 0) m_tailFrom = m_cpuAtIdle;
        if (m_framed) finish();
    }

    // At the loop going idle.
    void finish() {
        m_state = State::idle;
        m_quiet.stop();
        // The last notification counts until the loop went idle, then on until the frame was done.
        qint64 counted = m_counted + m_cpuAtEventEnd - m_segmentFrom;
        if (m_tailFrom >= 0) counted += m_cpuAtIdle - m_tailFrom;
        m_figures.fromNotification = counted / 1e6;
        m_figures.fromCall = (m_cpuAtIdle - m_cpuAtCall) / 1e6;
        m_figures.framed = m_framed;
        const qint64 rowsDone = m_cpuAtRowsDone >= 0 ? m_cpuAtRowsDone : m_cpuAtLastNotification;
        m_figures.rows = (rowsDone - m_cpuAtLastNotification) / 1e6;
        m_figures.listeners = (m_cpuAtEventEnd - rowsDone) / 1e6;
        if (m_framed && m_tailFrom >= 0) {
            m_figures.polish = (m_cpuAtPolished - m_tailFrom) / 1e6;
            m_figures.paint = (m_cpuAtIdle - m_cpuAtPolished) / 1e6;
        }
        m_done.start(0);
    }

    QObject m_context;
    QTimer m_done, m_quiet;
    State m_state = State::idle;
    bool m_framed = false, m_inSegment = false;
    int m_notifications = 0;
    qint64 m_cpuAtIdle = 0, m_cpuAtCall = 0, m_segmentFrom = 0, m_counted = 0, m_tailFrom = -1;
    qint64 m_cpuAtDirectEnd = 0, m_cpuAtLastNotification = 0, m_cpuAtRowsDone = -1, m_cpuAtEventEnd = 0,
           m_cpuAtPolished = 0;
    Figures m_figures;
};

QCoro::Task<> runOps(Application& a, QString dir, int count) {
    LibraryController& library = *a.library;
    QQuickWindow* window = a.app->window();
    if (!window) {
        std::fprintf(stderr, "no window\n");
        std::_Exit(1);
    }
    ChangeProbe probe(library, *window);
    const QString audio = dir + "/click.wav";
    // A first import analyses the file; later ones find its grid, as a band's re-imports do.
    co_await library.addTrack(audio);
    std::vector<double> fromNotification[3], fromCall[3];
    int framed[3] = {};
    std::vector<double> stages[3][4];
    const char* names[3] = {"import", "removal", "move"};
    for (int kind = 0; kind < 3; ++kind) {
        for (int i = 0; i < count; ++i) {
            const auto figures = co_await probe.measure([&]() -> QCoro::Task<> {
                if (kind == 0) return library.addTrack(audio);
                if (kind == 1) return library.removeTrack(library.tracks()[library.count() / 2].id);
                // Between the two ends: the farthest move.
                const int last = library.count() - 1;
                return i % 2 ? library.reorder(last, 0) : library.reorder(0, last + 1);
            });
            fromNotification[kind].push_back(figures.fromNotification);
            fromCall[kind].push_back(figures.fromCall);
            framed[kind] += figures.framed;
            for (int k = 0; const double v : {figures.rows, figures.listeners, figures.polish, figures.paint})
                stages[kind][k++].push_back(v);
            if (qEnvironmentVariableIntValue("STARTUP_BENCH_STAGES") > 1)
                std::printf("%s %.2f: rows %.2f, listeners %.2f, polish %.2f, sync and paint %.2f\n",
                            names[kind], figures.fromNotification, figures.rows, figures.listeners,
                            figures.polish, figures.paint);
        }
    }
    std::printf("ops %d tracks at the end, %d changes of each kind\n", library.count(), count);
    for (int kind = 0; kind < 3; ++kind)
        std::printf("%-8s from the notification %s; from the call %s (%d of %d ended by a frame)\n",
                    names[kind], spread(fromNotification[kind]).c_str(), spread(fromCall[kind]).c_str(),
                    framed[kind], count);
    if (qEnvironmentVariableIsSet("STARTUP_BENCH_STAGES")) {
        for (int kind = 0; kind < 3; ++kind)
            std::printf("%-8s medians, ms: rows %.2f, listeners %.2f, polish %.2f, sync and paint %.2f\n",
                        names[kind], median(stages[kind][0]), median(stages[kind][1]),
                        median(stages[kind][2]), median(stages[kind][3]));
    }
    std::fflush(stdout);
    std::_Exit(0);
}

// CPU time the process `pid` has used, in clock ticks.
long cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    // After the name: state is field 3, utime 14 and stime 15.
    return fields.size() > 13 ? fields[11].toLong() + fields[12].toLong() : -1;
}

// Starts the program over DIR and returns the time until its CPU went idle for half a second.
double windowIdleMs(const QString& self, const QString& dir) {
    QElapsedTimer timer;
    timer.start();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {"--window", dir});
    child.waitForStarted();
    long last = -1;
    double lastChange = 0;
    bool shown = false;
    QByteArray out;
    while (child.state() == QProcess::Running) {
        QThread::msleep(5);
        child.waitForReadyRead(0);
        out += child.readAllStandardOutput();
        shown = shown || out.contains("shown");
        const long ticks = cpuTicks(child.processId());
        const double now = timer.nsecsElapsed() / 1e6;
        if (ticks != last) {
            last = ticks;
            lastChange = now;
        } else if (shown && now - lastChange >= 500) {
            break;
        }
    }
    child.kill();
    child.waitForFinished();
    return shown ? lastChange : -1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Parvolane"));
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--window") {
        startProgram(args[2], [](Application&) {
            std::printf("shown\n");
            std::fflush(stdout);
        });
        return app.exec();
    }
    if (args.size() == 4 && args[1] == "--ops") {
        startProgram(args[2], [dir = args[2], count = args[3].toInt()](Application& a) {
            // Once the start has settled.
            QTimer::singleShot(500, [&a, dir, count] {
                [](Application& app, QString folder, int n) -> QCoro::Task<> {
                    try {
                        co_await runOps(app, folder, n);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "ops failed: %s\n", e.what());
                        std::_Exit(1);
                    }
                }(a, dir, count);
            });
        });
        return app.exec();
    }
    if (args.size() == 4 && args[1] == "--generate") {
        QCoro::waitFor(generate(args[2], args[3].toInt(), 64));
        return 0;
    }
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

    // STARTUP_BENCH_OPS_ONLY=1: only the list changes (no store folder needed).
    const bool opsOnly = qEnvironmentVariableIsSet("STARTUP_BENCH_OPS_ONLY");
    QTemporaryDir temp;
    const QString dir = args.size() > 1 ? args[1] : temp.path();
    if (!opsOnly) {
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
        std::printf("start until controllers initialised: median %.0f ms (target <= 1500 ms)\n",
                    median(startMs));
        std::printf("start until the child has exited: median %.0f ms\n", median(exitedMs));
        std::printf("reading the store files (anchor): median %.0f ms; start / read = %.2f\n", median(readMs),
                    median(startMs) / median(readMs));
        std::printf("peak memory: median %.1f MiB = %.2f x the store files (target <= 1.5)\n", median(peakMb),
                    median(peakMb) / storeMb);

        // The whole program, window included, against the same start with an empty library.
        QTemporaryDir emptyDir;
        QCoro::waitFor(generate(emptyDir.path(), 0));
        std::vector<double> windowMs, emptyMs;
        for (int run = 0; run < 5; ++run) {
            windowMs.push_back(windowIdleMs(app.applicationFilePath(), dir));
            emptyMs.push_back(windowIdleMs(app.applicationFilePath(), emptyDir.path()));
        }
        if (*std::min_element(windowMs.begin(), windowMs.end()) < 0 ||
            *std::min_element(emptyMs.begin(), emptyMs.end()) < 0) {
            std::fprintf(stderr, "a window start failed\n");
            return 1;
        }
        std::printf("window shown and idle, %d tracks: %s ms (target <= 1500 ms)\n", kTracks,
                    spread(windowMs).c_str());
        std::printf("window shown and idle, empty library (anchor): %s ms\n", spread(emptyMs).c_str());
        std::printf(
            "window idle / controllers ready = %.2f (target <= 1.3); window idle / empty start = %.2f\n",
            median(windowMs) / median(startMs), median(windowMs) / median(emptyMs));
    }

    // One change of the list, as the UI thread meets it, in a small and a large library.
    // STARTUP_BENCH_OPS_SIZES="10000" measures only the listed sizes.
    QList<int> sizes = {1000, 10000};
    if (qEnvironmentVariableIsSet("STARTUP_BENCH_OPS_SIZES")) {
        sizes.clear();
        for (const QString& size :
             qEnvironmentVariable("STARTUP_BENCH_OPS_SIZES").split(' ', Qt::SkipEmptyParts))
            sizes.append(size.toInt());
    }
    for (int tracks : sizes) {
        QTemporaryDir opsDir;
        QCoro::waitFor(generate(opsDir.path(), tracks, 64));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(app.applicationFilePath(), {"--ops", opsDir.path(), QString::number(kChanges)});
        child.waitForFinished(600000);
        std::printf("UI thread per change, %d tracks, ms (target <= 5 from the notification):\n%s", tracks,
                    child.readAllStandardOutput().constData());
    }
    return 0;
}
