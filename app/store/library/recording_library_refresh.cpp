// The folder scan of RecordingLibrary, on the main thread: what LibraryScan found on a worker
// made into the list, with what the ledger knows, titles and the lengths to measure.
#include "app/store/container/recording_damage.h"
#include "app/store/library/library_file_work.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_titles.h"
#include "app/store/library_membership.h"
#include "platform/files/file_times.h"
#include "platform/text/unicode_text.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

namespace bv {
namespace fs = std::filesystem;

namespace {

std::string foldedTitle(const std::string& title) {
    return platform::caseFoldedForComparison(title);
}

// `folder` with the separator that (folder / name) would put before a name.
std::string folderPrefix(const fs::path& folder) {
    std::string prefix = folder.native();
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    return prefix;
}

struct Member {
    fs::path url;
    bool sealed = false;
    std::optional<platform::FileStatus> status;  // as a worker found it
};

// Sealed files whose headers were read before (same size, times and inode) are known (`headers`,
// kept from scan to scan); the others are read in the background, so that the main thread never
// opens one. A known one needs no path of its own: its item has it. Headers of files no longer
// listed are forgotten.
void matchKnownHeaders(const LibraryScan::Listing& listing,
                       std::unordered_map<std::string, LibraryScan::HeaderSeen>& headers,
                       uint64_t scan, std::vector<Member>& members,
                       std::vector<const LibraryScan::HeaderSeen*>& known) {
    // Paths are put together as text here: a std::filesystem::path splits itself into its parts,
    // which costs more than the stat of the file did.
    const std::string prefix = folderPrefix(listing.folder);
    std::string url;
    members.reserve(listing.members.size());
    known.reserve(listing.members.size());
    auto found = listing.members.begin();  // the members are some of the names, in their order
    for (const auto& name : listing.names) {
        auto it = headers.find(url.assign(prefix).append(name));
        if (it != headers.end()) it->second.listedBy = scan;
        if (found == listing.members.end() || found->name != name) continue;
        const LibraryScan::HeaderSeen* seenBefore = nullptr;
        if (found->sealed && it != headers.end() &&
            LibraryScan::stillHolds(it->second, found->status))
            seenBefore = &it->second;
        members.push_back(
            Member{seenBefore ? fs::path() : fs::path(url), found->sealed, found->status});
        known.push_back(seenBefore);
        ++found;
    }
    std::erase_if(headers, [&](const auto& seen) { return seen.second.listedBy != scan; });
}

// The members' items, newest first (equal dates in the folder's order); sealed files whose
// headers are still being read go to `unread` instead. With every header in, the list is made
// anew and the items listed before (`before`) give their storage to it: an item copied over one
// of them allocates next to nothing, and the old list has little to free.
std::vector<RecordingItem> itemsByDate(
    const std::vector<Member>& members, const std::vector<const LibraryScan::HeaderSeen*>& known,
    std::unordered_map<std::string, LibraryScan::HeaderSeen>& readNow,
    std::vector<RecordingItem> before, std::vector<fs::path>& unread) {
    size_t spare = 0;
    std::vector<const Member*> plain;
    std::vector<RecordingItem> items;
    items.reserve(members.size());
    // Views of names held by headers_ and readNow, which stay as they are until the end.
    std::unordered_set<std::string_view> sealedOriginals;
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        if (!member.sealed) {
            plain.push_back(&member);
            items.emplace_back();  // placeholder keeps the listing order
            continue;
        }
        std::string_view original;
        auto read = known[i] ? readNow.end() : readNow.find(member.url.native());
        if (known[i]) {
            if (spare < before.size()) {
                RecordingItem& old = before[spare++];
                old = known[i]->item;
                items.push_back(std::move(old));
            } else {
                items.push_back(known[i]->item);
            }
            original = known[i]->originalName;
        } else if (read != readNow.end()) {
            items.push_back(std::move(read->second.item));
            original = read->second.originalName;
        } else {
            unread.push_back(member.url);
            continue;
        }
        if (!original.empty()) sealedOriginals.insert(original);
    }
    // Plain files second, so one whose container is already in place (its deletion failed after
    // sealing) is recognised and not listed twice; protectLegacyRecordings() removes it.
    size_t next = 0;
    std::vector<size_t> order;  // of `items`: places are sorted, items moved once
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].url.empty()) {
            const Member& member = *plain[next++];
            if (sealedOriginals.count(member.url.filename().native())) continue;
            items[i] = LibraryScan::plainItem(member.url, member.status);
        }
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].created > items[b].created; });
    std::vector<RecordingItem> ordered;
    ordered.reserve(order.size());
    for (size_t i : order) ordered.push_back(std::move(items[i]));
    return ordered;
}

}  // namespace

