/*
 * Adapts the recorder to the asynchronous engine interface. An operation is packed with its
 * arguments and `done` into a closure and posted to the recorder's queue; when the closure runs,
 * it calls the recorder and then `done`, with the result where there is one. Order and threading
 * therefore come from that queue, and the adapter keeps no state but the shared recorder.
 */
#include "app/recorder/capture/recorder_engine_maker.h"

#include "app/recorder/capture/dual_audio_recorder.h"

namespace bv {
namespace {

class QueuedEngine final : public RecorderEngine {
  public:
    explicit QueuedEngine(std::shared_ptr<DualAudioRecorder> recorder)
        : recorder_(std::move(recorder)) {}

    void start(std::optional<std::string> microphoneID, bool capturesComputerAudio,
               int64_t pressedAt, LevelHandler microphoneLevel, LevelHandler applicationLevel,
               std::function<void(Outcome<RecordingSessionInfo>)> done) override {
        // The arguments are captured by value because the caller's are gone once start() returns.
        // The closure works on the `r` it is given and does not capture `this`, so it does not
        // depend on the adapter's lifetime.
        recorder_->post([=, done = std::move(done)](DualAudioRecorder& r) {
            done(r.start(microphoneID, capturesComputerAudio, microphoneLevel, applicationLevel,
                         pressedAt));
        });
    }
    void setPaused(bool paused) override {
        recorder_->post([paused](DualAudioRecorder& r) { r.setPaused(paused); });
    }
    void switchMicrophone(std::optional<std::string> deviceID,
                          std::function<void(Status)> done) override {
        recorder_->post([deviceID, done = std::move(done)](DualAudioRecorder& r) {
            done(r.switchMicrophone(deviceID));
        });
    }
    void stop(std::function<void(Outcome<RecordingResult>)> done) override {
        recorder_->post([done = std::move(done)](DualAudioRecorder& r) { done(r.stop()); });
    }
    void followDefaultOutput() override {
        recorder_->post([](DualAudioRecorder& r) { r.followDefaultOutput(); });
    }
    void startMonitoring(bool capturesComputerAudio, std::optional<std::string> microphoneID,
                         LevelHandler microphoneLevel, LevelHandler applicationLevel,
                         std::function<void()> done) override {
        recorder_->post([=, done = std::move(done)](DualAudioRecorder& r) {
            r.startMonitoring(capturesComputerAudio, microphoneID, microphoneLevel,
                              applicationLevel);
            // Carries no result: it tells only that startMonitoring has returned.
            done();
        });
    }
    void stopMonitoring(std::function<void()> done) override {
        recorder_->post([done = std::move(done)](DualAudioRecorder& r) {
            r.stopMonitoring();
            done();
        });
    }

    void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler) override {
        // Set directly instead of being posted, so it does not wait behind queued operations.
        recorder_->setStorageFailureHandler(std::move(handler));
    }

  private:
    std::shared_ptr<DualAudioRecorder> recorder_;
};

}  // namespace

std::unique_ptr<RecorderEngine> makeRecorderEngine(std::shared_ptr<DualAudioRecorder> recorder) {
    return std::make_unique<QueuedEngine>(std::move(recorder));
}

}  // namespace bv
