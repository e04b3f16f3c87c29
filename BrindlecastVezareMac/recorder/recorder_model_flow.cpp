// The recording flow of the recorder model: start, pause, stop, saving and the reminder's
// answers.
#include <algorithm>

#include "BrindlecastVezareMac/recorder/dual_audio_recorder.h"
#include "BrindlecastVezareMac/recorder/recorder_model.h"
#include "BrindlecastVezareMac/store/recorder_settings.h"
#include "BrindlecastVezareMac/store/recording_library.h"

namespace bv {

namespace {
constexpr const char* kSelectMicrophoneFirst = "Select a microphone first.";
constexpr const char* kNotificationsDisabled =
    "Notifications are disabled for Brindlecast Vezare. Enable them in the desktop's "
    "notification settings, then turn this option on again.";
}  // namespace

void RecorderModel::start(const std::optional<std::string>& app) {
    if (!canStart()) {
        setErrorMessage(kSelectMicrophoneFirst);
        return;
    }
    // The capture id is fixed here and carried through the asynchronous steps, so they all work
    // with the microphone chosen at this moment.
    const std::optional<std::string> captureID = captureMicrophoneID();
    publish(activeMicrophoneName_, selectedMicrophoneName());
    // An explicit name wins, then the application of a showing offer, else none. This has to come
    // before the notice is cleared below, or the offer's name would be lost.
    if (app)
        recordingApp_ = app;
    else if (notice_ && notice_->kind == Notice::Kind::offer)
        recordingApp_ = notice_->appName;
    else
        recordingApp_.reset();
    recordingStartedAt_ = env_.wallClock();
    // Remembered before the flag is cleared, because the posted job still has to know whether
    // monitoring must be stopped. Clearing the flag also makes test levels waiting in the mailbox
    // be dropped.
    const bool wasTesting = isTesting_;
    publish(isTesting_, false);
    deferred_.clear();
    // From here isBusy() is true, so another start is refused, while stop and pause are queued by
    // deferWhileStarting. The queue was emptied just before, so nothing from an earlier recording
    // is applied to this one.
    publish(state_, State::starting);
    setNotice(std::nullopt);
    env_.reminder->removeAllDeliveredNotifications();
    post([this, wasTesting, captureID] {
        auto afterTest = [this, captureID] {
            // Without a capture id there is no microphone to ask access for, so the start goes
            // straight to the computer-audio check.
            if (!captureID) {
                screenCaptureThenStart(captureID);
                return;
            }
            requestMicrophoneAccess([this, captureID](bool granted) {
                if (!granted) {
                    failStart(RecorderError::microphonePermissionDenied().localizedDescription());
                    return;
                }
                publish(microphonePermissionGranted_, true);
                screenCaptureThenStart(captureID);
            });
        };
        // A running test must have ended before the engine is asked to record, so the remaining
        // steps wait for its completion and return to the main thread through the hop.
        if (wasTesting) {
            auto hop = mainThreadHop();
            env_.engine->stopMonitoring([hop, afterTest] { hop(afterTest); });
        } else {
            afterTest();
        }
    });
}

// The computer-audio check runs at every start: the default output must have a monitor. A
// refused check asks the sound server once more before it fails.
void RecorderModel::screenCaptureThenStart(std::optional<std::string> captureID) {
    // Both the immediate and the refreshed check end here, so the engine starts from one place and
    // a refusal is reported in one way.
    auto decide = [this, captureID](bool allowed) {
        if (!allowed) {
            failStart(RecorderError::screenCapturePermissionDenied().localizedDescription());
            return;
        }
        publish(screenCapturePermissionGranted_, true);
        startEngine(captureID);
    };
    if (screenCapturePreflight()) {
        decide(true);
        return;
    }
    env_.devices->refresh([this, decide] { decide(screenCapturePreflight()); });
}

void RecorderModel::startEngine(std::optional<std::string> captureID) {
    auto hop = mainThreadHop();
    env_.engine->start(captureID, true, levelHandler(true, false), levelHandler(false, false),
                       [this, hop](Outcome<RecordingSessionInfo> started) {
                           // The outcome is reduced to a flag and a text before the hop, so the
                           // main-thread job owns all it needs.
                           const bool ok = started.ok();
                           const std::string error =
                               ok ? std::string() : started.failure().description();
                           hop([this, ok, error] {
                               if (!ok) {
                                   failStart(error);
                                   return;
                               }
                               // The count is reset only on success. The recording state must be
                               // published before runDeferred, which acts on nothing unless
                               // isRecording() is true.
                               publish(elapsedSeconds_, int64_t{0});
                               publish(state_, State::recording);
                               startTimer();
                               runDeferred();
                           });
                       });
}

void RecorderModel::failStart(const std::string& description) {
    // The queue is cleared before the failed state is published, so an observer reacting to that
    // change finds no leftover actions.
    deferred_.clear();
    publish(state_, State::failed);
    setErrorMessage(description);
}

// A stop, pause or microphone choice made while the start is under way is kept and applied,
// in order, once the recording runs; a failed start drops them with nothing to act on. A stop
// made during a microphone switch waits in the same queue for the switch to end.
bool RecorderModel::deferWhileStarting(Deferred action) {
    if (state_ != State::starting) return false;
    deferred_.push_back(std::move(action));
    return true;
}

void RecorderModel::runDeferred() {
    // The conditions are tested again after each action, since an action can change them. With
    // pause and then stop queued, the pause leaves isRecording() true, the stop moves to saving,
    // and the loop ends. A choice that begins a microphone switch halts it with the rest still
    // queued.
    while (!deferred_.empty() && isRecording() && !isSwitchingMicrophone_) {
        // The action is taken off the queue before it runs, because running it can notify
        // observers or change the queue.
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
                selectMicrophone(next.choice);
                break;
        }
    }
    // What is left waits for the microphone switch to end (or is moot once saving).
    if (!isRecording()) deferred_.clear();
}

