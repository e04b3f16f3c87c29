/*
 * Stands in for the capture engine and the sound devices, so a test decides when each reply
 * arrives and what it says. The fake engine parks the completion callback of a request, and the
 * matching finish method later hands it an outcome; a request must therefore come before its
 * finish. The forwarding engine instead passes calls to an engine it owns, and a subclass of it
 * also keeps the last successful stop result under a mutex. The fake devices compare an old and a
 * new snapshot to produce change events.
 */
#pragma once

// A capture engine and a device list for tests of the recorder model: the engine records each
// call and answers only when the test completes it; the devices hold a snapshot the test sets.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine.h"
#include "app/recorder/capture/sound_devices.h"
#include "platform/threads/scheduler.h"

namespace bv::testing {

class FakeRecorderEngine final : public RecorderEngine {
  public:
    void start(std::optional<std::string> microphoneID, bool capturesComputerAudio,
               int64_t pressedAt, LevelHandler microphoneLevel, LevelHandler applicationLevel,
               std::function<void(Outcome<RecordingSessionInfo>)> done) override {
        // The log text is what tests compare: microphone "m1" with computer audio gives "start m1
        // +computer", and no microphone and no computer audio gives "start -".
        calls.push_back("start " + microphoneID.value_or("-") +
                        (capturesComputerAudio ? " +computer" : ""));
        this->pressedAt = pressedAt;
        this->microphoneLevel = std::move(microphoneLevel);
        this->applicationLevel = std::move(applicationLevel);
        // One slot per kind of request: a second start before finishStart replaces the first
        // callback, which then never runs.
        pendingStart = std::move(done);
    }
    void setPaused(bool paused) override { calls.push_back(paused ? "pause" : "resume"); }
    void switchMicrophone(std::optional<std::string> deviceID,
                          std::function<void(Status)> done) override {
        calls.push_back("switch " + deviceID.value_or("-"));
        pendingSwitch = std::move(done);
    }
    void stop(std::function<void(Outcome<RecordingResult>)> done) override {
        calls.push_back("stop");
        pendingStop = std::move(done);
    }
    void followDefaultOutput() override { calls.push_back("follow output"); }
    void startMonitoring(bool capturesComputerAudio, std::optional<std::string> microphoneID,
                         LevelHandler microphoneLevel, LevelHandler,
                         std::function<void()> done) override {
        calls.push_back("monitor " + microphoneID.value_or("-") +
                        (capturesComputerAudio ? " +computer" : ""));
        // The unnamed application handler is dropped here, so applicationLevel keeps whatever the
        // last start stored.
        this->microphoneLevel = std::move(microphoneLevel);
        pendingMonitor = std::move(done);
    }
    void stopMonitoring(std::function<void()> done) override {
        calls.push_back("stop monitor");
        // Completes at once, unlike the other requests with a callback, so done must not be empty.
        // A callback still waiting in pendingMonitor is left there.
        done();
    }
    void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler) override {
        storageFailed = std::move(handler);
    }

    // The engine's answers, as an engine thread would give them.
    void finishStart(Outcome<RecordingSessionInfo> outcome = RecordingSessionInfo{}) {
        // The slot is emptied before the callback runs, so a callback that calls start again can
        // fill it without the new request being wiped. With no start pending, calling the empty
        // function throws std::bad_function_call.
        auto done = std::move(pendingStart);
        pendingStart = nullptr;
        done(std::move(outcome));
    }
    void finishSwitch(Status outcome = success()) {
        auto done = std::move(pendingSwitch);
        pendingSwitch = nullptr;
        done(std::move(outcome));
    }
    void finishStop(Outcome<RecordingResult> outcome) {
        auto done = std::move(pendingStop);
        pendingStop = nullptr;
        done(std::move(outcome));
    }
    void finishMonitor() {
        auto done = std::move(pendingMonitor);
        pendingMonitor = nullptr;
        done();
    }

    std::vector<std::string> calls;
    // Tests call these directly to feed levels. Stopping does not clear them; they last until the
    // next start or startMonitoring replaces them.
    LevelHandler microphoneLevel, applicationLevel;
    std::function<void(const StorageFailure&)> storageFailed;
    int64_t pressedAt = 0;
    std::function<void(Outcome<RecordingSessionInfo>)> pendingStart;
    std::function<void(Status)> pendingSwitch;
    std::function<void(Outcome<RecordingResult>)> pendingStop;
    std::function<void()> pendingMonitor;
};

// A real engine with a look at what passes through it: each call goes on to `inner`; tests and
// benchmarks override the calls they watch.
class ForwardingRecorderEngine : public RecorderEngine {
  public:
    // Takes ownership of inner, which must not be null because every forwarded call dereferences
    // it unchecked.
    explicit ForwardingRecorderEngine(std::unique_ptr<RecorderEngine> inner)
        : inner_(std::move(inner)) {}

