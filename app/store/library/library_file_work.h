#pragma once

#include "app/store/container/recording_key.h"
#include "app/store/library/known_damage.h"
#include "app/store/library/library_scan.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/app_folders.h"
#include "platform/files/file_times.h"
#include "platform/files/settings_store.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bv {

// The file work of RecordingLibrary's list, on workers: the folder listed for a scan, the headers
// of sealed recordings read, lengths measured, the files of an addition looked at and deleted
// files unlinked. It knows nothing of the ledger or of the list: it hands what it found to the
// main thread, through the functions its owner gives.
//
// Threads: every method, and destruction, on the main thread, which it never has wait for the
// disk (the end of a run aside: finishBeforeClosing()). Workers come from the runner it is given,
// or threads of its own (joined when it goes). A result comes back as a job posted to the main
// thread; one that comes after destruction is dropped, and destruction stops the measuring
// workers after the file at hand.
// Order: additions and removals come back in the order asked, each once the ones before it have;
// headers and lengths in batches, at most one per kBatchInterval, headers of a batch before its
// lengths. A result already in when its work is handed over (a runner that runs each job at once)
// is given at once.
class LibraryFileWork {
  public:
    // A sealed file's header to read for scan number `scan`.
    struct HeaderJob {
        uint64_t scan = 0;
        std::filesystem::path url;
    };
    // What reading it gave, for the scan that asked.
    struct ScanHeader {
        uint64_t scan = 0;
        LibraryScan::Header header;
    };
    struct MeasureJob {
        std::filesystem::path url;
        bool sealed = false;
        uint64_t size = 0;
    };
    // A listed item's length to measure.
    static MeasureJob measureJob(const RecordingItem& item);
    struct MeasureResult {
        MeasureJob job;
        std::optional<double> seconds;
        std::optional<std::string> damage;
        bool unreadable = false;  // the file could not be read: `damage` says why
        bool lostKey = false;     // sealed with a key the keyring lost: `damage` says so
        bool retry = false;       // nothing learnt (the key could not be had): try at the next scan
        std::optional<KnownDamage::Found> found;  // damage that stays while the file does
    };
    // What measuring found for a file of a given size: its length, or why it cannot be read.
    struct Measured {
        uint64_t size = 0;
        std::optional<double> seconds;
        std::optional<std::string> damage;
        bool unreadable = false;
        bool lostKey = false;
    };
    // What a worker found of a file to add: whether it is where the library lists, its status
    // (none: gone), a sealed file's header, and whether the plain file that header names is still
    // there.
    struct AdditionRead {
        bool inFolder = false;
        std::optional<platform::FileStatus> status;
        std::optional<LibraryScan::Header> header;
        bool originalPresent = false;
    };

    // Results are handed to the main thread at most this often: each batch updates the list and
    // its views once.
    static constexpr std::chrono::milliseconds kBatchInterval{200};

    // `background` empty: threads of its own. `settings`: where sealed recordings that cannot be
    // measured are remembered across runs (KnownDamage); null, for this run only.
    // `keys` opens sealed recordings to measure them; it outlives this.
    LibraryFileWork(platform::FolderOperation folder, platform::Scheduler& mainThread,
                    platform::AudioProbe& probe, RecordingKeyProvider& keys,
                    platform::BackgroundRunner background, platform::SettingsStore* settings);
    ~LibraryFileWork();
    LibraryFileWork(const LibraryFileWork&) = delete;
    LibraryFileWork& operator=(const LibraryFileWork&) = delete;

    // Runs `job` on a worker (the runner given, or a thread of its own).
    void run(std::function<void()> job) { background_(std::move(job)); }

    // Lists the folder for a scan (LibraryScan::list()) and gives it to `then`; a listing asked
    // meanwhile replaces the one on its way, whose result is dropped.
    void listForScan(std::function<void(LibraryScan::Listing)> then);
    // Whether a listing is on its way.
    bool isListingFolder() const { return listing_.pending(); }

