#include "app/store/library/library_file_work.h"

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "app/store/container/recording_file_io.h"
#include "app/store/library_membership.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace bv {
namespace fs = std::filesystem;

namespace {

size_t measuringWorkers() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

LibraryFileWork::MeasureResult measureOne(const LibraryFileWork::MeasureJob& job,
                                          platform::AudioProbe& probe, RecordingKeyProvider& keys,
                                          const std::function<bool()>& cancelled) {
    LibraryFileWork::MeasureResult result;
    result.job = job;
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
            result.lostKey = error.finding == RecordingContainerError::Finding::lostKey;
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

// Thread-safe: the disk only. The file's status is taken after its header is read, so a file
// deleted meanwhile is not listed.
LibraryFileWork::AdditionRead readAdditionNow(const fs::path& url,
                                              const platform::FolderOperation& folder) {
    LibraryFileWork::AdditionRead read;
    platform::FolderResult found = folder();
    read.inFolder =
        found.ok() && (found.path / url.filename()).lexically_normal() == url.lexically_normal();
    if (RecordingContainer::isContainerPath(url)) read.header = LibraryScan::readHeader(url);
    platform::FileStatus status;
    if (!platform::statFile(url, status)) read.status = status;
    if (read.header && !read.header->seen.originalName.empty()) {
        const fs::path original = url.parent_path() / read.header->seen.originalName;
        std::error_code ec;
        read.originalPresent = fs::symlink_status(original, ec).type() != fs::file_type::not_found;
    }
    return read;
}

// Deletes the files; a file that was already missing counts as gone: the user asked for it to go.
std::set<fs::path> unlinkAll(const std::vector<fs::path>& urls) {
    std::set<fs::path> gone;
    for (const auto& url : urls) {
        if (::unlink(url.c_str()) == 0 || errno == ENOENT) gone.insert(url);
    }
    return gone;
}

}  // namespace

// The queues shared by the measuring workers and the main thread.
struct LibraryFileWork::Measurements {
    std::mutex mutex;
    std::deque<HeaderJob> headerJobs;
    std::deque<MeasureJob> jobs;
    std::vector<ScanHeader> headers;
    std::vector<MeasureResult> results;
    size_t workers = 0;
    std::shared_ptr<KnownDamage> knownDamage;  // workers remember, the main thread looks up
    bool takePosted = false;
    bool stopped = false;
    std::optional<platform::Scheduler::Clock::time_point> lastTake;
};

LibraryFileWork::LibraryFileWork(platform::FolderOperation folder, platform::Scheduler& mainThread,
                                 platform::AudioProbe& probe, RecordingKeyProvider& keys,
                                 platform::BackgroundRunner background,
                                 platform::SettingsStore* settings)
    : folder_(std::move(folder)),
      mainThread_(mainThread),
      probe_(probe),
      keys_(keys),
      background_(background ? std::move(background) : runner_.runner()),
      knownDamage_(std::make_shared<KnownDamage>(settings)),
      measurements_(std::make_shared<Measurements>()) {
    measurements_->knownDamage = knownDamage_;
    additions_.work = [folder = folder_](const fs::path& url) {
        return readAdditionNow(url, folder);
    };
    removals_.work = unlinkAll;
}

LibraryFileWork::~LibraryFileWork() {
    std::lock_guard lock(measurements_->mutex);
    measurements_->stopped = true;  // workers end after the file at hand
}

void LibraryFileWork::listForScan(std::function<void(LibraryScan::Listing)> then) {
    listing_.start(
        work_, [folder = folder_] { return LibraryScan::list(folder); }, std::move(then),
        platform::HandOver::atOnce);
}

void LibraryFileWork::whenRead(std::function<void(std::vector<ScanHeader>)> headers,
                               std::function<void(std::vector<MeasureResult>)> measured) {
    takeHeaders_ = std::move(headers);
    takeMeasured_ = std::move(measured);
}

void LibraryFileWork::measure(std::vector<MeasureJob> jobs, std::vector<HeaderJob> headers) {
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
    auto take = life_.guard([this] { takeMeasurements(); });
    for (size_t i = 0; i < start; ++i)
        background_([shared = measurements_, &probe = probe_, &keys = keys_,
                     &mainThread = mainThread_,
                     take] { work(shared, probe, keys, mainThread, take); });
}

std::vector<LibraryFileWork::ScanHeader> LibraryFileWork::takeReadHeaders() {
    std::vector<ScanHeader> reads;
    std::lock_guard lock(measurements_->mutex);
    reads.swap(measurements_->headers);
    return reads;
}

void LibraryFileWork::dropHeaderJobs() {
    std::lock_guard lock(measurements_->mutex);
    measurements_->headerJobs.clear();
}

LibraryFileWork::MeasureJob LibraryFileWork::measureJob(const RecordingItem& item) {
    return MeasureJob{item.url, libraryMemberKind(item.fileName()) == MemberKind::sealed,
                      item.size};
}

const LibraryFileWork::Measured* LibraryFileWork::measured(const fs::path& url,
                                                           uint64_t size) const {
    auto known = measured_.find(url);
    return known == measured_.end() || known->second.size != size ? nullptr : &known->second;
}

// One worker: reads headers, then measures, until both queues are empty; hands what it learns to
// the main thread in batches.
void LibraryFileWork::work(std::shared_ptr<Measurements> shared, platform::AudioProbe& probe,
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
        std::optional<ScanHeader> read;
        std::optional<MeasureResult> result;
        if (header)
            read = ScanHeader{header->scan, LibraryScan::readHeader(header->url)};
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
                if (since < kBatchInterval)
                    delay = std::chrono::ceil<std::chrono::milliseconds>(kBatchInterval - since);
            }
        }
        if (post) mainThread.postAfter(delay, take);
    }
}

