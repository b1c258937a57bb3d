// parvolane-play: plays audio files as a playlist through the program's engine, headless, and prints what
// happens as JSON lines: one per transition and one per change of the current index or the playing state.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <QCoroTask>
#include <QCoroTimer>

#include "analysis/beat_analysis_service.h"
#include "models/json.h"
#include "platform/mpv_audio_player.h"
#include "playback/audio_engine.h"
#include "playback/beat_reading.h"
#include "playback/beat_starter.h"
#include "playback/practice_beats.h"

namespace {

using namespace parvolane;

// Printed to stderr after the error message when parseArguments fails; main then returns 2. The
// hidden options --poll-only-start, --steady-speed and --plain-starts are not listed.
constexpr const char* kUsage =
    "Usage: parvolane-play [--crossfade-beats N] [--no-tempo-match] [--order sequential|random]\n"
    "                      [--repeat off|one|all] [--start-near-end SECONDS] [--skip-at SECONDS]...\n"
    "                      [--audio-output NAME] [--practice-tempo PERCENT] [--click 1|2] [--count-in 4|8]\n"
    "                      [--loop-beats FROM COUNTS] [--play-for SECONDS] FILE...\n"
    "Plays the files as a playlist with beat-synced transitions and prints one JSON line per transition\n"
    "and per change of the current track or of the playing state (times in seconds since the playlist\n"
    "was loaded; positions in seconds of the track). Ends when playback ends.\n"
    "A transition line gives: from/to (indices), firedAt (outgoing position when it fired), beat (the\n"
    "outgoing beat it starts on, or null), outgoingAtStart (outgoing position read just before the incoming\n"
    "deck started), incomingStart (the chosen incoming beat), incomingAtStart (where the incoming deck\n"
    "started: incomingStart plus the outgoing phase past its beat times ratio, when ready late), ratio and\n"
    "fade (seconds); and, for measuring: automatic (planned for the end of the track, not a skip),\n"
    "plannedBeat (the beat chosen, before it was refined to the drum; null without one), startTime (when "
    "the\n"
    "incoming deck was started, on the clock of time), startVsBeat (outgoingAtStart minus beat; null "
    "without\n"
    "a beat), caughtUp (ready only after the beat, so started by the outgoing phase), loop (the jump back\n"
    "of a loop), outgoingBpm and incomingBpm (the tempos read where the tracks meet, 0 when not read).\n"
    "--crossfade-beats N       crossfade length in beats of the outgoing track (1 to 16, default 4)\n"
    "--no-tempo-match          play every track at its own speed\n"
    "--order, --repeat         playback order and repeat mode (default sequential, off)\n"
    "--start-near-end SECONDS  move each track to this many seconds before its end when it becomes current\n"
    "--skip-at SECONDS         ask for the next track at this time after the start (repeatable)\n"
    "--audio-output NAME       mpv audio output, for example null (default: the system's)\n"
    "--practice-tempo PERCENT  play at this practice tempo (50 to 120, pitch kept)\n"
    "--click EVERY             a click on every beat (1) or every other (2), at full volume\n"
    "--count-in CLICKS         count in 4 or 8 clicks before the first track starts\n"
    "--loop-beats FROM COUNTS  loop COUNTS beats of the first track from its beat nearest FROM seconds\n"
    "--play-for SECONDS        stop after this long (a loop plays on otherwise)\n";

struct Options {
    double crossfadeBeats = 4.0;
    bool tempoMatch = true;
    bool pollOnlyStart = false; // hidden: the measurement anchor of bench/beat_offset.sh
    // Hidden, for bench/beat_offset.sh: the first file alone on one deck at this speed, to its end.
    std::optional<double> steadySpeed;
    // Hidden, for bench/beat_offset.sh: this many starts on two plain decks, without the engine.
    int plainStarts = 0;
    PlaybackOrder order = PlaybackOrder::sequential;
    RepeatMode repeat = RepeatMode::off;
    std::optional<double> startNearEnd;
    QList<double> skipAt;
    QString audioOutput;
    QStringList files;
    // A speed factor: the accepted percentage from 50 to 120 is divided by 100, so 90 becomes 0.9.
    double practiceTempo = 1.0;
    int clickEvery = 0; // 0: no click
    // Number of count-in clicks; parseArguments only sets 4 or 8, and 0 means none.
    int countIn = 0;
    // The loop's start time in seconds and its length in beats (1 to 64).
    std::optional<std::pair<double, int>> loopBeats;
    std::optional<double> playFor;
};

// Parses text as a double and accepts it only inside the inclusive range. With min 1 and max 16,
// "16" gives 16, while "17" or "four" give nullopt.
std::optional<double> number(const QString& text, double min, double max) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || value < min || value > max) return std::nullopt;
    return value;
}

