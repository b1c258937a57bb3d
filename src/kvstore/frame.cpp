/*
 * Encodes store entries as checksummed frames and decodes them again on replay. The writers lay
 * out a length, the encoded key, an optional typed value and a CRC-32 over everything before it.
 * FrameScanner walks an in-memory image and stops with a BadFrame reason at the first frame whose
 * length or checksum fails. It throws FrameFormatError when the checksum holds but the contents do
 * not decode. After a stop, findNextFrame searches byte by byte for a later frame in writer
 * layout, and framesWithin counts what the skipped stretch held.
 */
#include "kvstore/frame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <simdjson.h>
#include <zlib.h>

namespace parvolane::kvstore {

static_assert(std::endian::native == std::endian::little,
              "the frame codec copies little-endian integers as they are");

namespace {

// memcpy reads and writes integers at any alignment, and frame bytes carry no alignment guarantee.
template <typename T> T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> char* store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// Bytes after the value's type byte; a text carries a u32 length and then its bytes, so "abc"
// takes 7.
std::size_t payloadSize(const Value& value) {
    switch (value.type()) {
    case ValueType::none:
        return 0;
    case ValueType::integer:
    case ValueType::number:
        return 8;
    case ValueType::flag:
        return 1;
    case ValueType::text:
        return 4 + value.asText().size();
    }
    return 0;
}

[[noreturn]] void formatError(std::uint64_t offset, const char* what) {
    throw FrameFormatError("The frame at byte " + std::to_string(offset) + " cannot be decoded: " + what);
}

} // namespace

EncodedKey::EncodedKey(std::string_view text) {
    if (text.size() > kMaxTextKeyBytes) throw std::invalid_argument("A store key is longer than 255 bytes");
    if (!simdjson::validate_utf8(text.data(), text.size()))
        throw std::invalid_argument("A store key is not valid UTF-8");
    m_bytes[0] = static_cast<char>(kTextKeyType);
    m_bytes[1] = static_cast<char>(text.size());
    if (!text.empty()) std::memcpy(m_bytes + 2, text.data(), text.size());
    m_size = 2 + text.size();
}

std::string keyToString(std::string_view key) {
    if (!key.empty() && static_cast<std::uint8_t>(key[0]) == kTextKeyType) return std::string(key.substr(2));
    // Appended rather than "#" + ...: GCC 12 warns falsely (-Wrestrict) on that form at -O3.
    if (key.size() == 5) return std::string("#").append(std::to_string(load<std::uint32_t>(key.data() + 1)));
    return "?";
}

std::uint32_t crc32Of(const char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data), size));
}

std::size_t putFrameSize(std::string_view key, const Value& value) {
    // Length field, key, type byte, payload, checksum: the key "ab" (4 encoded bytes) with an
    // integer value takes 4+4+1+8+4 = 21 bytes.
    return 4 + key.size() + 1 + payloadSize(value) + 4;
}

std::uint32_t writePutFrame(char* out, std::string_view key, const Value& value) {
    const std::size_t size = putFrameSize(key, value);
    // Checked before the cast so the length field cannot wrap; this throws before anything is
    // written to out.
    if (size > UINT32_MAX) throw std::invalid_argument("A store value is larger than a frame can hold");
    const auto length = static_cast<std::uint32_t>(size);
    char* p = store(out, length);
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = static_cast<char>(value.type());
    switch (value.type()) {
    case ValueType::none:
        break;
    case ValueType::integer:
        // An integer goes into the same 8-byte double payload as a number, and next() converts it
        // back under type 1.
        p = store(p, static_cast<double>(value.asInteger()));
        break;
    case ValueType::number:
        p = store(p, value.asNumber());
        break;
    case ValueType::flag:
        *p++ = value.asFlag() ? 1 : 0;
        break;
    case ValueType::text: {
        const std::string_view text = value.asText();
        p = store(p, static_cast<std::uint32_t>(text.size()));
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        p += text.size();
        break;
    }
    }
    // The checksum covers every byte before it, the length field included, which is length - 4
    // bytes.
    store(p, crc32Of(out, length - 4));
    return length;
}

