// The audio test (monitor pipelines without files) and the rebuilding of failed pipelines.
#include <chrono>

#include "BrindlecastVezareMac/recorder/dual_audio_recorder.h"

namespace bv {

namespace {
constexpr int64_t kRetryNanos = 1'000'000'000;  // 1 s, no back-off, no limit
constexpr const char* kMonitorMicrophoneLabel = "microphone-test";
}  // namespace

// Gives the turn up for the whole second, so a stop, a switch or another start can run meanwhile.
// Callers must therefore compare their slot again before they act on the failed pipeline.
void DualAudioRecorder::sleepOneSecond(Turn& turn) {
    turn.suspend([&] { env_.time->sleepFor(kRetryNanos); });
}

// The handler only spawns a task, because reportFailure holds a lock across the call and the
// recovery itself has to wait and to stop pipelines.
void DualAudioRecorder::installMicrophoneHandler(
    const std::shared_ptr<DeviceAudioCapturePipeline>& pipeline, const std::string& deviceID) {
    // Weak on both sides: the pipeline stores this handler, so a strong pointer to the pipeline
    // would keep it alive through itself, and one to the engine would close a cycle through the
    // engine's slot.
    std::weak_ptr<DualAudioRecorder> engine = weak_from_this();
    std::weak_ptr<DeviceAudioCapturePipeline> weakPipeline = pipeline;
    pipeline->setFailedHandler([engine, weakPipeline, deviceID] {
        auto e = engine.lock();
        auto failed = weakPipeline.lock();
        if (!e || !failed) return;
        // The task holds the failed pipeline strongly, so the recovery can still stop it and
        // compare it with the slot after the slot has let go of it.
        e->spawn([failed, deviceID](DualAudioRecorder& r) {
            r.recoverMicrophoneCapture(failed, deviceID);
        });
    });
}

// Unlike the microphone's handler this one carries no device: the recovery looks the filter up
// again, so the track may go on from another output.
void DualAudioRecorder::installApplicationHandler(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& pipeline) {
    std::weak_ptr<DualAudioRecorder> engine = weak_from_this();
    std::weak_ptr<ApplicationAudioCapturePipeline> weakPipeline = pipeline;
    pipeline->setFailedHandler([engine, weakPipeline] {
        auto e = engine.lock();
        auto failed = weakPipeline.lock();
        if (!e || !failed) return;
        e->spawn([failed](DualAudioRecorder& r) { r.recoverApplicationCapture(failed); });
    });
}

// The engine keeps no field for the test's clock and level handler, so they travel in the closure.
// The recovery passes them on to the replacement's handler, and a second failure is handled like
// the first.
void DualAudioRecorder::installMonitorMicrophoneHandler(
    const std::shared_ptr<DeviceAudioCapturePipeline>& pipeline, const std::string& deviceID,
    std::shared_ptr<RecordingClock> clock, LevelHandler level) {
    std::weak_ptr<DualAudioRecorder> engine = weak_from_this();
    std::weak_ptr<DeviceAudioCapturePipeline> weakPipeline = pipeline;
    pipeline->setFailedHandler([engine, weakPipeline, deviceID, clock, level] {
        auto e = engine.lock();
        auto failed = weakPipeline.lock();
        if (!e || !failed) return;
        e->spawn([failed, deviceID, clock, level](DualAudioRecorder& r) {
            r.recoverMonitorMicrophone(failed, deviceID, clock, level);
        });
    });
}

void DualAudioRecorder::installMonitorApplicationHandler(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& pipeline,
    std::shared_ptr<RecordingClock> clock, LevelHandler level) {
    std::weak_ptr<DualAudioRecorder> engine = weak_from_this();
    std::weak_ptr<ApplicationAudioCapturePipeline> weakPipeline = pipeline;
    pipeline->setFailedHandler([engine, weakPipeline, clock, level] {
        auto e = engine.lock();
        auto failed = weakPipeline.lock();
        if (!e || !failed) return;
        e->spawn([failed, clock, level](DualAudioRecorder& r) {
            r.recoverMonitorApplication(failed, clock, level);
        });
    });
}

void DualAudioRecorder::startMonitoring(bool capturesComputerAudio,
                                        const std::optional<std::string>& microphoneID,
                                        LevelHandler microphoneLevel,
                                        LevelHandler applicationLevel) {
    // Comes before this method's own turn, as stopMonitoring takes one itself.
    stopMonitoring();
    Turn turn(executor_);
    // Tells this start from later ones after a wait. From 0, the stop above makes it 1 and this
    // start holds 2; a stop during the wait makes it 3, and the comparison below fails.
    const int64_t token = ++monitorToken_;
    auto clock = std::make_shared<RecordingClock>(*env_.time);
    monitorMicrophone_.reset();
    if (microphoneID) {
        // A microphone that cannot be made leaves its slot empty and the test goes on with
        // computer audio alone.
        monitorMicrophone_ = makeMonitorMicrophone(*microphoneID, clock, microphoneLevel);
        if (monitorMicrophone_) monitorMicrophone_->startRunning();
    }
    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, capturesComputerAudio);
    // Computer audio not wanted, not found or not looked up successfully: the microphone test
    // keeps running without it.
    if (!filter || !filter.value()) return;
    std::shared_ptr<ApplicationAudioCapturePipeline> application =
        makeMonitorApplication(*filter.value(), clock, applicationLevel);
    if (!application) return;
    Status started = turn.suspend([&] { return application->startCapture(); });
    if (!started) return;
    // The token decides, not the slot: a newer start that is still waiting has left the slot empty
    // too.
    if (monitorToken_ == token) {
        monitorApplication_ = application;
    } else {
        // A later start or stop ran while this one waited: this pipeline has no owner.
        turn.suspend([&] { application->stop(); });
    }
}

