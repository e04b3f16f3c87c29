#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/base/result.h"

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

    // What reading a damaged container found, beside the kind (which stays as the reading
    // steps name it): the file ends early; its ciphertext does not begin as a recording does
    // under this key; the same, where this key was made in place of one the keyring lost (so
    // the file was sealed with that one); or it begins right under this key but fails its tag
    // all the same.
    enum class Finding { none, cutShort, otherKey, lostKey, altered };
    // keyUnavailable's `status` when the keyring answered, but its item for the recording key
    // is not a key (of another size); `detail`: the item's label. Not a status of the store.
    static constexpr int32_t kKeyItemNotAKey = 1;

    Kind kind = Kind::fileSystem;
    int32_t status = 0;
    std::error_code fileError;
    std::string detail;
    Finding finding = Finding::none;

    static RecordingContainerError keyUnavailable(int32_t status) {
        return {Kind::keyUnavailable, status, {}, {}, Finding::none};
    }
    static RecordingContainerError of(Kind kind, Finding finding = Finding::none) {
        return {kind, 0, {}, {}, finding};
    }
    static RecordingContainerError keyItemNotAKey(std::string label) {
        return {Kind::keyUnavailable, kKeyItemNotAKey, {}, std::move(label), Finding::none};
    }
    static RecordingContainerError fileSystem(std::error_code ec) {
        return {Kind::fileSystem, 0, ec, {}, Finding::none};
    }
    static RecordingContainerError json(std::string text) {
        return {Kind::json, 0, {}, std::move(text), Finding::none};
    }
    static RecordingContainerError cipher(std::string text, Finding finding = Finding::none) {
        return {Kind::cipher, 0, {}, std::move(text), finding};
    }

    bool isKeyItemNotAKey() const {
        return kind == Kind::keyUnavailable && status == kKeyItemNotAKey;
    }

    // The user-facing text. It never shows a status number: an unknown status is logged.
    std::string description() const;
};

// A value or a RecordingContainerError.
template <typename T>
using ContainerResult = platform::Result<T, RecordingContainerError>;

}  // namespace bv