// Returns an error message, or nothing when the arguments are good.
std::optional<QString> parseArguments(const QStringList& args, Options& o) {
    bool onlyFiles = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        // Consumes the next argument by advancing i, or gives nullopt at the end of the list;
        // --loop-beats calls it twice to take two values.
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // Unlike parvolane-analyze, anything not starting with two dashes is a file, including a
        // single-dash word such as -x.
        if (onlyFiles || !arg.startsWith(QLatin1String("--"))) {
            o.files << arg;
        } else if (arg == QLatin1String("--")) {
            onlyFiles = true;
        } else if (arg == QLatin1String("--no-tempo-match")) {
            o.tempoMatch = false;
        } else if (arg == QLatin1String("--poll-only-start")) {
            o.pollOnlyStart = true;
        } else if (arg == QLatin1String("--steady-speed")) {
            const auto v = value();
            const auto n = v ? number(*v, 0.5, 2.0) : std::nullopt;
            if (!n) return QStringLiteral("--steady-speed needs a speed from 0.5 to 2");
            o.steadySpeed = *n;
        } else if (arg == QLatin1String("--plain-starts")) {
            const auto v = value();
            const auto n = v ? number(*v, 1.0, 1000.0) : std::nullopt;
            if (!n) return QStringLiteral("--plain-starts needs a count from 1 to 1000");
            // The count is truncated, so 2.7 gives 2.
            o.plainStarts = static_cast<int>(*n);
        } else if (arg == QLatin1String("--crossfade-beats")) {
            const auto v = value();
            const auto n = v ? number(*v, 1.0, 16.0) : std::nullopt;
            if (!n) return QStringLiteral("--crossfade-beats needs a number from 1 to 16");
            o.crossfadeBeats = *n;
        } else if (arg == QLatin1String("--order")) {
            const auto v = value();
            if (!v || (*v != QLatin1String("sequential") && *v != QLatin1String("random")))
                return QStringLiteral("--order needs sequential or random");
            o.order = playbackOrderFromName(*v);
        } else if (arg == QLatin1String("--repeat")) {
            const auto v = value();
            if (!v ||
                (*v != QLatin1String("off") && *v != QLatin1String("one") && *v != QLatin1String("all")))
                return QStringLiteral("--repeat needs off, one or all");
            o.repeat = repeatModeFromName(*v);
        } else if (arg == QLatin1String("--start-near-end")) {
            const auto v = value();
            const auto n = v ? number(*v, 0.0, 1e6) : std::nullopt;
            if (!n) return QStringLiteral("--start-near-end needs a number of seconds");
            o.startNearEnd = *n;
        } else if (arg == QLatin1String("--skip-at")) {
            const auto v = value();
            const auto n = v ? number(*v, 0.0, 1e6) : std::nullopt;
            if (!n) return QStringLiteral("--skip-at needs a number of seconds");
            o.skipAt << *n;
        } else if (arg == QLatin1String("--practice-tempo")) {
            const auto v = value();
            const auto n = v ? number(*v, 50, 120) : std::nullopt;
            if (!n) return QStringLiteral("--practice-tempo needs a percentage from 50 to 120");
            o.practiceTempo = *n / 100.0;
        } else if (arg == QLatin1String("--click")) {
            const auto v = value();
            // An empty optional compares unequal to both strings, so a missing value returns the
            // error before v is dereferenced.
            if (v != QLatin1String("1") && v != QLatin1String("2"))
                return QStringLiteral("--click needs 1 or 2");
            o.clickEvery = v->toInt();
        } else if (arg == QLatin1String("--count-in")) {
            const auto v = value();
            if (v != QLatin1String("4") && v != QLatin1String("8"))
                return QStringLiteral("--count-in needs 4 or 8");
            o.countIn = v->toInt();
        } else if (arg == QLatin1String("--loop-beats")) {
            const auto from = value();
            const auto counts = value();
            // Both values are consumed before either is checked, so a bad FROM still takes the
            // next argument as COUNTS.
            const auto f = from ? number(*from, 0, 1e6) : std::nullopt;
            const auto c = counts ? number(*counts, 1, 64) : std::nullopt;
            if (!f || !c) return QStringLiteral("--loop-beats needs a time in seconds and a number of beats");
            o.loopBeats = std::make_pair(*f, static_cast<int>(*c));
        } else if (arg == QLatin1String("--play-for")) {
            const auto v = value();
            const auto n = v ? number(*v, 0.1, 1e6) : std::nullopt;
            if (!n) return QStringLiteral("--play-for needs a number of seconds");
            o.playFor = *n;
        } else if (arg == QLatin1String("--audio-output")) {
            const auto v = value();
            if (!v) return QStringLiteral("--audio-output needs a name");
            o.audioOutput = *v;
        } else {
            return QStringLiteral("unknown option ") + arg;
        }
    }
    // Options alone, with no file, are an error.
    if (o.files.isEmpty()) return QStringLiteral("no files given");
    return std::nullopt;
}

