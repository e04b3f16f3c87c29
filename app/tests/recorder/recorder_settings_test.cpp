// vell-test-labels: unit
#include "app/recorder/recorder_settings.h"

#include <gtest/gtest.h>

namespace {
using bv::AfterRecording;

// Stored settings hold these strings, so each is checked in both directions; renaming one would
// make a value already saved under the old spelling unreadable.
TEST(RecorderSettings, AfterRecordingRawValuesAreExact) {
    EXPECT_EQ(bv::rawValue(AfterRecording::ask), "ask");
    EXPECT_EQ(bv::rawValue(AfterRecording::queue), "queue");
    EXPECT_EQ(bv::afterRecordingFromRaw("ask"), AfterRecording::ask);
    EXPECT_EQ(bv::afterRecordingFromRaw("queue"), AfterRecording::queue);
    // Matching is exact: a change of case, a space at either end, an empty string or an unknown
    // word gives no value.
    for (const char* other : {"Ask", " ask", "ask ", "QUEUE", "", "later"})
        EXPECT_FALSE(bv::afterRecordingFromRaw(other)) << other;
    EXPECT_EQ(bv::kAllAfterRecordingCases[0], AfterRecording::ask);
    EXPECT_EQ(bv::kAllAfterRecordingCases[1], AfterRecording::queue);
}

TEST(RecorderSettings, StoredValuesAndDefaults) {
    platform::FakeSettingsStore settings;
    // These reads must precede the writes below, while both keys are still unset, to show the
    // defaults.
    EXPECT_EQ(bv::storedAfterRecording(settings), AfterRecording::queue);
    EXPECT_FALSE(bv::storedMicrophoneReminderEnabled(settings));

    struct Case {
        const char* stored;
        AfterRecording expected;
    };
    // One store serves all rows, each overwriting the last. Unrecognised text falls back to queue,
    // so "Ask" gives queue, and only the "ask" row differs from the default.
    for (Case c : {Case{"ask", AfterRecording::ask}, Case{"queue", AfterRecording::queue},
                   Case{"Ask", AfterRecording::queue}, Case{" ask", AfterRecording::queue},
                   Case{"", AfterRecording::queue}, Case{"send", AfterRecording::queue}}) {
        ASSERT_FALSE(settings.setString(bv::kAfterRecordingKey, c.stored));
        EXPECT_EQ(bv::storedAfterRecording(settings), c.expected) << c.stored;
    }
    ASSERT_FALSE(settings.setBool(bv::kMicrophoneReminderEnabledKey, true));
    EXPECT_TRUE(bv::storedMicrophoneReminderEnabled(settings));
}

}  // namespace
