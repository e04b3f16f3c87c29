// vell-test-labels: unit
#include "app/recorder/capture/recorder_error.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

// Pins the exact wording users read for recorder errors. A table pairs built errors with their
// full sentences, and one loop checks each both bare and wrapped in a Failure; the last checks
// cover how a Failure tells a recorder error from a system one. The recorder model tests spell out
// some of these sentences too, so a change of wording has to be made in both.
TEST(RecorderErrorTest, EveryErrorHasItsText) {
    // Arguments land inside the sentence as given, so "the computer audio" brings its own article.
    // An empty name is the edge case: microphoneDisconnected("") must begin with "The microphone"
    // rather than with a blank.
    const std::pair<RecorderError, const char*> cases[] = {
        {RecorderError::deviceNotFound("microphone"),
         "The selected microphone device is no longer available. Refresh the source list."},
        {RecorderError::deviceUnavailable("microphone"),
         "The microphone device could not be opened. It may already be in exclusive use."},
        {RecorderError::outputUnavailable("microphone"),
         "The microphone capture output could not be created."},
        {RecorderError::audioConversionFailed("Unknown converter error"),
         "Audio conversion failed: Unknown converter error"},
        {RecorderError::microphonePermissionDenied(),
         "Microphone permission is required. Enable a microphone for Brindlecast Vezare in the "
         "desktop's sound settings."},
        {RecorderError::microphoneDisconnected("USB Headset"),
         "USB Headset is no longer connected. Connect it again or choose another microphone."},
        {RecorderError::microphoneDisconnected(""),
         "The microphone is no longer connected. Connect it again or choose another microphone."},
        {RecorderError::nothingReceived("USB Headset"),
         "Nothing was received from USB Headset during this recording; its track is silent."},
        {RecorderError::nothingReceived("the computer audio"),
         "Nothing was received from the computer audio during this recording; its track is "
         "silent."},
        {RecorderError::screenCapturePermissionDenied(),
         "Recording computer audio requires access to the sound server's output monitor. Enable "
         "Brindlecast Vezare in the desktop's sound settings, then reopen it."},
        {RecorderError::displayNotFound(),
         "No active sound output was available for computer-audio capture."},
        {RecorderError::noActiveRecording(), "There is no active recording to stop."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.localizedDescription(), text);
        // Wrapping must add nothing to the text, neither a prefix nor a second full stop.
        EXPECT_EQ(Failure(error).description(), text);
    }
    // The kind survives the wrapping, so callers can branch on the code instead of comparing text.
    EXPECT_TRUE(Failure(RecorderError::displayNotFound()).is(RecorderError::Code::displayNotFound));
    // A system failure has a message but no recorder error, so this must test false.
    EXPECT_FALSE(Failure::system("Disk full").recorderError());
}

}  // namespace
}  // namespace bv
