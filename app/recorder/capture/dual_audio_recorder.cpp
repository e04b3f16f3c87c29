#include "app/recorder/capture/dual_audio_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/capture/recording_mixer.h"
#include "app/recorder/capture/saving_texts.h"
#include "platform/base/system_error.h"
#include "platform/files/app_folders.h"

namespace bv {

namespace {

// How long a stop waits at most for sound the server captured before it but still holds: well
// beyond the lag of a busy machine's server (about 0.3 s was seen), and short enough that a
// server which stopped delivering does not hold the saving up noticeably.
constexpr int64_t kEndDrainBoundNanos = 2'000'000'000;
constexpr int64_t kEndDrainPollNanos = 10'000'000;

void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A start that found no room for the session's folder or tracks is told as what it is to the
// user, not by the file the system could not make.
Failure startFailure(const Failure& failure, const std::string& recordingsFolder) {
    if (platform::isDiskFull(failure.cause()))
        return RecorderError::diskFullAtStart(recordingsFolder);
    return failure;
}

}  // namespace

std::shared_ptr<DualAudioRecorder> DualAudioRecorder::make(EngineEnvironment environment) {
    return std::make_shared<DualAudioRecorder>(std::move(environment));
}

DualAudioRecorder::DualAudioRecorder(EngineEnvironment environment)
    : env_(std::move(environment)), clock_(std::make_shared<RecordingClock>(*env_.time)) {
    if (!env_.sound) env_.sound = platform::makePulseSoundServer("Brindlecast Vezare");
    if (!env_.recordingsFolder) {
        env_.recordingsFolder = []() -> Outcome<std::string> {
            platform::FolderResult folder = platform::recordingsFolder();
            if (!folder.ok())
                return Failure::system(
                    "Could not create the recordings folder: " + folder.error.message(),
                    folder.error);
            return folder.path.string();
        };
    }
}

DualAudioRecorder::~DualAudioRecorder() = default;

void DualAudioRecorder::post(std::function<void(DualAudioRecorder&)> operation) {
    callers_.async([this, op = std::move(operation)] { op(*this); });
}

Outcome<std::optional<ComputerAudioFilter>> DualAudioRecorder::lookUpFilter(
    Turn& turn, bool capturesComputerAudio) {
    if (!capturesComputerAudio) return std::optional<ComputerAudioFilter>{};
    return turn.suspend([&] { return makeDisplayFilter(*env_.sound, true); });
}

Outcome<RecordingSessionInfo> DualAudioRecorder::start(
    const std::optional<std::string>& microphoneID, bool capturesComputerAudio,
    LevelHandler microphoneLevel, LevelHandler applicationLevel, std::optional<int64_t> beganAt) {
    Turn turn(executor_);
    if (activeFiles_) return Failure::system("A recording is already running.");
    // The recording begins when it was asked for (the press), the time line the window's timer
    // counts too: what each source captures from then on is the call's, however long the start
    // and each source's first sound take; until a source's first sample its track is silence.
    clock_->reset(beganAt);

    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, capturesComputerAudio);
    if (!filter) return filter.failure();
    Outcome<std::string> folder = env_.recordingsFolder();
    if (!folder) return folder.failure();
    Outcome<ActiveFiles> claimed = claimSessionFiles(folder.value(), env_.wallClock());
    if (!claimed) return startFailure(claimed.failure(), folder.value());
    const ActiveFiles files = claimed.value();

    // A failure from here on ends what was begun and leaves nothing, not even the session folder.
    auto fail = [&](const Failure& failure) -> Outcome<RecordingSessionInfo> {
        endCapture(turn);
        removeFolder(files.sessionFolder);
        return failure;
    };
    Outcome<Tracks> tracks = openTracks(files);
    if (!tracks) return fail(startFailure(tracks.failure(), files.folder));
    // Both first buffers are aligned to the session clock too: each source's first sound is
    // placed at the moment it was captured, so frame n of both tracks is the same moment
    // whichever source the server handed over first.
    //
    // The slots are filled before the sources start, so a source that fails at once already
    // finds itself in its slot and is rebuilt like any later failure.
    microphone_ = {nullptr, {tracks.value().microphone, clock_, microphoneLevel}};
    application_ = {nullptr, {tracks.value().application, clock_, applicationLevel}};
    if (Status made = makePipelines(microphoneID, filter.value()); !made)
        return fail(made.failure());
    if (Status started = startCaptures(turn); !started) return fail(started.failure());
    activeFiles_ = files;
    // After the answer: the outputs held ready cost the start nothing.
    if (application_.pipeline) post([](DualAudioRecorder& r) { r.holdOtherOutputs(); });
    return RecordingSessionInfo{files.folder,
                                filter.value() ? filter.value()->name : kAllComputerAudio};
}

