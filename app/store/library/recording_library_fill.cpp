// A scan of RecordingLibrary whose headers are read in the background: the list fills in batches
// as they come in.
#include "app/store/library/library_file_work.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_titles.h"
#include "app/store/library_membership.h"

#include <algorithm>
#include <unordered_set>

namespace bv {
namespace fs = std::filesystem;

namespace {

// Until every header is in, an untitled recording shows the default title of its date; numbers
// that tell same-minute recordings apart are given once all of them are known.
RecordingItem withTitleSoFar(RecordingItem item, const RecordingLedger& ledger) {
    if (!ledger.displayTitle(item.fileName()))
        item.title = item.defaultTitle = defaultRecordingTitle(std::nullopt, item.created);
    return item;
}

}  // namespace

void RecordingLibrary::listInBackground(std::vector<fs::path> unread,
                                        std::vector<RecordingItem>& listed,
                                        const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) scan_.listing.emplace(names[i], i + 1);
    // A recording listed before keeps its place while its header is read again.
    std::unordered_map<std::string, const RecordingItem*> before;
    for (const auto& item : list_.items()) before.emplace(item.url.native(), &item);
    // Their headers are on the way (scan_.pending).
    for (auto& url : unread) {
        auto old = before.find(url.native());
        if (old != before.end()) listed.push_back(*old->second);
    }
    std::vector<LibraryFileWork::MeasureJob> jobs;
    for (auto& item : listed) {
        const bool sealed = libraryMemberKind(item.fileName()) == MemberKind::sealed;
        if (!sealed) scan_.plainByName.emplace(item.fileName(), item.url);
        item = withTitleSoFar(withLedgerInfo(std::move(item)), keeper_.ledger());
        if (toMeasure(item)) jobs.push_back(LibraryFileWork::measureJob(item));
    }
    list_.replace(std::move(listed));
    sortItems();
    changes_.notify();
    files_->measure(std::move(jobs));
}

// `reads`: headers read for this scan.
void RecordingLibrary::takeHeaders(std::vector<LibraryScan::Header> reads) {
    std::vector<RecordingItem> items;  // those read for this scan, in the order read
    std::set<fs::path> sealedPlain;    // plain files whose containers just came in
    std::vector<LibraryFileWork::MeasureJob> jobs;
    for (auto& read : reads) {
        const fs::path url = read.seen.item.url;
        if (read.stated) headers_[url.native()] = read.seen;
        if (!scan_.pending.erase(url.native())) continue;
        auto plain = scan_.plainByName.find(read.seen.originalName);
        if (plain != scan_.plainByName.end()) sealedPlain.insert(plain->second);
        RecordingItem item =
            withTitleSoFar(withLedgerInfo(std::move(read.seen.item)), keeper_.ledger());
        if (toMeasure(item)) jobs.push_back(LibraryFileWork::measureJob(item));
        items.push_back(std::move(item));
    }
    if (items.empty()) return;
    list_.edit([&](std::vector<RecordingItem>& listed) {
        std::unordered_map<std::string, size_t> at;
        for (size_t i = 0; i < listed.size(); ++i) at.emplace(listed[i].url.native(), i);
        for (auto& item : items) {
            auto found = at.find(item.url.native());
            if (found != at.end()) {
                listed[found->second] = std::move(item);
            } else {
                at.emplace(item.url.native(), listed.size());
                listed.push_back(std::move(item));
            }
        }
        std::erase_if(listed,
                      [&](const RecordingItem& item) { return sealedPlain.count(item.url); });
    });
    sortItems();
    if (scan_.pending.empty()) {
        finishScan();
    } else {
        changes_.notify();
    }
    files_->measure(std::move(jobs));
}

// Every header is in: the list is in its final order, and untitled recordings get their titles
// for good, oldest first as in a scan read at once.
void RecordingLibrary::finishScan() {
    bool ledgerChanged = joinCutSeals([this] {
        std::unordered_set<std::string> names;
        for (const auto& [name, place] : scan_.listing) names.insert(name);
        return names;
    });
    if (!keeper_.isLoaded()) {
        namesBeforeLedger_.clear();
        for (const auto& [name, place] : scan_.listing) namesBeforeLedger_.insert(name);
    }
    list_.edit([&](std::vector<RecordingItem>& items) {
        giveDefaultTitles(items, ledgerChanged);
        for (auto& item : items) item = withLedgerInfo(std::move(item));
    });
    scan_.listing.clear();
    scan_.plainByName.clear();
    changes_.notify();
    if (ledgerChanged) keeper_.save();
}

// The ledger is in: what was listed before it learns its titles, deliveries and stored lengths in
// place (the rows stay, in their order), and, when the scan had ended, untitled recordings get
// their titles for good and entries a cut seal left behind join their recordings, as a scan
// that ended after the ledger would have done. A scan still on its way does that when it ends.
// Runs before the edits that waited for the ledger.
void RecordingLibrary::ledgerArrived() {
    std::unordered_set<std::string> present = std::move(namesBeforeLedger_);
    namesBeforeLedger_.clear();
    if (closing_) return;
    const bool scanEnded = scan_.number > 0 && !files_->isListingFolder() && scan_.pending.empty();
    bool ledgerChanged = false;
    if (scanEnded) ledgerChanged = joinCutSeals([&] { return std::move(present); });
    std::vector<LibraryFileWork::MeasureJob> jobs;
    list_.edit([&](std::vector<RecordingItem>& items) {
        if (scanEnded) giveDefaultTitles(items, ledgerChanged);
        for (auto& item : items) {
            item = withLedgerInfo(std::move(item));
            if (toMeasure(item)) jobs.push_back(LibraryFileWork::measureJob(item));
        }
    });
    changes_.notify();  // isListing() may have ended
    if (ledgerChanged) keeper_.save();
    files_->measure(std::move(jobs));
}

// Newest first; equal dates in the order of the folder's listing, as a scan read at once has
// them, with recordings added meanwhile first.
void RecordingLibrary::sortItems() {
    auto rank = [this](const RecordingItem& item) -> size_t {
        auto found = scan_.listing.find(item.fileName());
        return found == scan_.listing.end() ? 0 : found->second;
    };
    list_.sort([&](const RecordingItem& a, const RecordingItem& b) {
        if (a.created != b.created) return a.created > b.created;
        return rank(a) < rank(b);
    });
}

}  // namespace bv
