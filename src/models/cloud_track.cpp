/*
 * Reads one cloud library entry from a parsed JSON object, taking each field at its required type.
 */
#include "models/cloud_track.h"

#include "models/date_time.h"
#include "models/json.h"

namespace parvolane {

namespace {
QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

CloudTrack CloudTrack::fromJson(simdjson::dom::object object) {
    CloudTrack t;
    t.id = qstr(json::requireString(object, "id"));
    t.title = qstr(json::requireString(object, "title"));
    t.filename = qstr(json::requireString(object, "filename"));
    t.sizeBytes = json::requireInteger(object, "sizeBytes");
    // The date is parsed only to check it; the result is not kept.
    DateTime::parse(qstr(json::requireString(object, "uploadedAt")));
    return t;
}

} // namespace parvolane
