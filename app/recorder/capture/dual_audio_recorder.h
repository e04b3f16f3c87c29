#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture/application_audio_capture_pipeline.h"
#include "app/recorder/capture/canonical_pcm_writer.h"
#include "app/recorder/capture/capture_slot.h"
#include "app/recorder/capture/device_audio_capture_pipeline.h"
#include "app/recorder/capture/engine_executor.h"
#include "app/recorder/capture/engine_values.h"
#include "app/recorder/capture/recorder_error.h"
#include "app/recorder/capture/recording_clock.h"
#include "app/recorder/capture/recording_mixer.h"
#include "app/recorder/capture/session_files.h"
#include "platform/audio/aac_file_writer.h"
#include "platform/audio/sound_server.h"
#include "platform/threads/monotonic_clock.h"
#include "platform/threads/serial_queue.h"

namespace bv {

// What the engine is built on; tests replace the sound server, the clock and the folders.
struct EngineEnvironment {
    // Absent: the PulseAudio client.
    std::shared_ptr<platform::SoundServer> sound;
    platform::MonotonicClock* time = &platform::systemMonotonicClock();
    // The recordings folder, created when missing. Absent: platform::recordingsFolder().
    std::function<Outcome<std::string>()> recordingsFolder;
    std::function<std::time_t()> wallClock = [] { return std::time(nullptr); };
    platform::AudioFileWriterFactory audioFiles = platform::openAacFileWriter;
    // How a long session is encoded (in pieces on every core).
    RecordingMixer::PieceOptions mixdown{};
};

// The capture engine: records the computer's audio and one microphone into two raw tracks on
// one pause-aware clock, pauses, swaps microphones while recording, rebuilds a failed source
// every second, runs the file-less audio test and, on stop, mixes the tracks into one AAC file.
//
// Threads: every public operation may be called from any thread and blocks its caller until it
// is done. Operations run one at a time, admitted in the order they were called; one that waits
// for the sound server or sleeps lets other operations run meanwhile (see EngineExecutor).
// post() queues an operation and returns at once; posted operations run in posting order.
// Level handlers run on the pipelines' queues. Failure handlers start background tasks that hold
// the engine; tests wait for them with waitForBackgroundTasks().
class DualAudioRecorder : public std::enable_shared_from_this<DualAudioRecorder> {
  public:
    static std::shared_ptr<DualAudioRecorder> make(EngineEnvironment environment);
    ~DualAudioRecorder();

    // Session. Its time line begins at `beganAt` (the clock's time: the press of Record), else
    // now; each track holds silence until its source's first sample.
    Outcome<RecordingSessionInfo> start(const std::optional<std::string>& microphoneID,
                                        bool capturesComputerAudio, LevelHandler microphoneLevel,
                                        LevelHandler applicationLevel,
                                        std::optional<int64_t> beganAt = std::nullopt);
    void setPaused(bool paused);
    // A refused device is deviceUnavailable; the previous microphone then goes on recording.
    Status switchMicrophone(const std::optional<std::string>& deviceID);
    // Moves computer audio to the monitor of the output that is now the default, when a
    // recording runs and records another one; the gap is silence in its track. Reports nothing.
    void followDefaultOutput();
    // Where a track that can no longer be written (a full disk) is reported, once per track, on
    // the pipeline's queue. May be called at any time.
    void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler);
    // Ends the session and mixes. When the mixdown fails, the partial result is removed but the
    // session folder with both raw tracks is kept, and the error says where. A session the full
    // disk kept from its first sample holds nothing: its folder goes, and the error is
    // diskFullAtStart, as for a start that found no room.
    Outcome<RecordingResult> stop();

    // Audio test: meters without files. Reports nothing.
    void startMonitoring(bool capturesComputerAudio, const std::optional<std::string>& microphoneID,
                         LevelHandler microphoneLevel, LevelHandler applicationLevel);
    void stopMonitoring();

    // Rebuilds a failed computer-audio pipeline once a second for as long as it is still in its
    // slot: what its failure handler starts (tests call it to stage two reports of one failure).
    void recoverApplicationCapture(const std::shared_ptr<ApplicationAudioCapturePipeline>& failed);

    // Runs `operation` on the engine's own caller queue, after every operation posted before.
    void post(std::function<void(DualAudioRecorder&)> operation);

    // Test seams.
    void waitForBackgroundTasks();
    const EngineExecutor& executor() const { return executor_; }
    std::shared_ptr<DeviceAudioCapturePipeline> currentMicrophone();
    std::shared_ptr<ApplicationAudioCapturePipeline> currentApplication();
    std::shared_ptr<DeviceAudioCapturePipeline> currentMonitorMicrophone();
    std::shared_ptr<ApplicationAudioCapturePipeline> currentMonitorApplication();
    int64_t monitorToken();
    std::shared_ptr<RecordingClock> clock() const { return clock_; }

