#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace parvolane::json {

// A stored or received JSON text that does not have the expected form.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact JSON text appended to one growing buffer; the caller keeps keys in the order of the record.
class Writer {
public:
    explicit Writer(std::string& out) : m_out(out) {}

    void beginObject() { separate(); m_out.push_back('{'); m_first = true; }
    void endObject() { m_out.push_back('}'); m_first = false; }
    void beginArray() { separate(); m_out.push_back('['); m_first = true; }
    void endArray() { m_out.push_back(']'); m_first = false; }
    void key(std::string_view name);
    void string(std::string_view value);
    void integer(std::int64_t value);
    void number(double value);
    void boolean(bool value);
    void null();
    void numbers(std::span<const double> values);

private:
    void separate() {
        if (!m_first && !m_afterKey) m_out.push_back(',');
        m_first = false;
        m_afterKey = false;
    }

    std::string& m_out;
    bool m_first = true;
    bool m_afterKey = false;
};

// Shortest text that reads back as the same double; an integral value keeps a fraction ("120.0").
// Throws std::invalid_argument for NaN and infinities, which JSON cannot hold.
void appendDouble(std::string& out, double value);

// One parser per thread: parsing reuses its buffers, so decoding many records allocates little.
simdjson::dom::element parse(std::string_view text);

// Accessors that throw DecodeError naming the key.
simdjson::dom::element requireMember(simdjson::dom::object object, std::string_view key);
std::string_view requireString(simdjson::dom::object object, std::string_view key);
std::int64_t requireInteger(simdjson::dom::object object, std::string_view key);
double requireNumber(simdjson::dom::object object, std::string_view key);
double toNumber(simdjson::dom::element element, std::string_view what);
simdjson::dom::object requireObject(simdjson::dom::element element, std::string_view what);

} // namespace parvolane::json
