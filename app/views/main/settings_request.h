#pragma once

#include "platform/threads/observable.h"

namespace bv {

// Carries the settings command of the menus to the main window's footer, which opens the
// settings sheet and sets pending back to false. Main thread only.
class SettingsRequest {
  public:
    static SettingsRequest& shared() {
        static SettingsRequest instance;
        return instance;
    }

    bool pending() const { return pending_; }
    void setPending(bool pending) {
        pending_ = pending;
        changes_.notify();
    }
    platform::Observable& changes() { return changes_; }

  private:
    bool pending_ = false;
    platform::Observable changes_;
};

}  // namespace bv
