// vell-test-labels: unit
#include "app/send/formatting.h"

#include "platform/desktop/computer_name.h"
#include "platform/files/settings_store.h"
#include "platform/text/date_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace bv {
namespace {

// Every date test runs in Berlin time, in a fixed locale, before anything reads the zone.
const bool kZoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    setenv("LC_ALL", "en_GB.UTF-8", 1);
    tzset();
    // The value only lets the lambda initialise a constant at namespace scope, which runs it
    // during static initialisation, ahead of the test bodies.
    return true;
}();

// A local wall-clock time in the test zone.
Date local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value makes mktime work out whether summer time applies on that day. A fixed 0 or
    // 1 would shift the times on one side of a clock change by an hour.
    tm.tm_isdst = -1;
    // The system clock may tick finer than a microsecond, and such a narrowing needs an explicit
    // cast.
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Expected texts are built with the platform's own formatter, so the tests below check the day
// part and how the two are joined; the clock format itself is pinned once, by the "09:30" check.
std::string timeOf(Date d) {
    return platform::shortTimeText(std::chrono::system_clock::time_point(d.time_since_epoch()));
}

TEST(RelativeDate, DayFormsAcrossTheSpringChange) {
    ASSERT_TRUE(kZoneSet);
    // 2025-03-30 is the last Sunday of March: 02:00 becomes 03:00 in Berlin.
    const Date now = local(2025, 3, 30, 12, 0);
    const Date today = local(2025, 3, 30, 9, 30);
    const Date yesterdayEvening = local(2025, 3, 29, 13, 30);  // 21.5 h earlier, yet yesterday
    // Only 143 hours back because of the lost hour, yet already shown as a date. The weekday form
    // is bounded by the same clock time six calendar days ago, that moment excluded, and not by 6
    // * 24 = 144 elapsed hours.
    const Date sixDaysSameClock = local(2025, 3, 24, 12, 0);
    const Date sixDaysMinuteLater = local(2025, 3, 24, 12, 1);

    EXPECT_EQ(relativeDateText(today, now), "Today, " + timeOf(today));
    EXPECT_EQ(relativeDateText(yesterdayEvening, now), "Yesterday, " + timeOf(yesterdayEvening));
    EXPECT_EQ(relativeDateText(sixDaysSameClock, now), "24 Mar, " + timeOf(sixDaysSameClock));
    EXPECT_EQ(relativeDateText(sixDaysMinuteLater, now), "Mon, " + timeOf(sixDaysMinuteLater));
    EXPECT_EQ(timeOf(today), "09:30");

    // The phrase gives the time for today only; older days are named without it.
    EXPECT_EQ(relativeDayPhrase(today, now), "today 09:30");
    EXPECT_EQ(relativeDayPhrase(yesterdayEvening, now), "yesterday");
    EXPECT_EQ(relativeDayPhrase(sixDaysMinuteLater, now), "Mon");
    EXPECT_EQ(relativeDayPhrase(sixDaysSameClock, now), "24 Mar");
}

TEST(RelativeDate, YesterdayJustAfterTheAutumnChange) {
    // 2025-10-26: 03:00 becomes 02:00; a day that lasts 25 hours.
    const Date now = local(2025, 10, 27, 0, 30);
    // rfind with position 0 can match only at the start, so this is a prefix test. The moment lies
    // 25 h 20 min back, more than a day of 24 hours, and is still yesterday.
    EXPECT_EQ(relativeDateText(local(2025, 10, 26, 0, 10), now).rfind("Yesterday, ", 0), 0u);
    // Just 20 minutes before the previous check's moment, but across midnight, so it is two
    // calendar days back and gets its weekday.
    EXPECT_EQ(relativeDateText(local(2025, 10, 25, 23, 50), now).rfind("Sat, ", 0), 0u);
    EXPECT_EQ(relativeDateText(local(2025, 10, 27, 0, 10), now).rfind("Today, ", 0), 0u);
}

