/*
 * Passes the recordings views' calls straight on to the library, keeping no copy of its list, and
 * builds the text shown while it is being listed.
 */
#include "app/ports/recordings_models.h"

#include "app/store/library/recording_library.h"

namespace bv {

const std::vector<RecordingItem>& LibraryRecordingsSource::items() const {
    return library_.items();
}

void LibraryRecordingsSource::rename(const std::filesystem::path& url, const std::string& title) {
    library_.rename(url, title);
}

void LibraryRecordingsSource::remove(const std::vector<std::filesystem::path>& urls) {
    library_.remove(urls);
}

platform::Observable& LibraryRecordingsSource::changes() {
    return library_.changes();
}

bool LibraryRecordingsSource::isListing() const {
    return library_.isListing();
}

std::string recordingsLoadingText(size_t listedSoFar) {
    std::string text = "Loading recordings\u2026";
    if (listedSoFar == 0) return text;
    // Thousands grouped with commas whatever the locale, as the titles' English dates are.
    std::string digits = std::to_string(listedSoFar);
    std::string grouped;
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1240 that is at i = 1, with 3 left. Without i > 0, 123456 would start with a comma.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return text + " " + grouped + " so far";
}

}  // namespace bv
