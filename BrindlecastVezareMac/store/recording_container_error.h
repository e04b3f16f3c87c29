#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/result.h"

namespace bv {

// The container's own four errors, plus the file system's, the JSON reader's and the cipher's
// errors passed on unchanged (kind, and their own text or error code).
struct RecordingContainerError {
    enum class Kind {
        keyUnavailable,  // `status`: the secret store's status code
        notARecording,
        invalidHeader,
        verificationFailed,
        fileSystem,  // `fileError`
        json,        // `detail`: the JSON reader's text
        cipher,      // `detail`: the cipher's text
    };

    Kind kind = Kind::fileSystem;
    int32_t status = 0;
    std::error_code fileError;
    std::string detail;

    static RecordingContainerError keyUnavailable(int32_t status) {
        return {Kind::keyUnavailable, status, {}, {}};
    }
    static RecordingContainerError of(Kind kind) { return {kind, 0, {}, {}}; }
    static RecordingContainerError fileSystem(std::error_code ec) {
        return {Kind::fileSystem, 0, ec, {}};
    }
    static RecordingContainerError json(std::string text) {
        return {Kind::json, 0, {}, std::move(text)};
    }
    static RecordingContainerError cipher(std::string text) {
        return {Kind::cipher, 0, {}, std::move(text)};
    }

    // The user-facing text.
    std::string description() const;
};

// A value or a RecordingContainerError.
template <typename T>
using ContainerResult = platform::Result<T, RecordingContainerError>;

}  // namespace bv
