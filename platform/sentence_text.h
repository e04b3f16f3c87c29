#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A message's sentence as it is to be followed by another: white space trimmed from both ends,
// and a full stop added unless it already ends in its own mark (. ! ? or …), possibly inside a
// closing quotation mark or bracket. Texts from elsewhere (a system error, a library's failure)
// arrive without one. An empty text stays empty.
std::string endedSentence(std::string_view text);

// Sentences one after another, each ended as above and one space apart; empty ones are left out.
std::string joinedSentences(const std::vector<std::string>& sentences);

}  // namespace platform
