/*
 * Keeps a vector of recordings and, beside it, a multiset holding one case-folded title per listed
 * item. Single insertions, removals and changes adjust the multiset by the title concerned, while
 * whole-list changes end in recount(), which rebuilds it from the vector. uniqueTitle() consults
 * the multiset alone, so a title altered through the pointer from find() must go through change()
 * to be counted.
 */
#include "app/store/library/recording_list.h"

#include "app/store/library/recording_titles.h"
#include "platform/text/unicode_text.h"

#include <algorithm>
#include <utility>

namespace bv {

void RecordingList::replace(std::vector<RecordingItem> items) {
    items_ = std::move(items);
    recount();
}

void RecordingList::clear() {
    items_.clear();
    titlesInUse_.clear();
}

RecordingItem* RecordingList::find(const std::filesystem::path& url) {
    auto listed = std::find_if(items_.begin(), items_.end(),
                               [&](const RecordingItem& item) { return item.url == url; });
    // Points into the vector's storage, so inserting, removing, sorting or replacing items makes
    // it stale.
    return listed == items_.end() ? nullptr : &*listed;
}

void RecordingList::insertByDate(RecordingItem item) {
    // The binary search needs the list sorted newest first. With dates 9, 7, 7, 5 a new 7 lands at
    // index 1, ahead of both equals.
    auto at = std::partition_point(items_.begin(), items_.end(), [&](const RecordingItem& other) {
        return other.created > item.created;
    });
    titlesInUse_.insert(platform::caseFoldedForComparison(item.title));
    items_.insert(at, std::move(item));
}

void RecordingList::removeIf(const std::function<bool(const RecordingItem&)>& drop) {
    std::erase_if(items_, [&](const RecordingItem& item) {
        if (!drop(item)) return false;
        // Erasing by iterator takes one entry; erasing by key would take all equal ones. With
        // "Talk" and "talk" listed, dropping one must leave the other's title in use.
        auto title = titlesInUse_.find(platform::caseFoldedForComparison(item.title));
        if (title != titlesInUse_.end()) titlesInUse_.erase(title);
        return true;
    });
}

void RecordingList::change(RecordingItem& item, const std::function<void(RecordingItem&)>& change) {
    // The old title has to be released before the callback runs, as it can't be looked up once
    // overwritten.
    auto title = titlesInUse_.find(platform::caseFoldedForComparison(item.title));
    if (title != titlesInUse_.end()) titlesInUse_.erase(title);
    change(item);
    titlesInUse_.insert(platform::caseFoldedForComparison(item.title));
}

void RecordingList::edit(const std::function<void(std::vector<RecordingItem>&)>& edit) {
    edit(items_);
    recount();
}

void RecordingList::sort(
    const std::function<bool(const RecordingItem&, const RecordingItem&)>& before) {
    std::stable_sort(items_.begin(), items_.end(), before);
}

std::vector<RecordingItem> RecordingList::takeItems() {
    titlesInUse_.clear();
    return std::exchange(items_, {});
}

std::string RecordingList::uniqueTitle(const std::string& title) const {
    return uniqueTitleAmongFolded(title, titlesInUse_);
}

void RecordingList::recount() {
    // The old set's nodes are taken over: most titles fit in the room of the one before.
    std::unordered_multiset<std::string> old = std::move(titlesInUse_);
    titlesInUse_.clear();
    titlesInUse_.reserve(items_.size());
    // Folding is dear next to a stat; titles seldom change between scans. The folds of titles no
    // longer listed are dropped once they could outnumber the list.
    for (const auto& item : items_) {
        auto known = folds_.find(item.title);
        if (known == folds_.end())
            known = folds_.emplace(item.title, platform::caseFoldedForComparison(item.title)).first;
        if (old.empty()) {
            titlesInUse_.insert(known->second);
            continue;
        }
        auto node = old.extract(old.begin());
        // A node's value is writable only while outside the set; inserting it again hashes the new
        // title. With 3 old nodes and 5 items, three are refilled and two allocated.
        node.value() = known->second;
        titlesInUse_.insert(std::move(node));
    }
    // For 10 items the limit is 84 entries, so the 85th triggers the pruning.
    if (folds_.size() > 2 * items_.size() + 64) {
        std::unordered_map<std::string, std::string> folds;
        folds.reserve(items_.size());
        for (const auto& item : items_) {
            auto known = folds_.find(item.title);
            // Extracting empties the slot, so a second item with the same title finds nothing and
            // is skipped.
            if (known != folds_.end()) folds.insert(folds_.extract(known));
        }
        folds_ = std::move(folds);
    }
}

}  // namespace bv
