#pragma once

#include "platform/files/settings_store.h"

#include <array>
#include <optional>
#include <string_view>

namespace bv {

// What happens after a recording has been saved.
enum class AfterRecording {
    ask,    // open the send flow for the new recording
    queue,  // the recording waits in the library to be sent later
};

inline constexpr std::array<AfterRecording, 2> kAllAfterRecordingCases = {AfterRecording::ask,
                                                                          AfterRecording::queue};

// User-default keys read by the recorder.
inline constexpr const char* kAfterRecordingKey = "BrindlecastAfterRecording";
inline constexpr const char* kMicrophoneReminderEnabledKey = "BrindlecastMicrophoneReminderEnabled";

// "ask" / "queue".
std::string_view rawValue(AfterRecording value);
// Exactly "ask" or "queue" (case-sensitive); nothing for any other text.
std::optional<AfterRecording> afterRecordingFromRaw(std::string_view raw);

// The stored choice; absent, empty or unknown text reads as queue. Never fails.
AfterRecording storedAfterRecording(
    const platform::SettingsStore& settings = platform::SettingsStore::standard());
// Whether the microphone reminder is switched on; false when absent.
bool storedMicrophoneReminderEnabled(
    const platform::SettingsStore& settings = platform::SettingsStore::standard());

}  // namespace bv
