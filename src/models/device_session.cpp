/*
 * Builds a DeviceSession from one JSON object sent by the server and turns its lastSeenAt into
 * short local wording. fromJson leaves the checks to the json accessors and to DateTime::parse, so
 * any missing or malformed required field throws before a session is returned.
 */
#include "models/device_session.h"

#include <QLocale>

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
    // createdAt is parsed only to validate it. The result is not stored, but a bad value still
    // rejects the session.
    DateTime::parse(qstr(json::requireString(object, "createdAt")));
    s.lastSeenAt = DateTime::parse(qstr(json::requireString(object, "lastSeenAt")));
    bool current = false;
    // get returns an error code, so false here means a boolean was present. A missing or
    // non-boolean "current" leaves isCurrent false.
    if (!object["current"].get_bool().get(current)) s.isCurrent = current;
    return s;
}

QString DeviceSession::lastSeenWords(const DateTime& when, const QDateTime& now) {
    // Both times are converted to local time before comparing calendar days. A DateTime without a
    // zone already counts as local.
    const QDateTime local = when.toQDateTime().toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QString time = local.time().toString(QStringLiteral("HH:mm"));
    const QDate day = local.date();
    if (day == today) return QStringLiteral("Today ") + time;
    // With today 2026-12-15: a time on 14 Dec reads "Yesterday 18:02", one on 12 Dec reads "12 Dec
    // 18:02", and one in 2025 reads "12 Dec 2025 18:02". A future day also falls through to the
    // date form.
    if (day == today.addDays(-1)) return QStringLiteral("Yesterday ") + time;
    // Month names in English, like the rest of the window, whatever the system's language.
    const QLocale english(QLocale::English);
    const QString format =
        day.year() == today.year() ? QStringLiteral("d MMM") : QStringLiteral("d MMM yyyy");
    return english.toString(day, format) + QLatin1Char(' ') + time;
}

} // namespace parvolane
