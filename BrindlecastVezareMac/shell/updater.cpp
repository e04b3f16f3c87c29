/*
 * Ties an update controller to the application's dialogs, settings and recorder. The constructor
 * builds the controller and wires its callbacks, which turn its state into change notices and its
 * outcomes into dialogs. An installation passes through postponeRelaunch(), which lets it run at
 * once or parks it in pendingInstall_ for recorderChanged() to run later. Until observe() is
 * called the recorder counts as idle, so nothing is held back.
 */
#include "BrindlecastVezareMac/shell/updater.h"

#include "BrindlecastVezareMac/shell/app_version.h"
#include "BrindlecastVezareMac/views/main/dialog_service.h"
#include "platform/app_folders.h"
#include "platform/settings_store.h"

#include <QTimer>

namespace bv {

Updater::Updater(UpdateConfig config, platform::SettingsStore& settings, DialogService& dialogs)
    : settings_(settings), dialogs_(dialogs) {
    if (!config.isComplete()) return;
    auto support = platform::applicationSupportFolder();
    auto folder = support.ok() ? support.path / "Updates" : std::filesystem::path();
    controller_ = std::make_unique<UpdateController>(
        std::move(config), QString::fromLatin1(kAppVersion), folder,
        [this](std::function<void()> installation, QString) {
            // The call passes a copy, so `installation` can still be called here after a false
            // answer.
            if (!postponeRelaunch(installation)) installation();
        });
    controller_->changed = [this] {
        bool can = controller_->canCheck();
        if (can == canCheckForUpdates_) return;
        canCheckForUpdates_ = can;
        changes_.notify();
    };
    controller_->finished = [this](UpdateController::Outcome outcome, bool userInitiated) {
        // Checks the user didn't ask for end silently, failures included.
        if (!userInitiated) return;
        using Outcome = UpdateController::Outcome;
        if (outcome == Outcome::upToDate) {
            dialogs_.showNotice(
                QStringLiteral("You’re up to date!"),
                QStringLiteral("Brindlecast Vezare %1 is currently the newest version available.")
                    .arg(QString::fromLatin1(kAppVersion)));
        } else if (outcome != Outcome::readyToInstall) {
            dialogs_.showNotice(
                QStringLiteral("Update Error!"),
                QStringLiteral("An error occurred while checking for or installing the update."));
        }
    };
    // Set before the check below, so that a change it reports is compared with true.
    canCheckForUpdates_ = true;
    if (automaticallyChecksForUpdates()) controller_->check(false);
}

Updater::~Updater() = default;

bool Updater::automaticallyChecksForUpdates() const {
    return controller_ && settings_.boolForKey(kAutomaticChecksKey).value_or(false);
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    changes_.notify();
    if (!controller_) return;
    (void)settings_.setBool(kAutomaticChecksKey, on);
}

void Updater::checkForUpdates() {
    if (activate) activate();
    if (controller_) controller_->check(true);
}

void Updater::observe(RecorderPort& recorder) {
    // Must come first: recorderChanged() reads through this pointer.
    recorder_ = &recorder;
    recordingSubscription_ = recorder.changes().subscribe([this] { recorderChanged(); });
    recorderChanged();  // the current state at once
}

void Updater::recorderChanged() {
    bool busy = isBusyActivity(recorder_->activity());
    // Only a switch between busy and idle goes further; recording to paused, both busy, stops
    // here.
    if (busy == isRecording_) return;
    isRecording_ = busy;
    if (!busy && pendingInstall_) {
        // Emptied before the call, so a nested recorder change can't run the same installation
        // twice.
        auto installation = std::move(pendingInstall_);
        pendingInstall_ = nullptr;
        installation();
    }
}

bool Updater::postponeRelaunch(std::function<void()> installation) {
    if (!isRecording_) return false;
    pendingInstall_ = std::move(installation);
    std::weak_ptr<int> alive = alive_;
    // Shown from the event loop, after the caller has its answer. The updater may be gone by then,
    // so `alive` is tested before `this` is used.
    QTimer::singleShot(0, [this, alive] {
        if (alive.expired()) return;
        if (activate) activate();
        dialogs_.showNotice(QString::fromLatin1(deferralMessage()),
                            QString::fromLatin1(deferralInformativeText()));
    });
    return true;
}

}  // namespace bv