    explicit DualAudioRecorder(EngineEnvironment environment);

  private:
    using Turn = EngineExecutor::Turn;

    void sleepOneSecond(Turn& turn);
    void spawn(std::function<void(DualAudioRecorder&)> task);

    // A pipeline for a slot, made but not started, whose failure starts the slot's recovery.
    Outcome<std::shared_ptr<DeviceAudioCapturePipeline>> makePipeline(MicrophoneSlot& slot,
                                                                      const CaptureParts& parts,
                                                                      const std::string& deviceID);
    Outcome<std::shared_ptr<ApplicationAudioCapturePipeline>> makePipeline(
        ComputerAudioSlot& slot, const CaptureParts& parts, const ComputerAudioFilter& filter);
    template <typename Pipeline>
    void watch(CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
               const std::shared_ptr<Pipeline>& pipeline);
    template <typename Pipeline>
    Status takeOver(Turn& turn, CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                    const std::shared_ptr<Pipeline>& current,
                    const std::shared_ptr<Pipeline>& replacement);
    template <typename Pipeline>
    void spawnRecovery(CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                       const std::shared_ptr<Pipeline>& failed);
    template <typename Pipeline>
    void recover(Turn& turn, CaptureSlot<Pipeline>& slot, const CaptureParts& parts,
                 const std::shared_ptr<Pipeline>& failed);
    // Where a failed pipeline's replacement records from; none when nothing can be had now.
    std::optional<std::string> sourceFor(Turn& turn, const DeviceAudioCapturePipeline& failed);
    std::optional<ComputerAudioFilter> sourceFor(Turn& turn,
                                                 const ApplicationAudioCapturePipeline& failed);

    void resumeMicrophone(Turn& turn, const std::shared_ptr<DeviceAudioCapturePipeline>& previous);
    // Computer audio while recording: the monitors of the outputs not recorded are held ready
    // (CapturePipeline::hold), so that when the sound moves to one of them the track takes it
    // from the moment it came, however late the change is noticed.
    void holdOtherOutputs(Turn& turn);
    void holdOtherOutputs();
    // The held pipeline of `monitor`, out of the held ones; none when it has none that runs.
    std::shared_ptr<ApplicationAudioCapturePipeline> takeHeldOutput(const std::string& monitor);
    void addHeldOutput(const std::shared_ptr<ApplicationAudioCapturePipeline>& pipeline);
    // Hands the track from `current` to `held`: the silence `current` wrote since the sound left
    // it is taken back and `held` writes what it kept from then on.
    void moveTrack(const std::shared_ptr<ApplicationAudioCapturePipeline>& current,
                   const std::shared_ptr<ApplicationAudioCapturePipeline>& held);
    struct Tracks {
        std::shared_ptr<CanonicalPCMWriter> microphone, application;
    };
    // With `endsAt`, each source keeps what it captured until then, however late the server
    // hands it over; without, what they still hold is dropped.
    Tracks endCapture(Turn& turn, std::optional<int64_t> endsAt = std::nullopt);
    // The steps of a start. The writers of a new session's two tracks, each reporting a storage
    // failure to the handler set at that time.
    Outcome<Tracks> openTracks(const ActiveFiles& files);
    // The pipeline of each slot that records (the microphone when one is chosen, the computer
    // audio when a filter was found), made but not started.
    Status makePipelines(const std::optional<std::string>& microphoneID,
                         const std::optional<ComputerAudioFilter>& filter);
    // Asks both slots' streams of the server, then waits for each to start.
    Status startCaptures(Turn& turn);
    Outcome<std::optional<ComputerAudioFilter>> lookUpFilter(Turn& turn,
                                                             bool capturesComputerAudio);

    EngineEnvironment env_;
    EngineExecutor executor_;

    // Touched only while holding a turn of the executor.
    MicrophoneSlot microphone_;
    ComputerAudioSlot application_;
    struct HeldOutput {
        std::shared_ptr<ApplicationAudioCapturePipeline> pipeline;
        std::shared_ptr<std::atomic<bool>> failed;  // its stream stopped: it holds nothing more
    };
    std::vector<HeldOutput> heldOutputs_;
    std::optional<ActiveFiles> activeFiles_;
    const std::shared_ptr<RecordingClock> clock_;
    MicrophoneSlot monitorMicrophone_;
    ComputerAudioSlot monitorApplication_;
    int64_t monitorToken_ = 0;

    struct TaskCounter {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
    };
    std::shared_ptr<TaskCounter> tasks_ = std::make_shared<TaskCounter>();

    struct StorageFailureSink {
        std::mutex mutex;
        std::function<void(const StorageFailure&)> handler;
    };
    std::shared_ptr<StorageFailureSink> storageFailures_ = std::make_shared<StorageFailureSink>();

    platform::SerialQueue callers_{"com.brindlecast.recorder"};
};

}  // namespace bv
