#include "app/store/recording_library.h"

#include "app/store/recording_container.h"
#include "app/store/recording_damage.h"
#include "app/store/recording_file_io.h"
#include "app/store/recording_library_listing.h"
#include "app/store/recording_titles.h"
#include "app/store/store_log.h"
#include "platform/unicode_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace bv {
namespace fs = std::filesystem;

namespace {

// Results are handed to the main thread in batches, at most one per this interval: each batch
// updates the list and its views once.
constexpr auto kMeasurementBatchInterval = std::chrono::milliseconds(200);

size_t measuringWorkers() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

}  // namespace

// The queues shared by the measuring workers and the library. Headers go first: they put
// recordings on the list, lengths only complete them.
struct RecordingLibrary::Measurements {
    std::mutex mutex;
    std::deque<HeaderJob> headerJobs;
    std::deque<MeasureJob> jobs;
    std::vector<HeaderRead> headers;
    std::vector<MeasureResult> results;
    size_t workers = 0;
    std::shared_ptr<KnownDamage> knownDamage;  // workers remember, the library looks up
    bool takePosted = false;
    bool stopped = false;
    std::optional<platform::Scheduler::Clock::time_point> lastTake;
};

RecordingLibrary::RecordingLibrary(FolderOperation folder, std::optional<fs::path> ledgerURL,
                                   platform::Scheduler& mainThread, RecordingKeyProvider& keys,
                                   platform::AudioProbe& probe, BackgroundRunner background,
                                   FirstScan firstScan, platform::SettingsStore* settings)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      probe_(probe),
      keys_(keys),
      background_(background ? std::move(background)
                             : BackgroundRunner([this](std::function<void()> job) {
                                   runner_.run(std::move(job));
                               })),
      // The edits a run could not save are kept for the next start only for the application's
      // own ledger, not for one a caller names.
      keeper_(ledgerURL, kLedgerFileName, mainThread,
              ledgerURL ? nullptr
                        : std::make_shared<platform::EditJournal>(
                              "transfer-state", platform::EditJournal::standardFolders())),
      measurements_(std::make_shared<Measurements>()) {
    knownDamage_ = std::make_shared<KnownDamage>(settings);
    measurements_->knownDamage = knownDamage_;
    keeper_.whenCarriedRemovals([this](const std::vector<fs::path>& urls) { removeFiles(urls); });
    keeper_.load(background_);
    // First, before any edit asked meanwhile: the list is filled in before the edits run on it.
    keeper_.deferredUntilLoaded([this] { ledgerArrived(); }, false);
    if (firstScan == FirstScan::now) refresh();
}

RecordingLibrary::~RecordingLibrary() {
    finishWrites();  // first: the ledger on disk must not wait for a worker's file
    std::lock_guard lock(measurements_->mutex);
    measurements_->stopped = true;  // workers end after the file at hand
}

void RecordingLibrary::finishWrites() {
    if (!closing_) {
        closing_ = true;
        // Before any wait: a budget that runs out or a disk that hangs finds them kept.
        keeper_.keepUnsaved(false);
        if (keeper_.finishEditsBeforeClosing(kLedgerWaitAtEnd)) {
            finishAdditions();  // reads what is still on the way at once
            finishRemovals();
            takeSealBeforeClosing(kLedgerWaitAtEnd);
        }
    }
    if (keeper_.dirty()) keeper_.save();  // lengths measured since the last save
    keeper_.finish();
}

void RecordingLibrary::whenLedgerLoaded(std::function<void()> then) {
    keeper_.whenLoaded(std::move(then));
}

std::optional<fs::path> RecordingLibrary::ledgerURL() const {
    return keeper_.url();
}

std::optional<fs::path> RecordingLibrary::ledgerSetAside() const {
    return keeper_.setAside();
}

size_t RecordingLibrary::ledgerEntriesLeftOut() const {
    return keeper_.entriesLeftOut();
}

