#pragma once

#include "app/store/recording_item.h"

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// Writes the recording's audio to `target`: a sealed recording decrypted, a plain one copied.
// The bytes go to a temporary file beside `target`, which replaces `target` only once complete
// and flushed, so a failure leaves no partial file. Returns the error's text on failure. The
// recording itself is not touched.
std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target);

}  // namespace bv
