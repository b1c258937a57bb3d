/*
 * Tests the storage service, which keeps the library, beat grids and settings in three key-value
 * stores under the Documents folder. Each test runs in a temp dir with the user folders redirected
 * into it. start() opens a new service and awaits its init, and a restart drops the service and
 * calls start() again over the same files. seed() writes raw values into a store before a service
 * opens it, so tests can check how old, foreign or damaged entries are read. The tests cover
 * defaults, round trips, write ordering, sealing of the session token, store locking and per-file
 * practice choices.
 */
#include <QFileInfo>

#include <gtest/gtest.h>

#include "kvstore/store.h"
#include "library/storage_service.h"
#include "models/json.h"
#include "support/await.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

using kvstore::Value;

class StorageServiceTest : public TempDirTest {
protected:
    // Redirects Documents and AppData into the temp dir for as long as the fixture lives.
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    std::unique_ptr<StorageService> start() {
        auto service = std::make_unique<StorageService>();
        await(service->init());
        return service;
    }
    QString storeFile(const char* name) const {
        // Each store is the file Documents/<name>.kvs. fileSize and fileBytes read it directly to
        // see what actually reached disk.
        return path(QStringLiteral("Documents/%1.kvs").arg(QLatin1String(name)));
    }
    qint64 fileSize(const char* name) const { return QFileInfo(storeFile(name)).size(); }
    QByteArray fileBytes(const char* name) const {
        QFile f(storeFile(name));
        // A file that cannot be opened reads as empty bytes.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Writes raw values into a store before the service opens it, as an older or foreign writer might.
    void seed(const char* store, std::vector<std::pair<std::string, Value>> entries) {
        // box goes out of scope when seed returns, which releases the store for the service that
        // start() opens next.
        auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), store);
        box->putAll(std::move(entries));
    }

    static Track track(const QString& id, const QString& title) {
        Track t;
        t.id = id;
        t.filePath = QStringLiteral("/music/") + title + QStringLiteral(".mp3");
        t.title = title;
        t.artist = QStringLiteral("Drumline");
        t.durationMs = 180000;
        // Every track shares one hash, so only the ids and titles tell them apart.
        t.fileHash = QString(64, QLatin1Char('a'));
        return t;
    }
};

TEST_F(StorageServiceTest, FreshStoresGiveEveryDefault) {
    auto storage = start();
    for (const char* name : {"library", "beat_grids", "settings"}) {
        EXPECT_TRUE(QFileInfo::exists(storeFile(name))) << name;
        // Init creates all three store files, each with zero bytes.
        EXPECT_EQ(fileSize(name), 0) << name;
    }
    EXPECT_TRUE(storage->loadLibrary().isEmpty());
    EXPECT_EQ(storage->loadBeatGrid(QString(64, QLatin1Char('0'))), nullptr);
    // The defaults are no repeat, sequential order, tempo match on, 4 crossfade beats and no
    // session.
    EXPECT_EQ(storage->loadRepeatMode(), RepeatMode::off);
    EXPECT_EQ(storage->loadPlaybackOrder(), PlaybackOrder::sequential);
    EXPECT_TRUE(storage->loadTempoMatchEnabled());
    EXPECT_EQ(storage->loadCrossfadeBeats(), 4.0);
    EXPECT_FALSE(storage->loadAuthToken());
    EXPECT_FALSE(storage->loadAuthEmail());
}

TEST_F(StorageServiceTest, SettingsRoundTripAcrossARestart) {
    {
        auto storage = start();
        await(storage->saveRepeatMode(RepeatMode::all));
        await(storage->savePlaybackOrder(PlaybackOrder::random));
        await(storage->saveTempoMatchEnabled(false));
        await(storage->saveCrossfadeBeats(12.0));
        EXPECT_EQ(storage->loadRepeatMode(), RepeatMode::all);
    }
    auto storage = start();
    EXPECT_EQ(storage->loadRepeatMode(), RepeatMode::all);
    EXPECT_EQ(storage->loadPlaybackOrder(), PlaybackOrder::random);
    EXPECT_FALSE(storage->loadTempoMatchEnabled());
    EXPECT_EQ(storage->loadCrossfadeBeats(), 12.0);
}