// Measures on a worker, and remembers a sealed file that cannot be measured for as long as it
// stays as it was before it was read.
LibraryFileWork::MeasureResult LibraryFileWork::measureAndRemember(const MeasureJob& job,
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

void LibraryFileWork::takeMeasurements() {
    std::vector<ScanHeader> headers;
    std::vector<MeasureResult> results;
    {
        std::lock_guard lock(measurements_->mutex);
        headers.swap(measurements_->headers);
        results.swap(measurements_->results);
        measurements_->takePosted = false;
        measurements_->lastTake = mainThread_.now();
    }
    if (!headers.empty() && takeHeaders_) takeHeaders_(std::move(headers));
    for (const auto& result : results) {
        queued_.erase(result.job.url);
        if (!result.retry)
            measured_[result.job.url] = Measured{result.job.size, result.seconds, result.damage,
                                                 result.unreadable, result.lostKey};
    }
    if (takeMeasured_) takeMeasured_(std::move(results));
}

template <typename Input, typename Result>
void LibraryFileWork::ask(InOrder<Input, Result>& queue, Input input,
                          std::function<void(Result)> then) {
    auto asked = std::make_shared<typename InOrder<Input, Result>::Asked>();
    asked->input = std::move(input);
    asked->then = std::move(then);
    queue.asked.push_back(asked);
    if (closing_) return handOver(queue);
    // Queued first: a runner that runs the work at once hands it over here. Held weakly, as
    // it holds the work: it stays queued until its result is in.
    asked->work.start(
        work_, [input = asked->input, work = queue.work] { return work(input); },
        [this, &queue, weak = std::weak_ptr(asked)](Result result) {
            if (auto asked = weak.lock()) asked->result = std::move(result);
            handOver(queue);
        },
        platform::HandOver::atOnce);
}

template <typename Input, typename Result>
void LibraryFileWork::handOver(InOrder<Input, Result>& queue) {
    while (!queue.asked.empty()) {
        const std::shared_ptr<typename InOrder<Input, Result>::Asked> asked = queue.asked.front();
        // At the end of a run what is on its way is done here instead.
        if (!asked->result && closing_) {
            asked->result = asked->work.take();
            asked->work.drop();
            if (!asked->result) asked->result = queue.work(asked->input);
        }
        if (!asked->result) return;
        queue.asked.pop_front();
        asked->then(std::move(*asked->result));
    }
}

void LibraryFileWork::readAddition(const fs::path& url, std::function<void(AdditionRead)> then) {
    ask(additions_, url, std::move(then));
}

void LibraryFileWork::unlink(std::vector<fs::path> urls,
                             std::function<void(std::set<fs::path>)> then) {
    ask(removals_, std::move(urls), std::move(then));
}

void LibraryFileWork::finishBeforeClosing() {
    handOver(additions_);
    handOver(removals_);
}

}  // namespace bv
