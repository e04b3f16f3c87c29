#pragma once

// The values the capture engine and the recorder model share: what an engine's operations hand
// back, a source's level handler and a track's storage failure. With recorder_engine.h and
// recorder_error.h, the door of the capture wing the model goes through.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bv {

using LevelHandler = std::function<void(float)>;

// A track that could not be written on (a full disk): the errno and the text of the failure.
struct StorageFailure {
    int error = 0;
    std::string description;
};

struct RecordingSessionInfo {
    std::string folder;  // the recordings folder
    std::string applicationName;
};

struct RecordingResult {
    std::string combinedURL;
    // One text per track that could not be written to the end (a full disk); the user must learn
    // that the recording is incomplete.
    std::vector<std::string> warnings;
    // Where each track's first captured sample lies, in seconds after the time line began (the
    // press): silence before it. None for a track whose source delivered nothing.
    std::optional<double> microphoneFirstSound = std::nullopt;
    std::optional<double> computerAudioFirstSound = std::nullopt;
    // Tracks that no sample ever reached: silence throughout. (A session without a microphone
    // has an empty microphone track too.)
    bool microphoneEmpty = false;
    bool computerAudioEmpty = false;
    // How long the recording is: the longer track, in seconds.
    double seconds = 0;
};

}  // namespace bv
