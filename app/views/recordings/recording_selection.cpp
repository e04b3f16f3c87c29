/*
 * Decides which recordings a filter shows and keeps the set of selected paths in step with the
 * library. `reconcile` compares the new items with what its previous run remembered, removes and
 * adds paths, trims the set to the filter and then remembers the new state. Clicks edit the same
 * set between runs, while the select-all state and the selected items are worked out from it and
 * the visible list on demand.
 */
#include "app/views/recordings/recording_selection.h"

namespace bv {

const char* filterName(RecordingFilter filter) {
    switch (filter) {
        case RecordingFilter::unsent:
            return "unsent";
        case RecordingFilter::sent:
            return "sent";
        case RecordingFilter::all:
            break;
    }
    return "all";
}

const char* filterTitle(RecordingFilter filter) {
    switch (filter) {
        case RecordingFilter::unsent:
            return "Unsent";
        case RecordingFilter::sent:
            return "Sent";
        case RecordingFilter::all:
            break;
    }
    return "All";
}

bool isVisibleUnder(RecordingFilter filter, const RecordingItem& item) {
    switch (filter) {
        // A recording whose delivery is not known yet is in neither: it may have been sent.
        case RecordingFilter::unsent:
            return item.status == DeliveryStatus::waiting;
        case RecordingFilter::sent:
            return item.status == DeliveryStatus::sent;
        case RecordingFilter::all:
            break;
    }
    return true;
}

std::vector<const RecordingItem*> RecordingSelection::visibleItems(
    const std::vector<RecordingItem>& items, RecordingFilter filter) {
    // The pointers lead into `items` and are good only until that vector changes.
    std::vector<const RecordingItem*> visible;
    visible.reserve(items.size());
    for (const auto& item : items) {
        if (isVisibleUnder(filter, item)) visible.push_back(&item);
    }
    return visible;
}

void RecordingSelection::reconcile(const std::vector<RecordingItem>& items,
                                   RecordingFilter filter) {
    // A waiting recording that cannot be sent is left out, so turning damaged looks the same as no
    // longer waiting and deselects it below.
    UrlSet waitingNow;
    for (const auto& item : items) {
        if (item.status == DeliveryStatus::waiting && item.sendable())
            waitingNow.insert(item.url.native());
    }
    // Only paths that were waiting last time are dropped here, so a sent recording the user
    // selected by hand stays selected.
    for (const auto& url : knownWaiting_) {
        if (!waitingNow.count(url)) selection_.erase(url);  // sent or deleted since
    }
    // `known_` still holds the previous run's paths. With A and B waiting on the first run both
    // are selected; if the user deselects A and C arrives, the next run adds only C, because A is
    // known.
    for (const auto& url : waitingNow) {
        if (!known_.count(url)) selection_.insert(url);  // new and waiting
    }
    // Comes after the additions: a new recording hidden by the filter is dropped again, and being
    // known from now on, it is not selected later by itself.
    keepVisible(items, filter);
    known_.clear();
    // One listed before its delivery was known is new, for this, once it is.
    for (const auto& item : items)
        if (item.deliveryKnown()) known_.insert(item.url.native());
    knownWaiting_ = std::move(waitingNow);
}

void RecordingSelection::filterChanged(const std::vector<RecordingItem>& items,
                                       RecordingFilter filter) {
    keepVisible(items, filter);
}

void RecordingSelection::keepVisible(const std::vector<RecordingItem>& items,
                                     RecordingFilter filter) {
    UrlSet kept;
    kept.reserve(selection_.size());
    for (const auto& item : items) {
        if (isVisibleUnder(filter, item) && selection_.count(item.url.native()))
            kept.insert(item.url.native());
    }
    // Built anew from `items`, so paths that have left the library go as well.
    selection_ = std::move(kept);
}

void RecordingSelection::toggle(const RecordingItem& item) {
    const std::string& url = item.url.native();
    // `erase` returns how many it removed: 1 means the item was selected and is now off, 0 means
    // it may be added.
    if (!selection_.erase(url) && item.deliveryKnown()) selection_.insert(url);
}

void RecordingSelection::selectAllPressed(const std::vector<const RecordingItem*>& visible) {
    // Read once before the loop, which changes the set the answer depends on.
    bool allOn = selectAllState(visible) == CheckState::on;
    for (const auto* item : visible) {
        if (allOn) {
            selection_.erase(item->url.native());
        } else if (item->sendable()) {
            selection_.insert(item->url.native());
        }
    }
}

CheckState RecordingSelection::selectAllState(
    const std::vector<const RecordingItem*>& visible) const {
    size_t selected = 0;
    bool sendableLeftOut = false;
    for (const auto* item : visible) {
        bool in = selection_.count(item->url.native()) != 0;
        selected += in ? 1 : 0;
        if (!in && item->sendable()) sendableLeftOut = true;
    }
    // With two sendable items selected and a damaged one not, the state is on; with only the
    // damaged one selected it is mixed. An empty list is off.
    if (selected == 0) return CheckState::off;
    return sendableLeftOut ? CheckState::mixed : CheckState::on;
}

std::vector<RecordingItem> RecordingSelection::selectedItems(
    const std::vector<const RecordingItem*>& visible) const {
    // Copies, so the result stays usable when the library's items change.
    std::vector<RecordingItem> selected;
    for (const auto* item : visible) {
        if (selection_.count(item->url.native())) selected.push_back(*item);
    }
    return selected;
}

}  // namespace bv
