#include <functional>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace parvolane::test {
namespace {

using Contents = std::vector<std::pair<std::string, std::string>>;

// A store whose keys are written once: after a damaged frame, the frames behind it are kept.
class ResumeTest : public StoreTest {
protected:
    static kvstore::OpenOptions resuming() {
        kvstore::OpenOptions o;
        o.resumeAfterDamage = true;
        return o;
    }

    // 32 entries "k00".."k31" with texts of `valueBytes` bytes; returns each frame's start and the file's
    // end.
    std::vector<std::size_t> build(std::size_t valueBytes) {
        std::vector<std::size_t> starts;
        auto box = open(resuming());
        for (int i = 0; i < 32; ++i) {
            starts.push_back(static_cast<std::size_t>(box->endOffset()));
            char key[8];
            std::snprintf(key, sizeof key, "k%02d", i);
            put(*box, key, Value::text(std::string(valueBytes, static_cast<char>('a' + i % 26))));
        }
        starts.push_back(static_cast<std::size_t>(box->endOffset()));
        m_all = contents(*box);
        return starts;
    }
    Contents without(std::initializer_list<std::size_t> lost) const {
        Contents out;
        for (std::size_t i = 0; i < m_all.size(); ++i)
            if (std::find(lost.begin(), lost.end(), i) == lost.end()) out.push_back(m_all[i]);
        return out;
    }

    Contents m_all;
};

TEST_F(ResumeTest, DamagedFramesAreTakenOutAndTheRestKept) {
    const auto starts = build(40);
    const std::string original = readBytes(dataFile());
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        Contents expected;
        std::size_t lostFrames;
        bool resumed;
        std::size_t keptFrom, keptTo; // the damaged file's bytes kept aside
    } cases[] = {
        {"byte in a value", [&](std::string& f) { f[starts[11] + 20] = 'Z'; }, without({11}), 1, true,
         starts[11], starts[12]},
        {"bit in a length field",
         [&](std::string& f) { f[starts[3] + 2] = static_cast<char>(f[starts[3] + 2] ^ 0x10); }, without({3}),
         1, true, starts[3], starts[4]},
        {"length field zeroed", [&](std::string& f) { f.replace(starts[3], 4, std::string(4, '\0')); },
         without({3}), 1, true, starts[3], starts[4]},
        {"checksum", [&](std::string& f) { f[starts[1] - 1] = static_cast<char>(f[starts[1] - 1] ^ 1); },
         without({0}), 1, true, starts[0], starts[1]},
        // The stretch between two damaged frames is kept aside too (and its frames stay in the store).
        {"two frames", [&](std::string& f) { f[starts[5] + 9] = '#', f[starts[20] + 30] = '#'; },
         without({5, 20}), 2, true, starts[5], starts[21]},
        {"the last frame: cut as before", [&](std::string& f) { f[starts[31] + 12] = '#'; }, without({31}), 1,
         false, starts[31], starts[32]},
        {"torn end", [&](std::string& f) { f.resize(f.size() - 5); }, without({31}), 1, false, starts[31],
         starts[32] - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = original;
        c.damage(damaged);
        writeBytes(dataFile(), damaged);
        testing::internal::CaptureStderr();
        auto box = open(resuming());
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(contents(*box), c.expected);
        ASSERT_TRUE(box->repair());
        EXPECT_EQ(box->repair()->lostFrames, c.lostFrames);
        EXPECT_EQ(box->repair()->resumed, c.resumed);
        const std::string kept = readBytes(platform::pathFromUtf8(box->repair()->keptCopy));
        EXPECT_EQ(kept, damaged.substr(c.keptFrom, c.keptTo - c.keptFrom));
        EXPECT_NE(console.find("Recovering corrupted store s"), std::string::npos) << console;
        // Writing goes on behind the kept frames, and the next opening finds nothing wrong.
        put(*box, "new", Value::text("after the repair"));
        box.reset();
        box = open(resuming());
        EXPECT_FALSE(box->repair());
        Contents after = c.expected;
        after.emplace_back("new", "text:after the repair");
        EXPECT_EQ(contents(*box), after);
        box.reset();
        removeDamagedCopies();
    }
}

// Every byte of one frame in the middle, damaged in turn: the 31 other entries survive each time.
TEST_F(ResumeTest, EveryDamagedByteOfAMiddleFrameLosesOnlyThatEntry) {
    const auto starts = build(12);
    const std::string original = readBytes(dataFile());
    for (std::size_t at = starts[11]; at < starts[12]; ++at) {
        SCOPED_TRACE(at);
        std::string damaged = original;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        writeBytes(dataFile(), damaged);
        auto box = open(resuming());
        EXPECT_EQ(contents(*box), without({11}));
        box.reset();
        removeDamagedCopies();
    }
}

// A large store is mapped, not read: its repair rewrites the file while values point into the mapping.
TEST_F(ResumeTest, LargeMappedStoreKeepsTheFramesBehindTheDamage) {
    const auto starts = build(200'000);
    std::string damaged = readBytes(dataFile());
    ASSERT_GT(damaged.size(), 4 << 20);
    damaged[starts[2] + 100'000] = '!';
    writeBytes(dataFile(), damaged);
    damaged.clear();
    auto box = open(resuming());
    EXPECT_EQ(contents(*box), without({2}));
    EXPECT_EQ(box->repair()->lostFrames, 1u);
    box->clear();
    box.reset();
    EXPECT_EQ(contents(*open(resuming())), Contents{});
}

} // namespace
} // namespace parvolane::test
