// The recorder model's microphones, device changes, permissions and audio test.
#include <algorithm>

#include "BrindlecastVezareMac/recorder/recorder_model.h"
#include "platform/unicode_text.h"

namespace bv {

namespace {
// Each device change restarts this wait, so a burst of changes is settled once, 2 s after the
// last.
constexpr auto kSettleDelay = std::chrono::seconds(2);
constexpr auto kPollPeriod = std::chrono::seconds(2);
constexpr const char* kScreenCaptureMessage =
    "Allow Brindlecast Vezare to record computer audio: the sound server's default output needs "
    "a monitor (see the desktop's sound settings), then quit and reopen the app.";

constexpr const char* kSoundServerStopped = "Sound server stopped — reconnecting";
constexpr const char* kMicrophoneGone = "Microphone disconnected — recording continues without it";

// A preference, not a ban: refreshSources skips these names when the server has no usable default,
// but still takes one when nothing else is listed. A server default with such a name is followed
// as usual.
bool excludedFromAutomaticChoice(const CaptureSource& source) {
    return platform::localizedCaseInsensitiveContains(source.name, "BlackHole") ||
           platform::localizedCaseInsensitiveContains(source.name, "Teams Audio");
}
}  // namespace

// Probes stand in for the permissions: the microphone is "authorized" (3) when the server is
// reachable with a microphone, else "not determined" (0), so that every request probes again.
int RecorderModel::microphoneAuthorization() const {
    const SoundDeviceSnapshot& s = env_.devices->snapshot();
    return s.reachable && !s.microphones.empty() ? 3 : 0;
}

// Computer audio counts as permitted while the server is reachable and its default output has a
// monitor to record from.
bool RecorderModel::screenCapturePreflight() const {
    const SoundDeviceSnapshot& s = env_.devices->snapshot();
    return s.reachable && s.outputHasMonitor;
}

// Looks in the published list, not in the live snapshot, so after a device change refreshSources
// must run before the answer is current.
bool RecorderModel::isListed(const std::string& id) const {
    return nameOf(id).has_value();
}

// Gives none for an unlisted id. Callers that dereference the result unchecked pass an id from
// defaultMicrophoneID, which returns listed ones only.
std::optional<std::string> RecorderModel::nameOf(const std::string& id) const {
    for (const CaptureSource& source : microphoneDevices_)
        if (source.id == id) return source.name;
    return std::nullopt;
}

// The id in the form the engine takes: both an empty selection and the kNoMicrophone marker become
// none. It does not check that the device is still listed; microphoneTrouble does that.
std::optional<std::string> RecorderModel::captureMicrophoneID() const {
    if (selectedMicrophoneID_.empty() || selectedMicrophoneID_ == kNoMicrophone)
        return std::nullopt;
    return selectedMicrophoneID_;
}

// A default input the server names but that is missing from the list counts as no default.
std::optional<std::string> RecorderModel::defaultMicrophoneID() const {
    const std::string& id = env_.devices->snapshot().defaultInput;
    if (id.empty() || !isListed(id)) return std::nullopt;
    return id;
}

std::optional<std::string> RecorderModel::selectedMicrophoneName() const {
    if (selectedMicrophoneID_ == kNoMicrophone) return std::string("No microphone");
    return nameOf(selectedMicrophoneID_);
}

std::string RecorderModel::systemDefaultTitle() const {
    std::optional<std::string> id = defaultMicrophoneID();
    if (!id) return "System default";
    return "System default (" + *nameOf(*id) + ")";
}

// Choosing stays possible during a recording, but a running switch has to finish first.
bool RecorderModel::canChooseMicrophone() const {
    return state_ != State::starting && state_ != State::saving && !isSwitchingMicrophone_;
}

bool RecorderModel::canTest() const {
    if (isBusy()) return false;
    const int authorization = microphoneAuthorization();
    // "Not determined" is enough here, because startTest requests access before it starts
    // monitoring.
    if (captureMicrophoneID() && (authorization == 0 || authorization == 3)) return true;
    // Without a usable microphone, computer audio alone still makes a test worthwhile.
    return screenCapturePermissionGranted_;
}

std::optional<std::string> RecorderModel::computerAudioTrouble() const {
    if (!isRecording() || env_.devices->snapshot().reachable) return std::nullopt;
    return std::string(kSoundServerStopped);
}

std::optional<std::string> RecorderModel::microphoneTrouble() const {
    // Stays quiet during a switch, when the selected id is already the target while the engine may
    // still be on the previous device.
    if (!isRecording() || !captureMicrophoneID() || isSwitchingMicrophone_) return std::nullopt;
    // The server is checked first, so its loss is not reported as an unplugged microphone.
    if (!env_.devices->snapshot().reachable) return std::string(kSoundServerStopped);
    // Unplugged with no default to move to: the engine keeps trying it, the call goes on.
    if (!isListed(selectedMicrophoneID_)) return std::string(kMicrophoneGone);
    return std::nullopt;
}

// A lost source delivers no levels: its meter would stand at the last one it had.
void RecorderModel::noteSourceTrouble() {
    const bool computerAudioLost = computerAudioTrouble().has_value();
    const bool microphoneLost = microphoneTrouble().has_value();
    // Acts on the change from working to lost, not on the state: repeated calls during one outage
    // push a single zero level. The flags stored at the end clear on recovery, so a second loss
    // counts again.
    if (computerAudioLost && !computerAudioLost_) {
        pushLevel(0.0f, applicationLevels_);
        changes_.notify();
    }
    if (microphoneLost && !microphoneLost_) {
        pushLevel(0.0f, microphoneLevels_);
        changes_.notify();
    }
    computerAudioLost_ = computerAudioLost;
    microphoneLost_ = microphoneLost;
}

void RecorderModel::refreshSources() {
    std::vector<CaptureSource> sorted = env_.devices->snapshot().microphones;
    // A stable sort keeps the server's order for devices whose names compare equal.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return platform::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    publish(microphoneDevices_, std::move(sorted));
    // A recording keeps its selection here, since changing the id alone would not move the engine;
    // handleDeviceChange and settleDeviceChange switch it instead. An explicit "no microphone" is
    // kept too.
    if (!isRecording() && selectedMicrophoneID_ != kNoMicrophone) {
        // A chosen device that has vanished turns following on, so its return does not select it
        // again unless it is the default.
        if (!selectedMicrophoneID_.empty() && !isListed(selectedMicrophoneID_))
            publish(followsDefaultMicrophone_, true);
        // The order of preference is the server's default, the first name that is not excluded,
        // then the first device at all. With no default and an excluded device sorted ahead of a
        // headset, the headset is picked.
        if (followsDefaultMicrophone_ || selectedMicrophoneID_.empty()) {
            std::string pick;
            if (std::optional<std::string> d = defaultMicrophoneID()) {
                pick = *d;
            } else {
                auto usable =
                    std::find_if(microphoneDevices_.begin(), microphoneDevices_.end(),
                                 [](const auto& s) { return !excludedFromAutomaticChoice(s); });
                if (usable != microphoneDevices_.end())
                    pick = usable->id;
                else if (!microphoneDevices_.empty())
                    pick = microphoneDevices_.front().id;
            }
            // With no devices the pick is empty, which captureMicrophoneID turns into none.
            setSelectedMicrophoneID(pick);
        }
    }
    // Runs last because the trouble check it ends with needs the new list and selection.
    refreshPermissions();
}

void RecorderModel::refreshPermissions() {
    publish(microphonePermissionGranted_, microphoneAuthorization() == 3);
    publish(screenCapturePermissionGranted_, screenCapturePreflight());
    noteSourceTrouble();
}

void RecorderModel::refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                                 std::function<void()> done) {
    // A call during a running refresh is not queued: its `done` runs at once, before that refresh
    // ends, and its two flags have no effect.
    if (isRefreshingSources_) {
        if (done) done();
        return;
    }
    publish(isRefreshingSources_, true);
    env_.devices->refresh([this, showsMessage, requestsAccess, done] {
        refreshSources();
        // The probe that just ran is the request: nothing on this system prompts the user.
        if (!screenCapturePreflight() && requestsAccess)
            hasRequestedScreenCapturePermission_ = true;
        const bool access = screenCapturePreflight();
        publish(screenCapturePermissionGranted_, access);
        if (!access && showsMessage) setErrorMessage(kScreenCaptureMessage);
        // Cleared before `done`, so that a refresh started from there is not turned away.
        publish(isRefreshingSources_, false);
        if (done) done();
    });
}

