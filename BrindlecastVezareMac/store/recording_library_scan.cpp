// The folder scan of RecordingLibrary: listing, items, titles, pruning.
#include "BrindlecastVezareMac/store/recording_container.h"
#include "BrindlecastVezareMac/store/recording_library.h"
#include "BrindlecastVezareMac/store/recording_library_listing.h"
#include "BrindlecastVezareMac/store/recording_titles.h"
#include "platform/file_times.h"

#include <algorithm>
#include <set>

namespace bv {
namespace fs = std::filesystem;

// Turns the files of the recordings folder into the published item list and writes what it learns
// back to the ledger. refresh() drives it: sealed containers become items first, plain files
// follow in the places held for them, and the sorted list then gets its titles and delivery
// details. The helpers work on the shared ledger_, and the two that can change it from here report
// that through ledgerChanged, so one save at the end covers durations, titles and dropped entries.
// Titles have to be given before ledger details are copied into the items, or a new title would
// show one refresh late.
struct RecordingLibrary::Member {
    fs::path url;
    bool sealed = false;
};

namespace {

// The platform's most distant past: 0001-01-01T00:00:00Z.
constexpr Date kDistantPast{std::chrono::sys_days(std::chrono::year(1) / 1 / 1)};

// Handles a name that may carry folders and leaves a leading dot alone: "a.b/c" and "a/.wav" come
// back whole, since their last dot is not inside the final name, while "a/b.wav" gives "a/b".
std::string withoutExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
        return name;
    return name.substr(0, dot);
}

std::string extensionOf(const fs::path& url) {
    std::string ext = url.extension().string();
    // path::extension() keeps the dot, so ".wav" becomes "wav"; an empty one is returned early
    // because substr(1) on an empty string throws.
    return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

std::optional<RecordingItem> RecordingLibrary::sealedItem(const Member& member, bool& ledgerChanged,
                                                          std::string& originalName) {
    auto header = RecordingContainer::readHeader(member.url);
    // The caller lists nothing for an unreadable header, and since originalName stays empty, a
    // plain file of the same recording is still shown.
    if (!header) return std::nullopt;
    const std::string name = member.url.filename().string();
    RecordingItem item;
    item.url = member.url;
    auto entry = ledger_.recordings.find(name);
    // Opening the container to measure its audio is the costly path, so a stored duration wins. A
    // measured one goes into the ledger and spares later scans the work; a failed one is not
    // stored, so the next refresh tries again.
    if (entry != ledger_.recordings.end() && entry->second.duration) {
        item.duration = entry->second.duration;
    } else if (auto opened = RecordingContainer::open(member.url)) {
        item.duration = probe_.durationOfBytes(opened->audio);
        if (item.duration) {
            ledger_.setDuration(*item.duration, name);
            ledgerChanged = true;
        }
    }
    originalName = header->originalFileName;
    item.title = item.defaultTitle = withoutExtension(header->originalFileName);
    item.pathExtension = safeAudioExtension(header.value());
    auto size = RecordingContainer::payloadSize(member.url);
    // An unreadable payload size shows as 0 and does not drop the item.
    item.size = size ? size.value() : 0;
    item.created = header->createdUtc;
    // Looked up afresh, because setDuration() may have changed the map since the first search. A
    // recording without an entry counts as waiting.
    auto now = ledger_.recordings.find(name);
    item.status = now == ledger_.recordings.end() ? DeliveryStatus::waiting : now->second.status;
    return item;
}

RecordingItem RecordingLibrary::plainItem(const Member& member) {
    RecordingItem item;
    item.url = member.url;
    platform::FileStatus status;
    if (!platform::statFile(member.url, status)) {
        item.size = status.size;
        item.created = status.created    ? *status.created
                       : status.modified ? *status.modified
                                         : kDistantPast;
    } else {
        item.created = kDistantPast;
    }
    item.duration = plainDuration(member.url, item.size);
    auto entry = ledger_.recordings.find(member.url.filename().string());
    item.status =
        entry == ledger_.recordings.end() ? DeliveryStatus::waiting : entry->second.status;
    // A fallback from the file name; withLedgerInfo() replaces it when the ledger has a title.
    item.title = item.defaultTitle = member.url.stem().string();
    item.pathExtension = extensionOf(member.url);
    return item;
}

std::optional<double> RecordingLibrary::plainDuration(const fs::path& url, uint64_t size) {
    auto cached = durations_.find(url);
    // The path and the size together decide whether a measurement still holds, so a file that has
    // grown is measured again. A failed measurement is kept too: an absent value at the same size
    // is returned without another probe.
    if (cached != durations_.end() && cached->second.size == size) return cached->second.seconds;
    std::optional<double> seconds = probe_.durationOfFile(url);
    durations_[url] = PlainDuration{size, seconds};
    return seconds;
}

void RecordingLibrary::giveDefaultTitles(std::vector<RecordingItem>& items, bool& ledgerChanged) {
    // All existing titles are gathered before the first new one is made, so a default given to an
    // old recording cannot clash with the title of a newer one.
    std::vector<std::string> inUse;
    for (const auto& item : items) {
        auto title = ledger_.displayTitle(item.fileName());
        if (title) inUse.push_back(*title);
    }
    // Oldest first, so the oldest of several same-minute recordings keeps the plain title.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (ledger_.displayTitle(it->fileName())) continue;
        std::string title = uniqueTitle(defaultRecordingTitle(std::nullopt, it->created), inUse);
        ledger_.setDefaultTitle(title, it->fileName());
        // Needed within the same pass: two untitled recordings with the same default title would
        // otherwise both get it.
        inUse.push_back(title);
        ledgerChanged = true;
    }
}

RecordingItem RecordingLibrary::withLedgerInfo(RecordingItem item) const {
    auto entry = ledger_.recordings.find(item.fileName());
    // Deliveries come from the ledger alone, so an item without an entry leaves with none.
    item.deliveries.clear();
    if (entry == ledger_.recordings.end()) return item;
    const auto& e = entry->second;
    // The user's title comes before the stored default, and that before the name taken from the
    // file. The default is copied even when a user's title hides it, so it is at hand if that
    // title is cleared.
    if (e.title)
        item.title = *e.title;
    else if (e.defaultTitle)
        item.title = *e.defaultTitle;
    if (e.defaultTitle) item.defaultTitle = *e.defaultTitle;
    if (e.deliveries) {
        item.deliveries = *e.deliveries;
        // Newest delivery first; those with equal times keep their ledger order.
        std::stable_sort(item.deliveries.begin(), item.deliveries.end(),
                         [](const Delivery& a, const Delivery& b) { return a.sentAt > b.sentAt; });
    }
    return item;
}

void RecordingLibrary::refresh() {
    platform::FolderResult folder = folder_();
    if (!folder.ok()) {
        // Without a folder the list empties, yet the ledger is left untouched, so titles and
        // deliveries are still there when the folder is back.
        items_.clear();
        changes_.notify();
        return;
    }
    std::vector<std::string> names;
    bool listed = listFolder(folder.path, false, names);

    bool ledgerChanged = false;
    std::vector<Member> plain;
    std::vector<RecordingItem> items;
    std::set<std::string> memberNames;
    std::set<std::string> sealedOriginals;
    for (const auto& name : names) {
        auto kind = libraryMemberKind(name);
        if (kind == MemberKind::none) continue;
        // Noted before the file is read, which is what protects the entry of an unreadable
        // container from the pruning below.
        memberNames.insert(name);
        Member member{folder.path / name, kind == MemberKind::sealed};
        if (!member.sealed) {
            plain.push_back(member);
            items.emplace_back();  // placeholder keeps the listing order
            continue;
        }
        std::string original;
        if (auto item = sealedItem(member, ledgerChanged, original)) {
            items.push_back(std::move(*item));
            sealedOriginals.insert(original);
        }
    }
    // Plain files second, so one whose container is already in place (its deletion failed after
    // sealing) is recognised and not listed twice; protectLegacyRecordings() removes it.
    size_t next = 0;
    std::vector<RecordingItem> ordered;
    ordered.reserve(items.size());
    for (auto& item : items) {
        // An empty url marks a placeholder. For example, the listing a.wav, b.bcrecording, with
        // a.wav as the original name in b, gives a placeholder and b; the placeholder takes
        // plain[0], is found among the sealed originals and is skipped, leaving b alone.
        if (!item.url.empty()) {
            ordered.push_back(std::move(item));
            continue;
        }
        // Advances before the duplicate test, so a skipped file still uses up its placeholder and
        // later ones stay matched.
        const Member& member = plain[next++];
        if (sealedOriginals.count(member.url.filename().string())) continue;
        ordered.push_back(plainItem(member));
    }
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const RecordingItem& a, const RecordingItem& b) { return a.created > b.created; });
    giveDefaultTitles(ordered, ledgerChanged);
    for (auto& item : ordered) item = withLedgerInfo(std::move(item));
    items_ = std::move(ordered);
    changes_.notify();

    // Only entries whose file is gone are dropped: not after a failed listing, not for a file
    // whose header could not be read this time, not while sealing moves entries.
    if (!isProtecting_ && listed) {
        for (auto it = ledger_.recordings.begin(); it != ledger_.recordings.end();) {
            if (memberNames.count(it->first)) {
                ++it;
            } else {
                // erase() returns the following entry, which keeps the loop valid. A folder that
                // was listed but holds no recordings therefore empties the ledger.
                it = ledger_.recordings.erase(it);
                ledgerChanged = true;
            }
        }
    }
    if (ledgerChanged) saveLedger();
}

}  // namespace bv
