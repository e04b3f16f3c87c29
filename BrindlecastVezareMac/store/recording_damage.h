#pragma once

#include "BrindlecastVezareMac/store/recording_container_error.h"

#include <string>

namespace bv {

// Why a recording cannot be read, as the list, the player and sending say it: one sentence.
std::string unreadableRecordingText(const RecordingContainerError& error);

// The container opened, but what is inside is not audio the system can decode.
inline constexpr const char* kUndecodableAudioText = "Its audio can\u2019t be decoded.";

}  // namespace bv
