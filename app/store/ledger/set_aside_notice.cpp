/*
 * Words the notices about unreadable ledger and settings files from the paths, count and error
 * passed in; it opens no file itself.
 */
#include "app/store/ledger/set_aside_notice.h"

#include "platform/text/sentence_text.h"

namespace bv {

std::optional<std::string> setAsideNotice(const std::optional<std::filesystem::path>& ledger,
                                          size_t ledgerEntriesLeftOut,
                                          const std::optional<std::filesystem::path>& settings) {
    std::string text;
    // The count matters only with a path: 1 gives "1 entry was", 3 gives "3 entries were", and 0
    // falls to the branch below, where nothing could be read.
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
        // Only between two paragraphs, so a settings notice alone does not start with a blank
        // line.
        if (!text.empty()) text += "\n\n";
        text +=
            "Your settings could not be read, so the defaults are used. The old file was "
            "kept as " +
            settings->string() + ".";
    }
    // Empty only when both paths are absent, since each branch above adds fixed words.
    if (text.empty()) return std::nullopt;
    return text;
}

std::string unreadableLedgerNotice(const std::filesystem::path& ledger, std::error_code error) {
    // The error's words land mid-sentence, after a colon; the full stop is added here.
    return "The delivery ledger could not be read: " + ledger.string() + ": " +
           platform::errorWords(error) +
           ". The titles and delivery history of your recordings are not shown, and changes to "
           "them apply only until you quit. The file is left as it is: nothing is written over "
           "it.";
}

}  // namespace bv
