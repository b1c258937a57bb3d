/*
 * Stores one track's practice settings as JSON and reads them back tolerantly. toJson writes every
 * field, and writes the two loop keys only when a loop is set. fromJson starts from the defaults
 * and replaces each field only when its value has the right type and lies in the allowed range, so
 * one bad field leaves the others intact. numberAt and integerAt return nullopt rather than
 * throwing, which lets each field be checked on its own.
 */
#include "models/practice_state.h"

#include <cmath>

#include "models/json.h"

namespace parvolane {

namespace {

std::optional<double> numberAt(simdjson::dom::object object, std::string_view key) {
    double d = 0.0;
    if (object[key].get_double().get(d) == simdjson::SUCCESS)
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    std::int64_t i = 0;
    if (object[key].get_int64().get(i) == simdjson::SUCCESS) return static_cast<double>(i);
    return std::nullopt;
}

std::optional<std::int64_t> integerAt(simdjson::dom::object object, std::string_view key) {
    const auto d = numberAt(object, key);
    // The value must be integral and no larger than 1e15 in magnitude, so the cast to int64 is
    // exact. 4.0 gives 4, while 4.5 gives nullopt.
    if (!d || *d != std::floor(*d) || std::abs(*d) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

} // namespace

std::string PracticeState::toJson() const {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("tempoPercent");
    w.integer(tempoPercent);
    if (loop) {
        w.key("loopStartMs");
        w.integer(loop->startMs);
        w.key("loopEndMs");
        w.integer(loop->endMs);
    }
    w.key("countIn");
    w.integer(countIn);
    w.key("click");
    w.boolean(clickEnabled);
    w.key("clickEvery");
    w.integer(clickEvery);
    w.key("clickVolume");
    w.number(clickVolume);
    w.endObject();
    return out;
}

PracticeState PracticeState::fromJson(std::string_view text) {
    PracticeState s;
    simdjson::dom::object object;
    try {
        // A text that is not JSON (json::parse throws) and a root that is not an object both yield
        // the defaults.
        if (json::parse(text).get_object().get(object) != simdjson::SUCCESS) return s;
    } catch (const std::exception&) {
        return s;
    }
    if (const auto t = integerAt(object, "tempoPercent"); t && *t >= kMinTempo && *t <= kMaxTempo)
        s.tempoPercent = static_cast<int>(*t);
    const auto start = integerAt(object, "loopStartMs");
    const auto end = integerAt(object, "loopEndMs");
    // The loop is kept only when both ends are valid integers, the start is non-negative and the
    // end is after the start. One bad end drops the whole loop.
    if (start && end && *start >= 0 && *end > *start) s.loop = PracticeLoop{*start, *end};
    if (const auto c = integerAt(object, "countIn"); c && (*c == 0 || *c == 4 || *c == 8))
        s.countIn = static_cast<int>(*c);
    bool click = false;
    // Only a JSON boolean counts: 1 or "true" leaves clickEnabled false.
    if (object["click"].get_bool().get(click) == simdjson::SUCCESS) s.clickEnabled = click;
    if (const auto e = integerAt(object, "clickEvery"); e && (*e == 1 || *e == 2))
        s.clickEvery = static_cast<int>(*e);
    // Non-finite values were already dropped by numberAt, so only volumes between 0 and 1
    // inclusive replace the default.
    if (const auto v = numberAt(object, "clickVolume"); v && *v >= 0.0 && *v <= 1.0) s.clickVolume = *v;
    return s;
}

} // namespace parvolane
