/*
 * The type of the pipeline picks the overload, and with it whether the call runs directly on the
 * engine's turn or inside turn.suspend.
 */
#include "app/recorder/capture/capture_slot.h"

namespace bv {

Status startPipeline(EngineExecutor::Turn&, const CaptureParts& parts,
                     DeviceAudioCapturePipeline& pipeline) {
    // Without a writer a refusal goes only to the failure handler and success is returned, so that
    // handler must be installed beforehand.
    if (parts.records()) return pipeline.startCapture();
    pipeline.startRunning();
    return success();
}

Status startPipeline(EngineExecutor::Turn& turn, const CaptureParts&,
                     ApplicationAudioCapturePipeline& pipeline) {
    return turn.suspend([&] { return pipeline.startCapture(); });
}

void stopPipeline(EngineExecutor::Turn&, DeviceAudioCapturePipeline& pipeline) {
    pipeline.stop();
}

void stopPipeline(EngineExecutor::Turn& turn, ApplicationAudioCapturePipeline& pipeline) {
    turn.suspend([&] { pipeline.stop(); });
}

}  // namespace bv
