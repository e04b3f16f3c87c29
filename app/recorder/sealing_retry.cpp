#include "app/recorder/sealing_retry.h"

#include "app/recorder/recorder_model.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "platform/base/system_error.h"

namespace bv {

SealingRetry::SealingRetry(RecorderModel& recorder, RecordingLibrary& library,
                           platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                           bool watchBus)
    : recorder_(recorder),
      sealing_(library.sealing()),
      mainThread_(mainThread),
      keys_(keys),
      tellKeyLost_(life_.guard([this] { recorder_.addErrorMessage(kLostKeyNotice); })),
      tellKeyRestored_(life_.guard([this] { recorder_.addErrorMessage(kKeyRestoredNotice); })),
      tellKeyReplaced_(life_.guard([this] { recorder_.addErrorMessage(kKeyReplacedNotice); })),
      tellKeyDisplaced_(
          life_.guard([this](const std::string& text) { recorder_.addErrorMessage(text); })) {
    recorderChanges_ = recorder_.changes().subscribe([this] {
        // A new recording the disk had no room to seal: the recorder told the user.
        if (const size_t held = recorder_.flow().sealsHeldForSpace(); held != heldForSpaceSeen_) {
            heldForSpaceSeen_ = held;
            told_ = true;
            waitingForSpace_ = true;
            watchSpace();
        }
        if (pending_) runIfIdle();
    });
    keys_.setKeyArrived([this] { postRetry(); });
    keys_.setKeyLost([this] { mainThread_.post(tellKeyLost_); });
    keys_.setKeyRestored([this] { mainThread_.post(tellKeyRestored_); });
    keys_.setKeyReplaced([this] { mainThread_.post(tellKeyReplaced_); });
    keys_.setKeyDisplaced([this](const RecordingContainerError& why) {
        mainThread_.post([tell = tellKeyDisplaced_,
                          text = why.description() + kKeyDisplacedAdvice] { tell(text); });
    });
    if (!watchBus) return;
    watch_ = std::make_unique<platform::SecretServiceWatch>(
        [this](bool present) {
            // Whatever was asked of the keyring that was there is moot now.
            keys_.keyringChanged();
            if (!present) return;
            // Another keyring may lack the key this run holds: it gets it back now, not only
            // at the next seal, so what was sealed stays readable at the next start.
            keys_.confirmKey();
            postRetry();
        },
        [this] {
            // The item deleted may be the key's (put back at once), or one in its place that
            // was not a key and blocked sealing; one changed or created may be another key in
            // the key's place (followed at once, and told), or a value that is no key.
            keys_.confirmKey();
            postRetry();
        });
}

SealingRetry::~SealingRetry() {
    if (spaceCheck_) spaceCheck_->cancel();
    watch_.reset();
    keys_.setKeyArrived({});
    keys_.setKeyLost({});
    keys_.setKeyRestored({});
    keys_.setKeyReplaced({});
    keys_.setKeyDisplaced({});
}

// Any thread.
void SealingRetry::postRetry() {
    mainThread_.post(retry_);
}

void SealingRetry::keyringMayAnswer() {
    pending_ = true;
    runIfIdle();
}

void SealingRetry::protectAtStart() {
    // A key the keyring lost while the application was not running is known at once, and the
    // recordings sealed with it say so on their rows.
    keys_.lookUpSoon();
    sealing_.protectLegacyRecordings(life_.guard([this] {
        if (const auto& waiting = sealing_.waitingForKey())
            recorder_.addErrorMessage(waitingAtStartText(waiting->recordings, waiting->error));
        afterPass();
    }));
}

std::string SealingRetry::sealFailedText(const SealFailure& failure) {
    const bool one = failure.recordings == 1;
    std::string text = one ? "A recording" : std::to_string(failure.recordings) + " recordings";
    if (platform::isDiskFull(failure.error.fileError))
        return text + " could not be encrypted: the disk holding " + failure.folder.string() +
               " is full. " + (one ? "It is" : "They are") +
               " kept unencrypted and will be encrypted when there is enough free space.";
    return text + " could not be encrypted in " + failure.folder.string() + " (" +
           failure.error.description() + "). " + (one ? "It is" : "They are") +
           " kept unencrypted; encrypting " + (one ? "it" : "them") +
           " is tried again at the next start.";
}

// After each pass: a failure is told once, and one of a full disk waits for space.
void SealingRetry::afterPass() {
    const auto& failure = sealing_.sealFailure();
    if (!failure) {
        told_ = false;
        waitingForSpace_ = false;
        return;
    }
    if (!std::exchange(told_, true)) recorder_.addErrorMessage(sealFailedText(*failure));
    waitingForSpace_ = platform::isDiskFull(failure->error.fileError);
    if (waitingForSpace_) watchSpace();
}

void SealingRetry::watchSpace() {
    if (spaceCheck_) return;
    spaceCheck_ = life_.postAfter(mainThread_, kSpaceCheck, [this] {
        spaceCheck_.reset();
        if (!waitingForSpace_) return;
        // A file being written is not sealed under its writer.
        if (recorder_.isBusy()) return watchSpace();
        sealing_.protectWhenSpaceGrows(life_.guard([this] { afterPass(); }));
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
    sealing_.protectLegacyRecordings(life_.guard([this] { afterPass(); }));
}

}  // namespace bv