// What a worker found of the file: whether it is where the library lists, its status (none:
// gone), and a sealed file's header.
std::optional<RecordingItem> RecordingLibrary::itemFor(
    const fs::path& url, bool inFolder, const std::optional<platform::FileStatus>& status,
    const LibraryScan::Header* header) {
    MemberKind kind = libraryMemberKind(url.filename().string());
    if (!inFolder || kind == MemberKind::none || !status || !status->regular) return std::nullopt;
    if (kind == MemberKind::plain) return LibraryScan::plainItem(url, status);
    if (!header) return std::nullopt;  // a plain file's name with the sealed extension
    if (header->stated) headers_[url.native()] = header->seen;
    return header->seen.item;
}

// Fills in what is known of the item's length, or its damage; false when it must be measured.
bool RecordingLibrary::applyMeasured(RecordingItem& item) {
    if (item.damage) return true;
    const bool sealed = libraryMemberKind(item.fileName()) == MemberKind::sealed;
    // Known from the key's record: never opened for it.
    if (sealed && lostKeyNames_->count(item.fileName())) {
        item.damage = kLostKeyText;
        item.lostKey = true;
        return true;
    }
    if (sealed) {
        const RecordingLedger::Entry* entry = keeper_.entry(item.fileName());
        if (entry && entry->duration) {
            item.duration = entry->duration;
            return true;
        }
    }
    const LibraryFileWork::Measured* known = files_->measured(item.url, item.size);
    if (!known) {
        // Remembered from an earlier run: what its header was read with says how the file is.
        auto seen = sealed ? headers_.find(item.url.native()) : headers_.end();
        if (seen == headers_.end()) return false;
        auto found = files_->knownDamage().find(item.fileName(), seen->second.fileSize,
                                                seen->second.modified);
        if (!found) return false;
        item.damage = knownDamageText(*found);
        return true;
    }
    item.duration = known->seconds;
    item.damage = known->damage;
    item.unreadable = known->unreadable;
    item.lostKey = known->lostKey;
    return true;
}

// Whether the item's length is still to be measured (filling in what is known of it): a sealed
// recording's may be stored in the ledger, so it is not measured before the ledger is in.
bool RecordingLibrary::toMeasure(RecordingItem& item) {
    if (applyMeasured(item) || files_->isMeasuring(item.url)) return false;
    return keeper_.isLoaded() || libraryMemberKind(item.fileName()) != MemberKind::sealed;
}

void RecordingLibrary::giveDefaultTitles(std::vector<RecordingItem>& items, bool& ledgerChanged) {
    // Titles are given once, for good: not before the ledger says which recordings have one.
    if (!keeper_.isLoaded()) return;
    std::unordered_multiset<std::string> inUse;
    std::optional<UniqueTitles> titles;
    // Oldest first, so the oldest of several same-minute recordings keeps the plain title.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (keeper_.ledger().displayTitle(it->fileName())) continue;
        if (!titles) {
            for (const auto& item : items) {
                auto title = keeper_.ledger().displayTitle(item.fileName());
                if (title) inUse.insert(foldedTitle(*title));
            }
            titles.emplace(inUse);
        }
        std::string title = titles->take(defaultRecordingTitle(std::nullopt, it->created));
        keeper_.setDefaultTitle(title, it->fileName());
        ledgerChanged = true;
    }
}

