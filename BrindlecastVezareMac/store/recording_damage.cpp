#include "BrindlecastVezareMac/store/recording_damage.h"

namespace bv {

std::string unreadableRecordingText(const RecordingContainerError& error) {
    using Kind = RecordingContainerError::Kind;
    using Finding = RecordingContainerError::Finding;
    switch (error.finding) {
        case Finding::cutShort:
            return kCutShortText;
        case Finding::otherKey:
            return kOtherKeyText;
        case Finding::altered:
            return kAlteredText;
        case Finding::none:
            break;
    }
    switch (error.kind) {
        case Kind::cipher:
        case Kind::verificationFailed:
            // A tag that failed for no reason found: an altered file and one sealed under a key
            // the keyring no longer holds look alike.
            return "It is damaged, or it was encrypted with a different key.";
        case Kind::invalidHeader:
        case Kind::json:
            return kHeaderUnreadableText;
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
