#include "app/store/library/recording_library.h"

#include "app/store/library/library_file_work.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_titles.h"
#include "app/store/library_membership.h"
#include "app/store/store_log.h"
#include "platform/text/unicode_text.h"

#include <unordered_set>

namespace bv {
namespace fs = std::filesystem;

RecordingLibrary::RecordingLibrary(platform::FolderOperation folder,
                                   std::optional<fs::path> ledgerURL,
                                   platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                                   platform::AudioProbe& probe,
                                   platform::BackgroundRunner background, FirstScan firstScan,
                                   platform::SettingsStore* settings)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      keys_(keys),
      lostKeyNames_(keys.lostRecordings()),
      // The edits a run could not save are kept for the next start only for the application's
      // own ledger, not for one a caller names.
      keeper_(ledgerURL, kLedgerFileName, mainThread,
              ledgerURL ? nullptr : std::make_shared<platform::EditJournal>(standardJournal()),
              folder_),
      // Without a runner given, the sealing pass keeps to its own worker.
      sealing_(std::make_unique<LibrarySealing>(folder_, mainThread, keeper_, keys, background,
                                                [this] { refresh(); })),
      files_(std::make_unique<LibraryFileWork>(folder_, mainThread, probe, keys,
                                               std::move(background), settings)) {
    files_->whenRead(
        [this](std::vector<LibraryFileWork::ScanHeader> reads) {
            // Those of an earlier scan only teach what their files hold.
            std::vector<LibraryScan::Header> current;
            for (auto& read : reads) {
                if (read.scan == scan_.number)
                    current.push_back(std::move(read.header));
                else if (read.header.stated)
                    headers_[read.header.seen.item.url.native()] = std::move(read.header.seen);
            }
            if (!current.empty()) takeHeaders(std::move(current));
        },
        [this](std::vector<LibraryFileWork::MeasureResult> results) {
            std::vector<fs::path> urls;
            for (const auto& result : results)
                if (!result.retry) urls.push_back(result.job.url);
            measured(urls);
            keeper_.saveNowAndThen(files_->measuring() > 0);
        });
    keeper_.whenCarriedRemovals([this](const std::vector<fs::path>& urls) { removeFiles(urls); });
    // The key changed, or a seal used the one held before a change: the rows say it anew.
    lostKeyWatch_ = keys_.watchLostRecordings(
        [this, rescan = life_.guard([this] { refresh(); })] { mainThread_.post(rescan); });
    // On the file work's workers, which exist by now (it is made last, to go first).
    keeper_.load([&files = *files_](std::function<void()> job) { files.run(std::move(job)); });
    // First, before any edit asked meanwhile: the list is filled in before the edits run on it.
    keeper_.deferredUntilLoaded([this] { ledgerArrived(); }, false);
    if (firstScan == FirstScan::now) refresh();
}

platform::EditJournal RecordingLibrary::standardJournal() {
    return platform::EditJournal("transfer-state", platform::EditJournal::standardFolders());
}

// Then files_ goes first of all, stopping its workers after the file at hand.
RecordingLibrary::~RecordingLibrary() {
    keys_.removeLostRecordingsWatch(lostKeyWatch_);
    finishWrites();  // first: the ledger on disk must not wait for a worker's file
}

// Once: the owner's call at the end of a run, else the destructor's. What could not be written
// is named once, and the disk not waited for twice.
void RecordingLibrary::finishWrites() {
    if (closing_) return;
    closing_ = true;
    sealing_->close();
    files_->beginClosing();
    // Before any wait: a budget that runs out or a disk that hangs finds them kept.
    keeper_.keepUnsaved(false);
    if (keeper_.finishEditsBeforeClosing(kLedgerWaitAtEnd)) {
        files_->finishBeforeClosing();  // reads and deletes what is still on the way at once
        sealing_->takeSealBeforeClosing(kLedgerWaitAtEnd);
    }
    if (keeper_.dirty()) keeper_.save();  // lengths measured since the last save
    keeper_.finish();
}

void RecordingLibrary::whenLedgerLoaded(std::function<void()> then) {
    keeper_.whenLoaded(std::move(then));
}

bool RecordingLibrary::isListing() const {
    return !scanned_ || !keeper_.isLoaded() || files_->isListingFolder() || !scan_.pending.empty();
}

size_t RecordingLibrary::pendingMeasurements() const {
    return files_->measuring() + scan_.pending.size() + (files_->isListingFolder() ? 1 : 0);
}

// Not those whose delivery is not known yet: they may have been sent.
std::vector<RecordingItem> RecordingLibrary::unsentItems() const {
    std::vector<RecordingItem> out;
    for (const auto& item : list_.items())
        if (item.status == DeliveryStatus::waiting && !item.lostKey) out.push_back(item);
    return out;
}

// A sealed recording that took a plain file's place (its save, or the recovery of its capture
// folder): the plain file's entry moves to it where it holds something of the user's, and goes
// otherwise, so no entry is left without its file; a listing of the plain file goes too.
// `plainPresent`: whether a worker found the plain file still there.
void RecordingLibrary::retireReplacedPlain(const fs::path& sealedURL, const std::string& plainName,
                                           bool plainPresent) {
    if (plainName.empty() || plainPresent) return;  // its header could not be read; or not replaced
    const std::string sealedName = sealedURL.filename().string();
    if (plainName == sealedName || libraryMemberKind(plainName) != MemberKind::plain) return;
    const fs::path plainURL = sealedURL.parent_path() / plainName;
    list_.removeIf([&](const RecordingItem& item) { return item.url == plainURL; });
    keeper_.retirePlain(plainName, sealedName);
}

// What the file is, and whether it is there, is learnt on a worker; the addition completes when
// that comes back, after those asked before it, so that default titles are told apart as they
// would be one by one.
void RecordingLibrary::addRecording(const fs::path& url, const std::optional<std::string>& app,
                                    Date startedAt, std::function<void(bool)> done) {
    if (keeper_.deferredUntilLoaded([=, this] { addRecording(url, app, startedAt, done); })) return;
    files_->readAddition(url, [this, url, app, startedAt,
                               done = std::move(done)](LibraryFileWork::AdditionRead read) {
        const LibraryScan::Header* header = read.header ? &*read.header : nullptr;
        bool listed = false;
        if (header && !read.status) {
            changes_.notify();  // deleted while its header was read: nothing to list or title
        } else {
            if (header) retireReplacedPlain(url, header->seen.originalName, read.originalPresent);
            listed = add(url, defaultRecordingTitle(app, startedAt),
                         [&] { return itemFor(url, read.inFolder, read.status, header); });
        }
        if (done && !closing_) done(listed);
    });
}

// `make`: the item for the file, when it is one of the library.
bool RecordingLibrary::add(const fs::path& url, const std::string& defaultTitle,
                           const std::function<std::optional<RecordingItem>()>& make) {
    // Unique among the other titles: one already listed gives its own up first.
    auto giveTitle = [&] {
        keeper_.setDefaultTitle(list_.uniqueTitle(defaultTitle), url.filename().string());
        keeper_.save();
    };
    if (RecordingItem* listed = list_.find(url)) {
        list_.change(*listed, [&](RecordingItem& item) {
            giveTitle();
            item = withLedgerInfo(std::move(item));
        });
        changes_.notify();
        return true;
    }
    giveTitle();
    std::optional<RecordingItem> made = make();
    if (!made) {
        changes_.notify();
        return false;
    }
    RecordingItem item = withLedgerInfo(std::move(*made));
    const bool known = applyMeasured(item);
    LibraryFileWork::MeasureJob job = LibraryFileWork::measureJob(item);
    list_.insertByDate(std::move(item));  // newest first; among equal dates the new one first
    changes_.notify();
    if (!known && !files_->isMeasuring(job.url)) files_->measure({job});
    return true;
}

void RecordingLibrary::updateItems(const std::set<std::string>& fileNames) {
    list_.edit([&](std::vector<RecordingItem>& items) {
        for (auto& item : items)
            if (fileNames.count(item.fileName())) item = withLedgerInfo(std::move(item));
    });
}

void RecordingLibrary::rename(const fs::path& url, const std::string& title) {
    std::string trimmed = platform::trimmedWhitespace(title);
    if (keeper_.deferredUntilLoaded([=, this] { rename(url, title); })) {
        keeper_.noteTitle(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                          url.filename().string());
        return;
    }
    keeper_.setTitle(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                     url.filename().string());
    updateItems({url.filename().string()});
    changes_.notify();
}

// The files go on a worker (a slow disk must not hold the window); their entries and listings
// go when it is done, in the order asked. A file that was already missing counts as gone: the
// user asked for it to go.
void RecordingLibrary::removeFiles(const std::vector<fs::path>& urls) {
    files_->unlink(urls, [this](std::set<fs::path> gone) { removed(gone); });
}

void RecordingLibrary::removed(const std::set<fs::path>& gone) {
    if (gone.empty()) return;
    const bool listing = !scan_.pending.empty();
    std::vector<std::string> names;
    for (const auto& url : gone) {
        names.push_back(url.filename().string());
        scan_.pending.erase(url.native());  // its header, read before it went, must not list it
    }
    list_.removeIf([&](const RecordingItem& item) { return gone.count(item.url) > 0; });
    keeper_.erase(names);
    if (listing && scan_.pending.empty()) finishScan();
    changes_.notify();
}

void RecordingLibrary::markSent(const std::vector<fs::path>& urls,
                                const std::optional<std::string>& device,
                                const std::optional<std::string>& deviceType,
                                bool deleteAfterSend) {
    markSentAt(urls, device, deviceType, deleteAfterSend, currentDate());
}

// Files sent before the ledger is in go once the delivery is on record in it.
void RecordingLibrary::markSentAt(const std::vector<fs::path>& urls,
                                  const std::optional<std::string>& device,
                                  const std::optional<std::string>& deviceType,
                                  bool deleteAfterSend, Date sentAt) {
    std::vector<std::string> names;
    for (const auto& url : urls) names.push_back(url.filename().string());
    if (keeper_.deferredUntilLoaded(
            [=, this] { markSentAt(urls, device, deviceType, deleteAfterSend, sentAt); })) {
        keeper_.noteSent(names, device, deviceType, sentAt);
        if (deleteAfterSend) keeper_.noteRemoval(urls);
        return;
    }
    keeper_.markSent(names, device, deviceType, sentAt);  // on record before any file goes
    updateItems({names.begin(), names.end()});
    if (deleteAfterSend) {
        keeper_.noteRemoval(urls);
        removeFiles(urls);
    }
    changes_.notify();
}

void RecordingLibrary::remove(const std::vector<fs::path>& urls) {
    keeper_.noteRemoval(urls);  // kept from now: the files go once the ledger is in
    if (keeper_.deferredUntilLoaded([=, this] { remove(urls); })) return;
    removeFiles(urls);
    changes_.notify();
}

// `urls`: those just measured.
void RecordingLibrary::measured(const std::vector<fs::path>& urls) {
    if (urls.empty()) return;
    std::unordered_set<std::string> just;
    for (const auto& url : urls) just.insert(url.native());
    list_.edit([&](std::vector<RecordingItem>& items) {
        for (auto& item : items) {
            if (!just.count(item.url.native())) continue;
            const LibraryFileWork::Measured* found = files_->measured(item.url, item.size);
            if (!found) continue;
            item.duration = found->seconds;
            item.damage = found->damage;
            item.unreadable = found->unreadable;
            item.lostKey = found->lostKey;
            // Only for a recording still listed: a deleted one must not get an entry back.
            if (libraryMemberKind(item.fileName()) == MemberKind::sealed && found->seconds)
                keeper_.setDuration(*found->seconds, item.fileName());
        }
    });
    changes_.notify();
}

}  // namespace bv
