/*
 * Writes and reads the JSON used by the models. Writer appends compact JSON to a caller-owned
 * string and tracks only whether a comma is due. m_first, set after an opening bracket, and
 * m_afterKey, set after a key, stop the separator that each value call would otherwise write.
 * Writer does not check nesting, so callers must issue calls in valid JSON order. The reading side
 * wraps simdjson's DOM: parse returns elements from a per-thread parser, and the require accessors
 * turn simdjson error codes into DecodeError messages that name the key.
 */
#include "models/json.h"

#include <charconv>
#include <cmath>

namespace parvolane::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void Writer::key(std::string_view name) {
    // The key goes through string, so it is escaped and comma-separated like any value. m_afterKey
    // is set afterwards so that the next value skips the comma.
    string(name);
    m_out.push_back(':');
    m_afterKey = true;
}

void Writer::string(std::string_view value) {
    separate();
    m_out.push_back('"');
    // Runs that need no escape are copied whole.
    const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; };
    while (!value.empty()) {
        std::size_t run = 0;
        while (run < value.size() && plain(value[run]))
            ++run;
        m_out.append(value.data(), run);
        value.remove_prefix(run);
        if (value.empty()) break;
        const char c = value.front();
        value.remove_prefix(1);
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\f':
            m_out += "\\f";
            break;
        default: // the other control characters
            m_out += "\\u00";
            m_out.push_back(kHex[u >> 4]);
            m_out.push_back(kHex[u & 0xF]);
        }
    }
    m_out.push_back('"');
}

void Writer::integer(std::int64_t value) {
    separate();
    // The longest int64 text, "-9223372036854775808", is 20 characters, so 24 bytes always suffice
    // and the error code can be ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    m_out.append(buf, end);
}

void Writer::number(double value) {
    separate();
    appendDouble(m_out, value);
}

void Writer::boolean(bool value) {
    separate();
    m_out += value ? "true" : "false";
}

void Writer::null() {
    separate();
    m_out += "null";
}

namespace {
// Writes the shortest round-trip text of a finite double at `p` (room for 32 chars); returns the end.
char* writeDouble(char* p, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold a non-finite number");
    // to_chars with no format argument gives the shortest text that reads back as the same double.
    // A whole value like 120 comes out as "120" and gets ".0" below. A text with an exponent, such
    // as "1e+20", is kept as it is.
    char* end = std::to_chars(p, p + 32, value).ptr;
    for (const char* q = p; q != end; ++q) {
        if (*q == '.' || *q == 'e') return end;
    }
    end[0] = '.';
    end[1] = '0';
    return end + 2;
}
} // namespace

void Writer::numbers(std::span<const double> values) {
    // beginArray has already placed any separator. The values below bypass separate and write
    // their own commas.
    beginArray();
    // Written straight into the buffer: one resize for the whole array instead of an append per value.
    const std::size_t start = m_out.size();
    // Each value gets 33 bytes: 32 for its text and one for the comma. The final resize trims the
    // unused room.
    m_out.resize(start + values.size() * 33);
    char* const begin = m_out.data() + start;
    char* p = begin;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) *p++ = ',';
        p = writeDouble(p, values[i]);
    }
    m_out.resize(start + static_cast<std::size_t>(p - begin));
    endArray();
}

void appendDouble(std::string& out, double value) {
    char buf[40];
    out.append(buf, writeDouble(buf, value));
}

simdjson::dom::element parse(std::string_view text) {
    // The returned element points into this parser's document, so it stays valid only until the
    // next parse on the same thread.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element element;
    // simdjson needs padding after the text; parse() copies into its own padded buffer.
    if (auto error = parser.parse(text.data(), text.size()).get(element)) {
        throw DecodeError(std::string("Invalid JSON: ") + simdjson::error_message(error));
    }
    return element;
}

simdjson::dom::element requireMember(simdjson::dom::object object, std::string_view key) {
    simdjson::dom::element element;
    // A JSON null counts as a missing key.
    if (object.at_key(key).get(element) || element.is_null()) {
        throw DecodeError("Missing key \"" + std::string(key) + "\"");
    }
    return element;
}

std::string_view requireString(simdjson::dom::object object, std::string_view key) {
    std::string_view value;
    if (requireMember(object, key).get_string().get(value)) {
        throw DecodeError("Key \"" + std::string(key) + "\" is not a string");
    }
    return value;
}

std::int64_t requireInteger(simdjson::dom::object object, std::string_view key) {
    auto element = requireMember(object, key);
    if (!element.is_int64()) throw DecodeError("Key \"" + std::string(key) + "\" is not an integer");
    // value_unsafe is sound here because is_int64 was checked first. A number that fits only
    // uint64, or any fractional number, is rejected as "not an integer".
    return element.get_int64().value_unsafe();
}

double toNumber(simdjson::dom::element element, std::string_view what) {
    switch (element.type()) {
    case simdjson::dom::element_type::DOUBLE:
        return element.get_double().value_unsafe();
    case simdjson::dom::element_type::INT64:
        return static_cast<double>(element.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
        // Unsigned values above 2^53 lose precision in the conversion to double.
        return static_cast<double>(element.get_uint64().value_unsafe());
    default:
        throw DecodeError(std::string(what) + " is not a number");
    }
}

double requireNumber(simdjson::dom::object object, std::string_view key) {
    return toNumber(requireMember(object, key), "Key \"" + std::string(key) + "\"");
}

simdjson::dom::object requireObject(simdjson::dom::element element, std::string_view what) {
    simdjson::dom::object object;
    if (element.get_object().get(object)) throw DecodeError(std::string(what) + " is not a JSON object");
    return object;
}

} // namespace parvolane::json
