#include "models/device_session.h"

#include "models/json.h"

namespace parvolane {

namespace {
QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

DeviceSession DeviceSession::fromJson(simdjson::dom::object object) {
    DeviceSession s;
    s.id = qstr(json::requireString(object, "id"));
    s.deviceName = qstr(json::requireString(object, "deviceName"));
    DateTime::parse(qstr(json::requireString(object, "createdAt")));
    s.lastSeenAt = DateTime::parse(qstr(json::requireString(object, "lastSeenAt")));
    return s;
}

} // namespace parvolane