RecordingItem RecordingLibrary::withLedgerInfo(RecordingItem item) const {
    item.deliveries.clear();
    if (!keeper_.isLoaded()) {
        // Listed before the ledger is read: whether it was sent is not known, and it shows what an
        // untitled recording shows until its title is known.
        item.status = DeliveryStatus::unknown;
        item.title = item.defaultTitle = defaultRecordingTitle(std::nullopt, item.created);
        return item;
    }
    const RecordingLedger::Entry* entry = keeper_.entry(item.fileName());
    item.status = entry ? entry->status : DeliveryStatus::waiting;
    if (!entry) return item;
    const auto& e = *entry;
    if (e.title)
        item.title = *e.title;
    else if (e.defaultTitle)
        item.title = *e.defaultTitle;
    if (e.defaultTitle) item.defaultTitle = *e.defaultTitle;
    if (e.deliveries) {
        item.deliveries = *e.deliveries;
        std::stable_sort(item.deliveries.begin(), item.deliveries.end(),
                         [](const Delivery& a, const Delivery& b) { return a.sentAt > b.sentAt; });
    }
    return item;
}

// Hands the unknown headers to the workers; returns those already read (by a runner that ran the
// reads at once), by path. The others stay in scan_.pending.
std::unordered_map<std::string, RecordingLibrary::HeaderSeen> RecordingLibrary::readHeaders(
    const std::vector<fs::path>& unknown) {
    std::vector<LibraryFileWork::HeaderJob> jobs;
    for (const auto& url : unknown) {
        scan_.pending.insert(url.native());
        jobs.push_back(LibraryFileWork::HeaderJob{scan_.number, url});
    }
    std::unordered_map<std::string, HeaderSeen> readNow;
    if (jobs.empty()) return readNow;
    files_->measure({}, std::move(jobs));
    for (auto& read : files_->takeReadHeaders()) {
        const std::string url = read.header.seen.item.url.native();
        if (read.header.stated) headers_[url] = read.header.seen;
        if (read.scan == scan_.number && scan_.pending.erase(url))
            readNow.emplace(url, std::move(read.header.seen));
    }
    return readNow;
}

// A seal, or its ledger move, cut short (a kill, a quit) leaves the plain file's entry behind:
// once every header of the folder is known, it joins the sealed recording whose header names
// it, and goes when none does. Not while a pass seals, nor when the folder could not be listed;
// none goes while a header cannot be read (its recording may be the successor). This decides
// when and with what; LedgerKeeper::joinLeftBehind() moves the entries.
bool RecordingLibrary::joinCutSeals(
    const std::function<std::unordered_set<std::string>()>& folderNames) {
    if (!scan_.listed || !keeper_.isLoaded()) return false;  // the ledger's arrival joins them
    if (sealing_->bookRescanAfterPass()) return false;
    // Only a plain file's entry can be joined: the map holds the successors of those alone (in a
    // library sealed long ago, none). Looked up one by one: a set of the ledger's names would
    // cost about as much as the ledger.
    std::unordered_map<std::string, std::string> sealedByOriginal;
    std::set<std::string> successors;
    bool allRead = true;
    for (const auto& [url, seen] : headers_) {
        if (seen.originalName.empty()) {
            allRead = false;
        } else if (libraryMemberKind(seen.originalName) == MemberKind::plain &&
                   keeper_.entry(seen.originalName)) {
            const std::string sealedName = url.substr(url.rfind('/') + 1);
            sealedByOriginal.emplace(seen.originalName, sealedName);
            successors.insert(sealedName);
        }
    }
    // A large ledger is looked through on a worker: the rows of the recordings that took entries
    // over learn of them once they did.
    auto joinedLater = [this, successors = std::move(successors)](size_t changed) {
        if (changed == 0 || closing_) return;
        updateItems(successors);
        changes_.notify();
        keeper_.save();
    };
    return keeper_.joinLeftBehind(std::move(sealedByOriginal), folderNames, allRead,
                                  std::move(joinedLater)) > 0;
}

