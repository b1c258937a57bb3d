/*
 * Exercises the store through its public calls: files created on first open, the lowered name,
 * persistence, counting of replaced frames, key order, clearing, the compaction threshold, the
 * lock and rollback of a failed append. Most tests close the store with reset() and open it again,
 * to check that replaying the file gives what the store held in memory. The lock test runs
 * LockChild.TryOpen in another process and judges it by its exit code.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "store_fixture.h"

namespace parvolane::test {
namespace {

using kvstore::FileStep;
using kvstore::StoreError;
using kvstore::StoreLockedError;
using Contents = std::vector<std::pair<std::string, std::string>>;

class StoreBasics : public StoreTest {};

TEST_F(StoreBasics, EmptyStoreOpensEmptyAndCreatesItsFiles) {
    auto box = open();
    EXPECT_EQ(box->size(), 0u);
    EXPECT_EQ(box->deletedCount(), 0u);
    EXPECT_TRUE(box->values().empty());
    EXPECT_FALSE(box->get("x").has_value());
    EXPECT_TRUE(exists(dataFile()));
    EXPECT_TRUE(exists(path("s.lock")));
    EXPECT_FALSE(box->repair().has_value());
}

TEST_F(StoreBasics, NameIsLowerCasedAndTrailingSeparatorDropped) {
    // Checks both the lower-cased name and the nested folders, which do not exist before this
    // open.
    auto box = Store::open(path() / "nested/dir/", "Library");
    EXPECT_EQ(box->dataPath(), path("nested/dir/library.kvs"));
    EXPECT_TRUE(exists(path("nested/dir/library.lock")));
}

TEST_F(StoreBasics, WritesShowAtTheCallAndSurviveReopening) {
    {
        auto box = open();
        put(*box, "text", Value::text("héllo"));
        put(*box, "flag", Value::flag(true));
        put(*box, "number", Value::number(7.5));
        // A put followed by removing the key leaves one deleted frame, which replay counts again
        // after reopening.
        box->putAll({{"a", Value::text("1")}, {"b", Value::text("2")}});
        remove(*box, "a");
        EXPECT_EQ(box->get("text")->asText(), "héllo");
        EXPECT_FALSE(box->get("a"));
    }
    auto box = open();
    const Contents expected = {
        {"text", "text:héllo"}, {"flag", "flag:true"}, {"number", "num:7.500000"}, {"b", "text:2"}};
    EXPECT_EQ(contents(*box), expected);
    EXPECT_EQ(box->deletedCount(), 1u);
}

TEST_F(StoreBasics, ReplacementsCountAndEveryPutIsAFrame) {
    auto box = open();
    put(*box, "repeatMode", Value::text("one"));
    put(*box, "repeatMode", Value::text("all"));
    put(*box, "repeatMode", Value::text("off"));
    put(*box, "crossfadeBeats", Value::number(8.0));
    // Three puts to one key leave two superseded frames, so there are two deleted frames on a
    // store of two keys.
    EXPECT_EQ(box->size(), 2u);
    EXPECT_EQ(box->deletedCount(), 2u);
    box.reset();
    box = open();
    EXPECT_EQ(box->deletedCount(), 2u); // replay counts replaced frames too
    EXPECT_EQ(box->get("repeatMode")->asText(), "off");
}

TEST_F(StoreBasics, DeletingWritesOneKeyFrameOrNothing) {
    auto box = open();
    put(*box, "key", Value::text("v"));
    const auto before = fileSize(dataFile());
    remove(*box, "absent");
    EXPECT_EQ(fileSize(dataFile()), before);
    EXPECT_EQ(box->deletedCount(), 0u);
    remove(*box, "key");
    // Thirteen bytes: the three-byte key plus the same ten bytes of framing seen around a one-byte
    // key.
    EXPECT_EQ(fileSize(dataFile()), before + 4 + 2 + 3 + 4);
    EXPECT_EQ(box->deletedCount(), 1u);
}

TEST_F(StoreBasics, ValuesFollowFileOrderNotKeyOrder) {
    auto box = open();
    put(*box, "m", Value::text("first"));
    put(*box, "a", Value::text("second"));
    EXPECT_EQ(box->keys(), (std::vector<std::string>{"m", "a"}));
    put(*box, "m", Value::text("again"));
    // Replacing m moves it behind a, because order follows each key's latest frame. Compaction and
    // reopening keep that order.
    EXPECT_EQ(box->keys(), (std::vector<std::string>{"a", "m"}));
    box->compact();
    EXPECT_EQ(box->keys(), (std::vector<std::string>{"a", "m"}));
    box.reset();
    box = open();
    EXPECT_EQ(box->keys(), (std::vector<std::string>{"a", "m"}));
    EXPECT_EQ(box->get("m")->asText(), "again");
}

TEST_F(StoreBasics, ClearEmptiesFileAndStore) {
    auto box = open();
    put(*box, "a", Value::text("1"));
    put(*box, "a", Value::text("2"));
    put(*box, "b", Value::text("3"));
    // Returns the two live keys, not the three frames written.
    EXPECT_EQ(box->clear(), 2u);
    EXPECT_EQ(box->size(), 0u);
    EXPECT_EQ(box->deletedCount(), 0u);
    EXPECT_EQ(fileSize(dataFile()), 0);
    put(*box, "c", Value::text("4"));
    box.reset();
    box = open();
    EXPECT_EQ(contents(*box), (Contents{{"c", "text:4"}}));
}

// 6 live keys: the 61st replacement compacts (61 > 60, 61 / 6 > 0.15), the 60th does not.
TEST_F(StoreBasics, CompactionTriggerAt61Replacements) {
    auto box = open();
    const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4", "k5"};
    for (const auto& k : keys)
        put(*box, k, Value::text("0"));
    for (int i = 1; i <= 60; ++i)
        put(*box, keys[i % 6], Value::text(std::to_string(i)));
    EXPECT_EQ(box->deletedCount(), 60u);
    const auto sizeBefore = fileSize(dataFile());

    const Contents before = contents(*box);
    // 61 % 6 is 1, so k1 gets the 61st replacement. That makes 61 replaced frames, past sixty, and
    // 61 / 6 is above 0.15, so the file is rewritten to 6 frames, under a fifth of the 66 it held.
    put(*box, keys[61 % 6], Value::text("x"));
    EXPECT_EQ(box->deletedCount(), 0u);
    EXPECT_LT(fileSize(dataFile()), sizeBefore / 5);
    box.reset();
    box = open();
    EXPECT_EQ(box->size(), 6u);
    EXPECT_EQ(box->deletedCount(), 0u); // the file holds one frame per key
    EXPECT_EQ(box->get("k1")->asText(), "x");
    EXPECT_FALSE(exists(copyFile()));
    Contents after = before;
    // After compaction k1 comes last, since its newest frame was written last.
    std::erase_if(after, [](const auto& e) { return e.first == "k1"; });
    after.emplace_back("k1", "text:x");
    EXPECT_EQ(contents(*box), after);
}

TEST_F(StoreBasics, StoreWithoutLiveKeysCompactsPastSixtyRemovals) {
    auto box = open();
    for (int i = 0; i < 61; ++i) {
        put(*box, "k", Value::text("v"));
        remove(*box, "k");
    }
    // With no live key left, the removals alone bring on compaction, which leaves an empty file.
    EXPECT_EQ(box->deletedCount(), 0u);
    EXPECT_EQ(fileSize(dataFile()), 0);
}

TEST_F(StoreBasics, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
    auto first = open();
    put(*first, "k", Value::text("v"));
    // The lock holds within one process too, and the refused open must not disturb the first
    // store's reads or writes.
    EXPECT_THROW(open(), StoreLockedError);
    EXPECT_EQ(first->get("k")->asText(), "v");
    put(*first, "k2", Value::text("still writable"));
    first.reset();
    auto again = open();
    EXPECT_EQ(again->size(), 2u);
}

// The child half of the two-process test: opens the store the parent holds and reports how it ended.
TEST(LockChild, TryOpen) {
    const auto folder = childFolder();
    // childFolder gives nothing in a normal run, so this test acts only when started as a child.
    // Exit code 0 means the open succeeded and 3 that it was refused, with the message saved for
    // the parent.
    if (!folder) GTEST_SKIP() << "run by StoreBasics.SecondProcessCannotOpenAHeldStore";
    try {
        auto box = kvstore::Store::open(*folder, "s");
        std::exit(0);
    } catch (const StoreLockedError& e) {
        std::ofstream(*folder / "child-said.txt") << e.what();
        std::exit(3);
    }
}

TEST_F(StoreBasics, SecondProcessCannotOpenAHeldStore) {
    auto box = open();
    put(*box, "k", Value::text("v"));
    const std::string before = readBytes(dataFile());

    // Expects 3 while this process holds the store. After box.reset() releases it, the child opens
    // it and exits with 0.
    EXPECT_EQ(runChildTest("LockChild.TryOpen", path()), 3);
    const std::string said = readBytes(path("child-said.txt"));
    EXPECT_NE(said.find("in use by another running copy"), std::string::npos) << said;
    // The holder is not disturbed.
    EXPECT_EQ(readBytes(dataFile()), before);
    put(*box, "k2", Value::text("v2"));
    EXPECT_EQ(box->size(), 2u);

    box.reset();
    EXPECT_EQ(runChildTest("LockChild.TryOpen", path()), 0);
}

// A write the file layer refuses (after letting part of it through) leaves store and file as before.
TEST_F(StoreBasics, FailedAppendIsUndone) {
    std::optional<std::size_t> failAfter;
    kvstore::OpenOptions options;
    // Returning nullopt lets a step go through; returning a count makes the append fail partway.
    options.faults = [&](FileStep step, std::size_t) -> std::optional<std::size_t> {
        return step == FileStep::append ? failAfter : std::nullopt;
    };
    auto box = open(options);
    put(*box, "keep", Value::text("old"));
    put(*box, "gone", Value::text("was here"));
    const Contents before = contents(*box);
    const std::string fileBefore = readBytes(dataFile());
    const auto deletedBefore = box->deletedCount();

    failAfter = 5;
    // A replacement, a new key, a removal and a batch with a repeated key must each fail without
    // leaving a trace in memory, in the deleted count or on disk.
    EXPECT_THROW(put(*box, "keep", Value::text("new")), StoreError);
    EXPECT_THROW(put(*box, "fresh", Value::text("x")), StoreError);
    EXPECT_THROW(remove(*box, "gone"), StoreError);
    EXPECT_THROW(
        box->putAll({{"fresh", Value::text("1")}, {"keep", Value::text("2")}, {"fresh", Value::text("3")}}),
        StoreError);
    EXPECT_EQ(contents(*box), before);
    EXPECT_EQ(box->deletedCount(), deletedBefore);
    EXPECT_EQ(readBytes(dataFile()), fileBefore);

    // Clearing the fault shows the store stayed writable. A reopen with no repair shows that no
    // partial frame was left at the end.
    failAfter.reset();
    put(*box, "after", Value::text("ok"));
    box.reset();
    box = open();
    EXPECT_FALSE(box->repair());
    Contents expected = before;
    expected.emplace_back("after", "text:ok");
    EXPECT_EQ(contents(*box), expected);
}

} // namespace
} // namespace parvolane::test
