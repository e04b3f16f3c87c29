/*
 * Converts between points in time and RFC 3339 text. Writing floors to whole seconds and splits
 * them into a day and a time of day. Reading checks the fixed-width date and time first, then an
 * optional fraction, then the zone, which has to end the text, and subtracts the offset to reach
 * UTC.
 */
#include "app/store/internet_date.h"

#include <cstdio>

namespace bv {
namespace {

using namespace std::chrono;

// Bounds are checked before any character is read. On failure `out` may hold a partial number, so
// callers use it only after true.
bool digits(std::string_view text, size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The offset at `at` ("Z", "+HH:MM", "+HHMM") to the end of the text, in minutes east of UTC.
bool zoneOffset(std::string_view text, size_t at, int& minutes) {
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        minutes = 0;
        return true;
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
    int sign = text[at] == '-' ? -1 : 1;
    int hours = 0, mins = 0;
    size_t rest = text.size() - at - 1;
    // The exact lengths refuse trailing text. The sign covers hours and minutes alike: "-05:30"
    // gives -(5 * 60 + 30) = -330.
    if (rest == 5 && text[at + 3] == ':') {
        if (!digits(text, at + 1, 2, hours) || !digits(text, at + 4, 2, mins)) return false;
    } else if (rest == 4) {
        if (!digits(text, at + 1, 2, hours) || !digits(text, at + 3, 2, mins)) return false;
    } else {
        return false;
    }
    if (hours > 23 || mins > 59) return false;
    minutes = sign * (hours * 60 + mins);
    return true;
}

}  // namespace

std::string formatInternetDate(Date date) {
    // floor, unlike a cast, also rounds down before 1970: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z.
    auto secs = floor<seconds>(date);
    auto day = floor<days>(secs);
    year_month_day ymd(day);
    hh_mm_ss<seconds> time(secs - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<Date> parseInternetDate(std::string_view text, bool allowFraction) {
    int y, mo, d, h, mi, s;
    // Twenty characters are the 19 of date and time plus at least one of zone, so the fixed
    // indexes below stay inside the text.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
        !digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    size_t at = 19;
    microseconds fraction{0};
    if (allowFraction && at < text.size() && text[at] == '.') {
        size_t start = ++at;
        int64_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
            value = value * 10 + (text[at++] - '0');
        size_t count = at - start;
        if (count == 0 || (at < text.size() && text[at] >= '0' && text[at] <= '9'))
            return std::nullopt;
        // Padding to nine digits makes the value nanoseconds: ".250" becomes 250000000, then
        // 250000 microseconds. Digits past the sixth are cut off.
        for (size_t i = count; i < 9; ++i) value *= 10;
        fraction = microseconds(value / 1000);
    }
    int offset = 0;
    if (!zoneOffset(text, at, offset)) return std::nullopt;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Checked before the conversion to sys_days, which would turn February 30 into a day in March.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    // A leap second (":60") counts as the first second of the next minute.
    sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    // Local time is ahead of UTC for a positive offset, hence the subtraction: 14:05 at +02:00 is
    // 12:05 UTC.
    return Date(local - minutes(offset)) + fraction;
}

}  // namespace bv
