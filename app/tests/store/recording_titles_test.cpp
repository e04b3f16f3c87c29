// vell-test-labels: unit
#include "app/store/library/recording_titles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

namespace {
using namespace std::chrono;

// Titles use the system's time zone and the clock convention of the locale; pin both for the
// test (a 24-hour locale unless a case names another).
class RecordingTitlesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
        if (const char* all = std::getenv("LC_ALL")) oldLocale_ = all;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        useLocale("en_GB.UTF-8");
    }
    void TearDown() override {
        restore("TZ", oldTz_);
        ::tzset();
        restore("LC_ALL", oldLocale_);
    }
    static void useLocale(const char* name) { ::setenv("LC_ALL", name, 1); }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    static bv::Date utc(int y, unsigned mo, unsigned d, int h, int mi) {
        return bv::Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi));
    }

  private:
    std::optional<std::string> oldTz_;
    std::optional<std::string> oldLocale_;
};

TEST_F(RecordingTitlesTest, DefaultTitleForms) {
    // 07:05 UTC is 08:05 in Berlin in January, 16:07 UTC is 18:07 in summer.
    EXPECT_EQ(bv::defaultRecordingTitle(std::nullopt, utc(2025, 1, 9, 7, 5)),
              "Recording 9 Jan 2025 08.05");
    EXPECT_EQ(bv::defaultRecordingTitle(std::string("Zoom"), utc(2025, 7, 31, 16, 7)),
              "Zoom 31 Jul 2025 18.07");
    EXPECT_EQ(bv::defaultRecordingTitle(std::string(""), utc(2025, 3, 5, 13, 7)),
              " 5 Mar 2025 14.07");
    EXPECT_EQ(bv::defaultRecordingTitle(std::nullopt, utc(2025, 12, 31, 23, 59)),
              "Recording 1 Jan 2026 00.59");
}

// Where the desktop's clock runs 1 to 12, the title reads its start the same way (12 for the
// hours after midnight and noon); month names stay English whatever the locale.
TEST_F(RecordingTitlesTest, TwelveHourClockLocalesGetADayPeriod) {
    struct Case {
        const char* locale;
        bv::Date date;
        const char* expected;
    };
    const Case cases[] = {
        {"en_US.UTF-8", utc(2025, 1, 9, 7, 5), "Recording 9 Jan 2025 8.05 AM"},
        {"en_US.UTF-8", utc(2025, 7, 31, 16, 7), "Recording 31 Jul 2025 6.07 PM"},
        {"en_US.UTF-8", utc(2025, 12, 31, 23, 59), "Recording 1 Jan 2026 12.59 AM"},
        {"en_US.UTF-8", utc(2025, 3, 5, 11, 0), "Recording 5 Mar 2025 12.00 PM"},
        {"de_DE.UTF-8", utc(2025, 3, 5, 11, 0), "Recording 5 Mar 2025 12.00"},
        {"C.UTF-8", utc(2025, 3, 5, 11, 0), "Recording 5 Mar 2025 12.00 PM"},  // read as en_US
    };
    for (const Case& c : cases) {
        useLocale(c.locale);
        EXPECT_EQ(bv::defaultRecordingTitle(std::nullopt, c.date), c.expected) << c.locale;
    }
}

TEST_F(RecordingTitlesTest, UniqueTitleTable) {
    struct Case {
        std::string title;
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {"Call 9 Jan", {}, "Call 9 Jan"},
        {"Call 9 Jan", {"Call 9 Jan", "call 9 jan (2)"}, "Call 9 Jan (3)"},
        {"CALL", {"call"}, "CALL (2)"},
        {"X (2)", {"X (2)"}, "X (2) (2)"},
        {"X", {"X (2)"}, "X"},
        {"Größe", {"GRÖSSE"}, "Größe"},  // full mapping: ẞ/SS are not ö/ß
        {"\xC3\x89t\xC3\xA9",
         {"E\xCC\x81T\xC3\x89"},
         "\xC3\x89t\xC3\xA9 (2)"},  // É composed vs decomposed
        {"\xC4\xB0stanbul",
         {"i\xCC\x87stanbul"},
         "\xC4\xB0stanbul (2)"},  // İ lower-cases to i + dot above
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::uniqueTitle(c.title, c.existing), c.expected) << c.title;

    std::vector<std::string> many = {"T"};
    for (int n = 2; n <= 50; ++n) many.push_back("t (" + std::to_string(n) + ")");
    EXPECT_EQ(bv::uniqueTitle("T", many), "T (51)");
}

}  // namespace