TEST_F(StorageServiceTest, StoredSettingsAreReadExactly) {
    const struct {
        Value repeat, order;
        RepeatMode repeatMode;
        PlaybackOrder playbackOrder;
    } cases[] = {
        {Value::text("One"), Value::text("Random"), RepeatMode::off, PlaybackOrder::sequential},
        {Value::text("one"), Value::text("random"), RepeatMode::one, PlaybackOrder::random},
        {Value::text("all"), Value::text(""), RepeatMode::all, PlaybackOrder::sequential},
        {Value::number(1), Value::flag(true), RepeatMode::off, PlaybackOrder::sequential},
    };
    for (const auto& c : cases) {
        // Each case rewrites every key. The previous iteration's service is gone by then, so the
        // store is free to open.
        seed("settings",
             {{"repeatMode", c.repeat}, {"playbackOrder", c.order}, {"crossfadeBeats", Value::integer(8)}});
        auto storage = start();
        EXPECT_EQ(storage->loadRepeatMode(), c.repeatMode);
        EXPECT_EQ(storage->loadPlaybackOrder(), c.playbackOrder);
        EXPECT_EQ(storage->loadCrossfadeBeats(), 8.0);
    }
}

TEST_F(StorageServiceTest, LibraryKeepsListOrderAcrossARestart) {
    // Sorting by id would give Least, Middle, Greatest. Reading back Greatest, Least, Middle after
    // a restart shows that the list order is what gets stored.
    const QList<Track> tracks = {
        track(QStringLiteral("ffffffff-0000-4000-8000-000000000000"), QStringLiteral("Greatest")),
        track(QStringLiteral("00000000-0000-4000-8000-000000000000"), QStringLiteral("Least")),
        track(QStringLiteral("88888888-0000-4000-8000-000000000000"), QStringLiteral("Middle"))};
    {
        auto storage = start();
        await(storage->saveLibrary(tracks));
        EXPECT_EQ(storage->loadLibrary(), tracks);
    }
    auto storage = start();
    EXPECT_EQ(storage->loadLibrary(), tracks);
    await(storage->saveLibrary({}));
    EXPECT_TRUE(storage->loadLibrary().isEmpty());
    // Waits until queued writes have landed, so the size below reflects the empty list.
    storage->waitForWrites();
    EXPECT_EQ(fileSize("library"), 0);
}

TEST_F(StorageServiceTest, OverlappingSavesEndWithTheLastList) {
    auto storage = start();
    QList<Track> first, second;
    for (int i = 0; i < 20; ++i)
        first.push_back(track(QStringLiteral("a%1").arg(i), QStringLiteral("first")));
    for (int i = 0; i < 3; ++i)
        second.push_back(track(QStringLiteral("b%1").arg(i), QStringLiteral("second")));
    // Both saves start before either is awaited. The shorter second list must win in memory and
    // again after a restart.
    auto a = storage->saveLibrary(first);
    auto b = storage->saveLibrary(second);
    await(std::move(a));
    await(std::move(b));
    EXPECT_EQ(storage->loadLibrary(), second);
    storage.reset();
    EXPECT_EQ(start()->loadLibrary(), second);
}

// The lists are written behind the caller: each load sees the list just saved, the writes land in call
// order, and a service going away first writes every list it was given (the last one large).
TEST_F(StorageServiceTest, QueuedLibraryWritesLandInOrderBeforeTheServiceGoesAway) {
    QList<Track> last;
    {
        auto storage = start();
        // The lists hold 12, 11, …, 2 tracks and then one of 10000, so a stale write landing last
        // would leave a short list.
        for (int n = 1; n <= 12; ++n) {
            QList<Track> list;
            const int count = n == 12 ? 10000 : 13 - n; // shrinking, so an older write landing last shows
            for (int i = 0; i < count; ++i)
                list.push_back(
                    track(QStringLiteral("t%1-%2").arg(n).arg(i), QStringLiteral("list %1").arg(n)));
            await(storage->saveLibrary(list));
            // A load right after its save returns the new list even while the file write may still
            // be queued.
            ASSERT_EQ(storage->loadLibrary(), list);
            last = list;
        }
    }
    auto storage = start();
    // The 10000-track list is on disk after the first service was destroyed, so every queued write
    // landed before it went.
    EXPECT_EQ(storage->loadLibrary(), last);
}

