/*
 * Turns the choice after recording into its text and back, and reads the recorder's two stored
 * settings so that a missing value still gives an answer.
 */
#include "app/recorder/recorder_settings.h"

namespace bv {

std::string_view rawValue(AfterRecording value) {
    return value == AfterRecording::ask ? "ask" : "queue";
}

std::optional<AfterRecording> afterRecordingFromRaw(std::string_view raw) {
    if (raw == "ask") return AfterRecording::ask;
    if (raw == "queue") return AfterRecording::queue;
    return std::nullopt;
}

AfterRecording storedAfterRecording(const platform::SettingsStore& settings) {
    auto text = settings.stringForKey(kAfterRecordingKey);
    if (!text) return AfterRecording::queue;
    // A stored "Ask" differs in case, matches neither text and therefore ends as queue.
    return afterRecordingFromRaw(*text).value_or(AfterRecording::queue);
}

bool storedMicrophoneReminderEnabled(const platform::SettingsStore& settings) {
    return settings.boolForKey(kMicrophoneReminderEnabledKey).value_or(false);
}

}  // namespace bv
