#include "BrindlecastVezareMac/store/recording_container_error.h"

namespace bv {

std::string RecordingContainerError::description() const {
    switch (kind) {
        case Kind::keyUnavailable:
            return "The recording key couldn't be read from the keyring (" +
                   std::to_string(status) + ").";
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
