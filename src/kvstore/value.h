#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace parvolane::kvstore {

// The value types of the file format; the numbers are the type bytes of a frame.
enum class ValueType : std::uint8_t { none = 0, integer = 1, number = 2, flag = 3, text = 4 };

// One stored value. Text is shared, not copied: a value read from a file points into the block that
// holds the file's bytes, so opening a large store copies no text and copying a Value costs a reference.
class Value {
public:
    Value() = default;

    static Value integer(std::int64_t v) {
        Value out(ValueType::integer);
        out.m_integer = v;
        return out;
    }
    static Value number(double v) {
        Value out(ValueType::number);
        out.m_number = v;
        return out;
    }
    static Value flag(bool v) {
        Value out(ValueType::flag);
        out.m_flag = v;
        return out;
    }
    // Copies the text into a block of its own.
    static Value text(std::string_view v) {
        auto block = std::make_shared_for_overwrite<char[]>(v.size() ? v.size() : 1);
        char* data = block.get();
        if (!v.empty()) std::memcpy(data, v.data(), v.size());
        return sharedText(std::shared_ptr<const char>(std::move(block), data), v.size());
    }
    // Text that lives in a block owned elsewhere; `data` points into the block that `owner` keeps alive.
    static Value sharedText(std::shared_ptr<const char> data, std::size_t size) {
        Value out(ValueType::text);
        out.m_text = std::move(data);
        out.m_size = size;
        return out;
    }

    ValueType type() const { return m_type; }
    bool isNone() const { return m_type == ValueType::none; }
    bool isText() const { return m_type == ValueType::text; }
    bool isFlag() const { return m_type == ValueType::flag; }
    bool isNumeric() const { return m_type == ValueType::integer || m_type == ValueType::number; }

    // Only meaningful for the matching type.
    std::int64_t asInteger() const { return m_integer; }
    double asNumber() const {
        return m_type == ValueType::integer ? static_cast<double>(m_integer) : m_number;
    }
    bool asFlag() const { return m_flag; }
    std::string_view asText() const {
        return m_text ? std::string_view(m_text.get(), m_size) : std::string_view();
    }

    bool operator==(const Value& o) const {
        if (m_type != o.m_type) return false;
        switch (m_type) {
        case ValueType::none:
            return true;
        case ValueType::integer:
            return m_integer == o.m_integer;
        case ValueType::number:
            return m_number == o.m_number;
        case ValueType::flag:
            return m_flag == o.m_flag;
        case ValueType::text:
            return asText() == o.asText();
        }
        return false;
    }

private:
    explicit Value(ValueType t) : m_type(t) {}

    ValueType m_type = ValueType::none;
    bool m_flag = false;
    std::int64_t m_integer = 0;
    double m_number = 0.0;
    std::shared_ptr<const char> m_text;
    std::size_t m_size = 0;
};

} // namespace parvolane::kvstore
