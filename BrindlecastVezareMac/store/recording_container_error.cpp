/*
 * Turns a RecordingContainerError into the text the user reads. The kind decides the source: a
 * fixed sentence, the system's message for a file error, or the stored detail for JSON and cipher
 * errors. Key errors go through keyUnavailableText(), which picks its wording by the secret
 * store's status.
 */
#include "BrindlecastVezareMac/store/recording_container_error.h"

#include "platform/secret_store.h"

namespace bv {
namespace {

// A status the user can act on says what is wrong and what to do; the rest keep their number
// for a bug report.
std::string keyUnavailableText(int32_t status) {
    switch (status) {
        case platform::kSecretCollectionLocked:
            return "The recording key couldn't be read: the keyring is locked. Unlock it with "
                   "your desktop's passwords and keys app, or log out and back in.";
        case platform::kSecretServiceUnavailable:
            return "The recording key couldn't be read: no keyring service is running. Install "
                   "or start one, such as gnome-keyring, then log out and back in.";
        case platform::kSecretServiceNoAnswer:
            return "The recording key couldn't be read: the keyring didn't answer.";
        case platform::kSecretNoDefaultCollection:
            return "The recording key couldn't be read: the keyring has no default collection. "
                   "Create one with your desktop's passwords and keys app.";
        // For example, recordingKey() reports a stored item of the wrong size as status 0, and the
        // text then ends in "(0).".
        default:
            return "The recording key couldn't be read from the keyring (" +
                   std::to_string(status) + ").";
    }
}

}  // namespace

std::string RecordingContainerError::description() const {
    switch (kind) {
        case Kind::keyUnavailable:
            return keyUnavailableText(status);
        case Kind::notARecording:
            return "Not a Brindlecast recording.";
        case Kind::invalidHeader:
            return "Invalid recording header.";
        case Kind::verificationFailed:
            return "Encrypted recording verification failed.";
        case Kind::fileSystem:
            return fileError.message();
        case Kind::json:
        case Kind::cipher:
            return detail;
    }
    // Reached only when `kind` holds no named value, as each case above returns. Leaving out a
    // default lets compilers warn about a new Kind without a case.
    return detail;
}

}  // namespace bv
