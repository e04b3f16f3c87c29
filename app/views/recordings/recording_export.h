#pragma once

#include "app/store/library/recording_item.h"

#include <string>

// What the recordings views say around an export; the store writes the file
// (store/library/recording_export.h).
namespace bv {

// The file name the export suggests: the title made safe, with the extension of the audio the
// recording holds.
std::string suggestedExportName(const RecordingItem& item);

// What the export's progress dialog says while it writes: "Exporting “title”…".
std::string exportProgressText(const RecordingItem& item);
// The progress dialog's range, and how long an export runs before the dialog shows.
inline constexpr int kExportProgressSteps = 1000;
inline constexpr int kExportProgressDelayMs = 500;

// "Couldn’t export the recording: " and the error.
std::string exportFailureText(const std::string& error);

}  // namespace bv
