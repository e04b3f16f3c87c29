/*
 * Turns device kinds, device names, dates, durations and rates into the texts shown or sent. Both
 * date functions sort their date with dayForm(), so they agree on what counts as today or
 * yesterday, and every local device name ends in normalizedDeviceName(). Nothing is cached:
 * settings and local time are read at each call.
 */
#include "app/send/formatting.h"

#include "platform/desktop/computer_name.h"
#include "platform/files/settings_store.h"
#include "platform/text/date_text.h"
#include "platform/text/unicode_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace bv {
namespace {

constexpr size_t kMaxDeviceNameBytes = 63;

struct DayForm {
    enum Kind { today, yesterday, weekday, monthDay } kind;
};

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

bool sameDay(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// `now` moved by `days` calendar days, at the same clock time (mktime settles DST).
std::time_t calendarDaysFrom(std::time_t now, int days) {
    // Moves the day field instead of subtracting 24 hours, since a day with a clock change has 23
    // or 25. Day 0 is fine: mktime() turns March 0 into the last day of February.
    std::tm tm = localTime(now);
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The order counts, as each test assumes the ones before it failed. On a Wednesday at 14:00 the
// weekday bound is the Thursday before at 14:00: a date at 14:01 that day reads as "Thu", one at
// 14:00 sharp as month and day.
DayForm::Kind dayForm(Date date, Date now) {
    using namespace std::chrono;
    std::time_t d = system_clock::to_time_t(time_point_cast<system_clock::duration>(date));
    std::time_t n = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
    std::tm dayOfDate = localTime(d);
    if (sameDay(dayOfDate, localTime(n))) return DayForm::today;
    std::time_t yesterday = calendarDaysFrom(n, -1);
    if (yesterday != static_cast<std::time_t>(-1) && sameDay(dayOfDate, localTime(yesterday)))
        return DayForm::yesterday;
    std::time_t sixDaysBack = calendarDaysFrom(n, -6);
    // time_t holds whole seconds, so the fraction of `now` is put back to keep the bound exact.
    auto sixBack = system_clock::from_time_t(sixDaysBack) + (now.time_since_epoch() % seconds(1));
    // A failed mktime() gives -1; the bound is then ignored and the date falls through to month
    // and day.
    if (sixDaysBack != static_cast<std::time_t>(-1) && date > sixBack) return DayForm::weekday;
    return DayForm::monthDay;
}

platform::WallClock wall(Date date) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(date);
}

}  // namespace

DeviceKind deviceKindFromType(const std::optional<std::string>& type) {
    if (!type) return DeviceKind::unknown;
    if (*type == "iphone") return DeviceKind::iphone;
    if (*type == "ipad") return DeviceKind::ipad;
    if (*type == "mac") return DeviceKind::mac;
    if (*type == "android-phone") return DeviceKind::phone;
    if (*type == "android-tablet") return DeviceKind::tablet;
    return DeviceKind::unknown;
}

// The inverse of deviceKindFromType(): a text changed in one must change in the other, or a booked
// delivery no longer reads back as the same kind.
std::optional<std::string> deviceTypeText(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::iphone:
            return "iphone";
        case DeviceKind::ipad:
            return "ipad";
        case DeviceKind::mac:
            return "mac";
        case DeviceKind::phone:
            return "android-phone";
        case DeviceKind::tablet:
            return "android-tablet";
        case DeviceKind::unknown:
            break;
    }
    return std::nullopt;
}

std::string localDeviceName(const platform::SettingsStore& settings) {
    std::string name =
        platform::trimmedWhitespace(settings.stringForKey(kDeviceNameKey).value_or(""));
    // A setting of nothing but white space counts as unset.
    if (name.empty()) name = platform::computerName().value_or("Mac");
    return normalizedDeviceName(name);
}

std::string normalizedDeviceName(std::string_view input) {
    std::string name = platform::trimmedWhitespace(input);
    if (name.empty()) return "Mac";
    if (name.size() <= kMaxDeviceNameBytes) return name;
    name.resize(kMaxDeviceNameBytes);
    // Drop a cut character: continuation bytes, then the lead byte they belong to.
    size_t end = name.size();
    // Steps back over continuation bytes, so that `lead` ends just past the lead byte of the last
    // character.
    size_t lead = end;
    while (lead > 0 && (static_cast<uint8_t>(name[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        auto first = static_cast<uint8_t>(name[lead - 1]);
        // The lead byte tells how many bytes its character needs. With 62 ASCII letters followed
        // by "é", the cut keeps only the first of two bytes: 1 is less than 2, so the name shrinks
        // to 62. A character that just fits stays.
        size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (end - (lead - 1) < need) name.resize(lead - 1);
    }
    // Only spaces and tabs here: line breaks inside the cut stay, as the setting wrote them.
    size_t begin = name.find_first_not_of(" \t");
    size_t last = name.find_last_not_of(" \t");
    if (begin == std::string::npos) return "Mac";
    name = name.substr(begin, last - begin + 1);
    return name.empty() ? "Mac" : name;
}

std::string relativeDateText(Date date, Date now) {
    std::string time = platform::shortTimeText(wall(date));
    switch (dayForm(date, now)) {
        case DayForm::today:
            return "Today, " + time;
        case DayForm::yesterday:
            return "Yesterday, " + time;
        case DayForm::weekday:
            return platform::abbreviatedWeekdayText(wall(date)) + ", " + time;
        case DayForm::monthDay:
            break;
    }
    return platform::abbreviatedMonthDayText(wall(date)) + ", " + time;
}

// Only today carries a clock time here.
std::string relativeDayPhrase(Date date, Date now) {
    switch (dayForm(date, now)) {
        case DayForm::today:
            return "today " + platform::shortTimeText(wall(date));
        case DayForm::yesterday:
            return "yesterday";
        case DayForm::weekday:
            return platform::abbreviatedWeekdayText(wall(date));
        case DayForm::monthDay:
            break;
    }
    return platform::abbreviatedMonthDayText(wall(date));
}

std::string durationText(double seconds) {
    // Rounding comes before the split into units, so 59.6 gives "1m" and not "60s".
    auto s = static_cast<int64_t>(std::round(seconds));  // halves away from zero
    if (s < 1) s = 1;
    if (s < 60) return std::to_string(s) + "s";
    if (s % 60 == 0) return std::to_string(s / 60) + "m";
    return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

std::string rateText(double bytesPerSecond) {
    // Converting NaN or an infinity to an integer is undefined, so both become 0 first.
    double r = std::isfinite(bytesPerSecond) ? std::max(bytesPerSecond, 0.0) : 0.0;
    return platform::byteCountText(static_cast<int64_t>(r)) + "/s";
}

std::string clockText(double seconds) {
    // Cuts the fraction off where durationText() rounds: 59.9 shows as "0:59", as a running clock
    // should not be ahead.
    int64_t t = std::isfinite(seconds) ? static_cast<int64_t>(seconds) : 0;
    int64_t s = std::max<int64_t>(t, 0);
    // Ample: the hours of the largest int64_t have 16 digits, which makes 23 bytes with the rest
    // and the terminator.
    char buffer[48];
    if (s < 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    }
    return buffer;
}

}  // namespace bv
