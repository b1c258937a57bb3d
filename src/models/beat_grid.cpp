/*
 * Answers beat look-ups on a grid's ascending beat times by binary search, and converts grids to
 * and from JSON text. nextBeatAtOrAfter builds on beatIndexAtOrBefore. fromJson reads the keys
 * that appendJson writes, treating onsetEnvelope and hopSeconds as optional.
 */
#include "models/beat_grid.h"

#include <cmath>

#include "models/json.h"

namespace parvolane {

long long roundHalfAway(double x) {
    // std::llround rounds halves away from zero: 2.5 gives 3, -2.5 gives -3 and 2.4 gives 2.
    return std::llround(x);
}

const std::shared_ptr<const BeatGrid>& BeatGrid::empty() {
    // A function-local static, built once on the first call, so every caller gets the same
    // pointer.
    static const std::shared_ptr<const BeatGrid> grid = std::make_shared<const BeatGrid>();
    return grid;
}

int BeatGrid::beatIndexAtOrBefore(double t) const {
    int lo = 0;
    int hi = static_cast<int>(beatTimes.size()) - 1;
    int result = -1;
    // E.g. beatTimes {0.5, 1.0, 1.5} and t = 1.2: mid 1 holds 1.0 <= 1.2, so result is 1 and lo 2;
    // mid 2 holds 1.5 > 1.2, so hi is 1 and 1 is returned. An empty grid, or t before the first
    // beat, gives -1.
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        // A NaN on either side compares as "after t".
        if (!(beatTimes[mid] <= t)) {
            hi = mid - 1;
        } else {
            result = mid;
            lo = mid + 1;
        }
    }
    return result;
}

std::optional<double> BeatGrid::nextBeatAtOrAfter(double t) const {
    const int i = beatIndexAtOrBefore(t);
    // With {0.5, 1.0, 1.5}: t = 1.0 gives 1.0 here, t = 1.2 gives 1.5 and t = 0.1 (i = -1) gives
    // 0.5 below, and t = 2.0 gives none.
    if (i >= 0 && beatTimes[i] >= t) return beatTimes[i];
    if (static_cast<std::size_t>(i + 1) < beatTimes.size()) return beatTimes[i + 1];
    return std::nullopt;
}

void BeatGrid::appendJson(std::string& out) const {
    json::Writer w(out);
    w.beginObject();
    w.key("bpm");
    w.number(bpm);
    w.key("beatTimes");
    w.numbers(beatTimes);
    w.key("beatStrength");
    w.numbers(beatStrength);
    w.key("confidence");
    w.number(confidence);
    w.key("onsetEnvelope");
    w.numbers(onsetEnvelope);
    w.key("hopSeconds");
    w.number(hopSeconds);
    w.endObject();
}

std::string BeatGrid::toJson() const {
    std::string out;
    // The reservation grows with the count of numbers to be written (two per beat, one per
    // envelope value), so the string does not regrow as it fills; longer output still works.
    out.reserve(128 + (beatTimes.size() * 2 + onsetEnvelope.size()) * 22);
    appendJson(out);
    return out;
}

namespace {
std::vector<double> readNumbers(simdjson::dom::element element, std::string_view key) {
    simdjson::dom::array array;
    if (element.get_array().get(array))
        throw json::DecodeError("Key \"" + std::string(key) + "\" is not an array");
    std::vector<double> values;
    values.reserve(array.size());
    for (auto item : array) {
        // The message is built only for an element that is not a number: grids hold tens of thousands.
        double v;
        // get_double returns an error code; only when it fails is the slower call made, with a
        // name for its message.
        if (item.get_double().get(v)) [[unlikely]]
            v = json::toNumber(item, "An element of \"" + std::string(key) + "\"");
        values.push_back(v);
    }
    return values;
}

std::optional<simdjson::dom::element> optionalMember(simdjson::dom::object object, std::string_view key) {
    simdjson::dom::element element;
    // An absent key and an explicit null both read as absent.
    if (object.at_key(key).get(element) || element.is_null()) return std::nullopt;
    return element;
}
} // namespace

BeatGrid BeatGrid::fromJson(std::string_view text) {
    auto object = json::requireObject(json::parse(text), "A beat grid");
    BeatGrid grid;
    // The required keys are read in this order; the first missing or mistyped one throws.
    grid.bpm = json::requireNumber(object, "bpm");
    grid.beatTimes = readNumbers(json::requireMember(object, "beatTimes"), "beatTimes");
    grid.beatStrength = readNumbers(json::requireMember(object, "beatStrength"), "beatStrength");
    grid.confidence = json::requireNumber(object, "confidence");
    // Without these two keys the grid keeps an empty envelope and hopSeconds 0, so analysedSeconds
    // is 0.
    if (auto envelope = optionalMember(object, "onsetEnvelope"))
        grid.onsetEnvelope = readNumbers(*envelope, "onsetEnvelope");
    if (auto hop = optionalMember(object, "hopSeconds"))
        grid.hopSeconds = json::toNumber(*hop, "Key \"hopSeconds\"");
    return grid;
}

} // namespace parvolane
