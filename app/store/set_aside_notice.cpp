#include "app/store/set_aside_notice.h"

namespace bv {

std::optional<std::string> setAsideNotice(const std::optional<std::filesystem::path>& ledger,
                                          size_t ledgerEntriesLeftOut,
                                          const std::optional<std::filesystem::path>& settings) {
    std::string text;
    if (ledger && ledgerEntriesLeftOut > 0)
        text = "Some of the titles and delivery history of your recordings could not be read: " +
               std::to_string(ledgerEntriesLeftOut) +
               (ledgerEntriesLeftOut == 1 ? " entry was" : " entries were") +
               " left out in whole or in part. Everything else is shown as before. The old "
               "file was kept as " +
               ledger->string() + ".";
    else if (ledger)
        text =
            "The titles and delivery history of your recordings could not be read, so they "
            "are not shown; the recordings themselves are listed as before. The old file was "
            "kept as " +
            ledger->string() + ".";
    if (settings) {
        if (!text.empty()) text += "\n\n";
        text +=
            "Your settings could not be read, so the defaults are used. The old file was "
            "kept as " +
            settings->string() + ".";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace bv
