/*
 * Keeps the microphone list and the user's choice in step with the sound server, before and during
 * a recording. Device reports and polls lead to refreshSources(), which sorts the snapshot's list,
 * picks a microphone where the choice is open and rereads the permissions. While a recording runs,
 * a new choice goes through switchMicrophone(), which asks the engine and restores the old choice
 * on failure. The meter test uses the same choice and restarts when it changes. Device events are
 * handled once watchDevices() has been called; engine answers and levels return to the main thread
 * under the model's lifetime guard.
 */
#include "app/recorder/recorder_sources.h"

#include <algorithm>
#include <atomic>

#include "app/recorder/capture/recorder_engine.h"
#include "app/recorder/capture/saving_texts.h"
#include "app/recorder/recorder_environment.h"
#include "platform/text/unicode_text.h"
#include "platform/threads/handoff.h"

namespace bv {

namespace {
// The quiet time after a device change before the choice is looked at again.
constexpr auto kSettleDelay = std::chrono::seconds(2);
constexpr auto kPollPeriod = std::chrono::seconds(2);
constexpr const char* kScreenCaptureMessage =
    "Allow Brindlecast Vezare to record computer audio: the sound server's default output needs "
    "a monitor (see the desktop's sound settings), then quit and reopen the app.";

constexpr const char* kSoundServerStopped = "Sound server stopped — reconnecting";
constexpr const char* kSoundServerNotRunning = "Sound server not running";
constexpr const char* kMicrophoneGone = "Microphone disconnected — recording continues without it";

// Matches either text anywhere in the name, whatever the case. Such a device stays in the list and
// can be chosen by hand or as the system default; refreshSources() merely passes over it in its
// own pick while another is there.
bool excludedFromAutomaticChoice(const CaptureSource& source) {
    return platform::localizedCaseInsensitiveContains(source.name, "BlackHole") ||
           platform::localizedCaseInsensitiveContains(source.name, "Teams Audio");
}
// Paused is left out, so no source counts as waiting for its first sound during a pause.
bool runsOrStarts(RecorderState state) {
    return state == RecorderState::recording || state == RecorderState::starting;
}

}  // namespace

RecorderSources::RecorderSources(RecorderServices services, RecorderStatus& status)
    : services_(services), status_(status), steps_(status) {}

RecorderSources::~RecorderSources() {
    if (settleTask_) settleTask_->cancel();
    // The environment holds the devices and both callbacks capture this object, so they are
    // cleared before it goes.
    services_.env.devices->onChange = nullptr;
    services_.env.devices->onUpdate = nullptr;
}

// Publishes even an unchanged id but restarts the test on a real change alone: refreshSources()
// may set the same id on each refresh, which would otherwise interrupt a running test again and
// again.
void RecorderSources::setSelectedMicrophoneID(const std::string& id) {
    const std::string before = selectedMicrophoneID_;
    services_.publish(selectedMicrophoneID_, id);
    if (selectedMicrophoneID_ != before) restartTestIfRunning();
}

void RecorderSources::setMicrophonePermissionGranted(bool granted) {
    services_.publish(microphonePermissionGranted_, granted);
}

void RecorderSources::setScreenCapturePermissionGranted(bool granted) {
    services_.publish(screenCapturePermissionGranted_, granted);
}

// Holds the name while the device is still listed. After an unplug nameOf() finds nothing, and
// switchAfterDisconnect() needs the old name for its notice.
void RecorderSources::holdActiveMicrophoneName() {
    services_.publish(activeMicrophoneName_, selectedMicrophoneName());
}

// Probes stand in for the permissions: the microphone is "authorized" (3) when the server is
// reachable with a microphone, else "not determined" (0), so that every request probes again.
int RecorderSources::microphoneAuthorization() const {
    const SoundDeviceSnapshot& s = services_.env.devices->snapshot();
    return s.reachable && !s.microphones.empty() ? 3 : 0;
}

bool RecorderSources::screenCapturePreflight() const {
    const SoundDeviceSnapshot& s = services_.env.devices->snapshot();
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

// Nothing picked yet (empty) and a deliberate "no microphone" both give no id. The list is not
// consulted, so an unplugged microphone is still returned.
std::optional<std::string> RecorderSources::captureMicrophoneID() const {
    if (selectedMicrophoneID_.empty() || selectedMicrophoneID_ == kNoMicrophone)
        return std::nullopt;
    return selectedMicrophoneID_;
}

// The id comes from the latest snapshot but is checked against the published list, so
// refreshSources() has to run first after a change. Because an unlisted default counts as none,
// callers may dereference nameOf() of the result.
std::optional<std::string> RecorderSources::defaultMicrophoneID() const {
    const std::string& id = services_.env.devices->snapshot().defaultInput;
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
    return status_.state() != RecorderState::starting && status_.state() != RecorderState::saving &&
           !isSwitchingMicrophone_;
}

bool RecorderSources::canTest() const {
    if (status_.isBusy()) return false;
    // 0 is enough here because startTest() requests access, and so probes again, before it
    // monitors.
    const int authorization = microphoneAuthorization();
    if (captureMicrophoneID() && (authorization == 0 || authorization == 3)) return true;
    return screenCapturePermissionGranted_;
}

std::optional<std::string> RecorderSources::computerAudioTrouble() const {
    if (services_.env.devices->snapshot().reachable) return std::nullopt;
    if (status_.isRecording()) return std::string(kSoundServerStopped);
    // Without a server nothing can be recorded, whatever the permissions would say.
    if (services_.env.devices->snapshot().probed) return std::string(kSoundServerNotRunning);
    return std::nullopt;
}

std::optional<std::string> RecorderSources::microphoneTrouble() const {
    if (!status_.isRecording()) {
        const SoundDeviceSnapshot& devices = services_.env.devices->snapshot();
        if (devices.probed && !devices.reachable && selectedMicrophoneID_ != kNoMicrophone)
            return std::string(kSoundServerNotRunning);
        return std::nullopt;
    }
    // During a switch the selected id already names the new device, so nothing is reported until
    // the engine has answered.
    if (!captureMicrophoneID() || isSwitchingMicrophone_) return std::nullopt;
    // Asked before the list: when the whole server is gone, that is the news, not the one missing
    // microphone.
    if (!services_.env.devices->snapshot().reachable) return std::string(kSoundServerStopped);
    // Unplugged with no default to move to: the engine keeps trying it, the call goes on.
    if (!isListed(selectedMicrophoneID_)) return std::string(kMicrophoneGone);
    return std::nullopt;
}

// Trouble excludes waiting, so the two are not reported together.
bool RecorderSources::computerAudioWaiting() const {
    return runsOrStarts(status_.state()) && !status_.computerAudioHeard() &&
           !computerAudioTrouble();
}

bool RecorderSources::microphoneWaiting() const {
    return runsOrStarts(status_.state()) && captureMicrophoneID() && !status_.microphoneHeard() &&
           !isSwitchingMicrophone_ && !microphoneTrouble();
}

// A lost source delivers no levels: its meter would stand at the last one it had.
void RecorderSources::noteSourceTrouble() {
    const bool computerAudioLost = computerAudioTrouble().has_value();
    const bool microphoneLost = microphoneTrouble().has_value();
    // Acts on the step from fine to lost, against the values kept from the previous call. A server
    // that stays away over ten refreshes silences the meter once; after a recovery the next loss
    // counts again.
    if (computerAudioLost && !computerAudioLost_) {
        steps_.computerAudioSilenced();
        if (status_.isRecording() && onSoundServerLost) onSoundServerLost();
    }
    if (microphoneLost && !microphoneLost_) steps_.microphoneSilenced();
    computerAudioLost_ = computerAudioLost;
    microphoneLost_ = microphoneLost;
}

void RecorderSources::refreshSources() {
    std::vector<CaptureSource> sorted = services_.env.devices->snapshot().microphones;
    // Stable, so that devices whose names compare equal keep the server's order and do not trade
    // places between refreshes.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return platform::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    services_.publish(microphoneDevices_, std::move(sorted));
    // During a recording the choice is left alone here, because a move then needs the engine;
    // handleDeviceChange() and settleDeviceChange() see to that. A choice of no microphone is kept
    // too.
    if (!status_.isRecording() && selectedMicrophoneID_ != kNoMicrophone) {
        // An unplugged choice turns into following the default. With "usb" chosen and just
        // "built-in" left as default, "built-in" is picked; when "usb" returns, the choice stays
        // with the default.
        if (!selectedMicrophoneID_.empty() && !isListed(selectedMicrophoneID_))
            services_.publish(followsDefaultMicrophone_, true);
        if (followsDefaultMicrophone_ || selectedMicrophoneID_.empty()) {
            // The system default comes first, then the first name not excluded, then the first of
            // all. With no microphone at all the pick stays empty, and captureMicrophoneID() gives
            // nothing.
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
    // Comes last, since the troubles it looks for depend on the list and the choice set above.
    refreshPermissions();
}

void RecorderSources::refreshPermissions() {
    services_.publish(microphonePermissionGranted_, microphoneAuthorization() == 3);
    services_.publish(screenCapturePermissionGranted_, screenCapturePreflight());
    noteSourceTrouble();
}

void RecorderSources::refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                                   std::function<void()> done) {
    // A call during a running refresh does not wait for it: `done` runs at once, with the list as
    // it stands, and this call's two flags have no effect.
    if (isRefreshingSources_) {
        if (done) done();
        return;
    }
    services_.publish(isRefreshingSources_, true);
    services_.env.devices->refresh([this, showsMessage, requestsAccess, done] {
        refreshSources();
        // The probe that just ran is the request: nothing on this system prompts the user.
        if (!screenCapturePreflight() && requestsAccess)
            hasRequestedScreenCapturePermission_ = true;
        const bool access = screenCapturePreflight();
        services_.publish(screenCapturePermissionGranted_, access);
        if (!access && showsMessage && onMessage) onMessage(kScreenCaptureMessage);
        // Cleared before `done`, so that `done` can start another refresh.
        services_.publish(isRefreshingSources_, false);
        if (done) done();
    });
}

// The caller ends the polling by cancelling the returned handle.
platform::TaskHandle RecorderSources::pollSourcesAndPermissions() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    platform::TaskHandle handle(flag);
    // Devices that follow the server's changes report them through onUpdate: a poll would only
    // wake the application every 2 s to find nothing new.
    if (services_.env.devices->followsChanges()) return handle;
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, watch = services_.work.owner.watch(), handle, tick] {
        // Cancelling withdraws no job: the next tick notices it, up to 2 s later. The watch is
        // asked before any member is touched, as the model may have ended meanwhile.
        if (!watch.alive() || handle.isCancelled()) {
            *tick = nullptr;  // ends the cycle of the job holding itself
            return;
        }
        // A refresh still under way makes this round skip its own, but the next tick is posted all
        // the same.
        if (!isRefreshingSources_) {
            services_.publish(isRefreshingSources_, true);
            services_.env.devices->refresh([this] {
                refreshSources();
                services_.publish(screenCapturePermissionGranted_, screenCapturePreflight());
                services_.publish(isRefreshingSources_, false);
            });
        }
        services_.work.mainThread.postAfter(kPollPeriod, [tick] {
            if (*tick) (*tick)();
        });
    };
    // The first round comes after one full period, not at once.
    services_.work.mainThread.postAfter(kPollPeriod, [tick] {
        if (*tick) (*tick)();
    });
    return handle;
}

// May answer inside this call, when the latest snapshot already shows a microphone, or later,
// after a new probe. Callers have to cope with both.
void RecorderSources::requestMicrophoneAccess(std::function<void(bool)> answer) {
    if (microphoneAuthorization() == 3) {
        answer(true);
        return;
    }
    services_.env.devices->refresh([this, answer] { answer(microphoneAuthorization() == 3); });
}

// The two special choices are sorted out before anything is treated as a device id. Without a
// recording the choice is simply set; during one it goes through the engine, and repeating the
// present choice asks nothing of it.
void RecorderSources::selectMicrophone(const std::string& choice) {
    if (choice == kNoMicrophone) {
        services_.publish(followsDefaultMicrophone_, false);
        if (!status_.isRecording())
            setSelectedMicrophoneID(kNoMicrophone);
        else if (selectedMicrophoneID_ != kNoMicrophone)
            switchMicrophone(kNoMicrophone, std::nullopt);
        return;
    }
    if (choice == kSystemDefault) {
        services_.publish(followsDefaultMicrophone_, true);
        // With no listed default the present choice stays, and just the wish to follow is noted.
        if (std::optional<std::string> target = defaultMicrophoneID()) chooseDevice(*target);
        return;
    }
    services_.publish(followsDefaultMicrophone_, false);
    chooseDevice(choice);
}

void RecorderSources::chooseDevice(const std::string& target) {
    if (!status_.isRecording())
        setSelectedMicrophoneID(target);
    else if (target != selectedMicrophoneID_)
        switchMicrophone(target, std::nullopt);
}

// The new choice shows at once, before the engine has agreed. Until it answers,
// isSwitchingMicrophone_ holds back the handling of device changes and the microphone's trouble
// text during the recording.
void RecorderSources::switchMicrophone(const std::string& target,
                                       std::optional<std::string> noticeText) {
    // Copied before the setter overwrites it; a failed switch goes back to it.
    const std::string previous = selectedMicrophoneID_;
    services_.publish(isSwitchingMicrophone_, true);
    setSelectedMicrophoneID(target);
    std::optional<std::string> engineID;
    // The engine gets an absent id for "no microphone", not the special text.
    if (target != kNoMicrophone) engineID = target;
    // Made here, run back here: the engine answers on its own queue.
    auto switched =
        services_.work.owner.guard([this, previous, noticeText](bool ok, const std::string& error) {
            if (ok) {
                // Assigned without a notification of its own: the publish that ends the switch
                // tells the observers of both.
                activeMicrophoneName_ = selectedMicrophoneName();
                if (noticeText && onNotice)
                    onNotice(RecorderNotice::microphoneSwitched(*noticeText));
            } else {
                setSelectedMicrophoneID(previous);
                if (onMessage) onMessage(switchFailedText(error));
            }
            // Cleared before onSwitchEnded, so that whoever it calls sees the switch as finished.
            services_.publish(isSwitchingMicrophone_, false);
            if (onSwitchEnded) onSwitchEnded();
        });
    // The engine's queue gets the scheduler and the guarded callback, not this object, which may
    // be gone when the answer comes.
    platform::Scheduler* main = &services_.work.mainThread;
    services_.env.engine->switchMicrophone(engineID, [main, switched](Status result) {
        const bool ok = result.ok();
        std::string error = ok ? std::string() : result.failure().description();
        main->post([switched, ok, error = std::move(error)]() mutable { switched(ok, error); });
    });
}

// onChange carries events that can move a running recording; onUpdate just refreshes the list and
// permissions. Both are posted, so neither does its work inside the devices' own callback.
void RecorderSources::watchDevices() {
    services_.env.devices->onChange = [this](SoundDeviceEvent event) {
        services_.work.owner.post(services_.work.mainThread,
                                  [this, event] { handleDeviceEvent(event); });
    };
    services_.env.devices->onUpdate = [this] {
        services_.work.owner.post(services_.work.mainThread, [this] { refreshSources(); });
    };
}

void RecorderSources::handleDeviceEvent(SoundDeviceEvent event) {
    // A new default output changes no microphone, so it needs neither a new pick nor the settling
    // wait.
    if (event != SoundDeviceEvent::defaultOutputChanged) {
        handleDeviceChange();
        return;
    }
    // Computer audio follows the output the user hears; the engine ignores this when it does
    // not record or already records that output.
    if (status_.state() == RecorderState::starting || status_.isRecording())
        services_.env.engine->followDefaultOutput();
    // The new output may lack a monitor, which decides whether computer audio can be recorded.
    refreshPermissions();
}

// Works at two speeds: a vanished microphone in use is replaced at once if a listed default
// exists, and the rest waits until the devices have settled. A default named a moment after the
// unplug is caught by that wait.
void RecorderSources::handleDeviceChange() {
    refreshSources();
    if (status_.isRecording() && !isSwitchingMicrophone_ &&
        selectedMicrophoneID_ != kNoMicrophone && !isListed(selectedMicrophoneID_)) {
        if (std::optional<std::string> d = defaultMicrophoneID()) {
            switchAfterDisconnect(*d);
            return;
        }
    }
    // A further change starts the wait again: changes at 0 s, 1 s and 1.5 s lead to one settling
    // at 3.5 s.
    if (settleTask_) settleTask_->cancel();
    settleTask_ = services_.work.owner.postAfter(services_.work.mainThread, kSettleDelay,
                                                 [this] { settleDeviceChange(); });
}

void RecorderSources::settleDeviceChange() {
    refreshSources();
    // Asked again, since the recording may have ended or a switch begun during the wait.
    if (!status_.isRecording() || isSwitchingMicrophone_ || selectedMicrophoneID_ == kNoMicrophone)
        return;
    std::optional<std::string> d = defaultMicrophoneID();
    // Without a default a lost microphone stays selected, and microphoneTrouble() reports it.
    if (!d) return;
    if (!isListed(selectedMicrophoneID_)) {
        switchAfterDisconnect(*d);
        return;
    }
    // A microphone the user picked by name is kept while it is listed; a new default moves the
    // recording just for those who follow it.
    if (followsDefaultMicrophone_ && *d != selectedMicrophoneID_)
        switchMicrophone(*d, "Now recording from " + *nameOf(*d) + ", the new system default.");
}

// The recording follows the default from here on, so plugging the old microphone back in does not
// by itself bring it back. The old name is the held one, as the device has already left the list.
void RecorderSources::switchAfterDisconnect(const std::string& deviceID) {
    services_.publish(followsDefaultMicrophone_, true);
    const std::string newName = nameOf(deviceID).value_or("");
    const std::string oldName = activeMicrophoneName_.value_or("Microphone");
    switchMicrophone(deviceID, oldName + " disconnected. Now recording from " + newName + ".");
}

void RecorderSources::startTest() {
    if (!canTest()) return;
    // Set before the posted request: if stopTest() comes in between, beginMonitoring() finds the
    // test over and starts nothing.
    steps_.testing(true);
    services_.work.owner.post(services_.work.mainThread, [this] {
        requestMicrophoneAccess([this](bool granted) {
            services_.publish(microphonePermissionGranted_, granted);
            beginMonitoring();
        });
    });
}

// Reads the permission and the choice afresh on each call, which is why restartTestIfRunning() can
// simply call it again.
void RecorderSources::beginMonitoring() {
    if (!status_.isTesting()) return;
    std::optional<std::string> microphone;
    if (microphonePermissionGranted_) microphone = captureMicrophoneID();
    auto started = services_.work.owner.guard([this] {
        // The test may have been stopped while the engine was still starting, so the stop is sent
        // again once the start is reported.
        if (!status_.isTesting()) services_.env.engine->stopMonitoring([] {});
    });
    platform::Scheduler* main = &services_.work.mainThread;
    services_.env.engine->startMonitoring(screenCapturePermissionGranted_, microphone,
                                          levelHandler(true, true), levelHandler(false, true),
                                          [main, started] { main->post(started); });
}

void RecorderSources::stopTest() {
    // The test ends before the meters are cleared, so that test levels still in the mailbox cannot
    // fill them again.
    steps_.testing(false);
    steps_.cleared();
    services_.env.engine->stopMonitoring([] {});
}

void RecorderSources::restartTestIfRunning() {
    if (!status_.isTesting()) return;
    steps_.cleared();
    // Posted, so that the caller finishes its own changes before the choice is read.
    services_.work.owner.post(services_.work.mainThread, [this] { beginMonitoring(); });
}

// Ends the test in the status but leaves the engine's monitoring running; the result tells the
// caller whether there was a test to stop.
bool RecorderSources::endTestForRecording() {
    const bool wasTesting = status_.isTesting();
    steps_.testing(false);
    steps_.unheard();
    return wasTesting;
}

void RecorderSources::silenceMeters() {
    steps_.bothSilenced();
}

// Levels arrive on the pipelines' queues, about twenty a second from each source. They wait in
// a mailbox; the first one into an empty mailbox posts the one main-thread job that takes all
// that arrived meanwhile, in order. Test levels are dropped once the test has ended.
std::function<void(float)> RecorderSources::levelHandler(bool microphone, bool testOnly) {
    std::shared_ptr<LevelMailbox> mailbox = levelMailbox_;
    platform::Scheduler* main = &services_.work.mainThread;
    // The handler shares ownership of the mailbox, because the engine may still deliver levels
    // after the model has gone; members are used on the main thread after the watch has been
    // asked.
    return [this, watch = services_.work.owner.watch(), mailbox, main, microphone,
            testOnly](float level) {
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            // Both sources fill the same mailbox, so each level carries its source and whether it
            // belongs to a test.
            mailbox->levels.push_back({level, microphone, testOnly});
            // Of three levels that arrive before the main thread gets here, the first posts the
            // job and the other two just wait in the mailbox.
            if (mailbox->levels.size() > 1) return;
        }
        main->post([this, watch, mailbox] {
            std::vector<RecorderStatus::SourceSteps::Level> levels;
            {
                std::lock_guard<std::mutex> lock(mailbox->mutex);
                // The swap keeps the lock short and leaves the mailbox empty, so the next level
                // posts a new job.
                levels.swap(mailbox->levels);
            }
            if (!watch.alive()) return;
            steps_.measured(levels);
        });
    };
}

}  // namespace bv