void RecordingLibrary::refresh() {
    scanned_ = true;
    if (closing_) return;
    lostKeyNames_ = keys_.lostRecordings();
    // The folder is listed without waiting for the ledger (ledgerArrived()). The folder is listed
    // and each member stat'ed on a worker; a scan asked meanwhile replaces the one on its way.
    files_->listForScan([this](Listing listing) {
        if (!closing_) scanListed(std::move(listing));
    });
}

// A scan on the main thread, once a worker has listed the folder: the items are made of what it
// found, the headers the workers must read are handed to them, and the list is published, at
// once when every header is known, in batches as they come in otherwise (listInBackground()).
void RecordingLibrary::scanListed(Listing listing) {
    startScan();
    if (!listing.folderOk) return publishNothing();
    scan_.listed = listing.listed;
    std::vector<Member> members;
    std::vector<const HeaderSeen*> known;
    matchKnownHeaders(listing, headers_, scan_.number, members, known);
    std::vector<fs::path> unknown;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i].sealed && !known[i]) unknown.push_back(members[i].url);
    std::unordered_map<std::string, HeaderSeen> readNow = readHeaders(unknown);
    std::vector<fs::path> unread;
    // Replaced in publish() when every header is in; otherwise listInBackground() keeps some of
    // the items listed before as they are.
    std::vector<RecordingItem> items = itemsByDate(
        members, known, readNow,
        scan_.pending.empty() ? list_.takeItems() : std::vector<RecordingItem>(), unread);
    if (!unread.empty()) return listInBackground(std::move(unread), items, listing.names);
    bool ledgerChanged = joinCutSealsAmong(listing.names);
    giveDefaultTitles(items, ledgerChanged);
    publish(std::move(items), ledgerChanged);
}

// A scan replaces the one before, whose headers may still be on their way: their results no
// longer count (only those of this scan reach takeHeaders()).
void RecordingLibrary::startScan() {
    scan_ = ScanInProgress{scan_.number + 1, {}, {}, {}};
    files_->dropHeaderJobs();
}

// The folder could not be had: nothing is listed, and its ledger entries stay (the folder may
// come back).
void RecordingLibrary::publishNothing() {
    list_.clear();
    changes_.notify();
}

// Entries a cut seal left behind join their recordings now that every header is known
// (joinCutSeals()). Before the ledger is in, the names are kept for its arrival to do it.
bool RecordingLibrary::joinCutSealsAmong(const std::vector<std::string>& names) {
    const bool ledgerChanged = joinCutSeals([&] {  // seldom asked
        return std::unordered_set<std::string>(names.begin(), names.end());
    });
    if (!keeper_.isLoaded()) namesBeforeLedger_ = {names.begin(), names.end()};
    return ledgerChanged;
}

// The items learn what the ledger knows of them (titles, deliveries, stored lengths) and become
// the list the views read; lengths still unknown are measured on workers, and the ledger is
// saved when the scan changed it.
void RecordingLibrary::publish(std::vector<RecordingItem> items, bool ledgerChanged) {
    std::vector<LibraryFileWork::MeasureJob> jobs;
    for (auto& item : items) {
        item = withLedgerInfo(std::move(item));
        if (toMeasure(item)) jobs.push_back(LibraryFileWork::measureJob(item));
    }
    list_.replace(std::move(items));
    changes_.notify();
    if (ledgerChanged) keeper_.save();
    files_->measure(std::move(jobs));
}

}  // namespace bv
