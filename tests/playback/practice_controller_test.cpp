/*
 * Tests PracticeController over a real StorageService whose user folders point into a temporary
 * directory, with the engine on virtual time. Each test starts a playlist from the fixture, calls
 * settle() so the controller notices the current track, then issues requests through call() and
 * checks both the controller's accessors and the engine's practice tempo and loop. Building the
 * stores a second time stands in for restarting the program. Beat arithmetic throughout uses the
 * 120 BPM grid: one beat every 500 ms, 300 beats from 0 s to 149.5 s.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "engine_fixture.h"
#include "library/storage_service.h"
#include "state/practice_controller.h"
#include "support/await.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

// The controller over a real settings store in a temporary folder and the engine on virtual time.
class PracticeControllerTest : public EngineTest {
protected:
    PracticeControllerTest() { openStores(); }
    ~PracticeControllerTest() override {
        practice.reset();
        storage.reset();
    }
    // The controller is destroyed before the storage it was built over, because it is constructed
    // from a reference to *storage. Calling this again opens a fresh store on the same folders, so
    // anything read back afterwards came from disk.
    void openStores() {
        practice.reset();
        storage.reset();
        storage = std::make_unique<StorageService>();
        await(storage->init());
        practice = std::make_unique<PracticeController>(*engine, *storage);
    }
    // Tracks with different letters get different 64-character fileHash values, so their per-track
    // choices stay apart.
    static Track track(const QString& id, char hash) {
        Track t = makeTrack(id, regularGrid(120, 300));
        t.fileHash = QString(64, QLatin1Char(hash));
        return t;
    }
    // Runs a controller call; "" or the failure's text, as the pages get it.
    QString call(QCoro::Task<> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
    // The 300 ms advance plus the event drain lets the controller react to a track change before
    // the test reads from it.
    void settle() {
        advance(300ms);
        VirtualTime::drainEvents();
    }

    // Members initialise in declaration order, so the temporary directory exists before the folder
    // override points Documents and AppData inside it.
    QTemporaryDir m_dir;
    UserFoldersOverride folders{m_dir.filePath(QStringLiteral("Documents")),
                                m_dir.filePath(QStringLiteral("AppData"))};
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<PracticeController> practice;
};

TEST_F(PracticeControllerTest, ChoicesAreKeptPerTrackAndComeBackAfterARestart) {
    startPlaying({track("a", 'a'), track("b", 'b')}, 10.0);
    settle();
    ASSERT_TRUE(practice->hasTrack());
    EXPECT_EQ(call(practice->setTempoPercent(70)), "");
    // 10.24 s snaps to 10.0 s, and 8 counts of 0.5 s each put the end at 14.0 s.
    EXPECT_EQ(call(practice->setLoopCounts(8, 10'240)), ""); // snaps to the beat at 10.0 s
    EXPECT_EQ(call(practice->setCountIn(4)), "");
    EXPECT_EQ(call(practice->setClick(true, 2, 0.25)), "");
    EXPECT_EQ(practice->loopStartMs(), 10'000);
    EXPECT_EQ(practice->loopEndMs(), 14'000);
    EXPECT_EQ(practice->loopCounts(), 8);
    EXPECT_DOUBLE_EQ(engine->practiceTempo(), 0.7);
    ASSERT_TRUE(engine->loop());
    EXPECT_EQ(*engine->loop(), (AudioEngine::LoopSpan{10.0, 14.0}));

    // Another track has its own (default) choices; back on the first, its own return.
    run(engine->playAtIndex(1));
    settle();
    EXPECT_EQ(practice->tempoPercent(), 100);
    EXPECT_FALSE(practice->hasLoop());
    EXPECT_DOUBLE_EQ(engine->practiceTempo(), 1.0);
    EXPECT_FALSE(engine->loop());

    // A restart: a new store and controller. Track 0's choices must come back when it plays again.
    openStores();
    run(engine->playAtIndex(0));
    settle();
    EXPECT_EQ(practice->tempoPercent(), 70);
    EXPECT_EQ(practice->loopStartMs(), 10'000);
    EXPECT_EQ(practice->countIn(), 4);
    EXPECT_TRUE(practice->clickEnabled());
    EXPECT_EQ(practice->clickEvery(), 2);
    EXPECT_DOUBLE_EQ(practice->clickVolume(), 0.25);
    EXPECT_DOUBLE_EQ(engine->practiceTempo(), 0.7);
}

TEST_F(PracticeControllerTest, LoopEndsSnapToTheNearestBeat) {
    startPlaying({track("a", 'a')}, 10.0);
    settle();
    EXPECT_EQ(call(practice->setLoopStartAt(20'240)), ""); // beats every 500 ms: 20.0 is nearest
    EXPECT_EQ(practice->loopStartMs(), 20'000);
    // With no loop yet, setting the start alone gives a loop of 8 counts.
    EXPECT_EQ(practice->loopCounts(), 8);
    EXPECT_EQ(call(practice->setLoopEndAt(21'760)), ""); // 22.0 is nearest
    EXPECT_EQ(practice->loopEndMs(), 22'000);
    // 22.0 − 20.0 = 2 s, and 2 s / 0.5 s = 4 counts.
    EXPECT_EQ(practice->loopCounts(), 4);
    // Counts run from the loop's start, whatever the position.
    EXPECT_EQ(call(practice->setLoopCounts(16, 90'000)), "");
    EXPECT_EQ(practice->loopStartMs(), 20'000);
    // The start stays at 20.0 s instead of following 90 s, and 20 + 16 × 0.5 = 28 s.
    EXPECT_EQ(practice->loopEndMs(), 28'000);
    // Starting the track again ends the engine's loop; the track's own loop comes back with it.
    run(engine->playAtIndex(0));
    settle();
    ASSERT_TRUE(engine->loop());
    EXPECT_EQ(*engine->loop(), (AudioEngine::LoopSpan{20.0, 28.0}));
    EXPECT_EQ(call(practice->clearLoop()), "");
    EXPECT_FALSE(practice->hasLoop());
    EXPECT_FALSE(engine->loop());
}

TEST_F(PracticeControllerTest, BadRequestsSayWhyAndChangeNothing) {
    EXPECT_EQ(call(practice->setTempoPercent(80)), "Nothing is playing");
    Track gridless = track("g", 'g');
    gridless.beatGrid = nullptr;
    startPlaying({track("a", 'a'), gridless}, 10.0);
    settle();
    ASSERT_EQ(call(practice->setLoopCounts(8, 10'000)), "");
    // Kept so that each rejected request below can be shown to leave the controller's state
    // exactly as it was.
    const PracticeState before = practice->state();
    struct Case {
        QCoro::Task<> (*request)(PracticeController&);
        const char* error;
    };
    const Case cases[] = {
        {[](PracticeController& p) { return p.setTempoPercent(49); },
         "The practice tempo goes from 50% to 120%"},
        {[](PracticeController& p) { return p.setTempoPercent(121); },
         "The practice tempo goes from 50% to 120%"},
        {[](PracticeController& p) { return p.setLoopEndAt(9'000); },
         "The loop's end must come after its start"},
        {[](PracticeController& p) { return p.setLoopCounts(6, 0); }, "A loop is 4, 8, 16 or 32 counts long"},
        {[](PracticeController& p) { return p.setCountIn(3); }, "A count-in is 0, 4 or 8 clicks"},
        {[](PracticeController& p) { return p.setClick(true, 3, 0.5); },
         "The click sounds on every beat or every other"},
        {[](PracticeController& p) { return p.setClick(true, 1, 1.5); },
         "The click's volume goes from 0 to 1"},
        {[](PracticeController& p) { return p.setClick(true, 1, std::nan("")); },
         "The click's volume goes from 0 to 1"},
        {[](PracticeController& p) {
             return p.startTrainer({80, 5, 2, 70, true});
         },
         "The trainer's target must not be below its start"},
        {[](PracticeController& p) {
             return p.startTrainer({70, 0, 2, 100, true});
         },
         "The trainer's step must be at least 1%"},
    };
    // Each message is compared word for word, the same text the pages would show.
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.request(*practice)), QString::fromUtf8(c.error));
        EXPECT_EQ(practice->state(), before) << c.error;
    }
    // 300 beats end at 149.5 s.
    EXPECT_EQ(call(practice->clearLoop()), "");
    // 140 + 32 × 0.5 = 156 s, past the last beat at 149.5 s, so the request is refused.
    EXPECT_EQ(call(practice->setLoopCounts(32, 140'000)),
              "The track's beats end before 32 counts from there");

    run(engine->playAtIndex(1));
    settle();
    // The second track has a null beatGrid, so loop requests fail on it while tempo requests still
    // succeed.
    EXPECT_EQ(call(practice->setLoopCounts(8, 10'000)), "This track has no beats to loop on yet");
    EXPECT_EQ(call(practice->setTempoPercent(60)), ""); // the tempo needs no beats
}

TEST_F(PracticeControllerTest, TheTrainerStepsTheTempoOnEveryRepetitionOfTheLoop) {
    startPlaying({track("a", 'a'), track("b", 'b')}, 9.0);
    settle();
    ASSERT_EQ(call(practice->setLoopCounts(4, 10'000)), "");
    ASSERT_EQ(call(practice->startTrainer({70, 10, 2, 90, false})), "");
    EXPECT_TRUE(practice->trainerActive());
    // 70 % to 90 % in steps of 10 makes 3 steps, and each step is held for 2 loop passes.
    EXPECT_EQ(practice->trainerText(), "Step 1 of 3: 70% (1 of 2 times)");
    EXPECT_DOUBLE_EQ(engine->practiceTempo(), 0.7);
    // Connected after the trainer has already set 70 %, so only the later steps are recorded.
    std::vector<int> heard;
    QObject::connect(practice.get(), &PracticeController::settingsChanged,
                     [&]() { heard.push_back(practice->tempoPercent()); });
    // 2 s of track per pass: 70 % twice, 80 % twice, 90 % twice, then the track plays on at 90 %.
    advance(30s);
    VirtualTime::drainEvents();
    EXPECT_EQ(heard, (std::vector<int>{80, 90}));
    EXPECT_FALSE(practice->trainerActive());
    EXPECT_EQ(practice->tempoPercent(), 90);
    EXPECT_TRUE(practice->hasLoop()); // the user's loop stays
}

TEST_F(PracticeControllerTest, WithoutALoopTheTrainerRepeatsTheWholeTrackAndLetsItGoWhenStopped) {
    startPlaying({track("a", 'a')}, 9.0);
    settle();
    ASSERT_EQ(call(practice->startTrainer({70, 5, 2, 100, true})), "");
    EXPECT_EQ(practice->loopStartMs(), 0);
    // Without a user loop, the trainer loops from 0 to the last beat at 149.5 s.
    EXPECT_EQ(practice->loopEndMs(), 149'500);
    ASSERT_EQ(call(practice->stopTrainer()), "");
    EXPECT_FALSE(practice->trainerActive());
    // Stopping the trainer removes the loop it made but leaves the tempo at its starting 70 %.
    EXPECT_FALSE(practice->hasLoop());
    EXPECT_EQ(practice->tempoPercent(), 70);
}

TEST_F(PracticeControllerTest, TheCountInShowsWhileItRunsAndEndsWithPause) {
    QTemporaryDir sounds;
    engine->countInFolder = sounds.path();
    startPlaying({track("a", 'a')}, 10.0);
    settle();
    EXPECT_EQ(call(practice->setCountIn(4)), "");
    run(engine->pause());
    std::vector<std::pair<bool, int>> seen;
    QObject::connect(practice.get(), &PracticeController::countingChanged,
                     [&]() { seen.emplace_back(practice->countingIn(), practice->countInRemaining()); });
    run(engine->play());
    // A play that runs to completion reports every click down to 1, then the end of the count-in.
    const std::vector<std::pair<bool, int>> counted{{true, 4}, {true, 3}, {true, 2}, {true, 1}, {false, 0}};
    EXPECT_EQ(seen, counted);

    seen.clear();
    run(engine->pause());
    // Kept unawaited, so the count-in is still running when the test pauses.
    auto playing = engine->play();
    advance(900ms); // past the second click
    run(engine->pause());
    // Pausing partway through ends the count-in after the second click, so only 4 and 3 are seen
    // before it reports false.
    const std::vector<std::pair<bool, int>> stopped{{true, 4}, {true, 3}, {false, 0}};
    EXPECT_EQ(seen, stopped);
    EXPECT_FALSE(practice->countingIn());
}

} // namespace
} // namespace parvolane::test