Outcome<DualAudioRecorder::Tracks> DualAudioRecorder::openTracks(const ActiveFiles& files) {
    auto micWriter = CanonicalPCMWriter::open(files.microphoneRaw);
    if (!micWriter) return micWriter.failure();
    auto appWriter = CanonicalPCMWriter::open(files.applicationRaw);
    if (!appWriter) return appWriter.failure();
    std::shared_ptr<StorageFailureSink> sink = storageFailures_;
    auto report = [sink](const StorageFailure& failure) {
        std::function<void(const StorageFailure&)> handler;
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            handler = sink->handler;
        }
        if (handler) handler(failure);
    };
    micWriter.value()->setStorageFailureHandler(report);
    appWriter.value()->setStorageFailureHandler(report);
    return Tracks{std::move(micWriter.value()), std::move(appWriter.value())};
}

Status DualAudioRecorder::makePipelines(const std::optional<std::string>& microphoneID,
                                        const std::optional<ComputerAudioFilter>& filter) {
    if (microphoneID) {
        auto made = makePipeline(microphone_, microphone_.parts, *microphoneID);
        if (!made) return made.failure();
        microphone_.pipeline = made.value();
    }
    if (filter) {
        auto made = makePipeline(application_, application_.parts, *filter);
        if (!made) return made.failure();
        application_.pipeline = made.value();
    }
    return success();
}

Status DualAudioRecorder::startCaptures(Turn& turn) {
    // Both streams are asked for before either is waited for, so a slow server (a device waking
    // from suspend) is waited for once. A microphone the server refuses fails the start, rather
    // than being retried every second behind a recording that looks fine.
    if (microphone_.pipeline) microphone_.pipeline->requestCapture();
    if (application_.pipeline) application_.pipeline->requestCapture();
    if (std::shared_ptr<DeviceAudioCapturePipeline> microphone = microphone_.pipeline)
        if (Status started = startPipeline(turn, microphone_.parts, *microphone); !started)
            return started;
    if (std::shared_ptr<ApplicationAudioCapturePipeline> application = application_.pipeline)
        if (Status started = startPipeline(turn, application_.parts, *application); !started)
            return started;
    return success();
}

void DualAudioRecorder::setStorageFailureHandler(
    std::function<void(const StorageFailure&)> handler) {
    std::lock_guard<std::mutex> lock(storageFailures_->mutex);
    storageFailures_->handler = std::move(handler);
}

void DualAudioRecorder::setPaused(bool paused) {
    Turn turn(executor_);
    clock_->setPaused(paused);
    if (microphone_.pipeline) microphone_.pipeline->setPaused(paused);
    if (application_.pipeline) application_.pipeline->setPaused(paused);
    for (const HeldOutput& held : heldOutputs_) held.pipeline->setPaused(paused);
}

DualAudioRecorder::Tracks DualAudioRecorder::endCapture(Turn& turn, std::optional<int64_t> endsAt) {
    // Both slots are emptied before any wait, so nothing that runs while this waits (a recovery,
    // a microphone switch) finds a session to act on. Each pipeline is drained before its
    // track's writer closes.
    MicrophoneSlot microphone = std::exchange(microphone_, {});
    ComputerAudioSlot application = std::exchange(application_, {});
    for (const HeldOutput& held : std::exchange(heldOutputs_, {}))
        stopPipeline(turn, *held.pipeline);
    if (endsAt) {
        // What the sources captured before the end is the call's, however far behind the server
        // hands it over (a busy machine): each stream is asked for it and waited for, and only
        // then stopped. The engine stays held meanwhile: a start would move the clock the
        // pipelines still place sound by. A source that has gone is not waited for, nor is a
        // server that has stopped delivering, beyond the bound.
        if (microphone.pipeline) microphone.pipeline->endAt(*endsAt);
        if (application.pipeline) application.pipeline->endAt(*endsAt);
        auto caughtUp = [&] {
            return (!microphone.pipeline || microphone.pipeline->caughtUp()) &&
                   (!application.pipeline || application.pipeline->caughtUp());
        };
        const int64_t deadline = env_.time->nowNanos() + kEndDrainBoundNanos;
        for (int64_t now = env_.time->nowNanos(); !caughtUp() && now < deadline;
             now = env_.time->nowNanos())
            env_.time->sleepFor(std::min(kEndDrainPollNanos, deadline - now));
        // What was handed over is written before the pipelines stop taking sound.
        if (microphone.pipeline) microphone.pipeline->drainQueue();
        if (application.pipeline) application.pipeline->drainQueue();
    } else {
        // A start that failed: what they still hold is dropped.
        if (microphone.pipeline) microphone.pipeline->stopAccepting();
        if (application.pipeline) application.pipeline->stopAccepting();
    }
    if (microphone.pipeline) stopPipeline(turn, *microphone.pipeline);
    if (microphone.parts.writer) microphone.parts.writer->close();
    if (application.pipeline) stopPipeline(turn, *application.pipeline);
    if (application.parts.writer) application.parts.writer->close();
    return {microphone.parts.writer, application.parts.writer};
}

