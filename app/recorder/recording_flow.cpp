// The recording flow: start, pause, stop, saving and the reminder's answers.
#include "app/recorder/recording_flow.h"

#include <algorithm>
#include <cstdio>

#include "app/recorder/capture/recorder_engine.h"
#include "app/recorder/capture/saving_texts.h"
#include "app/recorder/recorder_environment.h"
#include "app/recorder/recorder_settings.h"
#include "app/recorder/recorder_sources.h"
#include "app/store/library/recording_library.h"
#include "platform/base/system_error.h"
#include "platform/files/file_times.h"
#include "platform/text/sentence_text.h"
#include "platform/threads/handoff.h"

namespace bv {

namespace {
constexpr const char* kSelectMicrophoneFirst = "Select a microphone first.";
// The reminder is refused only where no notification server answers on the session bus: there
// is nothing to enable.
constexpr const char* kNoNotificationService =
    "No notification service is available on this desktop, so Brindlecast Vezare can't offer "
    "to record when the microphone turns on.";

// "mm:ss" of a number of seconds.
std::string clockText(int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}
}  // namespace

RecordingFlow::RecordingFlow(RecorderServices services, RecorderStatus& status,
                             RecorderSources& sources, RecordingLibrary& library,
                             RecordingKeyProvider& keys, OfferForSending offerForSending)
    : services_(services),
      status_(status),
      steps_(status),
      sources_(sources),
      library_(library),
      keys_(keys),
      offerForSending_(std::move(offerForSending)),
      isMicrophoneReminderEnabled_(storedMicrophoneReminderEnabled(services.settings)),
      recordingStartedAt_(services.env.wallClock()) {}

RecordingFlow::~RecordingFlow() {
    stopTimer();
    if (recoveryRetry_) recoveryRetry_->cancel();
    MicrophoneReminder& reminder = *services_.env.reminder;
    reminder.isRecording = nullptr;
    reminder.respond = nullptr;
    reminder.ended = nullptr;
    reminder.authorizationDenied = nullptr;
}

void RecordingFlow::watchReminder() {
    // The reminder may outlive a call into the model only through these, which check the life.
    const platform::Lifetime& life = services_.work.owner;
    MicrophoneReminder& reminder = *services_.env.reminder;
    reminder.isRecording = [this, watch = life.watch()] {
        return watch.alive() && status_.isBusy();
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
    // Made here, run back here: the engine tells of a failure on the track's queue.
    auto failed = services_.work.owner.guard(
        [this](const StorageFailure& failure) { trackStorageFailed(failure); });
    platform::Scheduler* main = &services_.work.mainThread;
    services_.env.engine->setStorageFailureHandler([main, failed](const StorageFailure& failure) {
        main->post([failed, failure]() mutable { failed(failure); });
    });
}

std::string RecordingFlow::elapsedText() const {
    return clockText(elapsedSeconds_);
}

bool RecordingFlow::canStart() const {
    return !sources_.selectedMicrophoneID().empty() && !status_.isBusy();
}

void RecordingFlow::selectMicrophone(const std::string& choice) {
    if (deferWhileStarting({Deferred::Kind::select, choice})) return;
    sources_.selectMicrophone(choice);
}

int64_t RecordingFlow::secondsRecorded() const {
    if (!runningSince_) return secondsBefore_;
    return secondsBefore_ +
           (services_.work.mainThread.now() - *runningSince_) / std::chrono::seconds(1);
}

void RecordingFlow::showSecondsRecorded() {
    services_.publish(elapsedSeconds_, secondsRecorded());
}

void RecordingFlow::holdSecondsRecorded() {
    showSecondsRecorded();
    secondsBefore_ = elapsedSeconds_;
    runningSince_.reset();
}

void RecordingFlow::startTimer() {
    stopTimer();
    if (!runningSince_) return;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        services_.work.mainThread.now() - *runningSince_);
    timer_ = services_.work.owner.postAfter(
        services_.work.mainThread, std::chrono::seconds(1) - since % std::chrono::seconds(1),
        [this] { timerFired(); });
}

void RecordingFlow::stopTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

// The thread may have been held for several seconds: the count is read off the clock, and the
// next firing aims at the next whole second.
void RecordingFlow::timerFired() {
    timer_.reset();
    if (status_.state() != RecorderState::recording) return;
    showSecondsRecorded();
    startTimer();
}

void RecordingFlow::soundServerLost() {
    if (!status_.isRecording() || serverLoss_) return;
    if (status_.state() == RecorderState::recording) showSecondsRecorded();
    serverLoss_ = SoundServerLoss{elapsedSeconds_};
}

void RecordingFlow::setMicrophoneReminderEnabled(bool enabled) {
    services_.publish(isMicrophoneReminderEnabled_, enabled);
    services_.settings.setBool(kMicrophoneReminderEnabledKey, enabled);
    if (enabled)
        services_.env.reminder->start();
    else
        services_.env.reminder->stop();
}

void RecordingFlow::start(const std::optional<std::string>& app) {
    if (!canStart()) {
        steps_.told(kSelectMicrophoneFirst);
        return;
    }
    const std::optional<std::string> captureID = sources_.captureMicrophoneID();
    sources_.holdActiveMicrophoneName();
    if (app)
        recordingApp_ = app;
    else if (status_.notice() && status_.notice()->kind == RecorderNotice::Kind::offer)
        recordingApp_ = status_.notice()->appName;
    else
        recordingApp_.reset();
    recordingStartedAt_ = services_.env.wallClock();
    stopReason_.reset();
    serverLoss_.reset();
    const bool wasTesting = sources_.endTestForRecording();
    deferred_.clear();
    pressedAt_ = services_.work.mainThread.now();
    pressedAtNanos_ = services_.env.time->nowNanos();
    steps_.starting();
    steps_.notice(std::nullopt);
    services_.env.reminder->removeAllDeliveredNotifications();
    // The sources are asked for here, in the press, not in a job behind whatever else the
    // window's thread has to do: right after the window shows, its first drawing and the
    // library's first listing hold that thread for a few hundred milliseconds, and the call's
    // first words would be lost to them. The engine does what it is asked in order, so the
    // audio test's capture has ended before the recording's begins; only a permission the
    // devices must be asked about again waits for their answer.
    if (wasTesting) services_.env.engine->stopMonitoring([] {});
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
    services_.env.devices->refresh([this, decide] { decide(sources_.screenCapturePreflight()); });
}

void RecordingFlow::startEngine(std::optional<std::string> captureID) {
    auto begun =
        services_.work.owner.guard([this](bool ok, const std::string& error, bool microphoneGone) {
            if (!ok) {
                failStart(microphoneGone ? RecorderError::microphoneDisconnected(
                                               sources_.activeMicrophoneName().value_or(""))
                                               .localizedDescription()
                                         : error);
                return;
            }
            // The recording began at the press, so the time counts from there.
            secondsBefore_ = 0;
            runningSince_ = pressedAt_;
            showSecondsRecorded();
            steps_.recording();
            startTimer();
            runDeferred();
        });
    platform::Scheduler* main = &services_.work.mainThread;
    services_.env.engine->start(
        captureID, true, pressedAtNanos_, sources_.levelHandler(true, false),
        sources_.levelHandler(false, false), [main, begun](Outcome<RecordingSessionInfo> started) {
            const bool ok = started.ok();
            // The microphone went between the press and its stream (the engine's "no longer
            // available"): said by its name.
            const bool microphoneGone =
                !ok && started.failure().is(RecorderError::Code::deviceNotFound);
            std::string error = ok ? std::string() : started.failure().description();
            main->post([begun, ok, error = std::move(error), microphoneGone]() mutable {
                begun(ok, error, microphoneGone);
            });
        });
}

std::string RecordingFlow::microphoneRefusal(const std::string& captureID) const {
    const SoundDeviceSnapshot& devices = services_.env.devices->snapshot();
    const bool listed = std::any_of(devices.microphones.begin(), devices.microphones.end(),
                                    [&](const CaptureSource& s) { return s.id == captureID; });
    if (devices.reachable && !listed)
        return RecorderError::microphoneDisconnected(sources_.activeMicrophoneName().value_or(""))
            .localizedDescription();
    return RecorderError::microphonePermissionDenied().localizedDescription();
}

void RecordingFlow::failStart(const std::string& description) {
    deferred_.clear();
    steps_.failed();
    steps_.told(description);
}

// A stop, pause or microphone choice made while the start is under way is kept and applied,
// in order, once the recording runs; a failed start drops them with nothing to act on. A stop
// made during a microphone switch waits in the same queue for the switch to end.
bool RecordingFlow::deferWhileStarting(Deferred action) {
    if (status_.state() != RecorderState::starting) return false;
    deferred_.push_back(std::move(action));
    return true;
}

void RecordingFlow::runDeferred() {
    while (!deferred_.empty() && status_.isRecording() && !sources_.isSwitchingMicrophone()) {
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
    if (!status_.isRecording()) deferred_.clear();
}

void RecordingFlow::togglePause() {
    if (deferWhileStarting({Deferred::Kind::togglePause, {}})) return;
    if (!status_.isRecording() || sources_.isSwitchingMicrophone()) return;
    if (status_.state() == RecorderState::paused) {
        services_.env.engine->setPaused(false);
        runningSince_ = services_.work.mainThread.now();
        steps_.recording();
        startTimer();
        return;
    }
    services_.env.engine->setPaused(true);
    // The part of a second since the last whole one is not counted, as the timer never counted
    // it: a fresh second starts at the resume.
    holdSecondsRecorded();
    steps_.paused();
    stopTimer();
    sources_.silenceMeters();
}

void RecordingFlow::stop() {
    if (deferWhileStarting({Deferred::Kind::stop, {}})) return;
    if (!status_.isRecording()) return;
    // A stop must never be lost: a quit or the session's end relies on it to save the
    // recording. It waits for the switch to end, as it waits for a start.
    if (sources_.isSwitchingMicrophone()) {
        deferred_.push_back({Deferred::Kind::stop, {}});
        return;
    }
    holdSecondsRecorded();
    steps_.saving();
    steps_.notice(std::nullopt);
    stopTimer();
    if (serverLoss_) {
        serverLoss_->elapsedAtStop = elapsedSeconds_;
        serverLoss_->goneAtStop = !services_.env.devices->snapshot().reachable;
    }
    using Result = std::shared_ptr<Outcome<RecordingResult>>;
    auto stopped =
        services_.work.owner.guard([this](const Result& result) { save(std::move(*result)); });
    platform::Scheduler* main = &services_.work.mainThread;
    services_.env.engine->stop([main, stopped](Outcome<RecordingResult> result) {
        auto held = std::make_shared<Outcome<RecordingResult>>(std::move(result));
        main->post([stopped, held]() mutable { stopped(held); });
    });
}

void RecordingFlow::save(Outcome<RecordingResult> result) {
    const bool recordedMicrophone = sources_.captureMicrophoneID().has_value();
    // The choice is settled again for what comes next: a microphone unplugged during the
    // recording is no longer what the picker offers.
    sources_.refreshSources();
    if (!result) {
        steps_.failed();
        // A recording the full disk kept from its first sample never began: that is the whole
        // story, and no stop time goes with it.
        if (result.failure().is(RecorderError::Code::diskFullAtStart)) {
            steps_.told(result.failure().description());
            return;
        }
        steps_.told(afterStopReason(result.failure().description()));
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
    auto seal = services_.env.seal;
    const Date startedAt = recordingStartedAt_;
    struct Sealed {
        std::filesystem::path location;
        std::optional<RecordingContainerError> error;
    };
    platform::Work<Sealed>::run(
        services_.work,
        [seal, combined, startedAt] {
            // The mix was written at the stop; the recording dates from its start, as its title
            // does. The container's date and a plain file's listed date are taken from this.
            (void)platform::setCreationTime(combined, startedAt);
            ContainerResult<std::filesystem::path> sealed = seal(combined);
            if (!sealed) return Sealed{combined, sealed.error()};
            return Sealed{sealed.value(), std::nullopt};
        },
        [this, warnings](Sealed sealed) { register_(sealed.location, warnings, sealed.error); });
}

void RecordingFlow::register_(const std::filesystem::path& location,
                              const std::vector<std::string>& warnings,
                              const std::optional<RecordingContainerError>& sealError) {
    steps_.saved();
    sources_.silenceMeters();
    // The library reads a sealed recording's header off this thread: what is said of the
    // recording waits until it is listed.
    library_.addRecording(
        location, recordingApp_, recordingStartedAt_,
        services_.work.owner.guard(
            [this, location, warnings, sealError, reason = stopReason_, loss = serverLoss_](bool) {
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
        if (status_.state() == RecorderState::saved) steps_.failed();
        const bool forSpace = !added.empty() && platform::isDiskFull(sealError->fileError);
        // Counted before it is said: SealingRetry learns of it with the change.
        if (forSpace) ++sealsHeldForSpace_;
        steps_.told(withReason(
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
        steps_.told(withReason(platform::joinedSentences(
            {sealError->description(),
             sealError->isKeyItemNotAKey() ? kKeptUnencryptedUntilRemoved : kKeptUnencrypted})));
    else if (stopReason)
        steps_.told(withReason("What was recorded until then was saved."));
    std::vector<std::string> missing = warnings;
    // Capture that came back with the server leaves a recording as long as the time shown.
    if (serverLoss && (serverLoss->goneAtStop ||
                       serverLoss->held + 1 < static_cast<double>(serverLoss->elapsedAtStop)))
        missing.insert(missing.begin(),
                       soundServerStoppedText(serverLoss->held, clockText(serverLoss->at)));
    if (!missing.empty())
        steps_.notice(RecorderNotice::recordingIncomplete(platform::joinedSentences(missing)));
    if (storedAfterRecording(services_.settings) == AfterRecording::ask && offerForSending_)
        offerForSending_(added);
}

void RecordingFlow::bringRecorderForward() {
    if (services_.env.windows->floatingPanelExists() &&
        services_.env.windows->floatingPanelIsVisible())
        services_.env.windows->orderFloatingPanelFrontRegardless();
    else
        services_.env.windows->openMainWindow();
}

void RecordingFlow::handleReminderResponse(const MicrophoneOffer& offer, bool startRecording) {
    if (status_.isBusy()) {
        bringRecorderForward();
        return;
    }
    services_.work.owner.post(services_.work.mainThread, [this, offer, startRecording] {
        sources_.refreshSourcesAndPermissions(
            startRecording, startRecording, [this, offer, startRecording] {
                bringRecorderForward();
                if (status_.isBusy() || !offer.isActive) return;
                if (startRecording)
                    start(offer.name);
                else
                    steps_.notice(RecorderNotice::offer(offer.key, offer.name));
            });
    });
}

void RecordingFlow::handleReminderEnded(int32_t key) {
    if (status_.notice() && status_.notice()->kind == RecorderNotice::Kind::offer &&
        status_.notice()->key == key)
        steps_.notice(std::nullopt);
}

void RecordingFlow::handleNotificationsDenied() {
    services_.publish(isMicrophoneReminderEnabled_, false);
    services_.settings.setBool(kMicrophoneReminderEnabledKey, false);
    steps_.told(kNoNotificationService);
}

}  // namespace bv
