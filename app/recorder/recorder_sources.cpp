#include "app/recorder/recorder_sources.h"

#include <algorithm>
#include <atomic>

#include "app/recorder/saving_texts.h"
#include "platform/text/unicode_text.h"

namespace bv {

namespace {
constexpr auto kSettleDelay = std::chrono::seconds(2);
constexpr auto kPollPeriod = std::chrono::seconds(2);
constexpr const char* kScreenCaptureMessage =
    "Allow Brindlecast Vezare to record computer audio: the sound server's default output needs "
    "a monitor (see the desktop's sound settings), then quit and reopen the app.";

constexpr const char* kSoundServerStopped = "Sound server stopped — reconnecting";
constexpr const char* kSoundServerNotRunning = "Sound server not running";
constexpr const char* kMicrophoneGone = "Microphone disconnected — recording continues without it";

bool excludedFromAutomaticChoice(const CaptureSource& source) {
    return platform::localizedCaseInsensitiveContains(source.name, "BlackHole") ||
           platform::localizedCaseInsensitiveContains(source.name, "Teams Audio");
}
bool runsOrStarts(RecorderState state) {
    return state == RecorderState::recording || state == RecorderState::starting;
}

}  // namespace

RecorderSources::RecorderSources(RecorderShared& shared) : shared_(shared) {}

RecorderSources::~RecorderSources() {
    if (settleTask_) settleTask_->cancel();
    shared_.env.devices->onChange = nullptr;
    shared_.env.devices->onUpdate = nullptr;
}

void RecorderSources::setSelectedMicrophoneID(const std::string& id) {
    const std::string before = selectedMicrophoneID_;
    shared_.publish(selectedMicrophoneID_, id);
    if (selectedMicrophoneID_ != before) restartTestIfRunning();
}

void RecorderSources::setMicrophonePermissionGranted(bool granted) {
    shared_.publish(microphonePermissionGranted_, granted);
}

void RecorderSources::setScreenCapturePermissionGranted(bool granted) {
    shared_.publish(screenCapturePermissionGranted_, granted);
}

void RecorderSources::holdActiveMicrophoneName() {
    shared_.publish(activeMicrophoneName_, selectedMicrophoneName());
}

// Probes stand in for the permissions: the microphone is "authorized" (3) when the server is
// reachable with a microphone, else "not determined" (0), so that every request probes again.
int RecorderSources::microphoneAuthorization() const {
    const SoundDeviceSnapshot& s = shared_.env.devices->snapshot();
    return s.reachable && !s.microphones.empty() ? 3 : 0;
}

bool RecorderSources::screenCapturePreflight() const {
    const SoundDeviceSnapshot& s = shared_.env.devices->snapshot();
    return s.reachable && s.outputHasMonitor;
}

bool RecorderSources::isListed(const std::string& id) const {
    return nameOf(id).has_value();
}

std::optional<std::string> RecorderSources::nameOf(const std::string& id) const {
    for (const CaptureSource& source : microphoneDevices_)
        if (source.id == id) return source.name;
    return std::nullopt;
}

std::optional<std::string> RecorderSources::captureMicrophoneID() const {
    if (selectedMicrophoneID_.empty() || selectedMicrophoneID_ == kNoMicrophone)
        return std::nullopt;
    return selectedMicrophoneID_;
}

std::optional<std::string> RecorderSources::defaultMicrophoneID() const {
    const std::string& id = shared_.env.devices->snapshot().defaultInput;
    if (id.empty() || !isListed(id)) return std::nullopt;
    return id;
}

std::optional<std::string> RecorderSources::selectedMicrophoneName() const {
    if (selectedMicrophoneID_ == kNoMicrophone) return std::string("No microphone");
    return nameOf(selectedMicrophoneID_);
}

std::string RecorderSources::systemDefaultTitle() const {
    std::optional<std::string> id = defaultMicrophoneID();
    if (!id) return "System default";
    return "System default (" + *nameOf(*id) + ")";
}

bool RecorderSources::canChooseMicrophone() const {
    return shared_.state != RecorderState::starting && shared_.state != RecorderState::saving &&
           !isSwitchingMicrophone_;
}

bool RecorderSources::canTest() const {
    if (shared_.isBusy()) return false;
    const int authorization = microphoneAuthorization();
    if (captureMicrophoneID() && (authorization == 0 || authorization == 3)) return true;
    return screenCapturePermissionGranted_;
}

std::optional<std::string> RecorderSources::computerAudioTrouble() const {
    if (shared_.env.devices->snapshot().reachable) return std::nullopt;
    if (shared_.isRecording()) return std::string(kSoundServerStopped);
    // Without a server nothing can be recorded, whatever the permissions would say.
    if (shared_.env.devices->snapshot().probed) return std::string(kSoundServerNotRunning);
    return std::nullopt;
}

std::optional<std::string> RecorderSources::microphoneTrouble() const {
    if (!shared_.isRecording()) {
        const SoundDeviceSnapshot& devices = shared_.env.devices->snapshot();
        if (devices.probed && !devices.reachable && selectedMicrophoneID_ != kNoMicrophone)
            return std::string(kSoundServerNotRunning);
        return std::nullopt;
    }
    if (!captureMicrophoneID() || isSwitchingMicrophone_) return std::nullopt;
    if (!shared_.env.devices->snapshot().reachable) return std::string(kSoundServerStopped);
    // Unplugged with no default to move to: the engine keeps trying it, the call goes on.
    if (!isListed(selectedMicrophoneID_)) return std::string(kMicrophoneGone);
    return std::nullopt;
}

bool RecorderSources::computerAudioWaiting() const {
    return runsOrStarts(shared_.state) && !shared_.computerAudioHeard && !computerAudioTrouble();
}

bool RecorderSources::microphoneWaiting() const {
    return runsOrStarts(shared_.state) && captureMicrophoneID() && !shared_.microphoneHeard &&
           !isSwitchingMicrophone_ && !microphoneTrouble();
}

// A lost source delivers no levels: its meter would stand at the last one it had.
void RecorderSources::noteSourceTrouble() {
    const bool computerAudioLost = computerAudioTrouble().has_value();
    const bool microphoneLost = microphoneTrouble().has_value();
    if (computerAudioLost && !computerAudioLost_) {
        RecorderShared::pushLevel(0.0f, shared_.applicationLevels);
        shared_.changes.notify();
        if (shared_.isRecording() && onSoundServerLost) onSoundServerLost();
    }
    if (microphoneLost && !microphoneLost_) {
        RecorderShared::pushLevel(0.0f, shared_.microphoneLevels);
        shared_.changes.notify();
    }
    computerAudioLost_ = computerAudioLost;
    microphoneLost_ = microphoneLost;
}

void RecorderSources::refreshSources() {
    std::vector<CaptureSource> sorted = shared_.env.devices->snapshot().microphones;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return platform::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    shared_.publish(microphoneDevices_, std::move(sorted));
    if (!shared_.isRecording() && selectedMicrophoneID_ != kNoMicrophone) {
        if (!selectedMicrophoneID_.empty() && !isListed(selectedMicrophoneID_))
            shared_.publish(followsDefaultMicrophone_, true);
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
            setSelectedMicrophoneID(pick);
        }
    }
    refreshPermissions();
}

