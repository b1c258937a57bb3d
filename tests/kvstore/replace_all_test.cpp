// Replacing a store's whole contents: after a failed write or a killed process the store holds the old
// entries or the new ones, never a part of them.
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "store_fixture.h"

namespace parvolane::test {
namespace {

using kvstore::FileStep;
using kvstore::StoreError;
using Contents = std::vector<std::pair<std::string, std::string>>;
using Entries = std::vector<std::pair<std::string, kvstore::Value>>;

Entries entries(const std::string& prefix, int count, std::size_t valueBytes) {
    Entries out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(prefix + std::to_string(i),
                         kvstore::Value::text(prefix + std::string(valueBytes, char('a' + i % 26))));
    return out;
}

Contents expected(const Entries& list) {
    Contents out;
    for (const auto& [key, value] : list)
        out.emplace_back(key, "text:" + std::string(value.asText()));
    return out;
}

class ReplaceAllTest : public StoreTest {};

TEST_F(ReplaceAllTest, TheEntriesBecomeTheWholeStoreInTheirOrder) {
    auto box = open();
    put(*box, "old", Value::text("gone after the replace"));
    put(*box, "m", Value::text("old m"));
    const Entries list = {
        {"z", Value::text("greatest")}, {"a", Value::text("least")}, {"m", Value::text("mid")}};
    box->replaceAll(list);
    EXPECT_EQ(contents(*box), expected(list));
    EXPECT_EQ(box->deletedCount(), 0u);
    EXPECT_FALSE(exists(copyFile()));
    // Later writes follow the new frames.
    put(*box, "after", Value::text("x"));
    Contents withAfter = expected(list);
    withAfter.emplace_back("after", "text:x");
    box.reset();
    box = open();
    EXPECT_FALSE(box->repair());
    EXPECT_EQ(contents(*box), withAfter);

    box->replaceAll({});
    EXPECT_EQ(box->size(), 0u);
    EXPECT_EQ(readBytes(dataFile()).size(), 0);
}

// A write that fails at each step of the replace: before the rename the old entries stay, in memory and
// in the file; after it (the folder flush) the new ones are in both. The store stays writable.
TEST_F(ReplaceAllTest, AFailureAtEachStepKeepsTheOldOrTheNewEntries) {
    const Entries before = entries("old", 50, 300);
    const Entries after = entries("new", 40, 300);
    const struct {
        FileStep step;
        std::size_t bytes;
        bool renamed;
    } steps[] = {{FileStep::copyWrite, 0, false},
                 {FileStep::copyWrite, 7000, false},
                 {FileStep::copySync, 0, false},
                 {FileStep::rename, 0, false},
                 {FileStep::folderSync, 0, true}};
    for (const auto& failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing.step));
        removeFile(dataFile());
        bool armed = false;
        kvstore::OpenOptions options;
        options.faults = [&](FileStep step, std::size_t) -> std::optional<std::size_t> {
            if (armed && step == failing.step) return failing.bytes;
            return std::nullopt;
        };
        auto box = open(options);
        box->replaceAll(before);
        armed = true;
        EXPECT_THROW(box->replaceAll(after), StoreError);
        armed = false;
        const Contents now = expected(failing.renamed ? after : before);
        EXPECT_EQ(contents(*box), now);
        EXPECT_FALSE(exists(copyFile()));
        put(*box, "later", Value::text("y"));
        box.reset();
        box = open();
        EXPECT_FALSE(box->repair());
        Contents withLater = now;
        withLater.emplace_back("later", "text:y");
        EXPECT_EQ(contents(*box), withLater);
    }
}

// The child half of the killed-writer test: replaces the contents over and over until it is killed.
TEST(ReplaceAllChild, ReplacesUntilKilled) {
    const auto folder = childFolder();
    if (!folder) GTEST_SKIP() << "run by ReplaceAllTest.AProcessKilledMidwayLeavesOneWholeList";
    const Entries first = entries("first", 300, 900);
    const Entries second = entries("second", 200, 1200);
    auto box = kvstore::Store::open(*folder, "s");
    std::ofstream(*folder / "child-ready") << "ready";
    for (int i = 0;; ++i)
        box->replaceAll(i % 2 ? first : second);
}

// A process that replaces the contents over and over, killed at a random moment: the next open finds one
// whole list.
TEST_F(ReplaceAllTest, AProcessKilledMidwayLeavesOneWholeList) {
    const Entries first = entries("first", 300, 900);
    const Entries second = entries("second", 200, 1200);
    {
        auto box = open();
        box->replaceAll(first);
    }
    std::mt19937 random(11);
    int sawSecond = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(path("child-ready"));
        ChildTest child("ReplaceAllChild.ReplacesUntilKilled", path());
        for (int waited = 0; !exists(path("child-ready")); ++waited) {
            ASSERT_LT(waited, 60000) << "the child did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        child.kill();
        ASSERT_EQ(child.wait(), -1);

        auto box = open();
        EXPECT_FALSE(box->repair());
        const Contents found = contents(*box);
        const bool isFirst = found == expected(first);
        const bool isSecond = found == expected(second);
        EXPECT_TRUE(isFirst || isSecond) << found.size() << " entries";
        sawSecond += isSecond;
    }
    // Not a check of timing, only that the kills did not all land before the first replace.
    RecordProperty("roundsEndingWithTheSecondList", sawSecond);
}

} // namespace
} // namespace parvolane::test
