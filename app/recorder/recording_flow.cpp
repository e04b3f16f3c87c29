// The recording flow: start, pause, stop, saving and the reminder's answers.
#include "app/recorder/recording_flow.h"

#include <algorithm>

#include "app/recorder/dual_audio_recorder.h"
#include "app/recorder/recorder_settings.h"
#include "app/recorder/saving_texts.h"
#include "app/store/library/recording_library.h"
#include "platform/base/system_error.h"
#include "platform/files/file_times.h"
#include "platform/text/sentence_text.h"

namespace bv {

namespace {
constexpr const char* kSelectMicrophoneFirst = "Select a microphone first.";
constexpr const char* kNotificationsDisabled =
    "Notifications are disabled for Brindlecast Vezare. Enable them in the desktop's "
    "notification settings, then turn this option on again.";
}  // namespace

RecordingFlow::RecordingFlow(RecorderShared& shared, RecorderSources& sources,
                             RecordingLibrary& library, RecordingKeyProvider& keys,
                             OfferForSending offerForSending)
    : shared_(shared),
      sources_(sources),
      library_(library),
      keys_(keys),
      offerForSending_(std::move(offerForSending)),
      isMicrophoneReminderEnabled_(storedMicrophoneReminderEnabled(*shared.env.settings)),
      recordingStartedAt_(shared.env.wallClock()) {}

RecordingFlow::~RecordingFlow() {
    stopTimer();
    if (recoveryRetry_) recoveryRetry_->cancel();
    MicrophoneReminder& reminder = *shared_.env.reminder;
    reminder.isRecording = nullptr;
    reminder.respond = nullptr;
    reminder.ended = nullptr;
    reminder.authorizationDenied = nullptr;
}

void RecordingFlow::watchReminder() {
    // The reminder may outlive a call into the model only through these, which check the life.
    const platform::Lifetime& life = shared_.life();
    MicrophoneReminder& reminder = *shared_.env.reminder;
    reminder.isRecording = [this, watch = life.watch()] {
        return watch.alive() && shared_.isBusy();
    };
    reminder.respond = life.guard([this](const MicrophoneOffer& offer, bool startRecording) {
        handleReminderResponse(offer, startRecording);
    });
    reminder.ended = life.guard([this](int32_t key) { handleReminderEnded(key); });
    reminder.authorizationDenied = life.guard([this] { handleNotificationsDenied(); });
    if (isMicrophoneReminderEnabled_)
        reminder.start();
    else
        reminder.stop();
}

void RecordingFlow::watchEngine() {
    auto hop = shared_.mainThreadHop();
    shared_.env.engine->setStorageFailureHandler([this, hop](const StorageFailure& failure) {
        hop([this, failure] { trackStorageFailed(failure); });
    });
}

bool RecordingFlow::canStart() const {
    return !sources_.selectedMicrophoneID().empty() && !shared_.isBusy();
}

void RecordingFlow::selectMicrophone(const std::string& choice) {
    if (deferWhileStarting({Deferred::Kind::select, choice})) return;
    sources_.selectMicrophone(choice);
}

void RecordingFlow::startTimer(std::chrono::milliseconds first) {
    stopTimer();
    timer_ = shared_.postAfter(first, [this] { timerFired(); });
}

void RecordingFlow::stopTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

// One firing of the repeating one-second timer: the next period starts now.
void RecordingFlow::timerFired() {
    startTimer();
    if (shared_.state == RecorderState::recording)
        shared_.publish(elapsedSeconds_, elapsedSeconds_ + 1);
}

void RecordingFlow::soundServerLost() {
    if (shared_.isRecording() && !serverLoss_) serverLoss_ = SoundServerLoss{elapsedSeconds_};
}

void RecordingFlow::setMicrophoneReminderEnabled(bool enabled) {
    shared_.publish(isMicrophoneReminderEnabled_, enabled);
    shared_.env.settings->setBool(kMicrophoneReminderEnabledKey, enabled);
    if (enabled)
        shared_.env.reminder->start();
    else
        shared_.env.reminder->stop();
}

void RecordingFlow::start(const std::optional<std::string>& app) {
    if (!canStart()) {
        shared_.setErrorMessage(kSelectMicrophoneFirst);
        return;
    }
    const std::optional<std::string> captureID = sources_.captureMicrophoneID();
    sources_.holdActiveMicrophoneName();
    if (app)
        recordingApp_ = app;
    else if (shared_.notice && shared_.notice->kind == RecorderNotice::Kind::offer)
        recordingApp_ = shared_.notice->appName;
    else
        recordingApp_.reset();
    recordingStartedAt_ = shared_.env.wallClock();
    stopReason_.reset();
    serverLoss_.reset();
    const bool wasTesting = shared_.isTesting;
    shared_.publish(shared_.isTesting, false);
    deferred_.clear();
    pressedAt_ = shared_.main.now();
    pressedAtNanos_ = shared_.env.time->nowNanos();
    shared_.microphoneHeard = false;
    shared_.computerAudioHeard = false;
    shared_.publish(shared_.state, RecorderState::starting);
    shared_.setNotice(std::nullopt);
    shared_.env.reminder->removeAllDeliveredNotifications();
    // The sources are asked for here, in the press, not in a job behind whatever else the
    // window's thread has to do: right after the window shows, its first drawing and the
    // library's first listing hold that thread for a few hundred milliseconds, and the call's
    // first words would be lost to them. The engine does what it is asked in order, so the
    // audio test's capture has ended before the recording's begins; only a permission the
    // devices must be asked about again waits for their answer.
    if (wasTesting) shared_.env.engine->stopMonitoring([] {});
    if (!captureID) {
        screenCaptureThenStart(captureID);
        return;
    }
    sources_.requestMicrophoneAccess([this, captureID](bool granted) {
        if (!granted) {
            failStart(microphoneRefusal(*captureID));
            return;
        }
        sources_.setMicrophonePermissionGranted(true);
        screenCaptureThenStart(captureID);
    });
}

// The computer-audio check runs at every start: the default output must have a monitor. A
// refused check asks the sound server once more before it fails.
void RecordingFlow::screenCaptureThenStart(std::optional<std::string> captureID) {
    auto decide = [this, captureID](bool allowed) {
        if (!allowed) {
            failStart(RecorderError::screenCapturePermissionDenied().localizedDescription());
            return;
        }
        sources_.setScreenCapturePermissionGranted(true);
        startEngine(captureID);
    };
    if (sources_.screenCapturePreflight()) {
        decide(true);
        return;
    }
    shared_.env.devices->refresh([this, decide] { decide(sources_.screenCapturePreflight()); });
}

void RecordingFlow::startEngine(std::optional<std::string> captureID) {
    auto hop = shared_.mainThreadHop();
    shared_.env.engine->start(
        captureID, true, pressedAtNanos_, shared_.levelHandler(true, false),
        shared_.levelHandler(false, false), [this, hop](Outcome<RecordingSessionInfo> started) {
            const bool ok = started.ok();
            // The microphone went between the press and its stream (the engine's "no longer
            // available"): said by its name.
            const bool microphoneGone =
                !ok && started.failure().is(RecorderError::Code::deviceNotFound);
            const std::string error = ok ? std::string() : started.failure().description();
            hop([this, ok, error, microphoneGone] {
                if (!ok) {
                    failStart(microphoneGone ? RecorderError::microphoneDisconnected(
                                                   sources_.activeMicrophoneName().value_or(""))
                                                   .localizedDescription()
                                             : error);
                    return;
                }
                // The recording began at the press, so the timer counts from there.
                const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                    shared_.main.now() - pressedAt_);
                shared_.publish(elapsedSeconds_, int64_t{since / std::chrono::seconds(1)});
                shared_.publish(shared_.state, RecorderState::recording);
                startTimer(std::chrono::seconds(1) - since % std::chrono::seconds(1));
                runDeferred();
            });
        });
}

