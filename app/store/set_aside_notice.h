#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// What the user is told, once, when this start found the delivery ledger or the settings file
// unreadable and kept it aside (`ledger`, `settings`: where each was kept, if it was). Nothing
// when neither was. `ledgerEntriesLeftOut`: how many of the ledger's entries could not be read
// in full when the rest could; 0 when none of it could.
std::optional<std::string> setAsideNotice(const std::optional<std::filesystem::path>& ledger,
                                          size_t ledgerEntriesLeftOut,
                                          const std::optional<std::filesystem::path>& settings);

}  // namespace bv
