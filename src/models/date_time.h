#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

namespace parvolane {

// A date-time as an ISO 8601 text gave it: a UTC time when the text carried `Z` or an offset (the
// offset applied), a local wall-clock time otherwise, never converted. Keeps microseconds, which
// QDateTime cannot hold.
struct DateTime {
    QDate date;
    QTime time;                // to the millisecond
    int extraMicroseconds = 0; // 0..999, below the millisecond
    bool isUtc = false;

    // Reads `YYYY-MM-DDTHH:MM[:SS[.fraction]][Z|±HH[:MM]]`; throws json::DecodeError otherwise.
    static DateTime parse(QStringView text);

    // "2026-12-15 20:43:15.123", with three more digits when the microseconds are not zero and a
    // final "Z" for a UTC time.
    QString toText() const;
    QDateTime toQDateTime() const;

    bool operator==(const DateTime&) const = default;
};

} // namespace parvolane
