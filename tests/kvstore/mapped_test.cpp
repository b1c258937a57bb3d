// A data file of several megabytes is mapped rather than read: its values must outlive cuts of the file.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace parvolane::test {
namespace {

class MappedStoreTest : public StoreTest {
protected:
    static std::string big(char c) { return std::string(1u << 20, c) + "|end"; }

    // Six values of a megabyte each: past the size from which the file is mapped.
    void writeLargeStore() {
        auto box = open();
        for (char c = 'a'; c < 'g'; ++c)
            put(*box, std::string(1, c), Value::text(big(c)));
    }
};

TEST_F(MappedStoreTest, HeldValuesOutliveClearAndReleasedPagesReadBack) {
    writeLargeStore();
    auto box = open();
    ASSERT_EQ(box->size(), 6u);
    const Value held = *box->get("c");
    for (char c = 'a'; c < 'g'; ++c) {
        const Value v = *box->get(std::string(1, c));
        box->releasePages(v);
        EXPECT_EQ(v.asText(), big(c)); // read again from the file
    }
    // Cutting the file to nothing and writing over its start must not reach a value still held.
    EXPECT_EQ(box->clear(), 6u);
    put(*box, "z", Value::text(big('z')));
    box->releasePages(held); // no longer mapped: must not drop anything
    EXPECT_EQ(held.asText(), big('c'));
    box.reset();
    box = open();
    EXPECT_EQ(contents(*box), (std::vector<std::pair<std::string, std::string>>{{"z", "text:" + big('z')}}));
}

TEST_F(MappedStoreTest, TornTailOfALargeFileIsCutAndLaterWritesKeepEverything) {
    writeLargeStore();
    std::string bytes = readBytes(dataFile());
    bytes.append("\x40\x00\x00\x00torn", 8);
    writeBytes(dataFile(), bytes);
    {
        auto box = open();
        ASSERT_TRUE(box->repair().has_value());
        EXPECT_EQ(box->size(), 6u);
        put(*box, "g", Value::text("after the cut"));
        // Replacements past sixty compact the file (a rename over the mapped one).
        for (int i = 0; i < 62; ++i)
            put(*box, "n", Value::integer(i));
        EXPECT_EQ(box->deletedCount(), 0u);
        EXPECT_EQ(box->get("b")->asText(), big('b'));
    }
    removeDamagedCopies();
    auto box = open();
    EXPECT_EQ(box->size(), 8u);
    EXPECT_EQ(box->get("f")->asText(), big('f'));
    EXPECT_EQ(box->get("g")->asText(), "after the cut");
    EXPECT_EQ(box->get("n")->asInteger(), 61);
}

TEST_F(MappedStoreTest, FlippedBitInsideALargeFileCutsAtItsFrame) {
    writeLargeStore();
    std::string bytes = readBytes(dataFile());
    const std::size_t frame = bytes.size() / 6; // the frames are the same size
    bytes[4 * frame + frame / 2] = static_cast<char>(bytes[4 * frame + frame / 2] ^ 0x10);
    writeBytes(dataFile(), bytes);
    auto box = open();
    ASSERT_TRUE(box->repair().has_value());
    EXPECT_EQ(box->repair()->reason, kvstore::BadFrame::checksum);
    EXPECT_EQ(box->repair()->offset, static_cast<std::uint64_t>(4 * frame));
    EXPECT_EQ(box->size(), 4u);
    EXPECT_EQ(box->get("d")->asText(), big('d'));
}

} // namespace
} // namespace parvolane::test
