#include "BrindlecastVezareMac/recorder/dual_audio_recorder.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "BrindlecastVezareMac/recorder/recording_mixer.h"
#include "platform/app_folders.h"

namespace bv {

namespace {

constexpr const char* kMicrophoneLabel = "microphone";

void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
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
                return Failure::system("Could not create the recordings folder: " +
                                       folder.error.message());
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
    LevelHandler microphoneLevel, LevelHandler applicationLevel) {
    Turn turn(executor_);
    if (activeFiles_) return Failure::system("A recording is already running.");

    Outcome<std::optional<ComputerAudioFilter>> filter = lookUpFilter(turn, capturesComputerAudio);
    if (!filter) return filter.failure();
    Outcome<std::string> folder = env_.recordingsFolder();
    if (!folder) return folder.failure();
    Outcome<ActiveFiles> claimed = claimSessionFiles(folder.value(), env_.wallClock());
    if (!claimed) return claimed.failure();
    const ActiveFiles files = claimed.value();

    // Both first buffers are aligned to the session clock too: a sound server may deliver one
    // source's first buffer a second later than the other's (an output that was idle), and frame
    // n of both tracks must stay the same moment.
    //
    // Nothing runs yet: a failure from here on leaves only the session folder, which goes.
    auto fail = [&](const Failure& failure) -> Outcome<RecordingSessionInfo> {
        removeFolder(files.sessionFolder);
        return failure;
    };
    auto micWriter = CanonicalPCMWriter::open(files.microphoneRaw);
    if (!micWriter) return fail(micWriter.failure());
    auto appWriter = CanonicalPCMWriter::open(files.applicationRaw);
    if (!appWriter) return fail(appWriter.failure());
    std::shared_ptr<CanonicalPCMWriter> microphoneWriter = std::move(micWriter.value());
    std::shared_ptr<CanonicalPCMWriter> applicationWriter = std::move(appWriter.value());

    std::shared_ptr<DeviceAudioCapturePipeline> microphone;
    if (microphoneID) {
        auto made =
            DeviceAudioCapturePipeline::make(*env_.sound, *microphoneID, kMicrophoneLabel,
                                             microphoneWriter, clock_, true, microphoneLevel);
        if (!made) return fail(made.failure());
        microphone = made.value();
        installMicrophoneHandler(microphone, *microphoneID);
    }
    std::shared_ptr<ApplicationAudioCapturePipeline> application;
    if (filter.value()) {
        auto made = ApplicationAudioCapturePipeline::make(
            *env_.sound, *filter.value(), applicationWriter, clock_, true, applicationLevel);
        if (!made) return fail(made.failure());
        application = made.value();
        installApplicationHandler(application);
    }

    // The slots are filled before the sources start, so a source that fails at once already
    // finds itself in its slot and is rebuilt like any later failure.
    microphoneCapture_ = microphone;
    microphoneWriter_ = microphoneWriter;
    microphoneLevelHandler_ = microphoneLevel;
    applicationCapture_ = application;
    applicationWriter_ = applicationWriter;
    applicationLevelHandler_ = applicationLevel;

    clock_->reset();
    if (microphone) {
        // A microphone the server refuses fails the start, rather than being retried every
        // second behind a recording that looks fine.
        Status started = microphone->startCapture();
        if (!started) {
            microphoneCapture_.reset();
            microphoneWriter_.reset();
            microphoneLevelHandler_.reset();
            applicationCapture_.reset();
            applicationWriter_.reset();
            applicationLevelHandler_.reset();
            microphone->stop();
            microphoneWriter->close();
            applicationWriter->close();
            removeFolder(files.sessionFolder);
            return started.failure();
        }
    }
    if (application) {
        Status started = turn.suspend([&] { return application->startCapture(); });
        if (!started) {
            // A recovery may have replaced the microphone pipeline while we waited.
            if (microphoneCapture_ && microphoneCapture_ != microphone) microphoneCapture_->stop();
            microphoneCapture_.reset();
            microphoneWriter_.reset();
            microphoneLevelHandler_.reset();
            applicationCapture_.reset();
            applicationWriter_.reset();
            applicationLevelHandler_.reset();
            if (microphone) microphone->stop();
            microphoneWriter->close();
            turn.suspend([&] { application->stop(); });
            applicationWriter->close();
            removeFolder(files.sessionFolder);
            return started.failure();
        }
    }
    activeFiles_ = files;
    return RecordingSessionInfo{files.folder,
                                filter.value() ? filter.value()->name : kAllComputerAudio};
}

void DualAudioRecorder::setPaused(bool paused) {
    Turn turn(executor_);
    clock_->setPaused(paused);
    if (microphoneCapture_) microphoneCapture_->setPaused(paused);
    if (applicationCapture_) applicationCapture_->setPaused(paused);
}

Status DualAudioRecorder::switchMicrophone(const std::optional<std::string>& deviceID) {
    Turn turn(executor_);
    return switchMicrophoneOnTurn(deviceID, true);
}

Status DualAudioRecorder::switchMicrophoneOnTurn(const std::optional<std::string>& deviceID,
                                                 bool restoresPrevious) {
    if (!microphoneWriter_ || !microphoneLevelHandler_) return RecorderError::noActiveRecording();
    if (!deviceID) {
        if (microphoneCapture_) microphoneCapture_->stop();
        microphoneCapture_.reset();
        return success();
    }
    auto made =
        DeviceAudioCapturePipeline::make(*env_.sound, *deviceID, kMicrophoneLabel,
                                         microphoneWriter_, clock_, true, *microphoneLevelHandler_);
    if (!made) return made.failure();
    std::shared_ptr<DeviceAudioCapturePipeline> replacement = made.value();
    installMicrophoneHandler(replacement, *deviceID);
    // The old pipeline is drained before the new one runs: one queue at a time feeds the writer.
    if (microphoneCapture_) microphoneCapture_->stop();
    replacement->setPaused(clock_->isPaused());
    Status started = replacement->startCapture();
    if (!started) {
        // The previous microphone was drained; it goes on where it stopped, and the gap is
        // silence in its track.
        replacement->stop();
        if (microphoneCapture_ && restoresPrevious) resumeMicrophone(microphoneCapture_);
        return started.failure();
    }
    microphoneCapture_ = replacement;
    return success();
}

// Rebuilds the microphone that a failed switch had already drained; when that fails too, the
// recovery retries it every second like any failed source.
void DualAudioRecorder::resumeMicrophone(
    const std::shared_ptr<DeviceAudioCapturePipeline>& previous) {
    const std::string deviceID = previous->deviceID();
    auto made =
        DeviceAudioCapturePipeline::make(*env_.sound, deviceID, kMicrophoneLabel, microphoneWriter_,
                                         clock_, true, *microphoneLevelHandler_);
    if (made) {
        installMicrophoneHandler(made.value(), deviceID);
        made.value()->setPaused(clock_->isPaused());
        if (made.value()->startCapture()) {
            microphoneCapture_ = made.value();
            return;
        }
        made.value()->stop();
    }
    spawn([previous, deviceID](DualAudioRecorder& r) {
        r.recoverMicrophoneCapture(previous, deviceID);
    });
}

Outcome<RecordingResult> DualAudioRecorder::stop() {
    Turn turn(executor_);
    if (!activeFiles_) return RecorderError::noActiveRecording();

    // The session ends here, before any wait, so nothing that runs while this stop waits (a
    // recovery, a microphone switch) can find a session to act on.
    const ActiveFiles files = *activeFiles_;
    auto microphone = std::move(microphoneCapture_);
    auto application = std::move(applicationCapture_);
    auto microphoneWriter = std::move(microphoneWriter_);
    auto applicationWriter = std::move(applicationWriter_);
    microphoneCapture_.reset();
    applicationCapture_.reset();
    microphoneWriter_.reset();
    applicationWriter_.reset();
    microphoneLevelHandler_.reset();
    applicationLevelHandler_.reset();
    activeFiles_.reset();

    if (microphone) microphone->setPaused(true);
    if (application) application->setPaused(true);
    if (microphone) microphone->stop();
    if (microphoneWriter) microphoneWriter->close();
    if (application) turn.suspend([&] { application->stop(); });
    if (applicationWriter) applicationWriter->close();

    RecordingResult result{files.combinedAudio, {}};
    if (microphoneWriter && microphoneWriter->storageFailure())
        result.warnings.push_back("The microphone track is incomplete: " +
                                  *microphoneWriter->storageFailure());
    if (applicationWriter && applicationWriter->storageFailure())
        result.warnings.push_back("The computer audio track is incomplete: " +
                                  *applicationWriter->storageFailure());

    Status mixed =
        RecordingMixer::combineTracks(files.microphoneRaw, files.applicationRaw,
                                      files.combinedAudio, env_.audioFiles, env_.mixdown);
    if (!mixed) {
        // The raw tracks are the only copy of the call: keep them, drop the partial result.
        ::unlink(files.combinedAudio.c_str());
        std::string text = mixed.failure().description() + " The recorded tracks were kept in " +
                           files.sessionFolder + ".";
        for (const std::string& w : result.warnings) text += " " + w;
        return Failure::system(text);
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
    return microphoneCapture_;
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::currentApplication() {
    Turn turn(executor_);
    return applicationCapture_;
}

std::shared_ptr<DeviceAudioCapturePipeline> DualAudioRecorder::currentMonitorMicrophone() {
    Turn turn(executor_);
    return monitorMicrophone_;
}

std::shared_ptr<ApplicationAudioCapturePipeline> DualAudioRecorder::currentMonitorApplication() {
    Turn turn(executor_);
    return monitorApplication_;
}

int64_t DualAudioRecorder::monitorToken() {
    Turn turn(executor_);
    return monitorToken_;
}

}  // namespace bv