void RecorderSources::refreshPermissions() {
    shared_.publish(microphonePermissionGranted_, microphoneAuthorization() == 3);
    shared_.publish(screenCapturePermissionGranted_, screenCapturePreflight());
    noteSourceTrouble();
}

void RecorderSources::refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                                   std::function<void()> done) {
    if (isRefreshingSources_) {
        if (done) done();
        return;
    }
    shared_.publish(isRefreshingSources_, true);
    shared_.env.devices->refresh([this, showsMessage, requestsAccess, done] {
        refreshSources();
        // The probe that just ran is the request: nothing on this system prompts the user.
        if (!screenCapturePreflight() && requestsAccess)
            hasRequestedScreenCapturePermission_ = true;
        const bool access = screenCapturePreflight();
        shared_.publish(screenCapturePermissionGranted_, access);
        if (!access && showsMessage) shared_.setErrorMessage(kScreenCaptureMessage);
        shared_.publish(isRefreshingSources_, false);
        if (done) done();
    });
}

platform::TaskHandle RecorderSources::pollSourcesAndPermissions() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    platform::TaskHandle handle(flag);
    // Devices that follow the server's changes report them through onUpdate: a poll would only
    // wake the application every 2 s to find nothing new.
    if (shared_.env.devices->followsChanges()) return handle;
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, watch = shared_.life().watch(), handle, tick] {
        if (!watch.alive() || handle.isCancelled()) {
            *tick = nullptr;  // ends the cycle of the job holding itself
            return;
        }
        if (!isRefreshingSources_) {
            shared_.publish(isRefreshingSources_, true);
            shared_.env.devices->refresh([this] {
                refreshSources();
                shared_.publish(screenCapturePermissionGranted_, screenCapturePreflight());
                shared_.publish(isRefreshingSources_, false);
            });
        }
        shared_.main.postAfter(kPollPeriod, [tick] {
            if (*tick) (*tick)();
        });
    };
    shared_.main.postAfter(kPollPeriod, [tick] {
        if (*tick) (*tick)();
    });
    return handle;
}

void RecorderSources::requestMicrophoneAccess(std::function<void(bool)> answer) {
    if (microphoneAuthorization() == 3) {
        answer(true);
        return;
    }
    shared_.env.devices->refresh([this, answer] { answer(microphoneAuthorization() == 3); });
}

void RecorderSources::selectMicrophone(const std::string& choice) {
    if (choice == kNoMicrophone) {
        shared_.publish(followsDefaultMicrophone_, false);
        if (!shared_.isRecording())
            setSelectedMicrophoneID(kNoMicrophone);
        else if (selectedMicrophoneID_ != kNoMicrophone)
            switchMicrophone(kNoMicrophone, std::nullopt);
        return;
    }
    if (choice == kSystemDefault) {
        shared_.publish(followsDefaultMicrophone_, true);
        if (std::optional<std::string> target = defaultMicrophoneID()) chooseDevice(*target);
        return;
    }
    shared_.publish(followsDefaultMicrophone_, false);
    chooseDevice(choice);
}