// Microseconds to seconds: 1,500,000 µs gives 1.5.
double seconds(std::chrono::microseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

// Flushed per line so a process reading the pipe sees each event when it happens.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Session {
public:
    // m_options is declared before m_engine, so it is initialised first and m_engine's initialiser
    // can read m_options.audioOutput; reordering those members would break this. Construction can
    // throw, which main catches.
    explicit Session(Options options)
        : m_options(std::move(options)),
          m_engine(AudioEngine::mpvPlayerFactory(m_options.audioOutput), TimeSource::system()) {}

    // Picks one mode. --steady-speed plays without analysing, and --plain-starts runs after
    // analysis but without the engine. Otherwise the engine plays the playlist. In the engine mode
    // this returns 0 once play() has started, and the run ends later through onSnapshot's end
    // check or --play-for.
    QCoro::Task<int> run() {
        if (m_options.steadySpeed) co_return co_await playSteadily(*m_options.steadySpeed);
        const auto tracks = co_await analyseFiles();
        if (!tracks) co_return 1;
        if (m_options.plainStarts > 0) co_return co_await startPlainDecks(*tracks, m_options.plainStarts);

        m_engine.crossfadeBeats = m_options.crossfadeBeats;
        m_engine.tempoMatchEnabled = m_options.tempoMatch;
        m_engine.startOnPollTick = m_options.pollOnlyStart;
        m_engine.onsetFinder = AudioEngine::audioOnsetFinder();
        m_engine.setOrder(m_options.order);
        m_engine.setRepeatMode(m_options.repeat);
        // Both signals are connected before loading, so nothing published while loading is missed.
        QObject::connect(&m_engine, &AudioEngine::transitionStarted,
                         [this](const TransitionInfo& info) { printTransition(info); });
        QObject::connect(&m_engine, &AudioEngine::snapshotPublished,
                         [this](const EngineSnapshot& s) { onSnapshot(s); });

        // Restarts the clock so event times count from the playlist load, as the usage text
        // states.
        m_started = std::chrono::steady_clock::now();
        co_await m_engine.loadPlaylist(*tracks);
        // After loading, a negative current index means the first file could not be made current.
        if (m_engine.snapshot().currentIndex < 0) {
            std::fprintf(stderr, "the first file cannot be played\n");
            co_return 1;
        }
        co_await moveNearEnd();
        if (!co_await applyPractice()) co_return 1;
        for (double at : m_options.skipAt) {
            // Each timer counts from this point, after loading, seeking and practice setup, not
            // from the load; 2.5 s becomes 2500 ms. Using &m_engine as the context drops pending
            // timers if the engine is destroyed.
            QTimer::singleShot(std::chrono::milliseconds(std::llround(at * 1000)), &m_engine, [this]() {
                // The skip runs as a detached coroutine; the timer callback does not wait for it.
                [](AudioEngine& engine) -> QCoro::Task<> { co_await engine.skipNext(); }(m_engine);
            });
        }
        co_await m_engine.play();
        co_return 0;
    }

private:
    // The practice options: tempo, click, count-in and loop over the first track.
    QCoro::Task<bool> applyPractice() {
        m_engine.setPracticeTempo(m_options.practiceTempo);
        // Count-in material goes into this run's temporary folder.
        m_engine.countInFolder = m_cache.path();
        m_engine.countInClicks = m_options.countIn;
        // Prints one JSON line per count-in change, giving the clicks still to come.
        QObject::connect(&m_engine, &AudioEngine::countInChanged, [this](int remaining) {
            std::string line;
            json::Writer w(line);
            w.beginObject();
            w.key("event");
            w.string("countIn");
            w.key("time");
            w.number(elapsed());
            w.key("remaining");
            w.integer(remaining);
            w.endObject();
            printLine(line);
        });
        if (m_options.clickEvery > 0) {
            m_engine.clickFinder =
                AudioEngine::renderedClickFinder(m_cache.path() + QStringLiteral("/clicks"));
            // Full volume as the usage text states; every is 1 or 2 from --click.
            m_engine.setClick({.enabled = true, .every = m_options.clickEvery, .volume = 1.0});
            // The first track is cued again with its click.
            const QString clicks = m_cache.path() + QStringLiteral("/clicks");
            // Polls every 50 ms until a .wav file appears in the clicks folder, giving up silently
            // after 600 polls (30 s), then waits a further 300 ms.
            for (int i = 0;
                 i < 600 && QDir(clicks).entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty(); ++i)
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        }
        // Requires a reliable grid on the active track. Otherwise, or when the practice helpers
        // throw, an error is printed and false makes run return 1.
        if (m_options.loopBeats) {
            const auto track = m_engine.activeTrack();
            if (!track || !track->hasReliableGrid()) {
                std::fprintf(stderr, "--loop-beats: the first file has no beats\n");
                co_return false;
            }
            try {
                const auto& grid = *track->beatGrid;
                // When no nearest beat is found, value_or(0) starts the loop on the first beat.
                const auto index = practice::nearestBeatIndex(grid, m_options.loopBeats->first);
                const PracticeLoop loop =
                    practice::loopOfCounts(grid, index.value_or(0), m_options.loopBeats->second);
                // The loop is computed in milliseconds and handed to the engine in seconds.
                m_engine.setLoop(AudioEngine::LoopSpan{practice::toSeconds(loop.startMs),
                                                       practice::toSeconds(loop.endMs)});
            } catch (const std::exception& e) {
                std::fprintf(stderr, "--loop-beats: %s\n", e.what());
                co_return false;
            }
        }
        // Ends the run with status 0 after the given time, whatever is playing; the time counts
        // from here rather than from the load.
        if (m_options.playFor)
            QTimer::singleShot(std::chrono::milliseconds(std::llround(*m_options.playFor * 1000)), &m_engine,
                               []() { QCoreApplication::exit(0); });
        co_return true;
    }

    // One deck made as the engine makes its decks, at one speed from the start of the file to its end.
    QCoro::Task<int> playSteadily(double speed) {
        // Only the first file is used, at the given speed and full volume; no analysis is done
        // here.
        const auto player = AudioEngine::mpvPlayerFactory(m_options.audioOutput)();
        co_await player->load(m_options.files.front());
        player->setSpeed(speed);
        player->setVolume(1.0);
        co_await player->play();
        // Polls every 100 ms until the player reports completed, then ends the app itself, since
        // main only exits on a nonzero status.
        while (player->processingState() != ProcessingState::completed)
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        QCoreApplication::exit(0);
        co_return 0;
    }

    // Builds one Track per argument, in order. A missing file or any exception aborts the whole
    // list with nullopt, which makes run return 1.
    QCoro::Task<std::optional<QList<Track>>> analyseFiles() {
        QList<Track> tracks;
        const BeatAnalysisService analysis(m_cache.path());
        for (const QString& file : m_options.files) {
            if (!QFileInfo(file).isFile()) {
                std::fprintf(stderr, "%s: no such file\n", file.toLocal8Bit().constData());
                co_return std::nullopt;
            }
            try {
                Track track;
                // Each entry gets a fresh id, so a file given twice becomes two playlist entries
                // that share hash, duration and grid.
                track.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                track.filePath = file;
                track.title = QFileInfo(file).completeBaseName();
                track.artist = QStringLiteral("Imported track");
                track.fileHash = co_await BeatAnalysisService::hashFile(file);
                // A file given several times is probed and analysed once.
                if (const auto known = m_analysed.constFind(track.fileHash); known != m_analysed.cend()) {
                    track.durationMs = known->durationMs;
                    track.beatGrid = known->beatGrid;
                } else {
                    const auto length = co_await MpvAudioPlayer::probeDuration(file);
                    // A failed probe leaves the duration at 0, which moveNearEnd treats as
                    // unknown.
                    track.durationMs = length ? length->count() / 1000 : 0;
                    track.beatGrid = co_await analysis.analyze(file, track.fileHash);
                    m_analysed.insert(track.fileHash, track);
                }
                tracks << track;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", file.toLocal8Bit().constData(), e.what());
                co_return std::nullopt;
            }
        }
        co_return tracks;
    }

    // The floor under the engine's starts: two decks made as the engine makes them, both listed beats aimed
    // as the engine aims them (by their drums' phase), the second deck paused on its aim and unpaused when a
    // spin on the first one's position reaches its own; it plays four beats, pauses, and the next start
    // follows. No fade, no engine.
    QCoro::Task<int> startPlainDecks(const QList<Track>& tracks, int starts) {
        // Needs a reliable grid with at least 16 beats. The incoming beat index chosen below
        // always stays at least 8 beats before the end.
        const auto usable = [](const Track& t) {
            return t.beatGrid && t.beatGrid->isReliable() && t.beatGrid->beatTimes.size() >= 16;
        };
        if (tracks.size() < 2 || !usable(tracks[0]) || !usable(tracks[1])) {
            std::fprintf(stderr, "--plain-starts needs two files with a clear beat, 16 beats or more\n");
            co_return 1;
        }
        const auto factory = AudioEngine::mpvPlayerFactory(m_options.audioOutput);
        const auto outgoing = factory();
        const auto incoming = factory();
        const auto onset = AudioEngine::audioOnsetFinder();
        const BeatGrid& outGrid = *tracks[0].beatGrid;
        const BeatGrid& inGrid = *tracks[1].beatGrid;
        co_await outgoing->load(tracks[0].filePath);
        co_await incoming->load(tracks[1].filePath);
        outgoing->setVolume(1.0);
        incoming->setVolume(1.0);
        co_await outgoing->play();
        // A stream just opened is heard sooner than its position says: the first start waits for it to
        // settle.
        co_await QCoro::sleepFor(std::chrono::seconds(2));
        auto& time = TimeSource::system();
        const auto position = [](const AudioPlayer& p) { return seconds(p.position()); };
        m_started = std::chrono::steady_clock::now();
        for (int n = 0; n < starts; ++n) {
            // Back near the start before the end of the file, with time for the recording to hear it alone.
            if (position(*outgoing) > outGrid.beatTimes.back() - 8.0) {
                co_await outgoing->seek(std::chrono::seconds(1));
                co_await QCoro::sleepFor(std::chrono::milliseconds(1700));
            }
            // The outgoing beat is the first one at least 0.5 s ahead: at 10.2 s, it is the first
            // beat at or after 10.7 s. lower_bound relies on beatTimes being sorted.
            const double after = position(*outgoing) + 0.5;
            const auto next = std::lower_bound(outGrid.beatTimes.begin(), outGrid.beatTimes.end(), after);
            // With no beat left the loop ends early; the decks are still stopped and the status is
            // 0.
            if (next == outGrid.beatTimes.end()) break;
            // Incoming beats step by 4 from index 8, wrapping modulo size minus 8. With 40 beats
            // the indices are 8, 12, ..., 28, and then 32 % 32 gives 0, so every pick leaves at
            // least 8 beats after it.
            const double inBeat = inGrid.beatTimes[(8 + 4 * n) % (inGrid.beatTimes.size() - 8)];
            // Aimed as the engine aims: both decks by their drums' phase around the two beats.
            const BeatStarter::Meeting meeting{tracks[0].filePath, tracks[0].beatGrid, *next,
                                               tracks[1].filePath, tracks[1].beatGrid, inBeat};
            // The aimed meeting replaces both times; the unrefined outgoing beat is still reported
            // as plannedBeat.
            const BeatStarter::Meeting aimed = co_await BeatStarter::aimAtOnsets(onset, meeting);
            const double beat = aimed.beat;
            const double start = aimed.start;
            const auto outReading = BeatReading::around(outGrid, beat);
            const auto inReading = BeatReading::around(inGrid, start);
            // 0.5 s per beat when the outgoing tempo cannot be read; the period only sets how long
            // each start plays.
            const double period = outReading ? outReading->period() : 0.5;
            // Tempo is matched only when enabled and both sides have a reading; otherwise the
            // incoming deck plays at its own speed.
            const double ratio = m_options.tempoMatch && outReading && inReading
                                     ? matchedTempoRatio(outReading->bpm(), inReading->bpm())
                                     : 1.0;
            incoming->setSpeed(ratio);
            // The incoming deck is cued in microseconds (12.3456 s becomes 12,345,600 µs) while
            // the outgoing deck keeps playing.
            co_await incoming->seek(std::chrono::microseconds(std::llround(start * 1e6)));
            // A timer to just before the beat, then a spin on the position, as the engine waits.
            const double wait = beat - position(*outgoing) - 0.003;
            if (wait > 0.0) co_await time.sleep(std::chrono::microseconds(std::llround(wait * 1e6)), true);
            // Read before the spin. When it is already past the beat, the start is late, and the
            // lateness is printed after play.
            const double before = position(*outgoing);
            while (
                !time.spinUntil([&]() { return position(*outgoing) >= beat; }, std::chrono::milliseconds(5)))
                co_await time.sleep(std::chrono::milliseconds(1), true);
            const double at = position(*outgoing);
            const auto startedAt = time.now();
            co_await incoming->play();
            if (before > beat)
                std::fprintf(stderr, "start %d: ready %.1f ms after the beat\n", n, (before - beat) * 1e3);
            // Filled in the shape the engine reports, so the line matches engine transitions.
            // incomingAtStart equals start because nothing catches up, and fadeSeconds keeps
            // TransitionInfo's default.
            TransitionInfo info;
            info.fromIndex = 0;
            info.toIndex = 1;
            info.firedAtSeconds = before;
            info.beatSeconds = beat;
            info.outgoingAtStartSeconds = at;
            info.incomingStartSeconds = start;
            info.incomingAtStartSeconds = start;
            info.ratio = ratio;
            info.plannedBeatSeconds = *next;
            info.startedAt = startedAt;
            info.outgoingBpm = outReading ? outReading->bpm() : 0.0;
            info.incomingBpm = inReading ? inReading->bpm() : 0.0;
            printTransition(info);
            // Where the two decks' positions say they stand against each other, to compare with what is
            // heard: the incoming read between two outgoing reads, 0.3 s and 1.5 s after the start.
            std::string line;
            json::Writer w(line);
            w.beginObject();
            w.key("event");
            w.string("positions");
            w.key("start");
            w.integer(n);
            w.key("offsetsMs");
            w.beginArray();
            // Sleeps 300 and then 1200 ms, so the reads fall about 0.3 s and 1.5 s after the
            // start. Each offset is the incoming time since its start, scaled back by ratio, minus
            // the outgoing time since the beat, using the mean of the two outgoing reads around
            // the incoming one. For example, start 30, beat 60, ratio 1, incoming 30.302 and
            // outgoing 60.299 and 60.301 give +2 ms, with the incoming deck ahead.
            for (const int ms : {300, 1200}) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
                const double out1 = position(*outgoing);
                const double in = position(*incoming);
                const double out2 = position(*outgoing);
                w.number(((in - start) / ratio - ((out1 + out2) / 2.0 - beat)) * 1e3);
            }
            w.endArray();
            w.endObject();
            printLine(line);
            // Lets the incoming deck play four beats in all: 4 periods minus the 1.5 s already
            // spent. A period of 0.5 gives 500 ms; at a period of 0.3 the result is negative and
            // clamped to 0.
            co_await QCoro::sleepFor(
                std::chrono::milliseconds(std::max(0LL, std::llround(4 * 1000.0 * period) - 1500)));
            co_await incoming->pause();
            // The pause and 1.7 s of quiet separate one start from the next.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1700));
        }
        // This mode ends the app itself with status 0.
        outgoing->stop();
        incoming->stop();
        QCoreApplication::exit(0);
        co_return 0;
    }

    // Seconds since m_started as a fraction; this is the time field of every line.
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    }

    // Seeks the current track to its duration minus the option, so 200 s with 15 gives 185 s.
    // Nothing happens without the option, with an unknown duration, or when the option is at least
    // the track length, as 250 would be on that track.
    QCoro::Task<> moveNearEnd() {
        if (!m_options.startNearEnd) co_return;
        const auto track = m_engine.snapshot().currentTrack();
        if (!track || track->durationMs <= 0) co_return;
        const auto target =
            track->duration() - std::chrono::milliseconds(std::llround(*m_options.startNearEnd * 1000));
        if (target > std::chrono::microseconds::zero()) co_await m_engine.seek(target);
    }

    // Writes one transition line. The optional beat and plannedBeat become null when absent, and
    // startVsBeat is null whenever beat is.
    void printTransition(const TransitionInfo& info) {
        std::string line;
        json::Writer w(line);
        w.beginObject();
        w.key("event");
        w.string("transition");
        w.key("time");
        w.number(elapsed());
        w.key("from");
        w.integer(info.fromIndex);
        w.key("to");
        w.integer(info.toIndex);
        w.key("firedAt");
        w.number(info.firedAtSeconds);
        w.key("beat");
        if (info.beatSeconds) {
            w.number(*info.beatSeconds);
        } else {
            w.null();
        }
        w.key("outgoingAtStart");
        w.number(info.outgoingAtStartSeconds);
        w.key("incomingStart");
        w.number(info.incomingStartSeconds);
        w.key("incomingAtStart");
        w.number(info.incomingAtStartSeconds);
        w.key("ratio");
        w.number(info.ratio);
        w.key("fade");
        w.number(info.fadeSeconds);
        w.key("automatic");
        w.boolean(info.automatic);
        w.key("plannedBeat");
        if (info.plannedBeatSeconds) {
            w.number(*info.plannedBeatSeconds);
        } else {
            w.null();
        }
        w.key("startTime");
        // startedAt is taken as a steady_clock time point, so it is measured from m_started like
        // the time field.
        w.number(
            std::chrono::duration<double>(std::chrono::steady_clock::time_point(info.startedAt) - m_started)
                .count());
        w.key("startVsBeat");
        if (info.beatSeconds) {
            // Positive when the incoming deck started after the beat: outgoingAtStart 60.004
            // against beat 60.000 gives 0.004.
            w.number(info.outgoingAtStartSeconds - *info.beatSeconds);
        } else {
            w.null();
        }
        w.key("caughtUp");
        w.boolean(info.caughtUp);
        w.key("loop");
        w.boolean(info.loop);
        w.key("outgoingBpm");
        w.number(info.outgoingBpm);
        w.key("incomingBpm");
        w.number(info.incomingBpm);
        w.endObject();
        printLine(line);
    }

    // Prints a line only when the index or the playing state differs from the last snapshot; when
    // both change, the event is named index.
    void onSnapshot(const EngineSnapshot& s) {
        const bool indexChanged = s.currentIndex != m_lastIndex;
        const bool playingChanged = s.isPlaying != m_lastPlaying;
        m_lastIndex = s.currentIndex;
        m_lastPlaying = s.isPlaying;
        if (indexChanged || playingChanged) {
            std::string line;
            json::Writer w(line);
            w.beginObject();
            w.key("event");
            w.string(indexChanged ? "index" : "playing");
            w.key("time");
            w.number(elapsed());
            w.key("index");
            w.integer(s.currentIndex);
            w.key("isPlaying");
            w.boolean(s.isPlaying);
            w.key("position");
            w.number(seconds(s.position));
            w.endObject();
            printLine(line);
        }
        // Moves each new current track near its end. This is skipped while a transition is
        // running, before playback has ever started (run already moved the first track), and when
        // there is no current track.
        if (indexChanged && m_lastIndex >= 0 && !s.isTransitioning && m_everPlayed)
            runDetached(moveNearEnd());
        // Set after the move check, so the snapshot that first shows playing cannot trigger a
        // move.
        if (s.isPlaying) m_everPlayed = true;
        // Playback has ended when it stays stopped outside a transition.
        if (m_everPlayed && !s.isPlaying && !s.isTransitioning) {
            // The recheck reads the engine's current snapshot, not s, so a stop followed within
            // 500 ms by playing or a transition does not end the run.
            QTimer::singleShot(500, &m_engine, [this]() {
                if (!m_engine.snapshot().isPlaying && !m_engine.snapshot().isTransitioning)
                    QCoreApplication::exit(0);
            });
        }
    }

    // Starts the task without waiting for it; a std::exception it throws is printed to stderr
    // instead of escaping the coroutine.
    static void runDetached(QCoro::Task<> task) {
        [](QCoro::Task<> t) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }(std::move(task));
    }

    Options m_options;
    QTemporaryDir m_cache;            // decoded copies of non-WAV files live only for this run
    QHash<QString, Track> m_analysed; // by file hash
    AudioEngine m_engine;
    // Reset in run and startPlainDecks; this initial value only covers anything printed before
    // them.
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    // Starts at -1 so the first snapshot with any index counts as a change.
    int m_lastIndex = -1;
    bool m_lastPlaying = false;
    // Keeps the stopped state before the first play from being taken as the end.
    bool m_everPlayed = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // libmpv refuses to start under a locale whose decimal separator is not a point.
    std::setlocale(LC_NUMERIC, "C");

    Options options;
    // A usage error prints the reason and the usage text and returns 2, which stays apart from the
    // 1 of a failed run.
    if (const auto error = parseArguments(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "parvolane-play: %s\n%s", error->toLocal8Bit().constData(), kUsage);
        return 2;
    }
    std::unique_ptr<Session> session;
    try {
        // Building the session can throw; that exits with 1 before the event loop starts.
        session = std::make_unique<Session>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parvolane-play: %s\n", e.what());
        return 1;
    }
    // Deferred until app.exec() runs. The reference to session stays valid because session lives
    // until main returns.
    QTimer::singleShot(0, [&session]() {
        [](Session& s) -> QCoro::Task<> {
            int status = 1;
            try {
                status = co_await s.run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "parvolane-play: %s\n", e.what());
            }
            // Only failures exit here. A status of 0 means playback was left running, and the end
            // comes from onSnapshot, --play-for, or the mode's own exit.
            if (status != 0) QCoreApplication::exit(status);
        }(*session);
    });
    return app.exec();
}
