#include "BrindlecastVezareMac/store/recording_library.h"

#include "BrindlecastVezareMac/store/recording_container.h"
#include "BrindlecastVezareMac/store/recording_damage.h"
#include "BrindlecastVezareMac/store/recording_file_io.h"
#include "BrindlecastVezareMac/store/recording_library_listing.h"
#include "BrindlecastVezareMac/store/recording_titles.h"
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

std::unique_ptr<LedgerFile> ledgerFileFor(const std::optional<fs::path>& explicitURL) {
    if (explicitURL) return std::make_unique<LedgerFile>(*explicitURL);
    platform::FolderResult support = platform::applicationSupportFolder();
    if (!support.ok()) return nullptr;
    return std::make_unique<LedgerFile>(support.path / RecordingLibrary::kLedgerFileName);
}

// Results are handed to the main thread in batches, at most one per this interval: each batch
// updates the list and its views once.
constexpr auto kMeasurementBatchInterval = std::chrono::milliseconds(200);

size_t measuringWorkers() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

std::string folded(const std::string& title) {
    return platform::caseFoldedForComparison(title);
}

void eraseOne(std::unordered_multiset<std::string>& set, const std::string& value) {
    auto it = set.find(value);
    if (it != set.end()) set.erase(it);
}

// What of an entry is the user's own: a title they gave, a delivery.
bool holdsUserInfo(const RecordingLedger::Entry& entry) {
    return entry.title || (entry.deliveries && !entry.deliveries->empty()) ||
           entry.status == DeliveryStatus::sent;
}

void mergeUserInfo(const RecordingLedger::Entry& from, RecordingLedger::Entry& into) {
    if (!into.title) into.title = from.title;
    if (from.deliveries) {
        if (!into.deliveries) into.deliveries.emplace();
        into.deliveries->insert(into.deliveries->end(), from.deliveries->begin(),
                                from.deliveries->end());
        std::stable_sort(into.deliveries->begin(), into.deliveries->end(),
                         [](const Delivery& a, const Delivery& b) { return a.sentAt < b.sentAt; });
    }
    if (from.status == DeliveryStatus::sent) {
        into.status = DeliveryStatus::sent;
        if (from.sentAt && (!into.sentAt || *into.sentAt < *from.sentAt)) into.sentAt = from.sentAt;
    }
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
                                   platform::Scheduler& mainThread, platform::AudioProbe& probe,
                                   BackgroundRunner background, FirstScan firstScan,
                                   platform::SettingsStore* settings)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      probe_(probe),
      background_(background ? std::move(background)
                             : BackgroundRunner([this](std::function<void()> job) {
                                   runner_.run(std::move(job));
                               })),
      ledgerFile_(ledgerFileFor(ledgerURL)),
      measurements_(std::make_shared<Measurements>()) {
    knownDamage_ = std::make_shared<KnownDamage>(settings);
    measurements_->knownDamage = knownDamage_;
    if (ledgerFile_) ledger_ = ledgerFile_->load();
    if (firstScan == FirstScan::now) refresh();
}

RecordingLibrary::~RecordingLibrary() {
    saves_.flush();  // first: the ledger on disk must not wait for a worker's file
    std::lock_guard lock(measurements_->mutex);
    measurements_->stopped = true;  // workers end after the file at hand
}

std::optional<fs::path> RecordingLibrary::ledgerURL() const {
    if (!ledgerFile_) return std::nullopt;
    return ledgerFile_->path();
}

std::optional<fs::path> RecordingLibrary::ledgerSetAside() const {
    if (!ledgerFile_) return std::nullopt;
    fs::path aside = ledgerFile_->setAsidePath();
    if (aside.empty()) return std::nullopt;
    return aside;
}

size_t RecordingLibrary::ledgerEntriesLeftOut() const {
    return ledgerFile_ ? ledgerFile_->entriesLeftOut() : 0;
}

std::vector<RecordingItem> RecordingLibrary::unsentItems() const {
    std::vector<RecordingItem> out;
    for (const auto& item : items_)
        if (item.status == DeliveryStatus::waiting) out.push_back(item);
    return out;
}

void RecordingLibrary::saveLedger() {
    // Failures leave the change in memory; the next successful save writes it.
    ledgerDirty_ = false;
    lastSave_ = mainThread_.now();
    if (!ledgerFile_) return;
    // A copy costs the main thread far less than writing, let alone waiting for the disk.
    saves_.request([file = ledgerFile_.get(), ledger = ledger_] { (void)file->save(ledger); });
}

