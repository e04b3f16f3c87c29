#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/recorder/capture/engine_values.h"
#include "app/recorder/capture/recorder_error.h"

namespace bv {

// The capture engine as the recorder model drives it: every operation returns at once and the
// engine carries them out one at a time, in the order they were asked for, each after the one
// before has finished. `done` runs on an engine thread (never the caller's), once.
class RecorderEngine {
  public:
    virtual ~RecorderEngine() = default;

    // The recording's time line begins at `pressedAt` (the system's monotonic clock, in
    // nanoseconds): the moment Record was pressed, whatever the start waits for after it.
    virtual void start(std::optional<std::string> microphoneID, bool capturesComputerAudio,
                       int64_t pressedAt, LevelHandler microphoneLevel,
                       LevelHandler applicationLevel,
                       std::function<void(Outcome<RecordingSessionInfo>)> done) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void switchMicrophone(std::optional<std::string> deviceID,
                                  std::function<void(Status)> done) = 0;
    virtual void stop(std::function<void(Outcome<RecordingResult>)> done) = 0;
    // The default output changed: computer audio moves to the new output's monitor, the gap
    // becoming silence. Nothing happens outside a recording or when it already records there.
    virtual void followDefaultOutput() = 0;

    virtual void startMonitoring(bool capturesComputerAudio,
                                 std::optional<std::string> microphoneID,
                                 LevelHandler microphoneLevel, LevelHandler applicationLevel,
                                 std::function<void()> done) = 0;
    virtual void stopMonitoring(std::function<void()> done) = 0;

    // Where a track that can no longer be written (a full disk) is reported, on an engine
    // thread, once per track of a recording. Set once, before the first start.
    virtual void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler) = 0;
};

}  // namespace bv
