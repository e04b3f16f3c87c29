#pragma once

#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace bv {

// Decides which recording's delivery history popover is open, whether it is the detailed one,
// and when it opens and closes: hover on a delivered badge opens it, 0.25 s after the pointer
// left both badge and popover it closes; another row's popover opens 0.1 s after the open one
// closed; "Details…" pins it open until the next mouse press outside every popover, and that
// press is swallowed. One per recordings pane; main thread only; time and delays come from the
// scheduler, so the rules run on a virtual clock in tests.
class DeliveryHistoryPresenter {
  public:
    using Url = std::filesystem::path;
    static constexpr std::chrono::milliseconds kHideDelay{250};
    static constexpr std::chrono::milliseconds kReopenDelay{100};
    static constexpr std::chrono::milliseconds kSwallowWindow{300};

    explicit DeliveryHistoryPresenter(platform::Scheduler& mainThread);
    ~DeliveryHistoryPresenter();

    const std::optional<Url>& shown() const { return shown_; }
    bool detailed() const { return detailed_; }
    bool pinned() const { return pinned_; }
    // Notifies after every change of shown() or detailed().
    platform::Observable& changes() { return changes_; }

    // The pointer entered (true) or left (false) a row's badge or its open popover; a row
    // passes true only for a badge of a recording with deliveries, or for its popover.
    void setHovering(bool hovering, const Url& url);
    // The popover went away without the presenter asking (Escape, the window lost focus).
    void popoverClosed(const Url& url);
    // The row's "Details…" action.
    void showDetails(const Url& url);
    // Every mouse press of the application. Returns true when the press is swallowed: it
    // neither reaches the control under it nor reopens the popover.
    bool handleClick(bool insidePopover);
    // Whether the application's mouse monitor is needed (installed once "Details…" ran).
    bool wantsClickMonitor() const { return wantsMonitor_; }

  private:
    void show(const Url& url, bool detailed);
    void hideAfterHover(const Url& url);
    void finishShow(const Url& url, bool detailed);
    void setShown(std::optional<Url> url);

    platform::Scheduler& main_;
    platform::Lifetime life_;
    platform::Observable changes_;
    std::optional<Url> shown_;
    bool detailed_ = false;
    std::optional<Url> hovered_;
    bool pinned_ = false;
    bool wantsMonitor_ = false;
    platform::Scheduler::Clock::time_point swallowUntil_{};
};

}  // namespace bv
