#include "BrindlecastVezareMac/store/recording_damage.h"

namespace bv {

std::string unreadableRecordingText(const RecordingContainerError& error) {
    using Kind = RecordingContainerError::Kind;
    switch (error.kind) {
        case Kind::cipher:
        case Kind::verificationFailed:
            // An altered or cut-off file fails authentication, and so does every container
            // sealed under a key the keyring no longer holds.
            return "It is damaged, or it was encrypted with a different key.";
        case Kind::json:
            return "Invalid recording header.";
        case Kind::fileSystem: {
            std::string text = error.fileError.message();
            if (!text.empty() && text.back() != '.') text += '.';
            return text;
        }
        default:
            return error.description();
    }
}

}  // namespace bv
