/*
 * Tests the frame codec directly and through a store. Frames built by the encoder are decoded back
 * by FrameScanner, and one worked example is compared byte for byte. Hand-built frames with
 * correct checksums check that an open refuses contents the decoder cannot read but accepts
 * integer keys and values. The helpers encode one key and value, print bytes as hex, and wrap any
 * body in a length field and checksum.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "kvstore/frame.h"
#include "store_fixture.h"

namespace parvolane::test {
namespace {

using namespace kvstore;

// Sizes the buffer with putFrameSize first, because writePutFrame fills a caller-supplied buffer
// in place.
std::string putFrame(std::string_view key, const Value& value) {
    const EncodedKey k(key);
    std::string out(static_cast<std::size_t>(putFrameSize(k.bytes(), value)), '\0');
    writePutFrame(out.data(), k.bytes(), value);
    return out;
}

// Two lowercase digits per byte, separated by single spaces, so a mismatch points at the byte.
// Iterating as unsigned char keeps bytes of 0x80 and above from giving negative indexes.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// A frame with any body and a correct checksum, for contents the encoder would never write.
std::string rawFrame(const std::string& body) {
    // The length field counts itself and the checksum as well as the body, so a 3-byte body gives
    // 11. The checksum covers the length field and the body, and both fields are copied in host
    // byte order.
    std::string out(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size() + 8);
    std::memcpy(out.data(), &length, 4);
    out += body;
    const std::uint32_t crc = crc32Of(out.data(), static_cast<std::size_t>(out.size()));
    out.append(reinterpret_cast<const char*>(&crc), 4);
    return out;
}

// Pins the exact encoding of one flag frame, so any change of layout, byte order or checksum shows
// up here.
TEST(FrameCodec, WorkedExampleIsExactly22Bytes) {
    EXPECT_EQ(hex(putFrame("tempoMatch", Value::flag(true))),
              std::string("16 00 00 00 01 0a 74 65 6d 70 6f 4d 61 74 63 68 03 01 1a f9 71 e2"));
}

TEST(FrameCodec, EveryValueTypeReadsBackAndDeletionsAreKeyOnly) {
    const std::vector<Value> values = {
        Value(),        Value::integer(-42), Value::number(0.1), Value::flag(false), Value::text("grüße"),
        Value::text("")};
    std::string file;
    for (const Value& v : values)
        file += putFrame("k", v);
    const EncodedKey k("k");
    // A deletion frame holds the key only: the one key byte plus ten bytes of framing, 11 in all.
    std::string deletion(static_cast<std::size_t>(deletionFrameSize(k.bytes())), '\0');
    EXPECT_EQ(writeDeletionFrame(deletion.data(), k.bytes()), 4u + 2 + 1 + 4);
    file += deletion;

    // The scanner must return the six put frames in order, then the deletion, and then stop
    // without error at exactly the end of the file.
    FrameScanner scanner(file.data(), static_cast<std::size_t>(file.size()));
    Frame f;
    for (const Value& v : values) {
        ASSERT_TRUE(scanner.next(f));
        EXPECT_EQ(keyToString(f.key), "k");
        ASSERT_FALSE(f.deletion);
        ASSERT_EQ(f.type, v.type());
        if (v.isText()) {
            EXPECT_EQ(f.text, v.asText());
        } else if (v.type() == ValueType::integer) {
            EXPECT_EQ(f.integer, -42);
        } else if (v.type() == ValueType::number) {
            EXPECT_EQ(f.number, 0.1);
        } else if (v.isFlag()) {
            EXPECT_FALSE(f.flag);
        }
    }
    ASSERT_TRUE(scanner.next(f));
    EXPECT_TRUE(f.deletion);
    EXPECT_FALSE(scanner.next(f));
    EXPECT_EQ(scanner.stop(), BadFrame::none);
    EXPECT_EQ(scanner.offset(), static_cast<std::uint64_t>(file.size()));
}

TEST(FrameCodec, WritesRefuseWhatTheFormatCannotHold) {
    // 255 bytes is the longest key the format holds; 256 throws before anything is written.
    EXPECT_THROW(EncodedKey(std::string(256, 'k')), std::invalid_argument);
    EXPECT_NO_THROW(EncodedKey(std::string(255, 'k')));
    EXPECT_THROW(EncodedKey("\xff"), std::invalid_argument);
}

class FrameContents : public StoreTest {};

// Frames that pass their checksum but do not decode: the open fails and the file stays as it was.
TEST_F(FrameContents, UndecodableFrameFailsTheOpenAndLeavesTheFile) {
    // The bad frame sits between two good ones, so it is neither the first nor the last frame of
    // the file.
    const std::string good = putFrame("a", Value::text("x"));
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"unknown key type", std::string("\x02\x01"
                                         "a",
                                         3)},
        {"unknown value type", std::string("\x01\x01"
                                           "a"
                                           "\x09",
                                           4)},
        {"key longer than frame", std::string("\x01\x09"
                                              "a",
                                              3)},
        {"text longer than frame", std::string("\x01\x01"
                                               "a"
                                               "\x04\x09\x00\x00\x00"
                                               "xy",
                                               10)},
        {"text not UTF-8", std::string("\x01\x01"
                                       "a"
                                       "\x04\x01\x00\x00\x00"
                                       "\xff",
                                       9)},
        {"key not UTF-8", std::string("\x01\x01"
                                      "\xfe"
                                      "\x03\x01",
                                      5)},
        {"number cut short", std::string("\x01\x01"
                                         "a"
                                         "\x02\x00\x00",
                                         6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = good + rawFrame(c.body) + good;
        writeBytes(dataFile(), file);
        // Because the checksum matches, the open throws instead of cutting the file, and it leaves
        // no damaged copy beside it.
        EXPECT_THROW(open(), FrameFormatError);
        EXPECT_EQ(readBytes(dataFile()), file);
        EXPECT_TRUE(damagedCopies().empty());
    }
}

// Integer keys and integer values belong to the format even though the program never writes them.
TEST_F(FrameContents, IntegerKeysAndValuesAreAccepted) {
    // The body carries the bytes of the double 7.0, which the store reads back as integer 7 under
    // key #5. The text frame after it shows that scanning goes on past this frame.
    double seven = 7.0;
    std::string body("\x00\x05\x00\x00\x00\x01", 6);
    body.append(reinterpret_cast<const char*>(&seven), 8);
    writeBytes(dataFile(), rawFrame(body) + putFrame("t", Value::text("x")));
    auto box = open();
    EXPECT_EQ(box->size(), 2u);
    EXPECT_EQ(box->keys().front(), "#5");
    EXPECT_EQ(box->values().front().asInteger(), 7);
}

} // namespace
} // namespace parvolane::test