// Refreshes every 2 s until the handle is cancelled or the model is gone. Cancelling takes effect
// at the next tick, and the first tick comes after one period, not at once.
platform::TaskHandle RecorderModel::pollSourcesAndPermissions() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    platform::TaskHandle handle(flag);
    // Devices that follow the server's changes report them through onUpdate: a poll would only
    // wake the application every 2 s to find nothing new.
    if (env_.devices->followsChanges()) return handle;
    std::weak_ptr<Life> life = life_;
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, life, handle, tick] {
        // Checked before anything touches the model, which may be gone by the time a posted tick
        // runs.
        if (life.expired() || handle.isCancelled()) {
            *tick = nullptr;  // ends the cycle of the job holding itself
            return;
        }
        // A refresh still under way is left to finish; only this tick's probe is skipped, and the
        // next tick is posted all the same.
        if (!isRefreshingSources_) {
            publish(isRefreshingSources_, true);
            env_.devices->refresh([this] {
                refreshSources();
                publish(screenCapturePermissionGranted_, screenCapturePreflight());
                publish(isRefreshingSources_, false);
            });
        }
        main_.postAfter(kPollPeriod, [tick] {
            if (*tick) (*tick)();
        });
    };
    main_.postAfter(kPollPeriod, [tick] {
        if (*tick) (*tick)();
    });
    return handle;
}