void RecorderSources::chooseDevice(const std::string& target) {
    if (!shared_.isRecording())
        setSelectedMicrophoneID(target);
    else if (target != selectedMicrophoneID_)
        switchMicrophone(target, std::nullopt);
}

void RecorderSources::switchMicrophone(const std::string& target,
                                       std::optional<std::string> noticeText) {
    const std::string previous = selectedMicrophoneID_;
    shared_.publish(isSwitchingMicrophone_, true);
    setSelectedMicrophoneID(target);
    std::optional<std::string> engineID;
    if (target != kNoMicrophone) engineID = target;
    auto hop = shared_.mainThreadHop();
    shared_.env.engine->switchMicrophone(
        engineID, [this, hop, previous, noticeText](Status switched) {
            const bool ok = switched.ok();
            const std::string error = ok ? std::string() : switched.failure().description();
            hop([this, ok, error, previous, noticeText] {
                if (ok) {
                    activeMicrophoneName_ = selectedMicrophoneName();
                    if (noticeText)
                        shared_.setNotice(RecorderNotice::microphoneSwitched(*noticeText));
                } else {
                    setSelectedMicrophoneID(previous);
                    shared_.setErrorMessage(switchFailedText(error));
                }
                shared_.publish(isSwitchingMicrophone_, false);
                if (onSwitchEnded) onSwitchEnded();
            });
        });
}

void RecorderSources::watchDevices() {
    shared_.env.devices->onChange = [this](SoundDeviceEvent event) {
        shared_.post([this, event] { handleDeviceEvent(event); });
    };
    shared_.env.devices->onUpdate = [this] { shared_.post([this] { refreshSources(); }); };
}

void RecorderSources::handleDeviceEvent(SoundDeviceEvent event) {
    if (event != SoundDeviceEvent::defaultOutputChanged) {
        handleDeviceChange();
        return;
    }
    // Computer audio follows the output the user hears; the engine ignores this when it does
    // not record or already records that output.
    if (shared_.state == RecorderState::starting || shared_.isRecording())
        shared_.env.engine->followDefaultOutput();
    refreshPermissions();
}

void RecorderSources::handleDeviceChange() {
    refreshSources();
    if (shared_.isRecording() && !isSwitchingMicrophone_ &&
        selectedMicrophoneID_ != kNoMicrophone && !isListed(selectedMicrophoneID_)) {
        if (std::optional<std::string> d = defaultMicrophoneID()) {
            switchAfterDisconnect(*d);
            return;
        }
    }
    if (settleTask_) settleTask_->cancel();
    settleTask_ = shared_.postAfter(kSettleDelay, [this] { settleDeviceChange(); });
}

void RecorderSources::settleDeviceChange() {
    refreshSources();
    if (!shared_.isRecording() || isSwitchingMicrophone_ || selectedMicrophoneID_ == kNoMicrophone)
        return;
    std::optional<std::string> d = defaultMicrophoneID();
    if (!d) return;
    if (!isListed(selectedMicrophoneID_)) {
        switchAfterDisconnect(*d);
        return;
    }
    if (followsDefaultMicrophone_ && *d != selectedMicrophoneID_)
        switchMicrophone(*d, "Now recording from " + *nameOf(*d) + ", the new system default.");
}

void RecorderSources::switchAfterDisconnect(const std::string& deviceID) {
    shared_.publish(followsDefaultMicrophone_, true);
    const std::string newName = nameOf(deviceID).value_or("");
    const std::string oldName = activeMicrophoneName_.value_or("Microphone");
    switchMicrophone(deviceID, oldName + " disconnected. Now recording from " + newName + ".");
}

void RecorderSources::startTest() {
    if (!canTest()) return;
    shared_.publish(shared_.isTesting, true);
    shared_.post([this] {
        requestMicrophoneAccess([this](bool granted) {
            shared_.publish(microphonePermissionGranted_, granted);
            beginMonitoring();
        });
    });
}

void RecorderSources::beginMonitoring() {
    if (!shared_.isTesting) return;
    std::optional<std::string> microphone;
    if (microphonePermissionGranted_) microphone = captureMicrophoneID();
    auto hop = shared_.mainThreadHop();
    shared_.env.engine->startMonitoring(screenCapturePermissionGranted_, microphone,
                                        shared_.levelHandler(true, true),
                                        shared_.levelHandler(false, true), [this, hop] {
                                            hop([this] {
                                                if (!shared_.isTesting)
                                                    shared_.env.engine->stopMonitoring([] {});
                                            });
                                        });
}

void RecorderSources::stopTest() {
    shared_.publish(shared_.isTesting, false);
    shared_.resetLevels();
    shared_.env.engine->stopMonitoring([] {});
}

void RecorderSources::restartTestIfRunning() {
    if (!shared_.isTesting) return;
    shared_.resetLevels();
    shared_.post([this] { beginMonitoring(); });
}

}  // namespace bv
