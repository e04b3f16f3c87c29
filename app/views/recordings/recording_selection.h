#pragma once

#include "app/store/library/recording_item.h"

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

// The recordings list's filter and the selection that follows the library: every recording still
// waiting to be sent is selected when it first appears, leaves the selection once it is sent or
// deleted, and stays deselected when the user deselected it. A damaged recording cannot be sent:
// it leaves the selection when it is found damaged (often only after it first appeared, once
// measured), and Select all passes it over; only the user's own click selects it. One whose
// delivery is not known yet (the ledger is still being read) is not offered at all: nothing
// selects it, and it is selected as a new one once it is known to be waiting. Plain values, no
// Qt.
namespace bv {

enum class RecordingFilter { all, unsent, sent };
enum class CheckState { off, on, mixed };

// "all", "unsent", "sent" (identifiers) and the segment titles "All", "Unsent", "Sent".
const char* filterName(RecordingFilter filter);
const char* filterTitle(RecordingFilter filter);

bool isVisibleUnder(RecordingFilter filter, const RecordingItem& item);

// Recordings by the text of their file path.
using UrlSet = std::unordered_set<std::string>;

class RecordingSelection {
  public:
    // The items of `items` (the library's order) that `filter` keeps.
    static std::vector<const RecordingItem*> visibleItems(const std::vector<RecordingItem>& items,
                                                          RecordingFilter filter);

    // Runs when the list first shows and after every change of the library's items.
    void reconcile(const std::vector<RecordingItem>& items, RecordingFilter filter);
    // A filter change keeps only what the new filter shows; nothing is added.
    void filterChanged(const std::vector<RecordingItem>& items, RecordingFilter filter);

    void toggle(const RecordingItem& item);
    // On: every visible item leaves the selection; off or mixed: every visible item that is
    // sendable joins it.
    void selectAllPressed(const std::vector<const RecordingItem*>& visible);
    // On when something visible is selected and so is every visible item that is sendable.
    CheckState selectAllState(const std::vector<const RecordingItem*>& visible) const;
    // The visible items that are selected, in list order.
    std::vector<RecordingItem> selectedItems(
        const std::vector<const RecordingItem*>& visible) const;

    bool contains(const std::filesystem::path& url) const {
        return selection_.count(url.native()) != 0;
    }
    const UrlSet& selection() const { return selection_; }

  private:
    void keepVisible(const std::vector<RecordingItem>& items, RecordingFilter filter);

    UrlSet selection_;
    UrlSet known_;
    UrlSet knownWaiting_;
};

}  // namespace bv
