/*
 * Builds the texts that failures carry. A RecorderError's code picks a sentence and its payload,
 * if the sentence has a gap, fills it; Failure's constructor stores the finished text. Errors of
 * the system take another path: an errno becomes a text and an error_code side by side.
 */
#include "app/recorder/capture/recorder_error.h"

#include <cstring>

namespace bv {

std::string RecorderError::localizedDescription() const {
    // There is no default case, so a compiler that checks enum switches can point out a code added
    // without a text.
    switch (code_) {
        case Code::deviceNotFound:
            return "The selected " + payload_ +
                   " device is no longer available. Refresh the source list.";
        case Code::deviceUnavailable:
            return "The " + payload_ +
                   " device could not be opened. It may already be in exclusive use.";
        case Code::outputUnavailable:
            return "The " + payload_ + " capture output could not be created.";
        case Code::audioConversionFailed:
            return "Audio conversion failed: " + payload_;
        case Code::microphonePermissionDenied:
            return "Microphone permission is required. Enable a microphone for Brindlecast Vezare "
                   "in the desktop's sound settings.";
        case Code::microphoneDisconnected:
            // An empty payload means the name is unknown; the sentence then starts with "The
            // microphone".
            return (payload_.empty() ? std::string("The microphone") : payload_) +
                   " is no longer connected. Connect it again or choose another microphone.";
        case Code::nothingReceived:
            return "Nothing was received from " + payload_ +
                   " during this recording; its track is silent.";
        case Code::diskFullAtStart:
            // What happened stands alone on the first line; the long path follows it.
            return "The recording could not start: the disk is full, so nothing was recorded."
                   "\n\nFree some space on the disk that holds " +
                   payload_ + ", then start the recording again.";
        case Code::screenCapturePermissionDenied:
            return "Recording computer audio requires access to the sound server's output "
                   "monitor. Enable Brindlecast Vezare in the desktop's sound settings, then "
                   "reopen it.";
        case Code::displayNotFound:
            return "No active sound output was available for computer-audio capture.";
        case Code::noActiveRecording:
            return "There is no active recording to stop.";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

Failure Failure::systemError(const std::string& what, int err) {
    // errno numbers belong to the generic category, which lets the cause be compared with
    // std::errc: ENOSPC equals std::errc::no_space_on_device.
    return system(systemErrorText(what, err), std::error_code(err, std::generic_category()));
}

std::string systemErrorText(const std::string& what, int err) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    // Joined into a new string here because `text` may point into the local buffer.
    return what + ": " + text;
}

}  // namespace bv
