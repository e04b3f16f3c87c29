#include "app/store/container/recording_damage.h"

#include <cctype>

namespace bv {

std::string unreadableRecordingText(const RecordingContainerError& error) {
    using Kind = RecordingContainerError::Kind;
    using Finding = RecordingContainerError::Finding;
    switch (error.finding) {
        case Finding::cutShort:
            return kCutShortText;
        case Finding::otherKey:
            return kOtherKeyText;
        case Finding::lostKey:
            return kLostKeyText;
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
            // "Can't be read: permission denied." The file may be perfectly good.
            std::string reason = error.fileError.message();
            if (!reason.empty())
                reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            return "Can\u2019t be read: " + reason + ".";
        }
        default:
            return error.description();
    }
}

}  // namespace bv
