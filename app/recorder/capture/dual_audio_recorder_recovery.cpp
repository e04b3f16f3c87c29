// Pipelines in their slots: making, switching and rebuilding them, and the audio test (monitor
// pipelines without files).
#include <algorithm>
#include <chrono>

#include "app/recorder/capture/dual_audio_recorder.h"

namespace bv {

namespace {
constexpr int64_t kRetryNanos = 1'000'000'000;
// How long a change of output waits at most for what the output it leaves played until then.
constexpr int64_t kMoveDrainBoundNanos = 500'000'000;
constexpr int64_t kMoveDrainPollNanos = 5'000'000;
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
    if (std::shared_ptr<ApplicationAudioCapturePipeline> held =
            takeHeldOutput(filter.value()->monitorSource)) {
        moveTrack(current, held);
        holdOtherOutputs(turn);
        return;
    }
    auto made = makePipeline(application_, parts, *filter.value());
    if (!made) return;
    stopPipeline(turn, *current);
    if (takeOver(turn, application_, parts, current, made.value())) {
        holdOtherOutputs(turn);
        return;
    }
    // The old stream is stopped: rebuild from whatever is the default then, every second.
    if (application_.pipeline == current) spawnRecovery(application_, parts, current);
}

void DualAudioRecorder::moveTrack(const std::shared_ptr<ApplicationAudioCapturePipeline>& current,
                                  const std::shared_ptr<ApplicationAudioCapturePipeline>& held) {
    const CaptureParts parts = application_.parts;
    // What the recorded output played until now is the track's, however late the server hands
    // it over; then that output is held ready in its turn, should the sound come back to it.
    current->endAt(clock_->nowNanos());
    const int64_t deadline = env_.time->nowNanos() + kMoveDrainBoundNanos;
    for (int64_t now = env_.time->nowNanos(); !current->caughtUp() && now < deadline;
         now = env_.time->nowNanos())
        env_.time->sleepFor(std::min(kMoveDrainPollNanos, deadline - now));
    current->drainQueue();
    current->hold();
    current->drainQueue();
    // The output it recorded went quiet when the sound left it: from then on the sound is the
    // held output's, which kept it.
    const int64_t heldFrames =
        CapturePipeline::kHeldNanos * platform::kCanonicalSampleRate / 1'000'000'000;
    const int64_t frames = parts.writer->cutSilentTail(parts.writer->framesWritten() - heldFrames);
    held->setPaused(clock_->isPaused());
    watch(application_, parts, held);
    held->takeTrack(clock_->momentAt(static_cast<double>(frames) / platform::kCanonicalSampleRate),
                    current->trackLag().value_or(0));
    application_ = {held, parts};
    addHeldOutput(current);
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::takeHeldOutput(
    const std::string& monitor) {
    std::shared_ptr<ApplicationAudioCapturePipeline> found;
    std::vector<HeldOutput> kept;
    for (HeldOutput& held : heldOutputs_) {
        if (*held.failed) continue;  // its output went: made again should it come back
        if (!found && held.pipeline->monitorSource() == monitor)
            found = held.pipeline;
        else
            kept.push_back(std::move(held));
    }
    heldOutputs_ = std::move(kept);
    return found;
}

void DualAudioRecorder::addHeldOutput(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& pipeline) {
    auto failed = std::make_shared<std::atomic<bool>>(false);
    pipeline->setFailedHandler([failed] { *failed = true; });
    heldOutputs_.push_back({pipeline, failed});
}

void DualAudioRecorder::holdOtherOutputs() {
    Turn turn(executor_);
    holdOtherOutputs(turn);
}

void DualAudioRecorder::holdOtherOutputs(Turn& turn) {
    if (!activeFiles_ || !application_.pipeline) return;
    const CaptureParts parts = application_.parts;
    std::vector<platform::SoundSource> sources;
    std::string defaultSource, error;
    const platform::SoundStatus listed =
        turn.suspend([&] { return env_.sound->listSources(sources, defaultSource, error); });
    std::vector<std::shared_ptr<ApplicationAudioCapturePipeline>> made;
    for (const platform::SoundSource& source : sources) {
        // The session may have ended, or its output changed, while the server answered.
        if (listed != platform::SoundStatus::ok || application_.parts.writer != parts.writer ||
            !application_.pipeline)
            break;
        if (!source.isMonitor || source.name == application_.pipeline->monitorSource()) continue;
        if (std::any_of(heldOutputs_.begin(), heldOutputs_.end(), [&](const HeldOutput& h) {
                return !*h.failed && h.pipeline->monitorSource() == source.name;
            }))
            continue;
        auto pipeline =
            ApplicationAudioCapturePipeline::make(*env_.sound, ComputerAudioFilter{source.name},
                                                  parts.writer, parts.clock, true, parts.level);
        if (!pipeline) continue;
        pipeline.value()->hold();
        pipeline.value()->setPaused(parts.clock->isPaused());
        pipeline.value()->requestCapture();
        made.push_back(pipeline.value());
    }
    for (const auto& pipeline : made) {
        if (!startPipeline(turn, parts, *pipeline)) continue;
        if (application_.parts.writer != parts.writer) {
            stopPipeline(turn, *pipeline);
            continue;
        }
        addHeldOutput(pipeline);
    }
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
