/*
 * Sets up the recorder model and keeps its small shared pieces: published setters, level history,
 * elapsed-time timer and the reminder switch. The constructor fills in absent environment
 * functions, reads the stored reminder choice and connects the reminder, the devices and the
 * engine to the model. Work from other threads reaches the model as a job on the main scheduler,
 * and that job runs only while the weak reference to life_ still resolves. Audio levels take a
 * similar path through a mutex-guarded mailbox, so one job can deliver many. Setters go through
 * publish, which assigns a field and then notifies observers.
 */
#include "BrindlecastVezareMac/recorder/recorder_model.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "BrindlecastVezareMac/store/recorder_settings.h"
#include "BrindlecastVezareMac/store/recording_container.h"

namespace bv {

RecorderModel::RecorderModel(RecordingLibrary& library, SendFlow& send,
                             RecorderModelEnvironment environment)
    : library_(library),
      send_(send),
      env_(std::move(environment)),
      main_(*env_.mainThread),
      recordingStartedAt_(env_.wallClock()) {
    // An environment without its own worker uses background_, which is declared last in the class
    // and so is destroyed first, while the other members still exist.
    if (!env_.background) {
        env_.background = background_.runner();
    }
    if (!env_.seal) {
        env_.seal = [](const std::filesystem::path& plain) {
            return RecordingContainer::protect(plain);
        };
    }
    isMicrophoneReminderEnabled_ = storedMicrophoneReminderEnabled(*env_.settings);
    refreshSources();
    refreshPermissions();

    // The reminder may outlive a call into the model only through these, which check the life.
    std::weak_ptr<Life> life = life_;
    // The callbacks are set before the reminder is started or stopped below, so whatever it
    // reports from then on finds a receiver.
    MicrophoneReminder& reminder = *env_.reminder;
    reminder.isRecording = [this, life] { return !life.expired() && isBusy(); };
    reminder.respond = [this, life](const MicrophoneOffer& offer, bool startRecording) {
        if (!life.expired()) handleReminderResponse(offer, startRecording);
    };
    reminder.ended = [this, life](int32_t key) {
        if (!life.expired()) handleReminderEnded(key);
    };
    reminder.authorizationDenied = [this, life] {
        if (!life.expired()) handleNotificationsDenied();
    };
    if (isMicrophoneReminderEnabled_)
        reminder.start();
    else
        reminder.stop();
    installDeviceObservers();
    // The failure may be reported on an engine thread, so it is copied into a main-thread job
    // instead of touching the model directly.
    auto hop = mainThreadHop();
    env_.engine->setStorageFailureHandler([this, hop](const StorageFailure& failure) {
        hop([this, failure] { trackStorageFailed(failure); });
    });
}

RecorderModel::~RecorderModel() {
    // Pending scheduler tasks are cancelled and the callbacks that capture this are emptied here,
    // while all members are still alive. Jobs already posted are stopped by the life check
    // instead.
    stopTimer();
    if (recoveryRetry_) recoveryRetry_->cancel();
    if (settleTask_) settleTask_->cancel();
    env_.devices->onChange = nullptr;
    env_.devices->onUpdate = nullptr;
    MicrophoneReminder& reminder = *env_.reminder;
    reminder.isRecording = nullptr;
    reminder.respond = nullptr;
    reminder.ended = nullptr;
    reminder.authorizationDenied = nullptr;
}

void RecorderModel::post(std::function<void()> job) {
    std::weak_ptr<Life> life = life_;
    main_.post([life, job = std::move(job)] {
        if (!life.expired()) job();
    });
}

// The returned function captures no model pointer, only the scheduler and a weak life, so a worker
// can hold and call it after the model is gone; the job is then dropped. The scheduler itself must
// outlive such callers.
std::function<void(std::function<void()>)> RecorderModel::mainThreadHop() {
    std::weak_ptr<Life> life = life_;
    platform::Scheduler* main = &main_;
    return [life, main](std::function<void()> job) {
        main->post([life, job = std::move(job)] {
            if (!life.expired()) job();
        });
    };
}

void RecorderModel::setSelectedMicrophoneID(const std::string& id) {
    // The old value is copied because publish overwrites the field. Observers are notified even
    // for the same id, but a running test is restarted only when the id really changed.
    const std::string before = selectedMicrophoneID_;
    publish(selectedMicrophoneID_, id);
    if (selectedMicrophoneID_ != before) restartTestIfRunning();
}

void RecorderModel::setErrorMessage(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message));
}

void RecorderModel::setNotice(std::optional<Notice> notice) {
    publish(notice_, std::move(notice));
}

bool RecorderModel::isBusy() const {
    return state_ == State::starting || state_ == State::recording || state_ == State::paused ||
           state_ == State::saving;
}

bool RecorderModel::canStart() const {
    return !selectedMicrophoneID_.empty() && !isBusy();
}