TEST_F(StorageServiceTest, BeatGridsReplaceAndReadBack) {
    const QString hash(64, QLatin1Char('c'));
    BeatGrid grid;
    grid.bpm = 120.0;
    grid.beatTimes = {0.5, 1.0, 1.5, 2.0};
    grid.beatStrength = {1.0, 0.5, 0.75, 0.25};
    grid.confidence = 0.8;
    grid.onsetEnvelope = {0.0, 0.25, 1.0};
    // A hop of 512 samples at 44.1 kHz.
    grid.hopSeconds = 512.0 / 44100.0;
    auto storage = start();
    await(storage->saveBeatGrid(hash, *BeatGrid::empty()));
    // Both grids go under one hash, so the second replaces the first.
    await(storage->saveBeatGrid(hash, grid));
    ASSERT_NE(storage->loadBeatGrid(hash), nullptr);
    EXPECT_EQ(*storage->loadBeatGrid(hash), grid);
    storage.reset();
    // Opens the grid store raw after the service is gone, to count the superseded frame.
    auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "beat_grids");
    EXPECT_EQ(box->deletedCount(), 1u); // both frames are in the file until a compaction
    box.reset();
    EXPECT_EQ(*start()->loadBeatGrid(hash), grid);
}

TEST_F(StorageServiceTest, SessionTokenNeverReachesTheFile) {
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.secret-session-token");
    {
        auto storage = start();
        await(storage->saveAuthSession(token, QStringLiteral("player@band.example")));
        EXPECT_EQ(storage->loadAuthToken(), token);
        // The file must hold neither the token's bytes nor anything but the sealed form, while the
        // email is stored readable.
        EXPECT_FALSE(fileBytes("settings").contains(token.toUtf8()));
        // Tests run without a session bus, so no keychain answers: the token is kept sealed instead.
        EXPECT_TRUE(fileBytes("settings").contains("pv-secretbox-v1:"));
        EXPECT_TRUE(fileBytes("settings").contains("player@band.example"));
    }
    auto storage = start();
    EXPECT_EQ(storage->loadAuthToken(), token);
    EXPECT_EQ(storage->loadAuthEmail(), QStringLiteral("player@band.example"));
    await(storage->clearAuthSession());
    EXPECT_FALSE(storage->loadAuthToken());
    EXPECT_FALSE(storage->loadAuthEmail());
    const qint64 size = fileSize("settings");
    await(storage->clearAuthSession());
    // Clearing an already empty session must not grow the file.
    EXPECT_EQ(fileSize("settings"), size); // nothing to delete, nothing written
}

TEST_F(StorageServiceTest, PlainStoredTokenIsReadAsTheToken) {
    seed("settings", {{"authToken", Value::text("plain-token")}, {"authEmail", Value::text("a@b.example")}});
    // A plain, unsealed token found in the store is returned as is.
    EXPECT_EQ(start()->loadAuthToken(), QStringLiteral("plain-token"));
}

TEST_F(StorageServiceTest, ValuesThatDoNotDecodeFailClearly) {
    // A library entry with only an id cannot decode. The error must name both its key and the
    // store it came from.
    seed("library", {{"t1", Value::text("{\"id\":\"t1\"}")}});
    auto storage = start();
    try {
        storage->loadLibrary();
        ADD_FAILURE() << "no error";
    } catch (const json::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("t1 in the store library"), std::string::npos) << e.what();
    }
}

// A damaged preference must never keep the program from starting: each of the four reads as its default.
TEST_F(StorageServiceTest, SettingsOfAnotherTypeReadAsTheirDefaults) {
    // The five values are text, number, flag, integer and empty.
    const Value wrong[] = {Value::text("yes"), Value::number(1), Value::flag(false), Value::integer(8),
                           Value()};
    for (std::size_t i = 0; i < std::size(wrong); ++i) {
        SCOPED_TRACE(i);
        // Each key gets a value of another type than its own (none of them matches all four).
        const Value& tempo = wrong[i].isFlag() ? wrong[0] : wrong[i];
        const Value& beats = wrong[i].isNumeric() ? wrong[0] : wrong[i];
        const Value& mode = wrong[i].isText() ? wrong[1] : wrong[i];
        seed("settings", {{"tempoMatch", tempo},
                          {"crossfadeBeats", beats},
                          {"repeatMode", mode},
                          {"playbackOrder", mode}});
        auto storage = start();
        EXPECT_TRUE(storage->loadTempoMatchEnabled());
        EXPECT_EQ(storage->loadCrossfadeBeats(), 4.0);
        EXPECT_EQ(storage->loadRepeatMode(), RepeatMode::off);
        EXPECT_EQ(storage->loadPlaybackOrder(), PlaybackOrder::sequential);
    }
}

