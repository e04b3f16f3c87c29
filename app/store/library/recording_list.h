#pragma once

#include "app/store/library/recording_item.h"

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bv {

// The list of recordings the views read, newest first, and the titles in use among them, which a
// new default title must differ from (compared case-folded). It knows nothing of the folder or of
// the ledger: RecordingLibrary decides what is listed and in which order.
// Threads: one thread (the library's main thread).
class RecordingList {
  public:
    const std::vector<RecordingItem>& items() const { return items_; }

    // The whole list at once, as a scan makes it; the titles in use are counted anew.
    void replace(std::vector<RecordingItem> items);
    void clear();
    // The item listed for `url`, or nothing.
    RecordingItem* find(const std::filesystem::path& url);
    // By date among the others, before those of the same date.
    void insertByDate(RecordingItem item);
    // Drops the items `drop` picks, and their titles.
    void removeIf(const std::function<bool(const RecordingItem&)>& drop);
    // Changes a listed item through `change`, its title included.
    void change(RecordingItem& item, const std::function<void(RecordingItem&)>& change);
    // `title` made unique among the listed items' titles (uniqueTitleAmongFolded()).
    std::string uniqueTitle(const std::string& title) const;

    // Changes many items at once (a scan filling in its headers, the ledger's arrival): `edit`
    // may change, add, drop and reorder them; the titles in use are counted anew after it.
    void edit(const std::function<void(std::vector<RecordingItem>&)>& edit);
    // Reorders the items (stably) by `before`; titles are not touched.
    void sort(const std::function<bool(const RecordingItem&, const RecordingItem&)>& before);
    // Empties the list and gives its items away, for a caller that makes the next list of their
    // storage and then replace()s it.
    std::vector<RecordingItem> takeItems();

  private:
    void recount();

    std::vector<RecordingItem> items_;
    std::unordered_multiset<std::string> titlesInUse_;    // items' titles, case-folded
    std::unordered_map<std::string, std::string> folds_;  // title -> folded, of the last recount
};

}  // namespace bv
