#pragma once

#include "BrindlecastVezareMac/shell/app_models.h"
#include "BrindlecastVezareMac/shell/update_controller.h"
#include "platform/observable.h"

#include <functional>
#include <memory>

namespace platform {
class SettingsStore;
}

namespace bv {

class DialogService;

// The application's side of updates. Without a feed address and a public key it is inert: no
// controller, no update item or setting anywhere, canCheckForUpdates() false. With them it
// owns an UpdateController, mirrors whether a check can start, keeps the automatic-check
// setting, and holds back the relaunch that installs an update while the recorder is busy
// (starting, recording, paused or saving) until it no longer is. Main thread only.
class Updater {
  public:
    Updater(UpdateConfig config, platform::SettingsStore& settings, DialogService& dialogs);
    ~Updater();

    static constexpr const char* kAutomaticChecksKey = "SUEnableAutomaticChecks";

    bool hasController() const { return controller_ != nullptr; }
    UpdateController* controller() const { return controller_.get(); }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // Off unless the user switched it on; writes without a controller change nothing.
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // A check the user asked for (menus, settings): brings the application forward first.
    void checkForUpdates();
    // Follows the recorder: a held installation runs once the recorder is no longer busy.
    void observe(RecorderPort& recorder);
    // Asked before an installing relaunch. While the recorder is busy: keeps `installation`
    // (replacing a kept one), tells the user, and answers true. Otherwise answers false: the
    // caller installs now.
    bool postponeRelaunch(std::function<void()> installation);
    bool hasPendingInstall() const { return static_cast<bool>(pendingInstall_); }

    // Brings the application forward (set by the application).
    std::function<void()> activate;
    platform::Observable& changes() { return changes_; }

    static const char* deferralMessage() { return "The update will install after this recording"; }
    static const char* deferralInformativeText() {
        return "Brindlecast Vezare restarts to finish updating once the recording is saved.";
    }

  private:
    void recorderChanged();

    platform::SettingsStore& settings_;
    DialogService& dialogs_;
    std::unique_ptr<UpdateController> controller_;
    bool canCheckForUpdates_ = false;
    bool isRecording_ = false;
    std::function<void()> pendingInstall_;
    RecorderPort* recorder_ = nullptr;
    platform::Observable::Subscription recordingSubscription_;
    platform::Observable changes_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the deferred alert checks it
};

}  // namespace bv
