#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/store/container/recording_container_error.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/sealing_outcome.h"

#include "platform/keyring/secret_service_watch.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

namespace bv {

class LibrarySealing;
class RecorderModel;
class RecordingLibrary;

// Seals the recordings that were kept unencrypted, as soon as it may. A seal that failed for
// any other reason than the key is told once (until sealing succeeds again); one that the disk
// had no room for is tried again when the recordings folder has more free space (looked at every
// kSpaceCheck while it waits), not only at the next start. Those kept plain for want of the key
// are sealed when a keyring appears on the session bus, when the keyring deletes an item
// (the user removed one that was in the recording key's place but was not a key), and when a
// key lookup that outlasted its callers brings the key (a late answer, a prompt the user
// answered). A key made in place of one the keyring lost is told once; so is the key stored back
// into a keyring that lost it while this run held it (each time), and another key the keyring
// came to hold while this run held one (each time), and a value that is not a key in the key's
// place while this run holds the key (once until the key is back). Never while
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
    // What the user reads when a pass could not seal `failure.recordings` recordings.
    static std::string sealFailedText(const SealFailure& failure);
    static constexpr std::chrono::seconds kSpaceCheck{2};
    // The bus watch, once it has looked at the bus (tests); null without one.
    platform::SecretServiceWatch* watch() { return watch_.get(); }

  private:
    void postRetry();
    void runIfIdle();
    void afterPass();
    void watchSpace();

    RecorderModel& recorder_;
    // The library's sealing pass, which this asks for passes.
    LibrarySealing& sealing_;
    platform::Scheduler& mainThread_;
    RecordingKeyProvider& keys_;
    bool pending_ = false;
    bool told_ = false;             // of the seal failure that holds now
    bool waitingForSpace_ = false;  // a seal failed for want of room
    size_t heldForSpaceSeen_ = 0;   // the recorder's new recordings kept plain so, as last seen
    std::optional<platform::TaskHandle> spaceCheck_;
    platform::Lifetime life_;
    // Made here, on the main thread, so the threads that report only carry it.
    std::function<void()> retry_ = life_.guard([this] { keyringMayAnswer(); });
    std::function<void()> tellKeyLost_;
    std::function<void()> tellKeyRestored_;
    std::function<void()> tellKeyReplaced_;
    std::function<void(const std::string&)> tellKeyDisplaced_;
    platform::Observable::Subscription recorderChanges_;
    // Last, so its reports end before anything they reach goes.
    std::unique_ptr<platform::SecretServiceWatch> watch_;
};

}  // namespace bv
