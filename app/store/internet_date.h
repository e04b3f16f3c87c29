#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// Wall-clock points in time, as shown or stored (never for durations). Microseconds, so that
// any four-digit year fits.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

inline Date currentDate() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

// RFC 3339 in UTC with "Z" and whole seconds (the fraction is dropped, rounding down):
// 2025-03-01T14:05:09Z.
std::string formatInternetDate(Date date);

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS" then "Z" or a numeric offset (+HH:MM, +HHMM).
// With `allowFraction`, a fraction of a second (".250", 1 to 9 digits) is accepted too.
// Anything else (a date alone, a missing zone, out-of-range fields) gives nothing.
std::optional<Date> parseInternetDate(std::string_view text, bool allowFraction);

}  // namespace bv
