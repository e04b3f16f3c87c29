/*
 * Words the suggested file name and the progress and failure messages of an export.
 */
#include "app/views/recordings/recording_export.h"

#include "app/send/file_names.h"

#include <set>

namespace bv {

std::string suggestedExportName(const RecordingItem& item) {
    // Starts empty on each call, so earlier suggestions do not affect this one.
    std::set<std::string> taken;
    return uniqueFileName(item.title, item.pathExtension, taken);
}

std::string exportProgressText(const RecordingItem& item) {
    return "Exporting “" + item.title + "”…";
}

std::string exportFailureText(const std::string& error) {
    return "Couldn’t export the recording: " + error;
}

}  // namespace bv