void DualAudioRecorder::stopMonitoring() {
    Turn turn(executor_);
    // Counted even when nothing runs, so a start still waiting for its stream learns that it was
    // cancelled.
    ++monitorToken_;
    if (monitorMicrophone_) {
        monitorMicrophone_->stop();
        monitorMicrophone_.reset();
    }
    // The local copy keeps the pipeline alive through the wait, during which the slot may change.
    if (std::shared_ptr<ApplicationAudioCapturePipeline> stopped = monitorApplication_) {
        turn.suspend([&] { stopped->stop(); });
        // A newer start may have stored its own pipeline meanwhile: empty only our slot.
        if (monitorApplication_ == stopped) monitorApplication_.reset();
    }
}

// The writer is made without a file, and no alignment is asked for since there is no second track
// to keep in step. The pipeline comes back with its handler installed but not running; null means
// it could not be made.
std::shared_ptr<DeviceAudioCapturePipeline> DualAudioRecorder::makeMonitorMicrophone(
    const std::string& microphoneID, std::shared_ptr<RecordingClock> clock, LevelHandler level) {
    auto made = DeviceAudioCapturePipeline::make(*env_.sound, microphoneID, kMonitorMicrophoneLabel,
                                                 std::make_shared<CanonicalPCMWriter>(), clock,
                                                 false, level);
    if (!made) return nullptr;
    installMonitorMicrophoneHandler(made.value(), microphoneID, clock, level);
    return made.value();
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::makeMonitorApplication(
    const ComputerAudioFilter& filter, std::shared_ptr<RecordingClock> clock, LevelHandler level) {
    auto made = ApplicationAudioCapturePipeline::make(
        *env_.sound, filter, std::make_shared<CanonicalPCMWriter>(), clock, false, level);
    if (!made) return nullptr;
    installMonitorApplicationHandler(made.value(), clock, level);
    return made.value();
}

// The slot is the loop's condition: the failed pipeline stays in it until a replacement runs. A
// stop empties it and a switch by the user replaces it, and either ends the retries.
void DualAudioRecorder::recoverMicrophoneCapture(
    const std::shared_ptr<DeviceAudioCapturePipeline>& failed, const std::string& microphoneID) {
    Turn turn(executor_);
    while (microphoneCapture_ == failed) {
        sleepOneSecond(turn);
        if (microphoneCapture_ != failed) return;
        // Same device, same writer and clock, first buffer aligned: the gap becomes silence.
        if (switchMicrophoneOnTurn(microphoneID, false)) return;
    }
}

void DualAudioRecorder::recoverApplicationCapture(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& failed) {
    Turn turn(executor_);
    while (applicationCapture_ == failed) {
        sleepOneSecond(turn);
        if (applicationCapture_ != failed) return;
        Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, true);
        // The lookup gave up the turn, so slot, writer and level handler are checked again before
        // use. If the slot has changed, continue ends the loop at its condition; otherwise the
        // next try comes a second later.
        if (!filter || !filter.value() || applicationCapture_ != failed || !applicationWriter_ ||
            !applicationLevelHandler_)
            continue;
        auto made =
            ApplicationAudioCapturePipeline::make(*env_.sound, *filter.value(), applicationWriter_,
                                                  clock_, true, *applicationLevelHandler_);
        if (!made) continue;
        std::shared_ptr<ApplicationAudioCapturePipeline> replacement = made.value();
        installApplicationHandler(replacement);
        // Set before the start: while paused, handleBuffer drops buffers and leaves the alignment
        // pending for the first one after the resume.
        replacement->setPaused(clock_->isPaused());
        // The failed stream delivers nothing more, but buffers it queued may still be written:
        // drain them first, since the two pipelines share one writer.
        turn.suspend([&] { failed->stop(); });
        Status started = turn.suspend([&] { return replacement->startCapture(); });
        if (!started) continue;
        if (applicationCapture_ == failed) {
            // A pause or resume made while the stream was starting reached only the failed
            // pipeline; the one that becomes current follows the clock as it is now.
            replacement->setPaused(clock_->isPaused());
            applicationCapture_ = replacement;
            turn.suspend([&] { failed->stop(); });
        } else {
            // The slot changed during the start, for instance because the recording was stopped,
            // so nobody else would stop this replacement.
            turn.suspend([&] { replacement->stop(); });
        }
        return;
    }
}

