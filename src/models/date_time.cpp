/*
 * Parses ISO 8601 date-time text into a DateTime and formats it back as text or a QDateTime. parse
 * walks the text with one position index: digits reads each fixed-width field, at tests each
 * single separator, and fail turns any mismatch into a json::DecodeError that quotes the whole
 * text. A time with Z or an offset is shifted to UTC through QDateTime arithmetic. A time without
 * one stays a wall-clock time. Digits below the millisecond go to extraMicroseconds, because QTime
 * stops at milliseconds.
 */
#include "models/date_time.h"

#include "models/json.h"

namespace parvolane {

namespace {

[[noreturn]] void fail(QStringView text) {
    throw json::DecodeError("Invalid date-time: \"" + text.toString().toStdString() + "\"");
}

// Reads exactly `count` digits at `pos`, moving past them.
int digits(QStringView text, qsizetype& pos, int count) {
    // The length check comes before any indexing, so a text that ends inside a field fails instead
    // of reading past its end.
    if (pos + count > text.size()) fail(text);
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9') fail(text);
        value = value * 10 + (c.unicode() - u'0');
    }
    pos += count;
    return value;
}

bool at(QStringView text, qsizetype pos, char16_t c) {
    return pos < text.size() && text[pos] == c;
}

} // namespace

DateTime DateTime::parse(QStringView text) {
    qsizetype pos = 0;
    const int year = digits(text, pos, 4);
    if (!at(text, pos++, u'-')) fail(text);
    const int month = digits(text, pos, 2);
    if (!at(text, pos++, u'-')) fail(text);
    const int day = digits(text, pos, 2);
    // A lower-case 't' is accepted as the date-time separator as well as 'T'.
    if (!at(text, pos, u'T') && !at(text, pos, u't')) fail(text);
    ++pos;
    const int hour = digits(text, pos, 2);
    if (!at(text, pos++, u':')) fail(text);
    const int minute = digits(text, pos, 2);
    int second = 0;
    qint64 micros = 0;
    if (at(text, pos, u':')) {
        ++pos;
        second = digits(text, pos, 2);
        if (at(text, pos, u'.') || at(text, pos, u',')) {
            ++pos;
            // The first fraction digit is worth 100000 microseconds and each later one a tenth as
            // much. ".5" gives 500000. After the sixth digit the scale reaches 0, so later digits
            // are accepted but add nothing.
            int scale = 100000;
            int count = 0;
            while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
                micros += (text[pos].unicode() - u'0') * scale;
                scale /= 10;
                ++pos;
                ++count;
            }
            if (count == 0) fail(text);
        }
    }
    int offsetMinutes = 0;
    bool zoned = false;
    if (at(text, pos, u'Z') || at(text, pos, u'z')) {
        zoned = true;
        ++pos;
    } else if (at(text, pos, u'+') || at(text, pos, u'-')) {
        zoned = true;
        const int sign = text[pos] == u'-' ? -1 : 1;
        ++pos;
        const int oh = digits(text, pos, 2);
        int om = 0;
        // The offset minutes are optional and the colon is optional: "+05", "+0530" and "+05:30"
        // all parse. If any text is left after the hours, it must be two digits.
        if (at(text, pos, u':')) ++pos;
        if (pos < text.size()) om = digits(text, pos, 2);
        if (oh > 23 || om > 59) fail(text);
        offsetMinutes = sign * (oh * 60 + om);
    }
    // Any trailing character rejects the whole text, including characters after a valid offset.
    if (pos != text.size()) fail(text);
    const QDate date(year, month, day);
    // QDate rejects impossible days such as 2025-02-30. A leap second (second 60) is also
    // rejected.
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) fail(text);

    DateTime result;
    result.isUtc = zoned;
    // The microseconds are split between the two fields: 123456 becomes 123 ms in the QTime and
    // 456 in extraMicroseconds.
    result.extraMicroseconds = static_cast<int>(micros % 1000);
    const QTime time(hour, minute, second, static_cast<int>(micros / 1000));
    if (!zoned) {
        result.date = date;
        result.time = time;
        return result;
    }
    // The offset is subtracted to reach UTC: "2026-01-01T01:30+02:00" has offset 120, and
    // addSecs(-7200) gives 2025-12-31 23:30 UTC, which also moves the date.
    const QDateTime utc = QDateTime(date, time, Qt::UTC).addSecs(-offsetMinutes * 60LL);
    result.date = utc.date();
    result.time = utc.time();
    return result;
}

QString DateTime::toText() const {
    // A space replaces the 'T'. Non-zero microseconds extend the millisecond digits, so 123 ms and
    // 456 µs read ".123456".
    QString text = date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
                   time.toString(QStringLiteral("HH:mm:ss.zzz"));
    if (extraMicroseconds != 0) text += QStringLiteral("%1").arg(extraMicroseconds, 3, 10, QLatin1Char('0'));
    if (isUtc) text += QLatin1Char('Z');
    return text;
}

QDateTime DateTime::toQDateTime() const {
    // A time that is not UTC becomes a QDateTime in the system's local zone.
    return isUtc ? QDateTime(date, time, Qt::UTC) : QDateTime(date, time);
}

} // namespace parvolane