std::string RecorderModel::elapsedText() const {
    // Minutes are not folded into hours: 3725 seconds gives 3725 / 60 = 62 and 3725 % 60 = 5, so
    // the text is "62:05".
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(elapsedSeconds_ / 60),
                  static_cast<long long>(elapsedSeconds_ % 60));
    return text;
}

void RecorderModel::pushLevel(float level, std::vector<float>& history) {
    // Clamps first, then trims the oldest entries: with 24 levels stored, a new one makes 25 and
    // the first is erased. It does not notify, so callers can push to both histories and notify
    // once.
    history.push_back(std::clamp(level, 0.0f, 1.0f));
    if (history.size() > kLevelHistory)
        history.erase(history.begin(),
                      history.begin() + static_cast<long>(history.size() - kLevelHistory));
}

void RecorderModel::resetLevels() {
    publish(microphoneLevels_, std::vector<float>(kLevelHistory, 0.0f));
    publish(applicationLevels_, std::vector<float>(kLevelHistory, 0.0f));
}

// Levels arrive on the pipelines' queues, about twenty a second from each source. They wait in
// a mailbox; the first one into an empty mailbox posts the one main-thread job that takes all
// that arrived meanwhile, in order. Test levels are dropped once the test has ended.
LevelHandler RecorderModel::levelHandler(bool microphone, bool testOnly) {
    std::weak_ptr<Life> life = life_;
    std::shared_ptr<LevelMailbox> mailbox = levelMailbox_;
    platform::Scheduler* main = &main_;
    return [this, life, mailbox, main, microphone, testOnly](float level) {
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            mailbox->levels.push_back({level, microphone, testOnly});
            // The size is tested after the push, under the same lock. If three levels arrive
            // before the job runs, the first sees size 1 and posts, while the others see 2 and 3
            // and return.
            if (mailbox->levels.size() > 1) return;
        }
        main->post([this, life, mailbox] {
            std::vector<PendingLevel> levels;
            {
                std::lock_guard<std::mutex> lock(mailbox->mutex);
                // Swapping empties the mailbox under the lock, so the next level posts a fresh
                // job, and the pipelines are not held up while the histories are updated.
                levels.swap(mailbox->levels);
            }
            if (life.expired()) return;
            bool changed = false;
            for (const PendingLevel& l : levels) {
                if (l.testOnly && !isTesting_) continue;
                pushLevel(l.level, l.microphone ? microphoneLevels_ : applicationLevels_);
                changed = true;
            }
            if (changed) changes_.notify();
        });
    };
}

void RecorderModel::startTimer() {
    // Cancelling any earlier timer first keeps a single one pending, so a second start cannot make
    // the seconds count twice as fast.
    stopTimer();
    std::weak_ptr<Life> life = life_;
    timer_ = main_.postAfter(std::chrono::seconds(1), [this, life] {
        if (!life.expired()) timerFired();
    });
}

void RecorderModel::stopTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

// One firing of the repeating one-second timer: the next period starts now.
void RecorderModel::timerFired() {
    // Rearming comes first, so the timer goes on until stopTimer. Only the recording state adds a
    // second, which keeps the count still if a firing lands in another state.
    startTimer();
    if (state_ == State::recording) publish(elapsedSeconds_, elapsedSeconds_ + 1);
}

void RecorderModel::setMicrophoneReminderEnabled(bool enabled) {
    publish(isMicrophoneReminderEnabled_, enabled);
    (void)env_.settings->setBool(kMicrophoneReminderEnabledKey, enabled);
    if (enabled)
        env_.reminder->start();
    else
        env_.reminder->stop();
}

const std::vector<std::string>& meetingApplicationIdentifiers() {
    // Built once, on the first call, and returned by reference. Entries are all lower case, and an
    // added one has to be as well.
    static const std::vector<std::string> identifiers = {
        "us.zoom.xos",
        "com.microsoft.teams2",
        "com.microsoft.teams",
        "cisco-systems.spark",
        "com.cisco.webexmeetingsapp",
        "com.tinyspeck.slackmacgap",
        "com.hnc.discord",
        "com.logmein.gotomeeting",
        "com.ringcentral.glip",
        "com.electron.dialpad",
        "com.electron.8x8---virtual-office",
        "org.jitsi.jitsi-meet",
        "com.electron.lark",
        "com.tencent.meeting",
        "com.tencent.tencentmeeting",
        "com.alibaba.dingtalkmac",
        "net.whatsapp.whatsapp",
        "ru.keepcoder.telegram",
        "com.tdesktop.telegram",
        "org.whispersystems.signal-desktop",
        "com.viber.osx",
        "im.riot.app",
        "com.apple.facetime",
        "com.google.chrome",
        "com.apple.safari",
        "com.microsoft.edgemac",
        "org.mozilla.firefox",
        "company.thebrowser.browser",
        "com.brave.browser",
        "com.operasoftware.opera",
        "com.vivaldi.vivaldi",
    };
    return identifiers;
}

}  // namespace bv
