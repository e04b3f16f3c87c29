#pragma once

#include "app/store/internet_date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bv {

// "<application name or 'Recording'> <d MMM yyyy HH.mm>" in the system's time zone with English
// month abbreviations whatever the locale, for example "Recording 9 Jan 2025 08.05"; where the
// locale's clock runs 1 to 12, "<d MMM yyyy h.mm AM|PM>" ("Recording 9 Jan 2025 8.05 AM"). An
// empty application name is still a name (the title then begins with the space). Titles once
// given are stored and never rewritten.
std::string defaultRecordingTitle(const std::optional<std::string>& applicationName, Date date);

// `title` if no existing title equals it case-insensitively (full Unicode lower-casing,
// canonically equivalent forms equal), else the first free "title (n)" for n = 2, 3...
std::string uniqueTitle(const std::string& title, const std::vector<std::string>& existing);
// The same against titles already in comparison form (platform::caseFoldedForComparison), for
// callers that keep them between calls.
std::string uniqueTitleAmongFolded(const std::string& title,
                                   const std::unordered_multiset<std::string>& taken);

// Gives many titles in a row, each unique among the titles taken so far, remembering per title
// the lowest number that may still be free: titles are only ever added while it is in use, so
// a library of thousands of recordings from the same minute costs one look-up per title, not
// one per title before it.
class UniqueTitles {
  public:
    explicit UniqueTitles(std::unordered_multiset<std::string>& taken) : taken_(taken) {}
    // uniqueTitleAmongFolded(title, taken), which is then taken.
    std::string take(const std::string& title);

  private:
    std::unordered_multiset<std::string>& taken_;
    std::unordered_map<std::string, uint64_t> nextNumber_;
};

}  // namespace bv
