#pragma once

#include "app/store/container/recording_container_error.h"

#include <string>

namespace bv {

// Why a recording cannot be read, as the list, the player and sending say it: one sentence.
std::string unreadableRecordingText(const RecordingContainerError& error);

// What reading it found.
inline constexpr const char* kCutShortText =
    "It was cut short: the file ends before the recording does.";
inline constexpr const char* kHeaderUnreadableText = "Its header can\u2019t be read.";
inline constexpr const char* kOtherKeyText =
    "It doesn\u2019t open with this computer\u2019s key: it was encrypted with a different key.";
inline constexpr const char* kLostKeyText =
    "It can\u2019t be opened without the recording key it was encrypted with, which your "
    "keyring no longer holds. If your keyring was reset or replaced (a new login keyring, say), "
    "only the earlier keyring can open it.";
inline constexpr const char* kAlteredText =
    "It is damaged: its contents changed after it was saved.";

// Whether the error is the file's own (it could not be opened or read) rather than its content's.
inline bool isFileUnreadable(const RecordingContainerError& error) {
    return error.kind == RecordingContainerError::Kind::fileSystem;
}

// The container opened, but what is inside is not audio the system can decode.
inline constexpr const char* kUndecodableAudioText = "Its audio can\u2019t be decoded.";

}  // namespace bv