std::string RecordingFlow::microphoneRefusal(const std::string& captureID) const {
    const SoundDeviceSnapshot& devices = shared_.env.devices->snapshot();
    const bool listed = std::any_of(devices.microphones.begin(), devices.microphones.end(),
                                    [&](const CaptureSource& s) { return s.id == captureID; });
    if (devices.reachable && !listed)
        return RecorderError::microphoneDisconnected(sources_.activeMicrophoneName().value_or(""))
            .localizedDescription();
    return RecorderError::microphonePermissionDenied().localizedDescription();
}

void RecordingFlow::failStart(const std::string& description) {
    deferred_.clear();
    shared_.publish(shared_.state, RecorderState::failed);
    shared_.setErrorMessage(description);
}

// A stop, pause or microphone choice made while the start is under way is kept and applied,
// in order, once the recording runs; a failed start drops them with nothing to act on. A stop
// made during a microphone switch waits in the same queue for the switch to end.
bool RecordingFlow::deferWhileStarting(Deferred action) {
    if (shared_.state != RecorderState::starting) return false;
    deferred_.push_back(std::move(action));
    return true;
}

void RecordingFlow::runDeferred() {
    while (!deferred_.empty() && shared_.isRecording() && !sources_.isSwitchingMicrophone()) {
        Deferred next = std::move(deferred_.front());
        deferred_.pop_front();
        switch (next.kind) {
            case Deferred::Kind::togglePause:
                togglePause();
                break;
            case Deferred::Kind::stop:
                stop();
                break;
            case Deferred::Kind::select:
                sources_.selectMicrophone(next.choice);
                break;
        }
    }
    // What is left waits for the microphone switch to end (or is moot once saving).
    if (!shared_.isRecording()) deferred_.clear();
}