Outcome<RecordingResult> DualAudioRecorder::stop() {
    Turn turn(executor_);
    if (!activeFiles_) return RecorderError::noActiveRecording();

    const ActiveFiles files = *activeFiles_;
    activeFiles_.reset();
    // A recording stopped while paused ends where the pause began.
    const Tracks tracks = endCapture(turn, clock_->pausedSince().value_or(clock_->nowNanos()));

    // The disk was full from the first sample: nothing was recorded, so there is nothing to
    // mix or keep, and no folder for the user to look for.
    bool nothingWritten = true, diskFull = false;
    for (const auto& track : {tracks.microphone, tracks.application}) {
        if (!track) continue;
        nothingWritten = nothingWritten && track->framesWritten() == 0;
        diskFull = diskFull || platform::isDiskFull(track->storageError());
    }
    if (nothingWritten && diskFull) {
        removeFolder(files.sessionFolder);
        return RecorderError::diskFullAtStart(files.folder);
    }

    RecordingResult result{files.combinedAudio, {}};
    auto firstSound = [](const std::shared_ptr<CanonicalPCMWriter>& track) {
        std::optional<double> at;
        if (track && track->firstSoundFrame())
            at = static_cast<double>(*track->firstSoundFrame()) / platform::kCanonicalSampleRate;
        return at;
    };
    result.microphoneFirstSound = firstSound(tracks.microphone);
    result.computerAudioFirstSound = firstSound(tracks.application);
    result.microphoneEmpty = !result.microphoneFirstSound;
    result.computerAudioEmpty = !result.computerAudioFirstSound;
    int64_t frames = 0;
    for (const auto& track : {tracks.microphone, tracks.application})
        if (track) frames = std::max(frames, track->framesWritten());
    result.seconds = static_cast<double>(frames) / platform::kCanonicalSampleRate;
    if (tracks.microphone && tracks.microphone->storageFailure())
        result.warnings.push_back(
            incompleteTrackText("microphone", *tracks.microphone->storageFailure()));
    if (tracks.application && tracks.application->storageFailure())
        result.warnings.push_back(
            incompleteTrackText("computer audio", *tracks.application->storageFailure()));

    Status mixed =
        RecordingMixer::combineTracks(files.microphoneRaw, files.applicationRaw,
                                      files.combinedAudio, env_.audioFiles, env_.mixdown);
    if (!mixed) {
        // The raw tracks are the only copy of the call: keep them, drop the partial result.
        ::unlink(files.combinedAudio.c_str());
        const std::string failure = mixed.failure().description();
        // This text tells the user of the folder; its recovery need not tell them again.
        markCaptureReported(files.sessionFolder);
        return Failure::system(tracksKeptText(failure, files.sessionFolder,
                                              platform::isDiskFull(mixed.failure().cause()),
                                              result.warnings));
    }
    removeFolder(files.sessionFolder);
    return result;
}

void DualAudioRecorder::spawn(std::function<void(DualAudioRecorder&)> task) {
    std::shared_ptr<TaskCounter> counter = tasks_;
    {
        std::lock_guard<std::mutex> lock(counter->mutex);
        ++counter->running;
    }
    std::weak_ptr<DualAudioRecorder> weak = weak_from_this();
    std::thread([weak, counter, task = std::move(task)]() mutable {
        if (auto engine = weak.lock()) task(*engine);
        // What the task holds (the failed pipeline) and the engine reference are gone before
        // the end is reported, so a waiter that then drops the engine really destroys it all.
        task = nullptr;
        std::lock_guard<std::mutex> lock(counter->mutex);
        --counter->running;
        counter->done.notify_all();
    }).detach();
}

void DualAudioRecorder::waitForBackgroundTasks() {
    std::unique_lock<std::mutex> lock(tasks_->mutex);
    tasks_->done.wait(lock, [this] { return tasks_->running == 0; });
}

std::shared_ptr<DeviceAudioCapturePipeline> DualAudioRecorder::currentMicrophone() {
    Turn turn(executor_);
    return microphone_.pipeline;
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::currentApplication() {
    Turn turn(executor_);
    return application_.pipeline;
}

std::shared_ptr<DeviceAudioCapturePipeline> DualAudioRecorder::currentMonitorMicrophone() {
    Turn turn(executor_);
    return monitorMicrophone_.pipeline;
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::currentMonitorApplication() {
    Turn turn(executor_);
    return monitorApplication_.pipeline;
}

int64_t DualAudioRecorder::monitorToken() {
    Turn turn(executor_);
    return monitorToken_;
}

}  // namespace bv