std::uint32_t writeDeletionFrame(char* out, std::string_view key) {
    // A deletion is a length, the key and the checksum with no type byte; next() recognizes it by
    // the key filling the whole body.
    const auto length = static_cast<std::uint32_t>(deletionFrameSize(key));
    char* p = store(out, length);
    std::memcpy(p, key.data(), key.size());
    store(p + key.size(), crc32Of(out, length - 4));
    return length;
}

const char* describe(BadFrame reason) {
    switch (reason) {
    case BadFrame::none:
        return "none";
    case BadFrame::lengthCut:
        return "fewer than 4 bytes remain for the frame length";
    case BadFrame::lengthTooSmall:
        return "the frame length is below 8";
    case BadFrame::frameCut:
        return "the frame runs past the end of the file";
    case BadFrame::checksum:
        return "the checksum does not match";
    }
    return "?";
}

bool FrameScanner::next(Frame& f) {
    // Once stopped, the scanner stays stopped until resumeAt; reaching exactly m_size is a clean
    // end with stop() still none.
    if (m_stop != BadFrame::none || m_offset == m_size) return false;
    const std::size_t remaining = m_size - m_offset;
    const char* p = m_data + m_offset;
    if (remaining < 4) {
        m_stop = BadFrame::lengthCut;
        return false;
    }
    const auto length = load<std::uint32_t>(p);
    // Below 8 a frame cannot hold its own length and checksum, and the length - 4 and length - 8
    // below would wrap.
    if (length < kMinFrameLength) {
        m_stop = BadFrame::lengthTooSmall;
        return false;
    }
    if (length > remaining) {
        m_stop = BadFrame::frameCut;
        return false;
    }
    // The first m_checkedCount frames use verdicts worked out beforehand, indexed by frame number;
    // later frames, and every frame after resumeAt, compute the CRC here.
    const bool checked = m_frameNumber < m_checkedCount;
    if (checked ? m_checked[m_frameNumber] == 0
                : crc32Of(p, length - 4) != load<std::uint32_t>(p + length - 4)) {
        m_stop = BadFrame::checksum;
        return false;
    }

    // The frame is whole; from here on, contents that do not decode fail the open instead of cutting.
    f.offset = m_offset;
    f.length = length;
    const char* const body = p + 4;
    const std::size_t bodySize = length - 8;
    std::size_t keySize = 0;
    if (bodySize < 1) formatError(m_offset, "the key is missing");
    switch (static_cast<std::uint8_t>(body[0])) {
    case kTextKeyType: {
        if (bodySize < 2) formatError(m_offset, "the key is cut short");
        const std::size_t n = static_cast<std::uint8_t>(body[1]);
        keySize = 2 + n;
        if (keySize > bodySize) formatError(m_offset, "the key is longer than the frame");
        if (!simdjson::validate_utf8(body + 2, n)) formatError(m_offset, "the key is not valid UTF-8");
        break;
    }
    case kIntegerKeyType:
        keySize = 5;
        if (keySize > bodySize) formatError(m_offset, "the key is longer than the frame");
        break;
    default:
        formatError(m_offset, "unknown key type");
    }
    f.key = std::string_view(body, keySize);
    // A frame with nothing after its key is a deletion, so no type byte is read.
    f.deletion = keySize == bodySize;
    f.text = {};
    if (!f.deletion) {
        const char* v = body + keySize;
        // room is the payload space after the type byte; it cannot wrap because a non-deletion
        // body is longer than its key.
        const std::size_t room = bodySize - keySize - 1;
        const auto type = static_cast<std::uint8_t>(v[0]);
        ++v;
        switch (type) {
        case 0:
            f.type = ValueType::none;
            break;
        case 1: {
            if (room < 8) formatError(m_offset, "the value is longer than the frame");
            const double d = load<double>(v);
            // A double outside the int64 range has no integer; converting it would be undefined.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                formatError(m_offset, "the integer value is out of range");
            f.type = ValueType::integer;
            f.integer = static_cast<std::int64_t>(d);
            break;
        }
        case 2:
            if (room < 8) formatError(m_offset, "the value is longer than the frame");
            f.type = ValueType::number;
            f.number = load<double>(v);
            break;
        case 3:
            if (room < 1) formatError(m_offset, "the value is longer than the frame");
            f.type = ValueType::flag;
            f.flag = v[0] != 0;
            break;
        case 4: {
            if (room < 4) formatError(m_offset, "the value is longer than the frame");
            const auto n = load<std::uint32_t>(v);
            // room - 4 cannot wrap because room >= 4 was checked just above.
            if (n > room - 4) formatError(m_offset, "the value is longer than the frame");
            if (!simdjson::validate_utf8(v + 4, n)) formatError(m_offset, "the text is not valid UTF-8");
            f.type = ValueType::text;
            f.text = std::string_view(v + 4, n);
            break;
        }
        default:
            formatError(m_offset, "unknown value type");
        }
    }
    // Only a fully decoded frame advances the offset and frame number, so after a throw offset()
    // still points at that frame.
    m_offset += length;
    ++m_frameNumber;
    return true;
}

