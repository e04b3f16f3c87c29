#pragma once

// The maker of the real engine, for whoever builds one (the application's composition, tests
// through the sound server, benchmarks); the recorder model takes the engine made.

#include <memory>

#include "app/recorder/capture/recorder_engine.h"

namespace bv {

class DualAudioRecorder;

// The engine over DualAudioRecorder's own caller queue.
std::unique_ptr<RecorderEngine> makeRecorderEngine(std::shared_ptr<DualAudioRecorder> recorder);

}  // namespace bv
