#pragma once

#include "app/ports/app_models.h"
#include "app/ports/settings_ports.h"
#include "app/shell/update_controller.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class SettingsStore;
}

namespace bv {

class DialogService;
class UpdateInstallation;

// The application's side of updates. Without a feed address and a public key it is inert: no
// controller, no update item or setting anywhere, canCheckForUpdates() false. With them it
// owns an UpdateController, mirrors whether a check can start, keeps the automatic-check
// setting, asks the user before installing a verified update ("Install and restart" or
// "Later"), and holds back the relaunch that installs it while the recorder is busy (starting,
// recording, paused or saving) or a send is under way, until neither is. Main thread only.
class Updater final : public UpdatesPort {
  public:
    Updater(UpdateConfig config, platform::SettingsStore& settings, DialogService& dialogs,
            UpdatePlaces places = UpdatePlaces::standard());
    ~Updater() override;

    static constexpr const char* kAutomaticChecksKey = "SUEnableAutomaticChecks";

    bool hasController() const override { return controller_ != nullptr; }
    UpdateController* controller() const { return controller_.get(); }
    bool canCheckForUpdates() const override { return canCheckForUpdates_; }
    // A check the user asked for is under way (the main window says so).
    bool isCheckingForUser() const { return checkingForUser_; }
    // Off unless the user switched it on; writes without a controller change nothing.
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;

    // A check the user asked for (menus, settings): brings the application forward first.
    void checkForUpdates() override;
    // Follows the recorder: a held installation runs once the recorder is no longer busy.
    void observe(RecorderPort& recorder);
    // Follows the send flow the same way: `sending` tells whether a send is under way.
    void observeSending(std::function<bool()> sending, platform::Observable& changes);
    // Asked before an installing relaunch. While the recorder or a send is busy: keeps
    // `installation` (replacing a kept one), tells the user, and answers true. Otherwise answers
    // false: the caller installs now.
    bool postponeRelaunch(std::function<void()> installation);
    bool hasPendingInstall() const { return static_cast<bool>(pendingInstall_); }

    // A verified newer version, unpacked in `folder`: asks the user; "Later" drops it.
    void offerUpdate(QString version, std::filesystem::path folder);

    // Brings the application forward (set by the application).
    std::function<void()> activate;
    // Asks whether to install `version` now; `answer(true)` is "Install and restart". The
    // default shows a message box.
    std::function<void(const QString& version, std::function<void(bool)> answer)> ask;
    // Starts installing `folder` (the default swaps the current version and starts the new
    // one); replaced by tests of the flow.
    std::function<void(const QString& version, const std::filesystem::path& folder)> install;
    // Ends the application once the new version has started (set by the application; the
    // default quits the event loop).
    std::function<void()> quit;
    platform::Observable& changes() override { return changes_; }

    static const char* deferralMessage() { return "The update will install after this recording"; }
    static const char* deferralInformativeText() {
        return "Brindlecast Vezare restarts to finish updating once the recording is saved.";
    }
    static QString offerMessage() {
        return QStringLiteral("A new version of Brindlecast Vezare is available");
    }
    static QString offerInformativeText(const QString& version, const QString& current);
    // `installed`: the version that stays installed, the one "current" names after the rollback.
    static QString failureInformativeText(const QString& version, const QString& installed);

    // What a check the user asked for says when it ends without an update to offer: why, and
    // what the user can do. `feed` is the feed's address, `offered` the version the feed named
    // (empty when none was read). Nothing for an update ready to install.
    struct Notice {
        QString message;
        QString informativeText;
    };
    static std::optional<Notice> checkNotice(UpdateController::Outcome outcome, const QUrl& feed,
                                             const QString& offered);

  private:
    void recorderChanged();
    void busyChanged();
    void refreshCanCheck();
    void startInstallation(const QString& version, const std::filesystem::path& folder);
    QString installedVersion() const;

    platform::SettingsStore& settings_;
    DialogService& dialogs_;
    std::unique_ptr<UpdateController> controller_;
    UpdatePlaces places_;
    QUrl feed_;
    std::unique_ptr<UpdateInstallation> installation_;
    bool canCheckForUpdates_ = false;
    bool checkingForUser_ = false;
    bool updating_ = false;  // an offer is open or an installation runs
    bool isRecording_ = false;
    bool isSending_ = false;
    bool wasBusy_ = false;
    std::function<bool()> sending_;
    platform::Observable::Subscription sendingSubscription_;
    std::function<void()> pendingInstall_;
    RecorderPort* recorder_ = nullptr;
    platform::Observable::Subscription recordingSubscription_;
    platform::Observable changes_;
    platform::Lifetime life_;  // the deferred alert and the answer to the offer check it
};

}  // namespace bv