void RecorderModel::togglePause() {
    if (deferWhileStarting({Deferred::Kind::togglePause, {}})) return;
    // Unlike a stop, a pause asked for during a microphone switch is ignored, not queued.
    if (!isRecording() || isSwitchingMicrophone_) return;
    if (state_ == State::paused) {
        env_.engine->setPaused(false);
        publish(state_, State::recording);
        startTimer();
        return;
    }
    env_.engine->setPaused(true);
    publish(state_, State::paused);
    stopTimer();
    // A zero ends each level history, so the meters show the drop to silence; both are pushed
    // before a single notification.
    pushLevel(0, microphoneLevels_);
    pushLevel(0, applicationLevels_);
    changes_.notify();
}

void RecorderModel::stop() {
    if (deferWhileStarting({Deferred::Kind::stop, {}})) return;
    if (!isRecording()) return;
    // A stop must never be lost: a quit or the session's end relies on it to save the
    // recording. It waits for the switch to end, as it waits for a start.
    if (isSwitchingMicrophone_) {
        deferred_.push_back({Deferred::Kind::stop, {}});
        return;
    }
    // Leaving the recording states first makes a repeated stop return early, so the engine is
    // asked to stop only once per recording.
    publish(state_, State::saving);
    setNotice(std::nullopt);
    stopTimer();
    auto hop = mainThreadHop();
    env_.engine->stop([this, hop](Outcome<RecordingResult> result) {
        // A std::function job must be copyable, so the result travels behind a shared pointer and
        // is moved out once, on the main thread.
        auto shared = std::make_shared<Outcome<RecordingResult>>(std::move(result));
        hop([this, shared] { save(std::move(*shared)); });
    });
}

