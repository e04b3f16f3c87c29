#pragma once

#include <string>
#include <string_view>

namespace platform {

// The comparison form of a UTF-8 text for case-insensitive equality: the full Unicode lower-case
// mapping, then canonical decomposition, so canonically equivalent texts get equal forms.
// Invalid UTF-8 is compared byte for byte (returned unchanged). Thread-safe.
std::string caseFoldedForComparison(std::string_view text);

// Orders two UTF-8 texts by the user's locale, ignoring letter case: negative, 0 or positive.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);
// Whether `text` contains `part`, ignoring letter case.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part);

// Removes white space and line breaks (Unicode White_Space) from both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace platform
