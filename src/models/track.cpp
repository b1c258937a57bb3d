/*
 * Converts a Track to and from JSON. toJson writes the six stored fields in a fixed order.
 * fromJson requires all six through the json accessors and throws json::DecodeError on the first
 * missing or mistyped one. The beat grid is not part of the JSON, so a decoded track has a null
 * grid. Equality still compares grids, by content.
 */
#include "models/track.h"

#include "models/json.h"

namespace parvolane {

std::string Track::toJson() const {
    std::string out;
    // 256 bytes cover the keys, punctuation and the short fields. The path and the title are the
    // fields that can be long.
    out.reserve(256 + filePath.size() + title.size());
    json::Writer w(out);
    w.beginObject();
    w.key("id");
    w.string(id.toStdString());
    w.key("filePath");
    w.string(filePath.toStdString());
    w.key("title");
    w.string(title.toStdString());
    w.key("artist");
    w.string(artist.toStdString());
    w.key("durationMs");
    w.integer(durationMs);
    w.key("fileHash");
    w.string(fileHash.toStdString());
    w.endObject();
    return out;
}

namespace {
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
} // namespace

Track Track::fromJson(std::string_view text) {
    // A root that is not an object throws a DecodeError that begins "A track".
    auto object = json::requireObject(json::parse(text), "A track");
    Track t;
    t.id = qstr(json::requireString(object, "id"));
    t.filePath = qstr(json::requireString(object, "filePath"));
    t.title = qstr(json::requireString(object, "title"));
    t.artist = qstr(json::requireString(object, "artist"));
    // requireInteger rejects numbers written with a fraction, such as 1000.0.
    t.durationMs = json::requireInteger(object, "durationMs");
    t.fileHash = qstr(json::requireString(object, "fileHash"));
    return t;
}

bool Track::operator==(const Track& o) const {
    if (id != o.id || filePath != o.filePath || title != o.title || artist != o.artist ||
        durationMs != o.durationMs || fileHash != o.fileHash)
        return false;
    // Pointer equality covers two null grids and a shared grid. Otherwise both must be non-null
    // with equal contents, so a null grid never equals an attached one.
    if (beatGrid == o.beatGrid) return true;
    return beatGrid && o.beatGrid && *beatGrid == *o.beatGrid;
}

} // namespace parvolane
