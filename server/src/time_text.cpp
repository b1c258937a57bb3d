/*
 * Reads the system clock as a count of milliseconds since the epoch and turns such a count back
 * into fixed-width UTC text by splitting it into a calendar day and the time within that day.
 */
#include "time_text.h"

#include <chrono>

namespace parvolane::server {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string isoUtc(std::int64_t msSinceEpoch) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{msSinceEpoch}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    // Written digit by digit: every listing writes one per track.
    std::string text = "0000-00-00T00:00:00.000Z";
    // Fills in value's lowest digits from right to left, ending just before index end. For 2026
    // with end 4 and four digits, it writes 6, 2, 0, 2 into positions 3, 2, 1, 0.
    const auto put = [&text](std::size_t end, unsigned value, int digits) {
        for (int i = 1; i <= digits; ++i, value /= 10)
            text[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    put(7, static_cast<unsigned>(ymd.month()), 2);
    put(10, static_cast<unsigned>(ymd.day()), 2);
    put(13, static_cast<unsigned>(hms.hours().count()), 2);
    put(16, static_cast<unsigned>(hms.minutes().count()), 2);
    put(19, static_cast<unsigned>(hms.seconds().count()), 2);
    put(23, static_cast<unsigned>(hms.subseconds().count()), 3);
    return text;
}

} // namespace parvolane::server