    void start(std::optional<std::string> microphoneID, bool capturesComputerAudio,
               int64_t pressedAt, LevelHandler microphoneLevel, LevelHandler applicationLevel,
               std::function<void(Outcome<RecordingSessionInfo>)> done) override {
        inner_->start(std::move(microphoneID), capturesComputerAudio, pressedAt,
                      std::move(microphoneLevel), std::move(applicationLevel), std::move(done));
    }
    void setPaused(bool paused) override { inner_->setPaused(paused); }
    void switchMicrophone(std::optional<std::string> deviceID,
                          std::function<void(Status)> done) override {
        inner_->switchMicrophone(std::move(deviceID), std::move(done));
    }
    void stop(std::function<void(Outcome<RecordingResult>)> done) override {
        inner_->stop(std::move(done));
    }
    void followDefaultOutput() override { inner_->followDefaultOutput(); }
    void startMonitoring(bool capturesComputerAudio, std::optional<std::string> microphoneID,
                         LevelHandler microphoneLevel, LevelHandler applicationLevel,
                         std::function<void()> done) override {
        inner_->startMonitoring(capturesComputerAudio, std::move(microphoneID),
                                std::move(microphoneLevel), std::move(applicationLevel),
                                std::move(done));
    }
    void stopMonitoring(std::function<void()> done) override {
        inner_->stopMonitoring(std::move(done));
    }
    void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler) override {
        inner_->setStorageFailureHandler(std::move(handler));
    }

  private:
    std::unique_ptr<RecorderEngine> inner_;
};

// The real engine, keeping what its stop reported (where each track's first sample lies).
class ResultKeepingEngine final : public ForwardingRecorderEngine {
  public:
    using ForwardingRecorderEngine::ForwardingRecorderEngine;
    void stop(std::function<void(Outcome<RecordingResult>)> done) override {
        // The qualified name picks the base version; a plain stop would call this override again
        // without end.
        ForwardingRecorderEngine::stop(
            [kept = kept, done = std::move(done)](Outcome<RecordingResult> result) {
                // A failed stop stores nothing, so a result kept earlier stays available.
                if (result) {
                    // The lock ends with this block, before done runs, so done may call take()
                    // without deadlocking on the non-recursive mutex.
                    std::lock_guard<std::mutex> lock(kept->mutex);
                    kept->result = result.value();
                }
                // Runs after the result is stored, because the move may leave result emptied and
                // because done can then already find it in kept.
                done(std::move(result));
            });
    }
    // Shared by the engine and its stop callback, which may run on different threads, hence the
    // mutex.
    struct Kept {
        std::mutex mutex;
        std::optional<RecordingResult> result;
        std::optional<RecordingResult> take() {
            std::lock_guard<std::mutex> lock(mutex);
            // Hands the result over once: a second take() gives nullopt until another stop
            // succeeds.
            return std::exchange(result, std::nullopt);
        }
    };
    // The stop callback holds its own reference, so storing the result works even if the engine is
    // gone by then. A test can likewise copy this pointer before giving the engine away.
    std::shared_ptr<Kept> kept = std::make_shared<Kept>();
};

// Probes answer through the scheduler, as the real ones do.
class FakeSoundDevices final : public SoundDevices {
  public:
    explicit FakeSoundDevices(platform::Scheduler& main) : main_(main) {}

    // Returns a reference to the live member, so a caller that holds on to it sees the contents
    // change after become or set.
    const SoundDeviceSnapshot& snapshot() const override { return current_; }
    bool followsChanges() const override { return follows; }
    void refresh(std::function<void()> done) override {
        // Counted at the request, before the posted reply runs. The snapshot itself is not altered
        // by a refresh.
        ++refreshes;
        main_.post([this, done = std::move(done)] {
            if (done) done();
        });
    }

    // The server changed: the snapshot is replaced and the differences are reported.
    void become(SoundDeviceSnapshot next) {
        // Must be computed before the next line overwrites current_, while both states still
        // exist. The replacement then precedes the reports, so a handler that reads snapshot()
        // sees the new state.
        const std::vector<SoundDeviceEvent> events = changesBetween(current_, next);
        current_ = std::move(next);
        for (SoundDeviceEvent event : events)
            if (onChange) onChange(event);
        // Comes once after all the events, even when nothing differed, but only while follows is
        // set.
        if (follows && onUpdate) onUpdate();
    }
    // Sets the snapshot without reporting (the state before the model exists).
    void set(SoundDeviceSnapshot next) { current_ = std::move(next); }

    int refreshes = 0;
    // Reports every change itself, as the real server's devices do (then nobody polls).
    bool follows = false;

  private:
    // Held by reference, so the scheduler must outlive this object.
    platform::Scheduler& main_;
    SoundDeviceSnapshot current_;
};

}  // namespace bv::testing
