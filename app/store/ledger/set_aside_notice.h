#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace bv {

// What the user is told, once, when this start found the delivery ledger or the settings file
// unreadable and kept it aside (`ledger`, `settings`: where each was kept, if it was). Nothing
// when neither was. `ledgerEntriesLeftOut`: how many of the ledger's entries could not be read
// in full when the rest could; 0 when none of it could.
std::optional<std::string> setAsideNotice(const std::optional<std::filesystem::path>& ledger,
                                          size_t ledgerEntriesLeftOut,
                                          const std::optional<std::filesystem::path>& settings);

// What the user is told when the delivery ledger at `ledger` exists but could not be read at all
// (`error`: a folder in its place, no permission, a read error): its titles and deliveries are
// not shown, and the file is left as it is.
std::string unreadableLedgerNotice(const std::filesystem::path& ledger, std::error_code error);

}  // namespace bv