    // Who takes the batches: `headers` first, then `measured` (given every result, the retries
    // too, once isMeasuring() no longer holds for them).
    void whenRead(std::function<void(std::vector<ScanHeader>)> headers,
                  std::function<void(std::vector<MeasureResult>)> measured);
    // Hands headers and lengths to the workers, headers first: they put recordings on the list,
    // lengths only complete them.
    void measure(std::vector<MeasureJob> jobs, std::vector<HeaderJob> headers = {});
    // The headers read already (by a runner that ran the reads at once), out of the next batch.
    std::vector<ScanHeader> takeReadHeaders();
    // Headers not yet read are no longer wanted (a new scan began).
    void dropHeaderJobs();
    bool isMeasuring(const std::filesystem::path& url) const { return queued_.count(url) > 0; }
    size_t measuring() const { return queued_.size(); }
    // What the last measuring of `url` found, when it was measured at `size`.
    const Measured* measured(const std::filesystem::path& url, uint64_t size) const;
    const KnownDamage& knownDamage() const { return *knownDamage_; }

    // Reads what an addition needs of `url` on a worker; `then` gets it.
    void readAddition(const std::filesystem::path& url, std::function<void(AdditionRead)> then);
    // Deletes the files on a worker (a file already gone counts as deleted); `then` gets those
    // that are gone.
    void unlink(std::vector<std::filesystem::path> urls,
                std::function<void(std::set<std::filesystem::path>)> then);
    // The end of a run: from now on an addition or removal asked is done here, at once.
    void beginClosing() { closing_ = true; }
    // Then those still on a worker are read and unlinked here, now, and handed over in order.
    void finishBeforeClosing();

  private:
    struct Measurements;
    // Work whose results are handed over in the order asked (additions, removals): one still on
    // a worker holds those after it; once closing, what is on its way is done here instead.
    template <typename Input, typename Result>
    struct InOrder {
        struct Asked {
            Input input;
            std::function<void(Result)> then;
            platform::Work<Result> work;
            std::optional<Result> result;  // handed over, waiting for those before it
        };
        std::function<Result(const Input&)> work;  // thread-safe: the disk only
        std::deque<std::shared_ptr<Asked>> asked;
    };

    static MeasureResult measureAndRemember(const MeasureJob& job, Measurements& shared,
                                            platform::AudioProbe& probe,
                                            RecordingKeyProvider& keys);
    static void work(std::shared_ptr<Measurements> shared, platform::AudioProbe& probe,
                     RecordingKeyProvider& keys, platform::Scheduler& mainThread,
                     std::function<void()> take);
    void takeMeasurements();
    template <typename Input, typename Result>
    void ask(InOrder<Input, Result>& queue, Input input, std::function<void(Result)> then);
    template <typename Input, typename Result>
    void handOver(InOrder<Input, Result>& queue);

    platform::FolderOperation folder_;
    platform::Scheduler& mainThread_;
    platform::AudioProbe& probe_;
    RecordingKeyProvider& keys_;
    platform::BackgroundRunner background_;
    bool closing_ = false;
    std::shared_ptr<KnownDamage> knownDamage_;  // shared with the measuring workers
    std::shared_ptr<Measurements> measurements_;
    std::set<std::filesystem::path> queued_;              // being measured
    std::map<std::filesystem::path, Measured> measured_;  // plain lengths; damage of any file
    std::function<void(std::vector<ScanHeader>)> takeHeaders_;
    std::function<void(std::vector<MeasureResult>)> takeMeasured_;
    platform::Work<LibraryScan::Listing> listing_;
    InOrder<std::filesystem::path, AdditionRead> additions_;
    InOrder<std::vector<std::filesystem::path>, std::set<std::filesystem::path>> removals_;
    platform::Lifetime life_;
    const platform::WorkPlace work_{background_, mainThread_, life_};
    // Last, so its threads end before anything their jobs use goes.
    platform::TaskRunner runner_;
};

}  // namespace bv
