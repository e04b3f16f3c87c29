#pragma once

#include "app/store/recording_item.h"

#include <string>

// What the recordings views say around an export; the store writes the file
// (store/recording_export.h).
namespace bv {

// The file name the export suggests: the title made safe, with the extension of the audio the
// recording holds.
std::string suggestedExportName(const RecordingItem& item);

// "Couldn’t export the recording: " and the error.
std::string exportFailureText(const std::string& error);

}  // namespace bv
