/*
 * Turns time points and byte counts into display text. Each date function asks for the locale name
 * afresh, opens an ICU formatter for it, formats once and closes it, so nothing is cached and a
 * changed locale takes effect on the next call. Text crosses to UTF-16 for ICU and back to UTF-8
 * for the caller. An ICU failure surfaces as an empty string, or as the 24-hour answer for the
 * clock question. Byte counts use no ICU at all.
 */
#include "platform/text/date_text.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace platform {
namespace {

struct DateFormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};
using DateFormat = std::unique_ptr<UDateFormat, DateFormatCloser>;

// The ICU locale id of the process's time locale ("en_GB.UTF-8" -> "en_GB"); the C and POSIX
// locales read as en_US.
std::string timeLocale() {
    // A null second argument only queries. A process that never called setlocale reports "C",
    // which is why the environment is consulted next.
    const char* name = std::setlocale(LC_TIME, nullptr);
    std::string locale = name ? name : "";
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        // The order is POSIX precedence: the first variable that is set and not empty wins, even
        // if it names "C".
        for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value && *value) {
                locale = value;
                break;
            }
        }
    }
    locale = locale.substr(0, locale.find_first_of(".@"));
    // Checked again after the cut, since "C.UTF-8" has only now become "C".
    if (locale.empty() || locale == "C" || locale == "POSIX") locale = "en_US";
    return locale;
}

std::u16string utf16(const std::string& text) {
    // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for the
    // terminator.
    std::u16string out(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    return out;
}

std::string utf8(const UChar* text, int32_t length) {
    // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units.
    std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(written) : 0);
    return out;
}

std::string format(UDateFormat* formatter, WallClock date) {
    // skeletonFormat returns null on failure, which ends here as empty text.
    if (!formatter) return {};
    // UDate is a double counting milliseconds since the Unix epoch.
    UDate millis = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    UChar buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = udat_format(formatter, millis, buffer, 128, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return utf8(buffer, length);
}

// A formatter for a skeleton ("EEE", "MMMd"), its pattern chosen by the locale.
DateFormat skeletonFormat(const char* skeleton) {
    std::string locale = timeLocale();
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator* generator = udatpg_open(locale.c_str(), &status);
    if (U_FAILURE(status)) return nullptr;
    std::u16string wanted = utf16(skeleton);
    UChar pattern[64];
    int32_t length = udatpg_getBestPattern(
        generator, wanted.data(), static_cast<int32_t>(wanted.size()), pattern, 64, &status);
    // Closed before the status check so that a failed lookup does not leak the generator.
    udatpg_close(generator);
    if (U_FAILURE(status)) return nullptr;
    // UDAT_PATTERN in both style slots makes ICU use the given pattern instead of a predefined
    // style.
    DateFormat formatter(udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), nullptr, 0, pattern,
                                   length, &status));
    return U_SUCCESS(status) ? std::move(formatter) : nullptr;
}

std::string trimmedNumber(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Without this check a whole number such as "120" would lose its zero; "1.20" becomes "1.2"
    // and "1.00" becomes "1".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

std::string shortTimeText(WallClock date) {
    std::string locale = timeLocale();
    UErrorCode status = U_ZERO_ERROR;
    DateFormat formatter(
        udat_open(UDAT_SHORT, UDAT_NONE, locale.c_str(), nullptr, 0, nullptr, 0, &status));
    return U_SUCCESS(status) ? format(formatter.get(), date) : std::string();
}

// Reads the answer from the short time pattern: the first hour letter outside quotes decides, so
// "HH:mm" gives true and "h:mm a" false. A pattern with no hour letter gives true.
bool uses24HourClock() {
    std::string locale = timeLocale();
    UErrorCode status = U_ZERO_ERROR;
    DateFormat formatter(
        udat_open(UDAT_SHORT, UDAT_NONE, locale.c_str(), nullptr, 0, nullptr, 0, &status));
    if (U_FAILURE(status)) return true;
    UChar pattern[64];
    int32_t length = udat_toPattern(formatter.get(), false, pattern, 64, &status);
    if (U_FAILURE(status)) return true;
    bool quoted = false;
    for (int32_t i = 0; i < length && i < 64; ++i) {
        // Quoted text is literal, so an "h" inside it is no hour field. A doubled quote toggles
        // twice and changes nothing.
        if (pattern[i] == u'\'') quoted = !quoted;
        if (quoted) continue;
        if (pattern[i] == u'H' || pattern[i] == u'k') return true;
        if (pattern[i] == u'h' || pattern[i] == u'K') return false;
    }
    return true;
}

std::string abbreviatedDateTimeText(WallClock date) {
    std::string locale = timeLocale();
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the time style first and the date style second.
    DateFormat formatter(
        udat_open(UDAT_SHORT, UDAT_MEDIUM, locale.c_str(), nullptr, 0, nullptr, 0, &status));
    return U_SUCCESS(status) ? format(formatter.get(), date) : std::string();
}

std::string abbreviatedWeekdayText(WallClock date) {
    // The temporary formatter lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    return format(skeletonFormat("EEE").get(), date);
}

std::string abbreviatedMonthDayText(WallClock date) {
    return format(skeletonFormat("MMMd").get(), date);
}

std::string byteCountText(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const char* sign = bytes < 0 ? "-" : "";
    // Converting before taking the absolute value avoids the overflow of negating the smallest
    // int64_t.
    double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude == 1) return std::string(sign) + "1 byte";
    if (magnitude < 1000)
        return std::string(sign) + std::to_string(static_cast<int64_t>(magnitude)) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    double value = magnitude / 1000;
    while (value >= 1000 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    // KB shows no decimals, MB one, larger units two: 1234567890 is divided down to 1.23456789 and
    // reads "1.23 GB".
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    // A value that rounds up to 1000 moves to the next unit ("1 MB", not "1000 KB").
    double scale = std::pow(10.0, decimals);
    // For 999950 bytes, 999.95 rounds to 1000 at no decimals, so it becomes 0.99995 MB, printed as
    // "1.0" and trimmed to "1".
    if (std::round(value * scale) / scale >= 1000 && unit < 5) {
        value /= 1000;
        ++unit;
        decimals = unit == 1 ? 1 : 2;
    }
    return std::string(sign) + trimmedNumber(value, decimals) + " " + units[unit];
}

}  // namespace platform
