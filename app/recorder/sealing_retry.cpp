#include "app/recorder/sealing_retry.h"

#include "app/recorder/recorder_model.h"
#include "app/store/recording_key.h"
#include "app/store/recording_library.h"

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
    watch_ = std::make_unique<platform::SecretServiceWatch>(
        [this](bool present) {
            // Whatever was asked of the keyring that was there is moot now.
            keys_.keyringChanged();
            if (present) postRetry();
        },
        // An item in the key's place that is not a key blocks sealing until it goes.
        [this] { postRetry(); });
}

SealingRetry::~SealingRetry() {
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

void SealingRetry::protectAtStart() {
    std::weak_ptr<int> alive = alive_;
    library_.protectLegacyRecordings([this, alive] {
        if (alive.expired()) return;
        if (const auto& waiting = library_.waitingForKey())
            recorder_.addErrorMessage(waitingAtStartText(waiting->recordings, waiting->error));
    });
}

std::string SealingRetry::waitingAtStartText(size_t recordings,
                                             const RecordingContainerError& why) {
    std::string text = recordings == 1
                           ? "1 recording is still unencrypted. "
                           : std::to_string(recordings) + " recordings are still unencrypted. ";
    text += why.description();
    // The words for an item that is not a key already say when sealing happens.
    if (!why.isKeyItemNotAKey())
        text += recordings == 1 ? " It will be encrypted as soon as the keyring answers."
                                : " They will be encrypted as soon as the keyring answers.";
    return text;
}

void SealingRetry::runIfIdle() {
    if (recorder_.isBusy()) return;
    pending_ = false;
    library_.protectLegacyRecordings();
}

}  // namespace bv