// Moves the computer audio track to the output that is now the default. With source A recorded, a
// lookup that gives A again changes nothing, while B replaces the stream. Before start has
// finished activeFiles_ is empty, and the call does nothing.
void DualAudioRecorder::followDefaultOutput() {
    Turn turn(executor_);
    std::shared_ptr<ApplicationAudioCapturePipeline> current = applicationCapture_;
    if (!activeFiles_ || !current || !applicationWriter_ || !applicationLevelHandler_) return;
    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, true);
    // No output with a monitor now: should the recorded one go away, its failure is recovered.
    if (!filter || !filter.value() || applicationCapture_ != current ||
        filter.value()->monitorSource == current->monitorSource())
        return;
    // Made before the old stream is stopped, so a failure here leaves the recording on its present
    // source.
    auto made = ApplicationAudioCapturePipeline::make(
        *env_.sound, *filter.value(), applicationWriter_, clock_, true, *applicationLevelHandler_);
    if (!made) return;
    std::shared_ptr<ApplicationAudioCapturePipeline> replacement = made.value();
    installApplicationHandler(replacement);
    replacement->setPaused(clock_->isPaused());
    // One queue at a time feeds the shared writer: the old stream is drained first, and the
    // replacement's first buffer is aligned to the session clock, so the gap becomes silence.
    turn.suspend([&] { current->stop(); });
    Status started = turn.suspend([&] { return replacement->startCapture(); });
    // Checked before the result of the start: once the slot has changed, the replacement is
    // dropped whether it started or not, and no recovery is spawned.
    if (applicationCapture_ != current) {
        turn.suspend([&] { replacement->stop(); });
        return;
    }
    if (!started) {
        // The old stream is stopped: rebuild from whatever is the default then, every second.
        turn.suspend([&] { replacement->stop(); });
        // The stopped stream is left in the slot on purpose: recoverApplicationCapture runs only
        // while it finds it there.
        spawn([current](DualAudioRecorder& r) { r.recoverApplicationCapture(current); });
        return;
    }
    replacement->setPaused(clock_->isPaused());
    applicationCapture_ = replacement;
}

void DualAudioRecorder::recoverMonitorMicrophone(
    const std::shared_ptr<DeviceAudioCapturePipeline>& failed, const std::string& microphoneID,
    std::shared_ptr<RecordingClock> clock, LevelHandler levelHandler) {
    Turn turn(executor_);
    while (monitorMicrophone_ == failed) {
        sleepOneSecond(turn);
        if (monitorMicrophone_ != failed) return;
        std::shared_ptr<DeviceAudioCapturePipeline> replacement =
            makeMonitorMicrophone(microphoneID, clock, levelHandler);
        if (!replacement) continue;
        failed->stop();
        replacement->startRunning();
        // No wait lies between the check above and this store, so no second check is needed.
        // Should the replacement fail at once, its recovery waits for this turn and then finds it
        // in the slot.
        monitorMicrophone_ = replacement;
        return;
    }
}

void DualAudioRecorder::recoverMonitorApplication(
    const std::shared_ptr<ApplicationAudioCapturePipeline>& failed,
    std::shared_ptr<RecordingClock> clock, LevelHandler levelHandler) {
    Turn turn(executor_);
    while (monitorApplication_ == failed) {
        sleepOneSecond(turn);
        if (monitorApplication_ != failed) return;
        Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, true);
        if (!filter || !filter.value()) continue;
        std::shared_ptr<ApplicationAudioCapturePipeline> replacement =
            makeMonitorApplication(*filter.value(), clock, levelHandler);
        if (!replacement) continue;
        // The failed stream need not be drained first, as it is for a recording: each monitor
        // pipeline has a writer of its own.
        Status started = turn.suspend([&] { return replacement->startCapture(); });
        if (!started) continue;
        // A stop or a newer test during the start has changed the slot; the replacement is then
        // stopped instead of stored.
        if (monitorApplication_ == failed) {
            monitorApplication_ = replacement;
            turn.suspend([&] { failed->stop(); });
        } else {
            turn.suspend([&] { replacement->stop(); });
        }
        return;
    }
}

}  // namespace bv
