#pragma once

#include <memory>
#include <string>

#include "app/store/recording_container_error.h"

#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/secret_service_watch.h"

namespace bv {

class RecorderModel;
class RecordingLibrary;
class RecordingKeyProvider;

// Seals the recordings that were kept unencrypted because the keyring could not give the key,
// as soon as it may: when a keyring appears on the session bus, when the keyring deletes an item
// (the user removed one that was in the recording key's place but was not a key), and when a
// key lookup that outlasted its callers brings the key (a late answer, a prompt the user
// answered). Never while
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
    // At launch: seals what earlier runs left plain, and tells the user once, in one message,
    // of the recordings that must still wait for the keyring.
    void protectAtStart();
    // That message: `recordings` left plain for `why`.
    static std::string waitingAtStartText(size_t recordings, const RecordingContainerError& why);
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
