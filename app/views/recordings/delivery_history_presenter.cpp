/*
 * Keeps at most one popover shown while hover, pinning and delayed steps compete for it. Changes
 * of the shown recording go through setShown, which notifies the observers. A posted step is not
 * withdrawn when the state changes; hideAfterHover and finishShow check the state again when they
 * run.
 */
#include "app/views/recordings/delivery_history_presenter.h"

namespace bv {

DeliveryHistoryPresenter::DeliveryHistoryPresenter(platform::Scheduler& mainThread)
    : main_(mainThread) {}

DeliveryHistoryPresenter::~DeliveryHistoryPresenter() = default;

void DeliveryHistoryPresenter::setShown(std::optional<Url> url) {
    shown_ = std::move(url);
    changes_.notify();
}

void DeliveryHistoryPresenter::setHovering(bool hovering, const Url& url) {
    if (hovering) {
        hovered_ = url;
        if (shown_ == url || pinned_) return;
        show(url, false);
        return;
    }
    // A late leave from row A, after row B was entered, must not clear B.
    if (hovered_ != url) return;
    hovered_.reset();
    life_.postAfter(main_, kHideDelay, [this, url] { hideAfterHover(url); });
}

void DeliveryHistoryPresenter::hideAfterHover(const Url& url) {
    if (hovered_ == url || shown_ != url || pinned_) return;
    setShown(std::nullopt);
}

void DeliveryHistoryPresenter::show(const Url& url, bool detailed) {
    if (!shown_) {
        detailed_ = detailed;
        setShown(url);
        return;
    }
    // The open popover closes before the next one opens.
    pinned_ = false;
    setShown(std::nullopt);
    life_.postAfter(main_, kReopenDelay, [this, url, detailed] { finishShow(url, detailed); });
}

void DeliveryHistoryPresenter::finishShow(const Url& url, bool detailed) {
    if (shown_) return;
    if (hovered_ != url && !pinned_) return;
    detailed_ = detailed;
    setShown(url);
}

void DeliveryHistoryPresenter::showDetails(const Url& url) {
    if (shown_ == url) {
        detailed_ = true;
        changes_.notify();
    } else {
        show(url, true);
    }
    // Set after show, which drops the pin when it closes another popover; finishShow then accepts
    // this recording even without hover.
    pinned_ = true;
    wantsMonitor_ = true;
}

void DeliveryHistoryPresenter::popoverClosed(const Url& url) {
    if (shown_ != url) return;
    if (pinned_) swallowUntil_ = main_.now() + kSwallowWindow;
    pinned_ = false;
    setShown(std::nullopt);
}

bool DeliveryHistoryPresenter::handleClick(bool insidePopover) {
    if (insidePopover) return false;
    // When a pinned popover was closed from outside, one press within the next 300 ms is still
    // swallowed.
    if (!pinned_ && main_.now() >= swallowUntil_) return false;
    pinned_ = false;
    swallowUntil_ = {};
    if (shown_) setShown(std::nullopt);
    return true;
}

}  // namespace bv
