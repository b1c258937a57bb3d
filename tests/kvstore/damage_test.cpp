/*
 * Checks that the key-value store recovers from damaged files: torn or noisy last writes, single
 * bit flips anywhere, an undersized frame, and crashes or failures during compaction. Each damage
 * case writes raw bytes as the data file, reopens the store, and compares its contents, data file
 * and repair record with the last intact state. expectRecovered also requires the discarded tail
 * to survive in exactly one damaged copy and the repair to be announced on standard error. It then
 * clears those copies so the next case starts clean. Compaction cases record the file before and
 * after a compaction, then replay crash points by hand or fail steps through the faults hook.
 */
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace parvolane::test {
namespace {

using kvstore::FileStep;
using kvstore::StoreError;
using Contents = std::vector<std::pair<std::string, std::string>>;

class DamageTest : public StoreTest {
protected:
    // Opens the damaged file and checks that it holds exactly `expected`, cut back to `goodBytes`,
    // with whatever followed kept byte for byte in one damaged copy.
    void expectRecovered(const std::string& file, const std::string& goodBytes, const Contents& expected) {
        writeBytes(dataFile(), file);
        std::unique_ptr<Store> box;
        // Standard error is captured around the open so that the recovery message can be searched
        // for.
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(box = open());
        const std::string console = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(box);
        EXPECT_EQ(contents(*box), expected);
        EXPECT_EQ(readBytes(dataFile()), goodBytes);
        const std::vector<std::string> kept = damagedCopies();
        // An undamaged file must open with no repair record and no damaged copy.
        if (file.size() == goodBytes.size()) {
            EXPECT_FALSE(box->repair());
            EXPECT_TRUE(kept.empty());
        } else {
            ASSERT_TRUE(box->repair());
            // The repair offset is where the good prefix ends, and the kept copy holds every byte
            // from there on.
            EXPECT_EQ(box->repair()->offset, static_cast<std::uint64_t>(goodBytes.size()));
            ASSERT_EQ(kept.size(), 1);
            EXPECT_EQ(utf8(path(kept.front())), box->repair()->keptCopy);
            EXPECT_EQ(readBytes(path(kept.front())), file.substr(goodBytes.size()));
            EXPECT_NE(console.find("Recovering corrupted store s"), std::string::npos);
            EXPECT_NE(console.find(box->repair()->keptCopy), std::string::npos);
        }
        box.reset();
        // The store is closed before its damaged copies are deleted, so the next case opens
        // afresh.
        removeDamagedCopies();
    }
};

// The last write torn at every byte, and its missing rest left as is, as zeros or as noise.
TEST_F(DamageTest, TornLastWriteKeepsEveryEarlierEntry) {
    const struct {
        const char* name;
        std::function<void(Store&)> write;
    } lastWrites[] = {
        {"new key", [](Store& b) { put(b, "gamma", Value::text("the newest value")); }},
        {"replacement", [](Store& b) { put(b, "alpha", Value::text("ALPHA")); }},
        {"deletion", [](Store& b) { remove(b, "beta"); }},
        {"flag", [](Store& b) { put(b, "tempoMatch", Value::flag(false)); }},
    };
    // A fixed seed makes the noise, and so any failure, repeat on every run.
    std::mt19937 random(7);
    for (const auto& last : lastWrites) {
        SCOPED_TRACE(last.name);
        removeFile(dataFile());
        Contents baseContents, fullContents;
        std::string base, full;
        {
            auto box = open();
            put(*box, "alpha", Value::text("first"));
            put(*box, "tempoMatch", Value::flag(true));
            put(*box, "crossfadeBeats", Value::number(6.0));
            put(*box, "beta", Value::text("second"));
            baseContents = contents(*box);
            base = readBytes(dataFile());
            last.write(*box);
            fullContents = contents(*box);
            full = readBytes(dataFile());
        }
        // The bytes that the last write appended after the four base entries.
        const std::string frame = full.substr(base.size());
        ASSERT_GT(frame.size(), 8);
        // Every cut from 0 up to one byte short of the whole frame, followed by nothing, by zeros
        // or by noise filling out the frame's length; all three must roll back to base.
        for (std::size_t cut = 0; cut < frame.size(); ++cut) {
            SCOPED_TRACE(cut);
            const std::size_t rest = frame.size() - cut;
            std::string noise(rest, '\0');
            for (char& c : noise)
                c = static_cast<char>(random());
            expectRecovered(base + frame.substr(0, cut), base, baseContents);
            expectRecovered(base + frame.substr(0, cut) + std::string(rest, '\0'), base, baseContents);
            expectRecovered(base + frame.substr(0, cut) + noise, base, baseContents);
        }
        // The untouched file must open with the last write applied and no repair.
        expectRecovered(full, full, fullContents);
    }
}

TEST_F(DamageTest, EverySingleBitFlipCutsAtTheDamagedFrame) {
    // ends[i] is the file size after i writes and states[i] the contents at that point; the
    // leading 0 and empty state cover damage inside the first write.
    std::vector<std::size_t> ends = {0};
    std::vector<Contents> states = {{}};
    {
        auto box = open();
        const std::function<void()> writes[] = {
            [&] { put(*box, "a", Value::text("x1")); },   [&] { put(*box, "f", Value::flag(true)); },
            [&] { put(*box, "b", Value::text("yy")); },   [&] { remove(*box, "a"); },
            [&] { put(*box, "n", Value::number(-1.5)); },
        };
        for (const auto& w : writes) {
            w();
            ends.push_back(readBytes(dataFile()).size());
            states.push_back(contents(*box));
        }
    }
    const std::string original = readBytes(dataFile());
    for (std::size_t byte = 0; byte < original.size(); ++byte) {
        std::size_t frame = 0;
        // Finds the write that holds this byte: with ends {0, e1, e2, ...}, a byte at e1 or beyond
        // but below e2 lies in the second write, so recovery keeps the first e1 bytes and
        // states[1].
        while (ends[frame + 1] <= byte)
            ++frame;
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
            std::string flipped = original;
            flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
            expectRecovered(flipped, original.substr(0, ends[frame]), states[frame]);
        }
    }
}

TEST_F(DamageTest, LengthBelowEightIsBadAndTheRepairIsAnnounced) {
    {
        auto box = open();
        put(*box, "k", Value::text("v"));
    }
    const std::string good = readBytes(dataFile());
    // Appends bytes that the store must reject with the reason lengthTooSmall.
    const std::string bad = good + std::string("\x07\x00\x00\x00\x01\x01k\x00\x00\x00\x00", 11);
    writeBytes(dataFile(), bad);
    testing::internal::CaptureStderr();
    auto box = open();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(box->repair()->reason, kvstore::BadFrame::lengthTooSmall);
    EXPECT_NE(console.find("Recovering corrupted store s"), std::string::npos) << console;
    EXPECT_NE(console.find(box->repair()->keptCopy), std::string::npos) << console;
    // The bad tail is cut away, leaving the good bytes as they were.
    EXPECT_EQ(readBytes(dataFile()), good);
    // Writes continue right behind the last good frame.
    put(*box, "k2", Value::text("v2"));
    box.reset();
    box = open();
    // Values read back as "text:" followed by the string.
    EXPECT_EQ(contents(*box), (Contents{{"k", "text:v"}, {"k2", "text:v2"}}));
}

class CompactionCrash : public StoreTest {
protected:
    // A store with replaced and deleted keys; returns its bytes before and after a compaction.
    void build() {
        auto box = open();
        put(*box, "ghost", Value::text("deleted later"));
        // Keys a and b are each rewritten five times and ghost is deleted, so compaction has stale
        // entries to drop and must shrink the file.
        for (int i = 0; i < 5; ++i) {
            put(*box, "a", Value::text("a" + std::to_string(i)));
            put(*box, "b", Value::number(i));
        }
        put(*box, "c", Value::flag(true));
        remove(*box, "ghost");
        m_expected = contents(*box);
        m_old = readBytes(dataFile());
        box->compact();
        EXPECT_EQ(contents(*box), m_expected);
        m_new = readBytes(dataFile());
        ASSERT_LT(m_new.size(), m_old.size());
    }
    // Opening must discard or adopt the copy, leaving no copy file and a data file equal to
    // dataBytes.
    void expectExpected(const std::string& dataBytes) {
        auto box = open();
        EXPECT_EQ(contents(*box), m_expected);
        EXPECT_FALSE(box->contains("ghost"));
        EXPECT_FALSE(exists(copyFile()));
        EXPECT_EQ(readBytes(dataFile()), dataBytes);
    }

    Contents m_expected;
    std::string m_old, m_new;
};

TEST_F(CompactionCrash, CopyBesideTheDataFileIsDropped) {
    build();
    for (std::size_t written :
         {std::size_t(0), std::size_t(1), std::size_t(7), m_new.size() / 2, m_new.size() - 1, m_new.size()}) {
        SCOPED_TRACE(written);
        writeBytes(dataFile(), m_old);
        writeBytes(copyFile(), m_new.substr(0, written));
        expectExpected(m_old);
    }
}

TEST_F(CompactionCrash, CopyWithoutDataFileBecomesTheDataFile) {
    build();
    removeFile(dataFile());
    // With the data file gone, the complete compacted copy is all that remains and must become the
    // data file.
    writeBytes(copyFile(), m_new);
    testing::internal::CaptureStderr();
    expectExpected(m_new);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Restoring the store s"), std::string::npos);
}

// A compaction that fails at each of its steps: the error reaches the caller, the store keeps its
// contents and stays writable, and the next open sees the same contents.
TEST_F(CompactionCrash, FailureAtEachStepLosesNothing) {
    // Each step is paired with the count the hook returns when that step is reached; copyWrite
    // appears twice, with 0 and with 9.
    const std::pair<FileStep, std::size_t> steps[] = {{FileStep::copyWrite, 0},
                                                      {FileStep::copyWrite, 9},
                                                      {FileStep::copySync, 0},
                                                      {FileStep::rename, 0},
                                                      {FileStep::folderSync, 0}};
    for (const auto& [failing, bytes] : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        removeFile(dataFile());
        bool armed = false;
        kvstore::OpenOptions options;
        // The hook acts only while armed and only at the failing step; every other call gets
        // nullopt.
        options.faults = [&](FileStep step, std::size_t) -> std::optional<std::size_t> {
            if (armed && step == failing) return bytes;
            return std::nullopt;
        };
        auto box = open(options);
        put(*box, "ghost", Value::text("boo"));
        for (int i = 0; i < 4; ++i)
            put(*box, "a", Value::text(std::to_string(i)));
        remove(*box, "ghost");
        const Contents expected = contents(*box);
        // Armed only around compact, so the writes before and after it run without faults.
        armed = true;
        EXPECT_THROW(box->compact(), StoreError);
        armed = false;
        EXPECT_EQ(contents(*box), expected);
        // The failed compaction must leave no copy behind.
        EXPECT_FALSE(exists(copyFile()));
        put(*box, "after", Value::text("written"));
        box.reset();
        box = open();
        // A store reopened after a failed compaction needs no repair.
        EXPECT_FALSE(box->repair());
        Contents withAfter = expected;
        withAfter.emplace_back("after", "text:written");
        EXPECT_EQ(contents(*box), withAfter);
    }
}

} // namespace
} // namespace parvolane::test