void RecordingFlow::togglePause() {
    if (deferWhileStarting({Deferred::Kind::togglePause, {}})) return;
    if (!shared_.isRecording() || sources_.isSwitchingMicrophone()) return;
    if (shared_.state == RecorderState::paused) {
        shared_.env.engine->setPaused(false);
        shared_.publish(shared_.state, RecorderState::recording);
        startTimer();
        return;
    }
    shared_.env.engine->setPaused(true);
    shared_.publish(shared_.state, RecorderState::paused);
    stopTimer();
    RecorderShared::pushLevel(0, shared_.microphoneLevels);
    RecorderShared::pushLevel(0, shared_.applicationLevels);
    shared_.changes.notify();
}

void RecordingFlow::stop() {
    if (deferWhileStarting({Deferred::Kind::stop, {}})) return;
    if (!shared_.isRecording()) return;
    // A stop must never be lost: a quit or the session's end relies on it to save the
    // recording. It waits for the switch to end, as it waits for a start.
    if (sources_.isSwitchingMicrophone()) {
        deferred_.push_back({Deferred::Kind::stop, {}});
        return;
    }
    shared_.publish(shared_.state, RecorderState::saving);
    shared_.setNotice(std::nullopt);
    stopTimer();
    if (serverLoss_) {
        serverLoss_->elapsedAtStop = elapsedSeconds_;
        serverLoss_->goneAtStop = !shared_.env.devices->snapshot().reachable;
    }
    auto hop = shared_.mainThreadHop();
    shared_.env.engine->stop([this, hop](Outcome<RecordingResult> result) {
        auto shared = std::make_shared<Outcome<RecordingResult>>(std::move(result));
        hop([this, shared] { save(std::move(*shared)); });
    });
}

void RecordingFlow::save(Outcome<RecordingResult> result) {
    const bool recordedMicrophone = sources_.captureMicrophoneID().has_value();
    // The choice is settled again for what comes next: a microphone unplugged during the
    // recording is no longer what the picker offers.
    sources_.refreshSources();
    if (!result) {
        shared_.publish(shared_.state, RecorderState::failed);
        // A recording the full disk kept from its first sample never began: that is the whole
        // story, and no stop time goes with it.
        if (result.failure().is(RecorderError::Code::diskFullAtStart)) {
            shared_.setErrorMessage(result.failure().description());
            return;
        }
        shared_.setErrorMessage(afterStopReason(result.failure().description()));
        // The engine kept the raw tracks: they are finished as soon as that can be done.
        recoverInterruptedRecordings();
        return;
    }
    const std::filesystem::path combined = result.value().combinedURL;
    if (serverLoss_) serverLoss_->held = result.value().seconds;
    std::vector<std::string> warnings = result.value().warnings;
    // A source that never delivered is told once, with what else the recording misses.
    if (result.value().microphoneEmpty && recordedMicrophone)
        warnings.push_back(RecorderError::nothingReceived(
                               sources_.activeMicrophoneName().value_or("the microphone"))
                               .localizedDescription());
    if (result.value().computerAudioEmpty)
        warnings.push_back(
            RecorderError::nothingReceived("the computer audio").localizedDescription());
    auto seal = shared_.env.seal;
    auto hop = shared_.mainThreadHop();
    const Date startedAt = recordingStartedAt_;
    shared_.env.background([this, seal, hop, combined, warnings, startedAt] {
        // The mix was written at the stop; the recording dates from its start, as its title
        // does. The container's date and a plain file's listed date are taken from this.
        (void)platform::setCreationTime(combined, startedAt);
        ContainerResult<std::filesystem::path> sealed = seal(combined);
        const std::filesystem::path location = sealed ? sealed.value() : combined;
        std::optional<RecordingContainerError> sealError;
        if (!sealed) sealError = sealed.error();
        hop([this, location, warnings, sealError] { register_(location, warnings, sealError); });
    });
}