namespace {
// Whether the frame at `p` (with `room` bytes to the end) has exactly the layout the writer gives a frame;
// cheap, so that only such places pay for a checksum.
bool writerLayout(const char* p, std::size_t room) {
    if (room < kMinFrameLength) return false;
    const auto length = load<std::uint32_t>(p);
    if (length < kMinFrameLength || length > room) return false;
    const std::size_t body = length - 8;
    std::size_t key = 0;
    switch (static_cast<std::uint8_t>(p[4])) {
    case kTextKeyType:
        if (body < 2) return false;
        key = 2 + static_cast<std::uint8_t>(p[5]);
        break;
    case kIntegerKeyType:
        key = 5;
        break;
    default:
        return false;
    }
    if (key > body) return false;
    if (key == body) return true; // a deletion
    const char* v = p + 4 + key;
    const std::size_t value = body - key;
    // Each value type must fill the body exactly: the type byte alone for none, 1 + 8 for integer
    // and number, 1 + 1 for flag, and 1 + 4 + n for text; the text "ab" needs value == 7 and a
    // stored length of 2.
    switch (static_cast<std::uint8_t>(v[0])) {
    case 0:
        return value == 1;
    case 1:
    case 2:
        return value == 9;
    case 3:
        return value == 2;
    case 4:
        return value >= 5 && load<std::uint32_t>(v + 1) == value - 5;
    default:
        return false;
    }
}
} // namespace

std::size_t findNextFrame(const char* data, std::size_t size, std::size_t from) {
    // Every byte offset is tried: the cheap layout test filters first, then the checksum, then a
    // full decode through a scanner resumed there.
    for (std::size_t at = from; at + kMinFrameLength <= size; ++at) {
        const char* p = data + at;
        if (!writerLayout(p, size - at)) continue;
        const auto length = load<std::uint32_t>(p);
        if (crc32Of(p, length - 4) != load<std::uint32_t>(p + length - 4)) continue;
        FrameScanner probe(data, size);
        probe.resumeAt(at);
        Frame f;
        try {
            if (probe.next(f)) return at;
        } catch (const FrameFormatError&) {
            // Not a frame after all: look further.
        }
    }
    return size;
}

std::size_t framesWithin(const char* data, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    std::size_t at = from;
    while (to - at >= 4) {
        const auto length = load<std::uint32_t>(data + at);
        // Only length fields are followed, without checksums. Two whole frames ending exactly at
        // `to` count 2; if a third length field breaks off, the count is 3; from == to counts 1.
        if (length < kMinFrameLength || length > to - at) break;
        at += length;
        ++count;
    }
    // A chain that breaks off counts its whole frames and the broken piece.
    return at == to ? std::max<std::size_t>(count, 1) : count + 1;
}

} // namespace parvolane::kvstore
