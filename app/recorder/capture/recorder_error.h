#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/base/result.h"

namespace bv {

// The recorder core's own errors, each with the text the user sees.
class RecorderError {
  public:
    enum class Code {
        deviceNotFound,
        deviceUnavailable,
        outputUnavailable,
        audioConversionFailed,
        microphonePermissionDenied,
        microphoneDisconnected,
        screenCapturePermissionDenied,
        displayNotFound,
        noActiveRecording,
        nothingReceived,
        diskFullAtStart,
    };

    static RecorderError deviceNotFound(std::string label) {
        return {Code::deviceNotFound, std::move(label)};
    }
    static RecorderError deviceUnavailable(std::string label) {
        return {Code::deviceUnavailable, std::move(label)};
    }
    static RecorderError outputUnavailable(std::string label) {
        return {Code::outputUnavailable, std::move(label)};
    }
    static RecorderError audioConversionFailed(std::string detail) {
        return {Code::audioConversionFailed, std::move(detail)};
    }
    static RecorderError microphonePermissionDenied() {
        return {Code::microphonePermissionDenied, {}};
    }
    // The chosen microphone went away before its recording could start; `name` as the list
    // showed it (empty when unknown).
    static RecorderError microphoneDisconnected(std::string name) {
        return {Code::microphoneDisconnected, std::move(name)};
    }
    // A recorded source never delivered a sample: its track is silence throughout. Said after
    // the recording stopped; `source` is the microphone's name or "the computer audio".
    static RecorderError nothingReceived(std::string source) {
        return {Code::nothingReceived, std::move(source)};
    }
    // The disk had no room for the first of the recording's tracks: nothing was recorded, and
    // nothing of it was kept. `folder` is the recordings folder, whose disk it is.
    static RecorderError diskFullAtStart(std::string folder) {
        return {Code::diskFullAtStart, std::move(folder)};
    }
    static RecorderError screenCapturePermissionDenied() {
        return {Code::screenCapturePermissionDenied, {}};
    }
    static RecorderError displayNotFound() { return {Code::displayNotFound, {}}; }
    static RecorderError noActiveRecording() { return {Code::noActiveRecording, {}}; }

    Code code() const { return code_; }
    // The label of the device cases, the detail of audioConversionFailed, the name of
    // microphoneDisconnected and nothingReceived, the folder of diskFullAtStart, else empty.
    const std::string& payload() const { return payload_; }
    std::string localizedDescription() const;

    bool operator==(const RecorderError&) const = default;

  private:
    RecorderError(Code code, std::string payload) : code_(code), payload_(std::move(payload)) {}
    Code code_;
    std::string payload_;
};

// Any failure of a recorder operation: one of ours, or an error of the system below (file
// system, sound server, encoder) passed on with its own text and, where the system refused, its
// error code.
class Failure {
  public:
    Failure(RecorderError error)  // NOLINT: a recorder error is a failure
        : recorderError_(std::move(error)), description_(recorderError_->localizedDescription()) {}
    static Failure system(std::string description, std::error_code cause = {}) {
        return Failure(std::move(description), cause);
    }
    // "<what>: <strerror(err)>", with `err` kept as the cause.
    static Failure systemError(const std::string& what, int err);

    const std::optional<RecorderError>& recorderError() const { return recorderError_; }
    bool is(RecorderError::Code code) const {
        return recorderError_ && recorderError_->code() == code;
    }
    const std::string& description() const { return description_; }
    // The system's error behind a failure of the system; empty for ours and where none was given.
    const std::error_code& cause() const { return cause_; }

  private:
    Failure(std::string description, std::error_code cause)
        : description_(std::move(description)), cause_(cause) {}
    std::optional<RecorderError> recorderError_;
    std::string description_;
    std::error_code cause_;
};

// A value or the failure that prevented it (a RecorderError converts to its Failure).
template <typename T>
using Outcome = platform::Result<T, Failure>;

struct Done {};
using Status = Outcome<Done>;
inline Status success() {
    return Done{};
}

// "<what>: <strerror(err)>", the form of every file-system failure the recorder passes on.
std::string systemErrorText(const std::string& what, int err);

}  // namespace bv