// A sealed recording that took a plain file's place (its save, or the recovery of its capture
// folder): the plain file's entry moves to it where it holds something of the user's, and goes
// otherwise, so no entry is left without its file; a listing of the plain file goes too.
void RecordingLibrary::retireReplacedPlain(const fs::path& sealedURL) {
    if (!RecordingContainer::isContainerPath(sealedURL)) return;
    auto header = RecordingContainer::readHeader(sealedURL);
    if (!header) return;
    const std::string plainName = header.value().originalFileName;
    const std::string sealedName = sealedURL.filename().string();
    if (plainName == sealedName || libraryMemberKind(plainName) != MemberKind::plain) return;
    const fs::path plainURL = sealedURL.parent_path() / plainName;
    std::error_code ec;
    if (fs::symlink_status(plainURL, ec).type() != fs::file_type::not_found) return;
    std::erase_if(items_, [&](const RecordingItem& item) {
        if (item.url != plainURL) return false;
        eraseOne(titlesInUse_, folded(item.title));
        return true;
    });
    auto old = ledger_.recordings.find(plainName);
    if (old == ledger_.recordings.end()) return;
    const RecordingLedger::Entry entry = std::move(old->second);
    ledger_.recordings.erase(old);
    if (holdsUserInfo(entry)) mergeUserInfo(entry, ledger_.recordings[sealedName]);
}

void RecordingLibrary::addRecording(const fs::path& url, const std::optional<std::string>& app,
                                    Date startedAt) {
    retireReplacedPlain(url);
    auto listed = std::find_if(items_.begin(), items_.end(),
                               [&](const RecordingItem& item) { return item.url == url; });
    if (listed != items_.end()) eraseOne(titlesInUse_, folded(listed->title));
    std::string title = uniqueTitleAmongFolded(defaultRecordingTitle(app, startedAt), titlesInUse_);
    ledger_.setDefaultTitle(title, url.filename().string());
    saveLedger();
    if (listed != items_.end()) {
        *listed = withLedgerInfo(std::move(*listed));
        titlesInUse_.insert(folded(listed->title));
        changes_.notify();
        return;
    }
    std::optional<RecordingItem> made = itemFor(url);
    if (!made) {
        changes_.notify();
        return;
    }
    RecordingItem item = withLedgerInfo(std::move(*made));
    const bool known = applyMeasured(item);
    // Newest first; among equal dates the new one comes first.
    auto at = std::partition_point(items_.begin(), items_.end(), [&](const RecordingItem& other) {
        return other.created > item.created;
    });
    titlesInUse_.insert(folded(item.title));
    MeasureJob job{item.url, RecordingContainer::isContainerPath(item.url), item.size};
    items_.insert(at, std::move(item));
    changes_.notify();
    if (!known && !queued_.count(job.url)) measure({job});
}

void RecordingLibrary::updateItems(const std::set<std::string>& fileNames) {
    for (auto& item : items_) {
        if (!fileNames.count(item.fileName())) continue;
        eraseOne(titlesInUse_, folded(item.title));
        item = withLedgerInfo(std::move(item));
        titlesInUse_.insert(folded(item.title));
    }
}

void RecordingLibrary::rename(const fs::path& url, const std::string& title) {
    std::string trimmed = platform::trimmedWhitespace(title);
    ledger_.setTitle(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                     url.filename().string());
    saveLedger();
    updateItems({url.filename().string()});
    changes_.notify();
}

// Deletes the files; the ledger entries and list items of those now gone go with them. A file
// that was already missing counts as gone: the user asked for it to go.
void RecordingLibrary::removeFiles(const std::vector<fs::path>& urls) {
    std::set<fs::path> gone;
    for (const auto& url : urls) {
        if (::unlink(url.c_str()) == 0 || errno == ENOENT) gone.insert(url);
    }
    if (gone.empty()) return;
    const bool listing = !scan_.pending.empty();
    for (const auto& url : gone) {
        ledger_.recordings.erase(url.filename().string());
        scan_.pending.erase(url.native());  // its header, read before it went, must not list it
    }
    std::erase_if(items_, [&](const RecordingItem& item) {
        if (!gone.count(item.url)) return false;
        eraseOne(titlesInUse_, folded(item.title));
        return true;
    });
    saveLedger();
    if (listing && scan_.pending.empty()) finishScan();
}

