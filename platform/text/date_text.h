#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

// Locale-aware pieces of a date as the platform's formatters write them, in the process's
// locale (LC_ALL / LC_TIME / LANG) and local time zone (TZ). Thread-safe.
using WallClock = std::chrono::system_clock::time_point;

// The short time style with the date omitted ("2:05 PM", "14:05").
std::string shortTimeText(WallClock date);
// Whether the locale's clock runs 0 to 23 ("14:05") rather than 1 to 12 with a day period
// ("2:05 PM"): the one clock convention every time the application writes follows.
bool uses24HourClock();
// The abbreviated date style with the short time style ("Mar 5, 2025, 2:05 PM",
// "5 Mar 2025, 14:05").
std::string abbreviatedDateTimeText(WallClock date);
// The abbreviated weekday name ("Mon").
std::string abbreviatedWeekdayText(WallClock date);
// The abbreviated month name and day number in the locale's order ("Mar 5", "5 Mar").
std::string abbreviatedMonthDayText(WallClock date);

// Byte counts in the file style of the platform's byte-count formatter, US English, decimal
// units: "Zero KB", "1 byte", "999 bytes", "12 KB", "1.2 MB", "1.23 GB" (trailing zeros dropped).
std::string byteCountText(int64_t bytes);

}  // namespace platform
