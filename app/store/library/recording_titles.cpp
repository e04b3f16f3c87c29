#include "app/store/library/recording_titles.h"

#include "platform/text/date_text.h"
#include "platform/text/unicode_text.h"

#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace bv {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "d MMM yyyy HH.mm" in local time, or "d MMM yyyy h.mm AM" where the desktop's clock runs 1 to
// 12, so a title reads its start as every other time on screen reads. Written by hand so that
// nothing else of the locale changes it: English months, a full stop between hours and minutes.
std::string titleDate(Date date) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) ::gmtime_r(&t, &local);
    char text[48];
    if (platform::uses24HourClock()) {
        std::snprintf(text, sizeof text, "%d %s %04d %02d.%02d", local.tm_mday,
                      kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                      local.tm_min);
    } else {
        int hour = local.tm_hour % 12;
        std::snprintf(text, sizeof text, "%d %s %04d %d.%02d %s", local.tm_mday,
                      kMonths[local.tm_mon % 12], local.tm_year + 1900, hour == 0 ? 12 : hour,
                      local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    }
    return text;
}

}  // namespace

std::string defaultRecordingTitle(const std::optional<std::string>& applicationName, Date date) {
    return applicationName.value_or("Recording") + " " + titleDate(date);
}

std::string uniqueTitle(const std::string& title, const std::vector<std::string>& existing) {
    std::unordered_multiset<std::string> taken;
    taken.reserve(existing.size());
    for (const auto& t : existing) taken.insert(platform::caseFoldedForComparison(t));
    return uniqueTitleAmongFolded(title, taken);
}

namespace {

// The first free title, trying the numbered ones from `n` on; `n` is left at the one returned.
std::string firstFreeTitle(const std::string& title,
                           const std::unordered_multiset<std::string>& taken, uint64_t& n) {
    if (n < 2) {
        if (!taken.count(platform::caseFoldedForComparison(title))) return title;
        n = 2;
    }
    for (;; ++n) {
        std::string candidate = title + " (" + std::to_string(n) + ")";
        if (!taken.count(platform::caseFoldedForComparison(candidate))) return candidate;
    }
}

}  // namespace

std::string uniqueTitleAmongFolded(const std::string& title,
                                   const std::unordered_multiset<std::string>& taken) {
    uint64_t n = 0;
    return firstFreeTitle(title, taken, n);
}

std::string UniqueTitles::take(const std::string& title) {
    uint64_t& n = nextNumber_[title];
    std::string chosen = firstFreeTitle(title, taken_, n);
    taken_.insert(platform::caseFoldedForComparison(chosen));
    return chosen;
}

}  // namespace bv
