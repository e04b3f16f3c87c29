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

// Whether `text` is well-formed UTF-8 holding no NUL character: what a text file of ours holds.
bool isPlainUtf8Text(std::string_view text);

}  // namespace platform

namespace platform {

// General categories Cc (control) and Cf (format).
bool isControlOrFormat(char32_t c);
// The Unicode White_Space property (spaces, tabs, line and paragraph breaks, NEL...).
bool isWhiteSpace(char32_t c);

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

// The byte offset where the last user-perceived character (extended grapheme cluster) of a
// UTF-8 text starts; 0 for an empty text. Thread-safe.
size_t lastGraphemeClusterStart(std::string_view text);

}  // namespace platform
