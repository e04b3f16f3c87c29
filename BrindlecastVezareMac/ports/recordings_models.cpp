/*
 * Passes calls straight through to the library it refers to and keeps no list of its own: readers
 * get references to the library's items and change signal, not copies.
 */
#include "BrindlecastVezareMac/ports/recordings_models.h"

#include "BrindlecastVezareMac/store/recording_library.h"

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

}  // namespace bv
