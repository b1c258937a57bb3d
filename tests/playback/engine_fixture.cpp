/*
 * Builds test beat grids and tracks, and an EngineTest fixture that drives a real AudioEngine on
 * virtual time over TestPlayers it hands the engine through a factory. Each player the factory
 * makes is recorded in m_players in creation order, so index 0 is the first deck's player. Every
 * snapshot and transition the engine signals is appended to `published` and `transitions`. The
 * helpers run engine coroutines to completion on `time`, so each call finishes before the next
 * step of a test.
 */
#include "engine_fixture.h"

#include <cmath>

namespace parvolane::test {

using namespace std::chrono_literals;

// Beat i falls at first + i·60/bpm: at 120 bpm from 0 that is 0, 0.5, 1.0 s. With `envelope`, the
// onset envelope sits at 0.05 in each 512/48000 s hop and is 1.0 in the frame nearest each beat.
BeatGridPtr regularGrid(double bpm, int beats, double first, double confidence, bool envelope) {
    auto grid = std::make_shared<BeatGrid>();
    grid->bpm = bpm;
    grid->confidence = confidence;
    for (int i = 0; i < beats; ++i) {
        grid->beatTimes.push_back(first + i * 60.0 / bpm);
        grid->beatStrength.push_back(1.0);
    }
    if (envelope && beats > 0) {
        grid->hopSeconds = 512.0 / 48000.0;
        // The envelope reaches two seconds past the last beat. For 360 beats at 120 bpm the last
        // beat is at 179.5 s, and 181.5 · 48000 / 512 truncates to 17015 frames.
        const auto frames = static_cast<std::size_t>((grid->beatTimes.back() + 2.0) / grid->hopSeconds);
        grid->onsetEnvelope.assign(frames, 0.05);
        for (double t : grid->beatTimes) {
            const auto f = static_cast<std::size_t>(std::lround(t / grid->hopSeconds));
            // Rounding to the nearest frame could name one past the end, so the index is checked
            // before writing.
            if (f < frames) grid->onsetEnvelope[f] = 1.0;
        }
    }
    return grid;
}

// The path /music/<id>.wav is what tests match in failingPaths and path(). The 180000 ms duration
// is the 180 s the state tests expect.
Track makeTrack(const QString& id, BeatGridPtr grid) {
    Track t;
    t.id = id;
    t.filePath = QStringLiteral("/music/") + id + QStringLiteral(".wav");
    t.title = id;
    t.artist = QStringLiteral("Imported track");
    t.durationMs = 180000;
    t.fileHash = QString(64, QLatin1Char('0'));
    t.beatGrid = std::move(grid);
    return t;
}

EngineTest::EngineTest() {
    engine = std::make_unique<AudioEngine>(
        [this]() {
            // The engine owns each player; m_players keeps a raw pointer, which is valid only
            // while `engine` lives.
            auto player = std::make_unique<TestPlayer>(time, static_cast<int>(m_players.size()));
            m_players.push_back(player.get());
            return player;
        },
        time);
    QObject::connect(engine.get(), &AudioEngine::snapshotPublished,
                     [this](const EngineSnapshot& s) { published.push_back(s); });
    QObject::connect(engine.get(), &AudioEngine::transitionStarted,
                     [this](const TransitionInfo& info) { transitions.push_back(info); });
}

EngineTest::~EngineTest() {
    // The engine goes first, so events still queued are drained after it is destroyed, while the
    // fixture's own members still exist.
    engine.reset();
    VirtualTime::drainEvents();
}

void EngineTest::run(QCoro::Task<> task) {
    // runOn returns an empty exception_ptr on success; a failure inside the coroutine surfaces
    // here as a thrown exception.
    if (auto error = runOn(time, std::move(task))) std::rethrow_exception(error);
}

void EngineTest::startPlaying(const QList<Track>& tracks, double fromSeconds) {
    run(engine->loadPlaylist(tracks));
    // The seek runs only for a positive start. 60.0 s becomes 60000 ms.
    if (fromSeconds > 0.0) run(engine->seek(std::chrono::milliseconds(std::llround(fromSeconds * 1000))));
    run(engine->play());
}

void EngineTest::skipToALateLoadingTrack(const BeatGridPtr& outgoing, const BeatGridPtr& incoming,
                                         std::chrono::milliseconds loadDelay) {
    startPlaying({makeTrack("a", outgoing), makeTrack("b", incoming)}, 60.0);
    // The decks are resolved before anything else changes, because active() and standby() depend
    // on which deck is active at the moment they are called.
    TestPlayer& in = standby();
    TestPlayer& out = active();
    // Replacing "b" with "x" at the same place makes the preloaded track stale, so the skip has to
    // load "x" on the standby deck and wait out `loadDelay`.
    engine->updatePlaylist({makeTrack("a", outgoing), makeTrack("x", incoming)});
    in.loadDelay = loadDelay;
    // The −1 defaults let a test tell whether onPlay ran at all.
    lateStart = {};
    in.onPlay = [this, &in, &out]() {
        lateStart.outgoingAtPlay = seconds(out.position());
        lateStart.incomingAtPlay = seconds(in.position());
    };
    advance(std::chrono::milliseconds(200));
    run(engine->skipNext());
}

bool EngineTest::runUntilTransitionEnds(std::chrono::microseconds limit) {
    // Only snapshots published after this call are examined. Starting at max(seen, 1) compares
    // each new snapshot with the one before it, possibly the last old one, looking for
    // isTransitioning going from true to false.
    const std::size_t seen = published.size();
    return time.advanceUntil(
        [&]() {
            for (std::size_t i = std::max<std::size_t>(seen, 1); i < published.size(); ++i)
                if (published[i - 1].isTransitioning && !published[i].isTransitioning) return true;
            return false;
        },
        limit);
}

} // namespace parvolane::test