// Not those whose delivery is not known yet: they may have been sent.
std::vector<RecordingItem> RecordingLibrary::unsentItems() const {
    std::vector<RecordingItem> out;
    for (const auto& item : list_.items())
        if (item.status == DeliveryStatus::waiting) out.push_back(item);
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

// Thread-safe: the disk only. The file's status is taken after its header is read, so a file
// deleted meanwhile is not listed.
RecordingLibrary::AdditionRead RecordingLibrary::readAddition(const fs::path& url,
                                                              const FolderOperation& folder) {
    AdditionRead read;
    platform::FolderResult found = folder();
    read.inFolder =
        found.ok() && (found.path / url.filename()).lexically_normal() == url.lexically_normal();
    if (RecordingContainer::isContainerPath(url)) read.header = readHeader(HeaderJob{0, url});
    platform::FileStatus status;
    if (!platform::statFile(url, status)) read.status = status;
    if (read.header && !read.header->seen.originalName.empty()) {
        const fs::path original = url.parent_path() / read.header->seen.originalName;
        std::error_code ec;
        read.originalPresent = fs::symlink_status(original, ec).type() != fs::file_type::not_found;
    }
    return read;
}

// What the file is, and whether it is there, is learnt on a worker; the addition completes when
// that comes back.
void RecordingLibrary::addRecording(const fs::path& url, const std::optional<std::string>& app,
                                    Date startedAt, std::function<void(bool)> done) {
    if (keeper_.deferredUntilLoaded([=, this] { addRecording(url, app, startedAt, done); })) return;
    Addition addition{url, app, startedAt, std::move(done), std::make_shared<Slot<AdditionRead>>()};
    std::weak_ptr<int> alive = alive_;
    background_(
        [this, alive, slot = addition.read, url, folder = folder_, &mainThread = mainThread_] {
            AdditionRead read = readAddition(url, folder);
            {
                std::lock_guard lock(slot->mutex);
                slot->value = std::move(read);
            }
            mainThread.post([this, alive] {
                if (!alive.expired()) finishAdditions();
            });
        });
    additions_.push_back(std::move(addition));
    finishAdditions();
}

// Additions whose files are read, in the order asked, so that default titles are told apart as
// they would be one by one; one still being read holds those after it.
void RecordingLibrary::finishAdditions() {
    while (!additions_.empty()) {
        std::optional<AdditionRead> read;
        {
            std::lock_guard lock(additions_.front().read->mutex);
            read = std::move(additions_.front().read->value);
        }
        // At the end of a run the file on its way is read here instead.
        if (!read && closing_) read = readAddition(additions_.front().url, folder_);
        if (!read) return;
        Addition addition = std::move(additions_.front());
        additions_.pop_front();
        const bool listed = add(addition, *read);
        if (addition.done && !closing_) addition.done(listed);
    }
}

bool RecordingLibrary::add(const Addition& addition, const AdditionRead& read) {
    const fs::path& url = addition.url;
    const HeaderRead* header = read.header ? &*read.header : nullptr;
    if (header && !read.status) {
        changes_.notify();  // deleted while its header was read: nothing to list or title
        return false;
    }
    if (header) retireReplacedPlain(url, header->seen.originalName, read.originalPresent);
    // Unique among the other titles: one already listed gives its own up first.
    auto giveTitle = [&] {
        keeper_.setDefaultTitle(
            list_.uniqueTitle(defaultRecordingTitle(addition.app, addition.startedAt)),
            url.filename().string());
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
    std::optional<RecordingItem> made = itemFor(url, read);
    if (!made) {
        changes_.notify();
        return false;
    }
    RecordingItem item = withLedgerInfo(std::move(*made));
    const bool known = applyMeasured(item);
    MeasureJob job{item.url, RecordingContainer::isContainerPath(item.url), item.size};
    list_.insertByDate(std::move(item));  // newest first; among equal dates the new one first
    changes_.notify();
    if (!known && !queued_.count(job.url)) measure({job});
    return true;
}

void RecordingLibrary::updateItems(const std::set<std::string>& fileNames) {
    for (auto& item : list_.itemsToChange()) {
        if (!fileNames.count(item.fileName())) continue;
        list_.change(
            item, [this](RecordingItem& changed) { changed = withLedgerInfo(std::move(changed)); });
    }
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

// Deletes the files; the ledger entries and list items of those now gone go with them. A file
// that was already missing counts as gone: the user asked for it to go.
std::set<fs::path> RecordingLibrary::unlinkAll(const std::vector<fs::path>& urls) {
    std::set<fs::path> gone;
    for (const auto& url : urls) {
        if (::unlink(url.c_str()) == 0 || errno == ENOENT) gone.insert(url);
    }
    return gone;
}

// The files go on a worker (a slow disk must not hold the window); their entries and listings
// go when it is done, in the order asked.
void RecordingLibrary::removeFiles(const std::vector<fs::path>& urls) {
    Removal removal{urls, std::make_shared<Slot<std::set<fs::path>>>()};
    std::weak_ptr<int> alive = alive_;
    background_([this, alive, urls, slot = removal.gone, &mainThread = mainThread_] {
        std::set<fs::path> gone = unlinkAll(urls);
        {
            std::lock_guard lock(slot->mutex);
            slot->value = std::move(gone);
        }
        mainThread.post([this, alive] {
            if (!alive.expired()) finishRemovals();
        });
    });
    removals_.push_back(std::move(removal));
    finishRemovals();
}

void RecordingLibrary::finishRemovals() {
    while (!removals_.empty()) {
        std::optional<std::set<fs::path>> done;
        {
            std::lock_guard lock(removals_.front().gone->mutex);
            done = std::move(removals_.front().gone->value);
        }
        // At the end of a run the files on their way out go here instead.
        if (!done && closing_) done = unlinkAll(removals_.front().urls);
        if (!done) return;
        removals_.pop_front();
        removed(*done);
    }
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

void RecordingLibrary::measure(std::vector<MeasureJob> jobs, std::vector<HeaderJob> headers) {
    if (jobs.empty() && headers.empty()) return;
    size_t start = 0;
    {
        std::lock_guard lock(measurements_->mutex);
        for (auto& job : jobs) {
            queued_.insert(job.url);
            measurements_->jobs.push_back(std::move(job));
        }
        for (auto& header : headers) measurements_->headerJobs.push_back(std::move(header));
        // A worker already running may be held for long by one recording (an hour-long file, a
        // stalled disk), so it is not counted on for what waits: new work gets workers of its
        // own, up to the limit.
        const size_t waiting = measurements_->jobs.size() + measurements_->headerJobs.size();
        const size_t limit = measuringWorkers();
        if (limit > measurements_->workers)
            start = std::min(waiting, limit - measurements_->workers);
        measurements_->workers += start;
    }
    std::weak_ptr<int> alive = alive_;
    auto take = [this, alive] {
        if (!alive.expired()) takeMeasurements();
    };
    for (size_t i = 0; i < start; ++i)
        background_([shared = measurements_, &probe = probe_, &keys = keys_,
                     &mainThread = mainThread_,
                     take] { work(shared, probe, keys, mainThread, take); });
}

std::vector<RecordingLibrary::HeaderRead> RecordingLibrary::takeReadHeaders() {
    std::vector<HeaderRead> reads;
    std::lock_guard lock(measurements_->mutex);
    reads.swap(measurements_->headers);
    return reads;
}

void RecordingLibrary::dropHeaderJobs() {
    std::lock_guard lock(measurements_->mutex);
    measurements_->headerJobs.clear();
}

// One worker: reads headers, then measures, until both queues are empty; hands what it learns to
// the main thread in batches.
void RecordingLibrary::work(std::shared_ptr<Measurements> shared, platform::AudioProbe& probe,
                            RecordingKeyProvider& keys, platform::Scheduler& mainThread,
                            std::function<void()> take) {
    for (;;) {
        std::optional<HeaderJob> header;
        MeasureJob job;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped || (shared->jobs.empty() && shared->headerJobs.empty())) {
                --shared->workers;
                return;
            }
            if (!shared->headerJobs.empty()) {
                header = std::move(shared->headerJobs.front());
                shared->headerJobs.pop_front();
            } else {
                job = std::move(shared->jobs.front());
                shared->jobs.pop_front();
            }
        }
        std::optional<HeaderRead> read;
        std::optional<MeasureResult> result;
        if (header)
            read = readHeader(*header);
        else
            result = measureAndRemember(job, *shared, probe, keys);
        bool post = false;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(shared->mutex);
            if (read) shared->headers.push_back(std::move(*read));
            if (result) shared->results.push_back(std::move(*result));
            post = !shared->takePosted;
            shared->takePosted = true;
            if (post && shared->lastTake) {
                auto since = mainThread.now() - *shared->lastTake;
                if (since < kMeasurementBatchInterval)
                    delay = std::chrono::ceil<std::chrono::milliseconds>(kMeasurementBatchInterval -
                                                                         since);
            }
        }
        if (post) mainThread.postAfter(delay, take);
    }
}

// Measures on a worker, and remembers a sealed file that cannot be measured for as long as it
// stays as it was before it was read.
RecordingLibrary::MeasureResult RecordingLibrary::measureAndRemember(const MeasureJob& job,
                                                                     Measurements& shared,
                                                                     platform::AudioProbe& probe,
                                                                     RecordingKeyProvider& keys) {
    platform::FileStatus before;
    const bool stated = job.sealed && !platform::statFile(job.url, before);
    MeasureResult result = measureOne(job, probe, keys, [&shared] {
        std::lock_guard lock(shared.mutex);
        return shared.stopped;
    });
    if (stated && result.found)
        shared.knownDamage->remember(job.url, before.size, before.modified, *result.found);
    return result;
}

RecordingLibrary::MeasureResult RecordingLibrary::measureOne(
    const MeasureJob& job, platform::AudioProbe& probe, RecordingKeyProvider& keys,
    const std::function<bool()>& cancelled) {
    MeasureResult result{job, std::nullopt, std::nullopt, false, false, std::nullopt};
    auto unreadable = [&result](const RecordingContainerError& error) {
        result.damage = unreadableRecordingText(error);
        result.unreadable = true;
        return result;
    };
    if (job.sealed) {
        // Authenticated piece by piece, then measured from what the demuxer reads of it: memory
        // stays flat whatever the recording's length, and a stop ends the pass within a piece.
        auto opened = RecordingContainer::openAudio(job.url, keys, cancelled);
        if (!opened) {
            const auto& error = opened.error();
            // A keyring that is locked or away says nothing about the file, nor does a stop.
            if (error.kind == RecordingContainerError::Kind::keyUnavailable ||
                (error.kind == RecordingContainerError::Kind::fileSystem &&
                 error.fileError == std::errc::operation_canceled))
                result.retry = true;
            else if (isFileUnreadable(opened.error()))
                return unreadable(opened.error());
            else
                result.damage = unreadableRecordingText(error);
            if (error.finding == RecordingContainerError::Finding::cutShort)
                result.found = KnownDamage::Found::cutShort;
            else if (error.finding == RecordingContainerError::Finding::altered)
                result.found = KnownDamage::Found::altered;
            return result;
        }
        result.seconds = probe.durationOfSource(*opened.value());
        if (!result.seconds) result.found = KnownDamage::Found::undecodable;
    } else {
        // The decoder opens the file as it likes (and would wait for good on a FIFO that took
        // this one's place): it is handed only a regular file this process can read.
        FileReader reader;
        if (auto ec = reader.open(job.url))
            return unreadable(RecordingContainerError::fileSystem(ec));
        result.seconds = probe.durationOfFile(job.url);
    }
    if (!result.seconds) result.damage = kUndecodableAudioText;
    return result;
}

void RecordingLibrary::takeMeasurements() {
    std::vector<HeaderRead> headers;
    std::vector<MeasureResult> results;
    {
        std::lock_guard lock(measurements_->mutex);
        headers.swap(measurements_->headers);
        results.swap(measurements_->results);
        measurements_->takePosted = false;
        measurements_->lastTake = mainThread_.now();
    }
    if (!headers.empty()) takeHeaders(std::move(headers));
    measured(std::move(results));
    keeper_.saveNowAndThen(!queued_.empty());
}

void RecordingLibrary::measured(std::vector<MeasureResult> results) {
    std::unordered_map<std::string, const MeasureResult*> byURL;
    for (const auto& result : results) {
        queued_.erase(result.job.url);
        if (result.retry) continue;
        measured_[result.job.url] =
            Measured{result.job.size, result.seconds, result.damage, result.unreadable};
        byURL[result.job.url.native()] = &result;
    }
    if (byURL.empty()) return;
    for (auto& item : list_.itemsToChange()) {
        auto found = byURL.find(item.url.native());
        if (found == byURL.end() || found->second->job.size != item.size) continue;
        const MeasureResult& result = *found->second;
        item.duration = result.seconds;
        item.damage = result.damage;
        item.unreadable = result.unreadable;
        // Only for a recording still listed: a deleted one must not get an entry back.
        if (result.job.sealed && result.seconds)
            keeper_.setDuration(*result.seconds, item.fileName());
    }
    changes_.notify();
}

}  // namespace bv
