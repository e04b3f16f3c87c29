/*
 * Turns two signals, a keyring on the bus and a key that arrived late, into one request to protect
 * the legacy recordings. Both are posted to the main thread, where pending_ keeps the request
 * while the recorder is busy. The next recorder change that finds it idle runs it.
 */
#include "BrindlecastVezareMac/recorder/sealing_retry.h"

#include "BrindlecastVezareMac/recorder/recorder_model.h"
#include "BrindlecastVezareMac/store/recording_key.h"
#include "BrindlecastVezareMac/store/recording_library.h"

namespace bv {

SealingRetry::SealingRetry(RecorderModel& recorder, RecordingLibrary& library,
                           platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                           bool watchBus)
    : recorder_(recorder), library_(library), mainThread_(mainThread), keys_(keys) {
    recorderChanges_ = recorder_.changes().subscribe([this] {
        if (pending_) runIfIdle();
    });
    keys_.setKeyArrived([this] { postRetry(); });
    if (!watchBus) return;
    watch_ = std::make_unique<platform::SecretServiceWatch>([this](bool present) {
        // Whatever was asked of the keyring that was there is moot now.
        keys_.keyringChanged();
        if (present) postRetry();
    });
}

SealingRetry::~SealingRetry() {
    // The watch ends first, because its callback uses keys_ and postRetry(); clearing the key
    // callback then drops the captured this.
    watch_.reset();
    keys_.setKeyArrived({});
}

// Any thread.
void SealingRetry::postRetry() {
    std::weak_ptr<int> alive = alive_;
    mainThread_.post([this, alive] {
        if (!alive.expired()) keyringMayAnswer();
    });
}

void SealingRetry::keyringMayAnswer() {
    pending_ = true;
    runIfIdle();
}

void SealingRetry::runIfIdle() {
    if (recorder_.isBusy()) return;
    pending_ = false;
    library_.protectLegacyRecordings();
}

}  // namespace bv