TEST_F(StorageServiceTest, SecondServiceCannotOpenTheStoresOfARunningOne) {
    auto running = start();
    auto second = std::make_unique<StorageService>();
    // The first service holds the stores, so the second one's init throws StoreLockedError while
    // the first keeps working.
    EXPECT_THROW(await(second->init()), kvstore::StoreLockedError);
    await(running->saveRepeatMode(RepeatMode::one));
    EXPECT_EQ(running->loadRepeatMode(), RepeatMode::one);
}

TEST_F(StorageServiceTest, MissingDocumentsFolderFailsInit) {
    // A plain file named not-a-folder means not-a-folder/Documents cannot be created, so init must
    // fail with an error naming the Documents folder.
    QFile blocker(path(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const UserFoldersOverride blocked{path(QStringLiteral("not-a-folder/Documents")),
                                      path(QStringLiteral("AppData"))};
    auto storage = std::make_unique<StorageService>();
    try {
        await(storage->init());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Documents folder"), std::string::npos) << e.what();
    }
}

TEST_F(StorageServiceTest, PracticeChoicesRoundTripPerFileAndDefaultsLeaveNoEntry) {
    // Practice choices are kept per file hash under "practice/<hash>" in the settings store.
    const QString first(64, QLatin1Char('1'));
    const QString second(64, QLatin1Char('2'));
    PracticeState chosen;
    chosen.tempoPercent = 73;
    chosen.loop = PracticeLoop{10'000, 14'000};
    chosen.countIn = 8;
    chosen.clickEnabled = true;
    chosen.clickEvery = 2;
    chosen.clickVolume = 0.3;
    {
        auto storage = start();
        await(storage->savePracticeState(first, chosen));
        await(storage->savePracticeState(second, chosen));
        // Saving the default state removes the entry for second, so after a restart it has no key
        // at all.
        await(storage->savePracticeState(second, PracticeState{}));
    }
    auto storage = start();
    EXPECT_EQ(storage->loadPracticeState(first), chosen);
    EXPECT_EQ(storage->loadPracticeState(second), PracticeState{});
    storage.reset();
    // Opened raw after the service is gone, to see which keys exist.
    auto settings = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "settings");
    EXPECT_TRUE(settings->get("practice/" + first.toStdString()));
    EXPECT_FALSE(settings->get("practice/" + second.toStdString()));
}

TEST_F(StorageServiceTest, DamagedPracticeEntriesFallBackToTheDefaults) {
    const std::string key = "practice/" + std::string(64, 'd');
    struct Case {
        Value stored;
        PracticeState expected;
    };
    PracticeState slow;
    slow.tempoPercent = 60;
    PracticeState looped;
    looped.loop = PracticeLoop{1'000, 3'000};
    // Defaults come back for each of these: text that is not JSON, a JSON array, a bare integer, a
    // tempo given as text or as 60.5, the figures in the fifth case, and a loop whose end is
    // missing, negative or before its start.
    const Case cases[] = {
        {Value::text("not json"), {}},
        {Value::text("[1,2]"), {}},
        {Value::integer(70), {}},
        {Value::text(R"({"tempoPercent":"fast"})"), {}},
        {Value::text(R"({"tempoPercent":49,"countIn":5,"clickEvery":3,"clickVolume":2})"), {}},
        {Value::text(R"({"tempoPercent":60.5})"), {}},
        // A field that reads keeps its value beside one that does not.
        {Value::text(R"({"tempoPercent":60,"click":"yes"})"), slow},
        {Value::text(R"({"loopStartMs":3000,"loopEndMs":1000})"), {}},
        {Value::text(R"({"loopStartMs":-5,"loopEndMs":1000})"), {}},
        {Value::text(R"({"loopStartMs":1000})"), {}},
        {Value::text(R"({"loopStartMs":1000,"loopEndMs":3000})"), looped},
    };
    for (const Case& c : cases) {
        seed("settings", {{key, c.stored}});
        auto storage = start();
        // The message prints the stored text, so a failure shows which case it was.
        EXPECT_EQ(storage->loadPracticeState(QString(64, QLatin1Char('d'))), c.expected)
            << (c.stored.isText() ? std::string(c.stored.asText()) : "a number");
    }
}

} // namespace
} // namespace parvolane::test
