#include "app/store/container/recording_container_error.h"

#include "app/store/container/recording_key.h"
#include "platform/keyring/secret_store.h"

namespace bv {
namespace {

// A status the user can act on says what is wrong and what to do. A number means nothing to a
// user: the others say what is known, and the number goes to the log for a bug report.
std::string keyUnavailableText(int32_t status, const std::string& label) {
    switch (status) {
        case RecordingContainerError::kKeyItemNotAKey:
            return "The keyring holds an item for the recording key that is not a key, so "
                   "recordings stay unencrypted until it is removed. Remove the item \u201c" +
                   (label.empty() ? RecordingKeyProvider::serviceName() : label) +
                   "\u201d with your desktop's passwords and keys app; recordings are encrypted "
                   "as soon as it is gone.";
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
        default:  // the provider logged the status
            return "The recording key couldn't be read: the keyring reported an error.";
    }
}

}  // namespace

std::string RecordingContainerError::description() const {
    switch (kind) {
        case Kind::keyUnavailable:
            return keyUnavailableText(status, detail);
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
    return detail;
}

}  // namespace bv
