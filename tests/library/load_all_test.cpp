/*
 * Checks that the library load attaches each stored beat grid to its track, returns the tracks in
 * the stored list order rather than in grid key order, and fails as a whole when any grid does not
 * decode. A first storage service saves forty tracks in reversed order, most of them with grids,
 * and a fresh library service loads them back. Once that service is gone, two undecodable values
 * are written straight into the grid store. A new load must then throw and name the earlier of the
 * two in list order.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "analysis/beat_analysis_service.h"
#include "kvstore/store.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "models/json.h"
#include "support/await.h"
#include "support/temp_dir.h"
#include "support/user_folders_override.h"

namespace parvolane::test {
namespace {

// loadAll decodes the grids on several threads: the list must come back as a decode in order gives it.
class LoadAllTest : public TempDirTest {
protected:
    UserFoldersOverride folders{path(QStringLiteral("Documents")), path(QStringLiteral("AppData"))};

    // Pads i with zeros to 64 decimal digits, so hash(7) is 63 zeros and then "7". The hashes are
    // distinct and sort like i because all have the same length.
    static QString hash(int i) { return QStringLiteral("%1").arg(i, 64, 10, QLatin1Char('0')); }

    std::unique_ptr<StorageService> start() {
        auto storage = std::make_unique<StorageService>();
        await(storage->init());
        return storage;
    }
    QList<Track> loadAll(StorageService& storage) {
        // Each call builds new analysis and library services over the given storage, so the result
        // comes from what storage holds.
        BeatAnalysisService analysis(path(QStringLiteral("cache")));
        return LibraryService(storage, analysis).loadAll();
    }

    static constexpr int kTracks = 40;
};

TEST_F(LoadAllTest, GridsComeBackInListOrderAndTheFirstBadOneFailsTheLoad) {
    {
        auto storage = start();
        QList<Track> tracks;
        for (int i = 0; i < kTracks; ++i) {
            if (i % 5 != 4) { // every fifth track has no stored grid
                BeatGrid grid;
                grid.bpm = 100 + i;
                grid.confidence = 0.5;
                // The envelope length and fill tell the grids apart: track 3 gets 1003 samples of
                // 0.75.
                grid.onsetEnvelope.assign(1000 + i, i * 0.25);
                await(storage->saveBeatGrid(hash(i), grid));
            }
            tracks.append(Track{LibraryService::newUuidV4(), QStringLiteral("/music/%1.wav").arg(i),
                                QStringLiteral("T%1").arg(i), QStringLiteral("Imported track"), 1000, hash(i),
                                nullptr});
        }
        // A stored order unlike the hash order.
        std::reverse(tracks.begin(), tracks.end());
        await(storage->saveLibrary(tracks));
        const QList<Track> loaded = loadAll(*storage);
        ASSERT_EQ(loaded.size(), kTracks);
        for (int k = 0; k < kTracks; ++k) {
            // After the reverse, position k holds track kTracks-1-k. So k=0 is track 39, which has
            // no grid because 39 % 5 == 4.
            const int i = kTracks - 1 - k;
            SCOPED_TRACE(i);
            EXPECT_EQ(loaded[k].fileHash, hash(i));
            if (i % 5 == 4) {
                EXPECT_FALSE(loaded[k].beatGrid);
                continue;
            }
            ASSERT_TRUE(loaded[k].beatGrid);
            EXPECT_EQ(loaded[k].beatGrid->bpm, 100 + i);
            EXPECT_EQ(loaded[k].beatGrid->onsetEnvelope, std::vector<double>(1000 + i, i * 0.25));
        }
    }
    {
        // Two grids that do not decode; the one earlier in the list is the one reported.
        auto box = kvstore::Store::open(path(QStringLiteral("Documents")).toStdString(), "beat_grids");
        // In the reversed list, track 30 sits at position 9 and track 6 at position 33. hash(30)
        // therefore comes earlier in the list even though hash(6) sorts first by key.
        box->put(hash(30).toStdString(), kvstore::Value::text("not a grid"));
        box->put(hash(6).toStdString(), kvstore::Value::text("{\"bpm\": true}"));
    }
    // Both blocks above have released their stores by this point, so this service can open them.
    auto storage = start();
    try {
        loadAll(*storage);
        FAIL() << "a grid that does not decode must fail the load";
    } catch (const json::DecodeError& e) {
        // The error text must carry the hash of the bad entry that comes first in the list.
        EXPECT_NE(std::string(e.what()).find(hash(30).toStdString()), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace parvolane::test