void RecorderModel::save(Outcome<RecordingResult> result) {
    if (!result) {
        publish(state_, State::failed);
        setErrorMessage(result.failure().description());
        // The engine kept the raw tracks: they are finished as soon as that can be done.
        recoverInterruptedRecordings();
        return;
    }
    const std::filesystem::path combined = result.value().combinedURL;
    const std::vector<std::string> warnings = result.value().warnings;
    // The sealing function is copied out of the environment, so the worker uses its own copy and
    // the model is touched again only through the hop.
    auto seal = env_.seal;
    auto hop = mainThreadHop();
    env_.background([this, seal, hop, combined, warnings] {
        ContainerResult<std::filesystem::path> sealed = seal(combined);
        // When sealing fails the plain file becomes the location, so the recording is still
        // registered and the error text travels along with it.
        const std::filesystem::path location = sealed ? sealed.value() : combined;
        std::optional<std::string> sealError;
        if (!sealed) sealError = sealed.error().description();
        hop([this, location, warnings, sealError] { register_(location, warnings, sealError); });
    });
}

void RecorderModel::register_(const std::filesystem::path& location,
                              const std::vector<std::string>& warnings,
                              const std::optional<std::string>& sealError) {
    publish(state_, State::saved);
    pushLevel(0, microphoneLevels_);
    pushLevel(0, applicationLevels_);
    changes_.notify();
    library_.addRecording(location, recordingApp_, recordingStartedAt_);

    // Success is judged by finding the file name among the library's items after the add. The
    // matching items are also what the send flow is given later.
    const std::string fileName = location.filename().string();
    std::vector<RecordingItem> added;
    for (const RecordingItem& item : library_.items())
        if (item.fileName() == fileName) added.push_back(item);
    // The file is kept either way; the user learns where, and nothing claims a success.
    if (added.empty() || sealError) {
        publish(state_, State::failed);
        setErrorMessage(added.empty()
                            ? "The recording could not be added to the library. It "
                              "was kept at " +
                                  location.string() + "."
                            : "The recording could not be encrypted (" + *sealError +
                                  "). It was kept unencrypted at " + location.string() + ".");
        return;
    }
    if (!warnings.empty()) {
        std::string text;
        // A space goes before each warning except the first, so "A" and "B" become "A B".
        for (const std::string& warning : warnings) text += (text.empty() ? "" : " ") + warning;
        setNotice(Notice::recordingIncomplete(text));
    }
    if (storedAfterRecording(*env_.settings) == AfterRecording::ask)
        send_.present(added, SendModelContext::afterRecording);
}

void RecorderModel::bringRecorderForward() {
    if (env_.windows->floatingPanelExists() && env_.windows->floatingPanelIsVisible())
        env_.windows->orderFloatingPanelFrontRegardless();
    else
        env_.windows->openMainWindow();
}

void RecorderModel::handleReminderResponse(const MicrophoneOffer& offer, bool startRecording) {
    // A response during a recording only raises the window. The test is repeated after the
    // refresh, because a recording may have begun in the meantime.
    if (isBusy()) {
        bringRecorderForward();
        return;
    }
    post([this, offer, startRecording] {
        // Accepting the offer lets the refresh show messages and request access; otherwise both
        // are off and it stays quiet.
        refreshSourcesAndPermissions(startRecording, startRecording, [this, offer, startRecording] {
            bringRecorderForward();
            if (isBusy() || !offer.isActive) return;
            if (startRecording)
                start(offer.name);
            else
                setNotice(Notice::offer(offer.key, offer.name));
        });
    });
}

void RecorderModel::handleReminderEnded(int32_t key) {
    // The key must match, so a late end for offer 7 leaves a showing notice for offer 8 in place.
    if (notice_ && notice_->kind == Notice::Kind::offer && notice_->key == key)
        setNotice(std::nullopt);
}

void RecorderModel::handleNotificationsDenied() {
    // The switch is turned off in the published property and in the settings alike, so the view
    // and the stored choice agree.
    publish(isMicrophoneReminderEnabled_, false);
    (void)env_.settings->setBool(kMicrophoneReminderEnabledKey, false);
    setErrorMessage(kNotificationsDisabled);
}

}  // namespace bv
