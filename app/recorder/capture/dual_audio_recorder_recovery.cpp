// Pipelines in their slots: making, switching and rebuilding them, and the audio test (monitor
// pipelines without files).
#include <chrono>

#include "app/recorder/capture/dual_audio_recorder.h"

namespace bv {

namespace {
constexpr int64_t kRetryNanos = 1'000'000'000;
constexpr const char* kMicrophoneLabel = "microphone";
constexpr const char* kMonitorMicrophoneLabel = "microphone-test";
}  // namespace

void DualAudioRecorder::sleepOneSecond(Turn& turn) {
    turn.suspend([&] { env_.time->sleepFor(kRetryNanos); });
}

Outcome<std::shared_ptr<DeviceAudioCapturePipeline>> DualAudioRecorder::makePipeline(
    MicrophoneSlot& slot, const CaptureParts& parts, const std::string& deviceID) {
    auto made = DeviceAudioCapturePipeline::make(
        *env_.sound, deviceID, parts.records() ? kMicrophoneLabel : kMonitorMicrophoneLabel,
        parts.writerForPipeline(), parts.clock, parts.records(), parts.level);
    if (made) watch(slot, parts, made.value());
    return made;
}

Outcome<std::shared_ptr<ApplicationAudioCapturePipeline>> DualAudioRecorder::makePipeline(
    ComputerAudioSlot& slot, const CaptureParts& parts, const ComputerAudioFilter& filter) {
    auto made = ApplicationAudioCapturePipeline::make(
        *env_.sound, filter, parts.writerForPipeline(), parts.clock, parts.records(), parts.level);
    if (made) watch(slot, parts, made.value());
    return made;
}

template <typename Pipeline>
void DualAudioRecorder::watch(CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                              const std::shared_ptr<Pipeline>& pipeline) {
    std::weak_ptr<DualAudioRecorder> engine = weak_from_this();
    std::weak_ptr<Pipeline> weakPipeline = pipeline;
    // The slot is a member of the engine: it lives as long as the engine the handler locks.
    CaptureSlot<Pipeline>* home = &slot;
    pipeline->setFailedHandler([engine, weakPipeline, home, parts] {
        auto e = engine.lock();
        auto failed = weakPipeline.lock();
        if (!e || !failed) return;
        e->spawnRecovery(*home, parts, failed);
    });
}

template <typename Pipeline>
void DualAudioRecorder::spawnRecovery(CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                                      const std::shared_ptr<Pipeline>& failed) {
    CaptureSlot<Pipeline>* home = &slot;
    spawn([home, parts, failed](DualAudioRecorder& r) {
        Turn turn(r.executor_);
        r.recover(turn, *home, parts, failed);
    });
}

// Starts `replacement` in `current`'s place, which must be drained by now: one queue at a time
// feeds the slot's writer, and the replacement's first buffer is aligned to the clock, so the gap
// becomes silence. Should `current` leave the slot while the stream starts, the replacement is
// stopped instead. A failure to start leaves the slot as it was.
template <typename Pipeline>
Status DualAudioRecorder::takeOver(Turn& turn, CaptureSlot<Pipeline>& slot,
                                   const CaptureParts& parts,
                                   const std::shared_ptr<Pipeline>& current,
                                   const std::shared_ptr<Pipeline>& replacement) {
    replacement->setPaused(parts.clock->isPaused());
    Status started = startPipeline(turn, parts, *replacement);
    if (!started) return started;
    if (slot.pipeline != current) {
        stopPipeline(turn, *replacement);
        return success();
    }
    // A pause or resume made while the stream was starting reached only the pipeline it
    // replaces; the one that becomes current follows the clock as it is now.
    replacement->setPaused(parts.clock->isPaused());
    slot = {replacement, parts};
    return success();
}

// Rebuilds the failed pipeline once a second, from the parts it was made of, for as long as it
// is still in its slot: the same microphone, or computer audio from whatever output is the
// default then. No back-off, no limit.
template <typename Pipeline>
void DualAudioRecorder::recover(Turn& turn, CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                                const std::shared_ptr<Pipeline>& failed) {
    while (slot.pipeline == failed) {
        sleepOneSecond(turn);
        if (slot.pipeline != failed) return;
        auto source = sourceFor(turn, *failed);
        if (!source || slot.pipeline != failed) continue;
        auto made = makePipeline(slot, parts, *source);
        if (!made) continue;
        // The failed stream delivers nothing more, but buffers it queued may still be written:
        // they are drained first, since the pipelines of a slot share one writer.
        stopPipeline(turn, *failed);
        if (takeOver(turn, slot, parts, failed, made.value())) return;
    }
}

std::optional<std::string> DualAudioRecorder::sourceFor(Turn&,
                                                        const DeviceAudioCapturePipeline& failed) {
    return failed.deviceID();
}

std::optional<ComputerAudioFilter> DualAudioRecorder::sourceFor(
    Turn& turn, const ApplicationAudioCapturePipeline&) {
    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, true);
    if (!filter) return std::nullopt;
    return filter.value();
}