void RecordingFlow::register_(const std::filesystem::path& location,
                              const std::vector<std::string>& warnings,
                              const std::optional<RecordingContainerError>& sealError) {
    shared_.publish(shared_.state, RecorderState::saved);
    RecorderShared::pushLevel(0, shared_.microphoneLevels);
    RecorderShared::pushLevel(0, shared_.applicationLevels);
    shared_.changes.notify();
    // The library reads a sealed recording's header off this thread: what is said of the
    // recording waits until it is listed.
    library_.addRecording(location, recordingApp_, recordingStartedAt_,
                          shared_.life().guard([this, location, warnings, sealError,
                                                reason = stopReason_, loss = serverLoss_](bool) {
                              registered(location, warnings, sealError, reason, loss);
                          }));
}

void RecordingFlow::registered(const std::filesystem::path& location,
                               const std::vector<std::string>& warnings,
                               const std::optional<RecordingContainerError>& sealError,
                               const std::optional<std::string>& stopReason,
                               const std::optional<SoundServerLoss>& serverLoss) {
    auto withReason = [&stopReason](const std::string& text) {
        return stopReason ? platform::joinedSentences({*stopReason, text}) : text;
    };
    const std::string fileName = location.filename().string();
    std::vector<RecordingItem> added;
    for (const RecordingItem& item : library_.items())
        if (item.fileName() == fileName) added.push_back(item);
    // The file is kept either way; the user learns where, and nothing claims a success.
    if (added.empty() ||
        (sealError && sealError->kind != RecordingContainerError::Kind::keyUnavailable)) {
        // A recording started meanwhile keeps its state.
        if (shared_.state == RecorderState::saved)
            shared_.publish(shared_.state, RecorderState::failed);
        const bool forSpace = !added.empty() && platform::isDiskFull(sealError->fileError);
        // Counted before it is said: SealingRetry learns of it with the change.
        if (forSpace) ++sealsHeldForSpace_;
        shared_.setErrorMessage(withReason(
            added.empty() ? "The recording could not be added to the library. It "
                            "was kept at " +
                                location.string() + "."
            : forSpace
                ? "The recording could not be encrypted: the disk holding " +
                      location.parent_path().string() + " is full. It was kept unencrypted at " +
                      location.string() + " and will be encrypted when there is enough free space."
                : "The recording could not be encrypted (" + sealError->description() +
                      "). It was kept unencrypted at " + location.string() + "."));
        return;
    }
    // Saved and listed, only not sealed yet: sealing is tried again as soon as the keyring
    // answers (SealingRetry), so this is said once, here.
    if (sealError)
        shared_.setErrorMessage(withReason(platform::joinedSentences(
            {sealError->description(),
             sealError->isKeyItemNotAKey() ? kKeptUnencryptedUntilRemoved : kKeptUnencrypted})));
    else if (stopReason)
        shared_.setErrorMessage(withReason("What was recorded until then was saved."));
    std::vector<std::string> missing = warnings;
    // Capture that came back with the server leaves a recording as long as the time shown.
    if (serverLoss && (serverLoss->goneAtStop ||
                       serverLoss->held + 1 < static_cast<double>(serverLoss->elapsedAtStop)))
        missing.insert(
            missing.begin(),
            soundServerStoppedText(serverLoss->held, RecorderShared::elapsedText(serverLoss->at)));
    if (!missing.empty())
        shared_.setNotice(RecorderNotice::recordingIncomplete(platform::joinedSentences(missing)));
    if (storedAfterRecording(*shared_.env.settings) == AfterRecording::ask && offerForSending_)
        offerForSending_(added);
}

void RecordingFlow::bringRecorderForward() {
    if (shared_.env.windows->floatingPanelExists() && shared_.env.windows->floatingPanelIsVisible())
        shared_.env.windows->orderFloatingPanelFrontRegardless();
    else
        shared_.env.windows->openMainWindow();
}

void RecordingFlow::handleReminderResponse(const MicrophoneOffer& offer, bool startRecording) {
    if (shared_.isBusy()) {
        bringRecorderForward();
        return;
    }
    shared_.post([this, offer, startRecording] {
        sources_.refreshSourcesAndPermissions(
            startRecording, startRecording, [this, offer, startRecording] {
                bringRecorderForward();
                if (shared_.isBusy() || !offer.isActive) return;
                if (startRecording)
                    start(offer.name);
                else
                    shared_.setNotice(RecorderNotice::offer(offer.key, offer.name));
            });
    });
}

void RecordingFlow::handleReminderEnded(int32_t key) {
    if (shared_.notice && shared_.notice->kind == RecorderNotice::Kind::offer &&
        shared_.notice->key == key)
        shared_.setNotice(std::nullopt);
}

void RecordingFlow::handleNotificationsDenied() {
    shared_.publish(isMicrophoneReminderEnabled_, false);
    shared_.env.settings->setBool(kMicrophoneReminderEnabledKey, false);
    shared_.setErrorMessage(kNotificationsDisabled);
}

}  // namespace bv
