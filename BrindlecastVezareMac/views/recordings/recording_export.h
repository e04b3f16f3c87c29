#pragma once

#include "BrindlecastVezareMac/store/recording_item.h"

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// The file name the export suggests: the title made safe, with the extension of the audio the
// recording holds.
std::string suggestedExportName(const RecordingItem& item);

// Writes the recording's audio to `target`: a sealed recording decrypted, a plain one copied.
// The bytes go to a temporary file beside `target`, which replaces `target` only once complete
// and flushed, so a failure leaves no partial file. Returns the error's text on failure. The
// recording itself is not touched.
std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target);

// "Couldn’t export the recording: " and the error.
std::string exportFailureText(const std::string& error);

}  // namespace bv
