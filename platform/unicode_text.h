#pragma once

#include <string>
#include <string_view>

namespace platform {

// The comparison form of a UTF-8 text for case-insensitive equality: the full Unicode lower-case
// mapping, then canonical decomposition, so canonically equivalent texts get equal forms.
// Invalid UTF-8 is compared byte for byte (returned unchanged). Thread-safe.
std::string caseFoldedForComparison(std::string_view text);

// Removes white space and line breaks (Unicode White_Space) from both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace platform