void DualAudioRecorder::recoverApplicationCapture(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& failed) {
    Turn turn(executor_);
    const CaptureParts parts = application_.parts;
    recover(turn, application_, parts, failed);
}

Status DualAudioRecorder::switchMicrophone(const std::optional<std::string>& deviceID) {
    Turn turn(executor_);
    if (!microphone_.parts.writer) return RecorderError::noActiveRecording();
    const std::shared_ptr<DeviceAudioCapturePipeline> previous = microphone_.pipeline;
    if (!deviceID) {
        if (previous) stopPipeline(turn, *previous);
        microphone_.pipeline.reset();
        return success();
    }
    const CaptureParts parts = microphone_.parts;
    auto made = makePipeline(microphone_, parts, *deviceID);
    if (!made) return made.failure();
    if (previous) stopPipeline(turn, *previous);
    Status switched = takeOver(turn, microphone_, parts, previous, made.value());
    // The previous microphone was drained; it goes on where it stopped, and the gap is silence
    // in its track.
    if (!switched && previous) resumeMicrophone(turn, previous);
    return switched;
}

// Rebuilds the microphone that a failed switch had already drained; when that fails too, the
// recovery retries it every second like any failed source.
void DualAudioRecorder::resumeMicrophone(
    Turn& turn, const std::shared_ptr<DeviceAudioCapturePipeline>& previous) {
    const CaptureParts parts = microphone_.parts;
    auto made = makePipeline(microphone_, parts, previous->deviceID());
    if (made && takeOver(turn, microphone_, parts, previous, made.value())) return;
    spawnRecovery(microphone_, parts, previous);
}

void DualAudioRecorder::followDefaultOutput() {
    Turn turn(executor_);
    const std::shared_ptr<ApplicationAudioCapturePipeline> current = application_.pipeline;
    if (!activeFiles_ || !current) return;
    const CaptureParts parts = application_.parts;
    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, true);
    // No output with a monitor now: should the recorded one go away, its failure is recovered.
    if (!filter || !filter.value() || application_.pipeline != current ||
        filter.value()->monitorSource == current->monitorSource())
        return;
    auto made = makePipeline(application_, parts, *filter.value());
    if (!made) return;
    stopPipeline(turn, *current);
    if (takeOver(turn, application_, parts, current, made.value())) return;
    // The old stream is stopped: rebuild from whatever is the default then, every second.
    if (application_.pipeline == current) spawnRecovery(application_, parts, current);
}

void DualAudioRecorder::startMonitoring(bool capturesComputerAudio,
                                        const std::optional<std::string>& microphoneID,
                                        LevelHandler microphoneLevel,
                                        LevelHandler applicationLevel) {
    stopMonitoring();
    Turn turn(executor_);
    const int64_t token = ++monitorToken_;
    auto clock = std::make_shared<RecordingClock>(*env_.time);
    monitorMicrophone_ = {};
    if (microphoneID) {
        const CaptureParts parts{nullptr, clock, microphoneLevel};
        if (auto made = makePipeline(monitorMicrophone_, parts, *microphoneID))
            (void)takeOver(turn, monitorMicrophone_, parts, {}, made.value());
    }
    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, capturesComputerAudio);
    if (!filter || !filter.value()) return;
    const CaptureParts parts{nullptr, clock, applicationLevel};
    auto made = makePipeline(monitorApplication_, parts, *filter.value());
    if (!made) return;
    std::shared_ptr<ApplicationAudioCapturePipeline> application = made.value();
    if (!startPipeline(turn, parts, *application)) return;
    if (monitorToken_ == token) {
        monitorApplication_ = {application, parts};
    } else {
        // A later start or stop ran while this one waited: this pipeline has no owner.
        stopPipeline(turn, *application);
    }
}

void DualAudioRecorder::stopMonitoring() {
    Turn turn(executor_);
    ++monitorToken_;
    if (std::shared_ptr<DeviceAudioCapturePipeline> stopped = monitorMicrophone_.pipeline) {
        stopPipeline(turn, *stopped);
        monitorMicrophone_ = {};
    }
    if (std::shared_ptr<ApplicationAudioCapturePipeline> stopped = monitorApplication_.pipeline) {
        stopPipeline(turn, *stopped);
        // A newer start may have stored its own pipeline meanwhile: empty only our slot.
        if (monitorApplication_.pipeline == stopped) monitorApplication_ = {};
    }
}

}  // namespace bv