TEST(DeviceNames, SettingComputerNameAndTheByteLimit) {
    platform::FakeSettingsStore settings;
    // Built with the same fallback as the code under test, so the test passes on a machine with
    // any computer name or none.
    const std::string computer = normalizedDeviceName(platform::computerName().value_or("Mac"));
    EXPECT_EQ(localDeviceName(settings), computer);
    // The setter's result converts to true on failure, hence the inverted assertion.
    ASSERT_FALSE(settings.setString(kDeviceNameKey, "  Office \n"));
    EXPECT_EQ(localDeviceName(settings), "Office");
    // A name of nothing but spaces counts as not set, so the computer's name comes back.
    ASSERT_FALSE(settings.setString(kDeviceNameKey, "   "));
    EXPECT_EQ(localDeviceName(settings), computer);

    // The limit is 63 bytes, and a character that would cross it goes whole: 60 + 4 = 64 drops the
    // emoji. The last row has 64 spaces before its letter, so trimming must come before the cut,
    // or nothing but spaces would be left and the result would be "Mac".
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {std::string(70, 'a'), std::string(63, 'a')},
        {std::string(62, 'b') + "\u00E9",
         std::string(62, 'b')},                               // the 2-byte letter would end at 64
        {std::string(62, 'c') + " d", std::string(62, 'c')},  // the cut ends in a space
        {std::string(61, 'e') + "\u00E9", std::string(61, 'e') + "\u00E9"},  // 63 bytes pass
        {std::string(60, 'f') + "\U0001F600", std::string(60, 'f')},  // a 4-byte character cut
        {"  ", "Mac"},
        {" " + std::string(63, ' ') + "x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizedDeviceName(c.name), c.expected) << c.name;
}

TEST(DeviceKinds, ExactTextsOnly) {
    EXPECT_EQ(deviceKindFromType(std::string("iphone")), DeviceKind::iphone);
    EXPECT_EQ(deviceKindFromType(std::string("ipad")), DeviceKind::ipad);
    EXPECT_EQ(deviceKindFromType(std::string("mac")), DeviceKind::mac);
    EXPECT_EQ(deviceKindFromType(std::string("android-phone")), DeviceKind::phone);
    EXPECT_EQ(deviceKindFromType(std::string("android-tablet")), DeviceKind::tablet);
    EXPECT_EQ(deviceKindFromType(std::string("iPhone")), DeviceKind::unknown);
    EXPECT_EQ(deviceKindFromType(std::nullopt), DeviceKind::unknown);
    // Each kind that has a text must survive the way there and back, so a new kind needs an entry
    // in both functions and in this list.
    for (DeviceKind kind : {DeviceKind::iphone, DeviceKind::ipad, DeviceKind::mac,
                            DeviceKind::phone, DeviceKind::tablet}) {
        EXPECT_EQ(deviceKindFromType(deviceTypeText(kind)), kind);
    }
    EXPECT_EQ(deviceTypeText(DeviceKind::unknown), std::nullopt);
}

TEST(ShortTexts, DurationClockRateAndBytes) {
    // Seconds are rounded first and then split: 59.5 becomes 60 and so "1m". The smallest text is
    // "1s", even for zero or negative input, and minutes are not carried into hours.
    const std::pair<double, const char*> durations[] = {{0, "1s"},     {1.49, "1s"}, {44.5, "45s"},
                                                        {59.5, "1m"},  {120, "2m"},  {125, "2m 5s"},
                                                        {3600, "60m"}, {-3, "1s"}};
    for (auto [seconds, text] : durations) EXPECT_EQ(durationText(seconds), text) << seconds;
    // Unlike the durations, the clock cuts fractions off: 3599.9 stays at 59:59. Negative,
    // infinite and NaN input shows as zero.
    const std::pair<double, const char*> clocks[] = {
        {-5, "0:00"},      {7, "0:07"},        {3599.9, "59:59"}, {3725, "1:02:05"},
        {3600, "1:00:00"}, {INFINITY, "0:00"}, {NAN, "0:00"}};
    for (auto [seconds, text] : clocks) EXPECT_EQ(clockText(seconds), text) << seconds;
    // A negative rate reads the same as none.
    EXPECT_EQ(rateText(-100), "Zero KB/s");
    EXPECT_EQ(rateText(1234567.9), "1.2 MB/s");
    // Units are decimal, and rounding may move a value up a unit: 999,600 bytes would round to
    // 1000 KB and so reads 1 MB. KB has no decimals, MB up to one and GB up to two, with trailing
    // zeros dropped.
    const std::pair<int64_t, const char*> sizes[] = {{0, "Zero KB"},
                                                     {1, "1 byte"},
                                                     {999, "999 bytes"},
                                                     {1000, "1 KB"},
                                                     {1499, "1 KB"},
                                                     {999'499, "999 KB"},
                                                     {999'600, "1 MB"},
                                                     {1'000'000, "1 MB"},
                                                     {1'240'000, "1.2 MB"},
                                                     {57'600'000, "57.6 MB"},
                                                     {1'234'567'890, "1.23 GB"},
                                                     {2'000'000'000, "2 GB"}};
    for (auto [bytes, text] : sizes) EXPECT_EQ(platform::byteCountText(bytes), text) << bytes;
}

}  // namespace
}  // namespace bv