// Answers within the call when access is already there, otherwise after a new probe, so callers
// must cope with both.
void RecorderModel::requestMicrophoneAccess(std::function<void(bool)> answer) {
    if (microphoneAuthorization() == 3) {
        answer(true);
        return;
    }
    env_.devices->refresh([this, answer] { answer(microphoneAuthorization() == 3); });
}

void RecorderModel::selectMicrophone(const std::string& choice) {
    // A choice put off during the start must leave everything below untouched.
    if (deferWhileStarting({Deferred::Kind::select, choice})) return;
    if (choice == kNoMicrophone) {
        publish(followsDefaultMicrophone_, false);
        if (!isRecording())
            setSelectedMicrophoneID(kNoMicrophone);
        else if (selectedMicrophoneID_ != kNoMicrophone)
            switchMicrophone(kNoMicrophone, std::nullopt);
        return;
    }
    if (choice == kSystemDefault) {
        // Following stays on even when there is no default now: the selection remains, and a later
        // device change moves it to the default that appears.
        publish(followsDefaultMicrophone_, true);
        if (std::optional<std::string> target = defaultMicrophoneID()) chooseDevice(*target);
        return;
    }
    // Naming a device ends following, even when it happens to be the current default.
    publish(followsDefaultMicrophone_, false);
    chooseDevice(choice);
}

// While idle only the selection changes; while recording the engine has to move, and choosing the
// device already in use does not disturb it.
void RecorderModel::chooseDevice(const std::string& target) {
    if (!isRecording())
        setSelectedMicrophoneID(target);
    else if (target != selectedMicrophoneID_)
        switchMicrophone(target, std::nullopt);
}

// The new selection shows at once, before the engine has answered. Success records the active name
// and posts the notice, if there is one; failure puts the previous selection back and reports the
// error.
void RecorderModel::switchMicrophone(const std::string& target,
                                     std::optional<std::string> noticeText) {
    const std::string previous = selectedMicrophoneID_;
    publish(isSwitchingMicrophone_, true);
    setSelectedMicrophoneID(target);
    std::optional<std::string> engineID;
    if (target != kNoMicrophone) engineID = target;
    auto hop = mainThreadHop();
    env_.engine->switchMicrophone(engineID, [this, hop, previous, noticeText](Status switched) {
        // The outcome is reduced to a flag and a text here, so the job sent through the hop does
        // not need the engine's Status.
        const bool ok = switched.ok();
        const std::string error = ok ? std::string() : switched.failure().description();
        hop([this, ok, error, previous, noticeText] {
            if (ok) {
                // Kept apart from the selection so that switchAfterDisconnect can still name a
                // device that has left the list.
                activeMicrophoneName_ = selectedMicrophoneName();
                if (noticeText) setNotice(Notice::microphoneSwitched(*noticeText));
            } else {
                setSelectedMicrophoneID(previous);
                setErrorMessage("Could not switch the source: " + error +
                                " The recording continues.");
            }
            // Cleared before the deferred work, which would otherwise find a switch still in
            // progress.
            publish(isSwitchingMicrophone_, false);
            runDeferred();
        });
    });
}

// Both reports only post work, so the model does not change inside the device object's call.
// onChange can lead to a switch during a recording, while onUpdate just refreshes the list and the
// permissions.
void RecorderModel::installDeviceObservers() {
    env_.devices->onChange = [this](SoundDeviceEvent event) {
        post([this, event] { handleDeviceEvent(event); });
    };
    env_.devices->onUpdate = [this] { post([this] { refreshSources(); }); };
}

