#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// A message's sentence as it is to be followed by another: white space trimmed from both ends,
// and a full stop added unless it already ends in its own mark (. ! ? or …), possibly inside a
// closing quotation mark or bracket. Texts from elsewhere (a system error, a library's failure)
// arrive without one. An empty text stays empty.
std::string endedSentence(std::string_view text);

// Sentences one after another, each ended as above and one space apart; empty ones are left out.
std::string joinedSentences(const std::vector<std::string>& sentences);

// A system error's words as they follow a colon in a sentence ("…: is a directory"): the first
// letter lowered, unless it starts a word of capitals (an acronym).
inline std::string errorWords(std::error_code error) {
    std::string text = error.message();
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace platform
