#pragma once

#include <memory>

#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/secret_service_watch.h"

namespace bv {

class RecorderModel;
class RecordingLibrary;
class RecordingKeyProvider;

// Seals the recordings that were kept unencrypted because the keyring could not give the key,
// as soon as it may: when a keyring appears on the session bus, and when a key lookup that
// outlasted its callers brings the key (a late answer, a prompt the user answered). Never while
// the recorder records or saves: a file being written is not sealed under its writer, so it
// waits for the recorder to be idle. A keyring that goes away cuts off the lookup waiting on it.
//
// Threads: main thread (construction, use, destruction); the bus and the key lookup report on
// their own threads through the scheduler.
class SealingRetry {
  public:
    // `watchBus` false: no bus watch (tests that drive keyringMayAnswer() themselves).
    SealingRetry(RecorderModel& recorder, RecordingLibrary& library,
                 platform::Scheduler& mainThread, RecordingKeyProvider& keys, bool watchBus = true);
    ~SealingRetry();
    SealingRetry(const SealingRetry&) = delete;
    SealingRetry& operator=(const SealingRetry&) = delete;

    // Seals what is plain now, or once the recorder is idle.
    void keyringMayAnswer();
    // The bus watch, once it has looked at the bus (tests); null without one.
    platform::SecretServiceWatch* watch() { return watch_.get(); }

  private:
    void postRetry();
    void runIfIdle();

    RecorderModel& recorder_;
    RecordingLibrary& library_;
    platform::Scheduler& mainThread_;
    RecordingKeyProvider& keys_;
    bool pending_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    platform::Observable::Subscription recorderChanges_;
    // Last, so its reports end before anything they reach goes.
    std::unique_ptr<platform::SecretServiceWatch> watch_;
};

}  // namespace bv
