#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// What the user is told, once, when this start found the delivery ledger or the settings file
// unreadable and kept it aside (`ledger`, `settings`: where each was kept, if it was). Nothing
// when neither was.
std::optional<std::string> setAsideNotice(const std::optional<std::filesystem::path>& ledger,
                                          const std::optional<std::filesystem::path>& settings);

}  // namespace bv