void RecordingLibrary::markSent(const std::vector<fs::path>& urls,
                                const std::optional<std::string>& device,
                                const std::optional<std::string>& deviceType,
                                bool deleteAfterSend) {
    std::vector<std::string> names;
    for (const auto& url : urls) names.push_back(url.filename().string());
    ledger_.markSent(names, device, deviceType, currentDate());
    saveLedger();  // the delivery is on record before any file goes
    updateItems({names.begin(), names.end()});
    if (deleteAfterSend) removeFiles(urls);
    changes_.notify();
}

void RecordingLibrary::remove(const std::vector<fs::path>& urls) {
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
        size_t waiting = measurements_->jobs.size() + measurements_->headerJobs.size();
        size_t wanted = std::min(measuringWorkers(), waiting);
        if (wanted > measurements_->workers) start = wanted - measurements_->workers;
        measurements_->workers += start;
    }
    std::weak_ptr<int> alive = alive_;
    auto take = [this, alive] {
        if (!alive.expired()) takeMeasurements();
    };
    for (size_t i = 0; i < start; ++i)
        background_([shared = measurements_, &probe = probe_, &mainThread = mainThread_, take] {
            work(shared, probe, mainThread, take);
        });
}

void RecordingLibrary::dropHeaderJobs() {
    std::lock_guard lock(measurements_->mutex);
    measurements_->headerJobs.clear();
}

// One worker: reads headers, then measures, until both queues are empty; hands what it learns to
// the main thread in batches.
void RecordingLibrary::work(std::shared_ptr<Measurements> shared, platform::AudioProbe& probe,
                            platform::Scheduler& mainThread, std::function<void()> take) {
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
            result = measureAndRemember(job, *shared, probe);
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
                                                                     platform::AudioProbe& probe) {
    platform::FileStatus before;
    const bool stated = job.sealed && !platform::statFile(job.url, before);
    MeasureResult result = measureOne(job, probe, [&shared] {
        std::lock_guard lock(shared.mutex);
        return shared.stopped;
    });
    if (stated && result.found)
        shared.knownDamage->remember(job.url, before.size, before.modified, *result.found);
    return result;
}

RecordingLibrary::MeasureResult RecordingLibrary::measureOne(
    const MeasureJob& job, platform::AudioProbe& probe, const std::function<bool()>& cancelled) {
    MeasureResult result{job, std::nullopt, std::nullopt, false, false, std::nullopt};
    auto unreadable = [&result](const RecordingContainerError& error) {
        result.damage = unreadableRecordingText(error);
        result.unreadable = true;
        return result;
    };
    if (job.sealed) {
        // Authenticated piece by piece, then measured from what the demuxer reads of it: memory
        // stays flat whatever the recording's length, and a stop ends the pass within a piece.
        auto opened = RecordingContainer::openAudio(job.url, nullptr, cancelled);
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
    saveLedgerNowAndThen();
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
    for (auto& item : items_) {
        auto found = byURL.find(item.url.native());
        if (found == byURL.end() || found->second->job.size != item.size) continue;
        const MeasureResult& result = *found->second;
        item.duration = result.seconds;
        item.damage = result.damage;
        item.unreadable = result.unreadable;
        // Only for a recording still listed: a deleted one must not get an entry back.
        if (result.job.sealed && result.seconds) {
            ledger_.setDuration(*result.seconds, item.fileName());
            ledgerDirty_ = true;
        }
    }
    changes_.notify();
}

// Lengths are dear to measure and cheap to store: they are saved as they come, though not more
// often than every few seconds, as the ledger is one document rewritten whole.
void RecordingLibrary::saveLedgerNowAndThen() {
    if (!ledgerDirty_) return;
    const auto now = mainThread_.now();
    if (queued_.empty() || !lastSave_ || now - *lastSave_ >= kLedgerSaveInterval) {
        saveLedger();
        return;
    }
    if (saveLater_) return;
    // Measuring may stall on one long recording: what came before is saved meanwhile.
    std::weak_ptr<int> alive = alive_;
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*lastSave_ + kLedgerSaveInterval - now);
    saveLater_ = mainThread_.postAfter(wait, [this, alive] {
        if (alive.expired()) return;
        saveLater_.reset();
        if (ledgerDirty_) saveLedger();
    });
}

}  // namespace bv
