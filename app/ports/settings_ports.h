#pragma once

#include "platform/threads/observable.h"

#include <functional>
#include <string>
#include <system_error>

// What the settings sheet switches beyond the settings store: updates and the login item. The
// application adapts its updater and its autostart entry to these; tests set their own.
namespace bv {

class UpdatesPort {
  public:
    virtual ~UpdatesPort() = default;

    // Without one (no feed address or key) the sheet shows no update setting.
    virtual bool hasController() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    // Notifies after every change of the values above.
    virtual platform::Observable& changes() = 0;
};

}  // namespace bv

namespace bv::recorder {

// The login item as the sheet switches it.
struct LoginItemSwitch {
    std::function<std::error_code(bool on)> set;
    std::function<bool()> isOn;
};

// A user-facing description of a failed switch to `on`.
std::string launchAtLoginErrorText(std::error_code error, bool on);

}  // namespace bv::recorder
