#pragma once

#include <memory>

#include "app/recorder/capture/application_audio_capture_pipeline.h"
#include "app/recorder/capture/canonical_pcm_writer.h"
#include "app/recorder/capture/capture_pipeline.h"
#include "app/recorder/capture/device_audio_capture_pipeline.h"
#include "app/recorder/capture/engine_executor.h"
#include "app/recorder/capture/recorder_error.h"
#include "app/recorder/capture/recording_clock.h"

namespace bv {

// What a capture pipeline is made of, so that a failed one can be rebuilt as it was: the track's
// writer (absent in the audio test, whose pipelines each get one that writes nothing), the clock
// its first buffer is aligned to, and where its levels go.
struct CaptureParts {
    std::shared_ptr<CanonicalPCMWriter> writer;
    std::shared_ptr<RecordingClock> clock;
    LevelHandler level;

    // A pipeline that records writes the track and aligns its first buffer to the clock.
    bool records() const { return writer != nullptr; }
    std::shared_ptr<CanonicalPCMWriter> writerForPipeline() const {
        return writer ? writer : std::make_shared<CanonicalPCMWriter>();
    }
};

// One source of the capture engine (the recording's microphone or computer audio, or the audio
// test's): the pipeline that captures it now and the parts a replacement is made of. Pipelines
// that follow each other in a slot share its writer, one at a time: each is drained before the
// next one starts.
template <typename Pipeline>
struct CaptureSlot {
    std::shared_ptr<Pipeline> pipeline;
    CaptureParts parts;
};

using MicrophoneSlot = CaptureSlot<DeviceAudioCapturePipeline>;
using ComputerAudioSlot = CaptureSlot<ApplicationAudioCapturePipeline>;

// Starting and stopping a slot's pipeline on the engine's turn. A microphone holds the engine
// while it starts or stops, so a switch is one step; computer audio gives the turn up while its
// stream waits for the sound server. The audio test's microphone reports a refusal through its
// failure handler, so it is retried like any later failure; a recording's is returned.
Status startPipeline(EngineExecutor::Turn& turn, const CaptureParts& parts,
                     DeviceAudioCapturePipeline& pipeline);
Status startPipeline(EngineExecutor::Turn& turn, const CaptureParts& parts,
                     ApplicationAudioCapturePipeline& pipeline);
void stopPipeline(EngineExecutor::Turn& turn, DeviceAudioCapturePipeline& pipeline);
void stopPipeline(EngineExecutor::Turn& turn, ApplicationAudioCapturePipeline& pipeline);

}  // namespace bv
