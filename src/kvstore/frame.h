#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kvstore/value.h"

// The bytes of a store's data file: a sequence of frames, each
//   u32 length L (whole frame) | key | value (absent in a deletion) | u32 CRC-32 of the first L-4 bytes
// with all integers little-endian. A key is [1][n][n bytes of UTF-8] (text) or [0][u32] (integer);
// a value is a type byte (see ValueType) and its payload.
namespace parvolane::kvstore {

// A store that cannot be opened, read or written; what() is meant for the user.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The lock of a store is held by another open (another process, or this one).
class StoreLockedError : public StoreError {
public:
    using StoreError::StoreError;
};

// A frame whose checksum holds but whose contents are not a key and value of the format.
class FrameFormatError : public StoreError {
public:
    using StoreError::StoreError;
};

constexpr std::uint32_t kMinFrameLength = 8;
constexpr std::size_t kMaxTextKeyBytes = 255;
constexpr std::uint8_t kIntegerKeyType = 0;
constexpr std::uint8_t kTextKeyType = 1;

// A text key in its frame form, which is also how the index holds keys (so integer and text keys never meet).
class EncodedKey {
public:
    // Throws std::invalid_argument for a key longer than 255 bytes or not valid UTF-8.
    explicit EncodedKey(std::string_view text);
    std::string_view bytes() const { return {m_bytes, m_size}; }

private:
    char m_bytes[2 + kMaxTextKeyBytes];
    std::size_t m_size;
};

// The size of the key that starts at `p` (frame offset 4); the caller knows the key is whole.
inline std::size_t encodedKeySize(const char* p) {
    return static_cast<std::uint8_t>(p[0]) == kTextKeyType ? 2 + static_cast<std::uint8_t>(p[1]) : 5;
}

// A readable form of an encoded key: the text itself, or "#<n>" for an integer key.
std::string keyToString(std::string_view encodedKey);

std::size_t putFrameSize(std::string_view encodedKey, const Value& value);
inline std::size_t deletionFrameSize(std::string_view encodedKey) {
    return 8 + encodedKey.size();
}
// Write one frame at `out`, which must have room for it; return its length.
std::uint32_t writePutFrame(char* out, std::string_view encodedKey, const Value& value);
std::uint32_t writeDeletionFrame(char* out, std::string_view encodedKey);

// Why replay stopped before the end of the data.
enum class BadFrame { none, lengthCut, lengthTooSmall, frameCut, checksum };
const char* describe(BadFrame reason);

// One frame as replay sees it; the views point into the scanned bytes.
struct Frame {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::string_view key; // encoded
    bool deletion = false;
    ValueType type = ValueType::none;
    std::int64_t integer = 0;
    double number = 0.0;
    bool flag = false;
    std::string_view text;
};

// Walks the frames of a data file image from its start to its end or its first bad frame.
class FrameScanner {
public:
    FrameScanner(const char* data, std::size_t size) : m_data(data), m_size(size) {}

    // Decodes the next frame; false where replay stops (stop() says why, offset() where).
    // Throws FrameFormatError for a frame that passes its checksum but cannot be decoded.
    bool next(Frame& frame);
    BadFrame stop() const { return m_stop; }
    std::uint64_t offset() const { return m_offset; }
    // Checksum verdicts of the first frames in file order (1 = matches), worked out beforehand (in
    // parallel); frames past them are checked as they are read.
    void useChecked(const std::uint8_t* checked, std::size_t count) {
        m_checked = checked;
        m_checkedCount = count;
    }
    // Goes on from a frame found past a bad one (findNextFrame); checks are made as frames are read.
    void resumeAt(std::size_t offset) {
        m_offset = offset;
        m_stop = BadFrame::none;
        m_checkedCount = 0;
    }

private:
    const char* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
    const std::uint8_t* m_checked = nullptr;
    std::size_t m_checkedCount = 0;
    std::size_t m_frameNumber = 0;
    BadFrame m_stop = BadFrame::none;
};

std::uint32_t crc32Of(const char* data, std::size_t size);

// The offset of the first whole frame at or after `from` that is laid out exactly as the writer lays out
// frames, holds its checksum and decodes; `size` when there is none. Used to go on after a damaged frame.
std::size_t findNextFrame(const char* data, std::size_t size, std::size_t from);

// How many frames the bytes [from, to) held, by their length fields (a chain that breaks off counts its
// whole frames and one more); at least 1.
std::size_t framesWithin(const char* data, std::size_t from, std::size_t to);

} // namespace parvolane::kvstore