void RecorderModel::handleDeviceEvent(SoundDeviceEvent event) {
    // A new output does not affect the microphone, so it neither refreshes the list nor starts the
    // settling wait.
    if (event != SoundDeviceEvent::defaultOutputChanged) {
        handleDeviceChange();
        return;
    }
    // Computer audio follows the output the user hears; the engine ignores this when it does
    // not record or already records that output.
    if (state_ == State::starting || isRecording()) env_.engine->followDefaultOutput();
    // The new output may lack a monitor, which changes the computer audio permission.
    refreshPermissions();
}

void RecorderModel::handleDeviceChange() {
    refreshSources();
    // A lost microphone with a default to move to is replaced at once, as waiting would cost
    // sound. Everything else waits for the devices to settle.
    if (isRecording() && !isSwitchingMicrophone_ && selectedMicrophoneID_ != kNoMicrophone &&
        !isListed(selectedMicrophoneID_)) {
        if (std::optional<std::string> d = defaultMicrophoneID()) {
            switchAfterDisconnect(*d);
            return;
        }
    }
    // Changes at 0 s and 1.5 s thus settle once, at 3.5 s.
    if (settleTask_) settleTask_->cancel();
    std::weak_ptr<Life> life = life_;
    settleTask_ = main_.postAfter(kSettleDelay, [this, life] {
        if (!life.expired()) settleDeviceChange();
    });
}

void RecorderModel::settleDeviceChange() {
    // The list may have changed again during the wait.
    refreshSources();
    // While idle, the refresh above has already picked the device.
    if (!isRecording() || isSwitchingMicrophone_ || selectedMicrophoneID_ == kNoMicrophone) return;
    std::optional<std::string> d = defaultMicrophoneID();
    if (!d) return;
    // Catches a microphone that vanished with no default at the time, when one has appeared since.
    if (!isListed(selectedMicrophoneID_)) {
        switchAfterDisconnect(*d);
        return;
    }
    // Only a followed default moves the recording; a microphone the user named stays while it is
    // listed.
    if (followsDefaultMicrophone_ && *d != selectedMicrophoneID_)
        switchMicrophone(*d, "Now recording from " + *nameOf(*d) + ", the new system default.");
}

void RecorderModel::switchAfterDisconnect(const std::string& deviceID) {
    // The device the user may have named is gone, so the recording follows the default from here
    // on.
    publish(followsDefaultMicrophone_, true);
    const std::string newName = nameOf(deviceID).value_or("");
    // The lost device can no longer be looked up in the list, so its name comes from the last
    // successful switch or whatever else set it.
    const std::string oldName = activeMicrophoneName_.value_or("Microphone");
    switchMicrophone(deviceID, oldName + " disconnected. Now recording from " + newName + ".");
}

void RecorderModel::startTest() {
    if (!canTest()) return;
    publish(isTesting_, true);
    post([this] {
        requestMicrophoneAccess([this](bool granted) {
            publish(microphonePermissionGranted_, granted);
            // Runs even when access was refused: computer audio can still be tested.
            beginMonitoring();
        });
    });
}

void RecorderModel::beginMonitoring() {
    // stopTest may have run since this call was posted.
    if (!isTesting_) return;
    std::optional<std::string> microphone;
    // Without access the engine gets no microphone.
    if (microphonePermissionGranted_) microphone = captureMicrophoneID();
    auto hop = mainThreadHop();
    env_.engine->startMonitoring(screenCapturePermissionGranted_, microphone,
                                 levelHandler(true, true), levelHandler(false, true), [this, hop] {
                                     hop([this] {
                                         // A stop that came while the engine was starting is
                                         // repeated now that the start is done.
                                         if (!isTesting_) env_.engine->stopMonitoring([] {});
                                     });
                                 });
}

void RecorderModel::stopTest() {
    // Cleared first, so that a pending beginMonitoring or a start just completing sees that the
    // test is over.
    publish(isTesting_, false);
    resetLevels();
    env_.engine->stopMonitoring([] {});
}

// Starts monitoring again with the current selection, without stopping the engine first.
void RecorderModel::restartTestIfRunning() {
    if (!isTesting_) return;
    resetLevels();
    post([this] { beginMonitoring(); });
}

}  // namespace bv
