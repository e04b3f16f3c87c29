#pragma once

#include "BrindlecastVezareMac/store/ledger_file.h"
#include "BrindlecastVezareMac/store/recording_item.h"
#include "BrindlecastVezareMac/store/recording_ledger.h"
#include "platform/app_folders.h"
#include "platform/audio_probe.h"
#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/task_runner.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// The list of finished recordings in the recordings folder, merged with the delivery ledger.
//
// Threads: a main-thread model. Every method, and destruction, on the main thread. The only
// work that leaves it is sealing in protectLegacyRecordings(), which runs on the background
// runner and returns through the scheduler; the library may be destroyed meanwhile (late
// results are dropped).
// Observation: changes() notifies after every assignment of items(), even when nothing differs.
// Errors: nothing is reported; see each operation.
class RecordingLibrary {
  public:
    using FolderOperation = std::function<platform::FolderResult()>;
    using BackgroundRunner = std::function<void(std::function<void()>)>;

    // `ledgerURL` absent: applicationSupportFolder() / "transfer-state.json"; when that folder
    // cannot be had, the ledger lives in memory for this run. Loads the ledger, then refresh().
    // The default runner starts one detached thread per job.
    RecordingLibrary(FolderOperation folder, std::optional<std::filesystem::path> ledgerURL,
                     platform::Scheduler& mainThread,
                     platform::AudioProbe& probe = platform::AudioProbe::standard(),
                     BackgroundRunner background = {});
    ~RecordingLibrary();
    RecordingLibrary(const RecordingLibrary&) = delete;
    RecordingLibrary& operator=(const RecordingLibrary&) = delete;

    static constexpr const char* kLedgerFileName = "transfer-state.json";
    static constexpr const char* kRecordingPrefix = "combined-call-";

    const std::vector<RecordingItem>& items() const { return items_; }
    platform::Observable& changes() { return changes_; }
    std::vector<RecordingItem> unsentItems() const;
    bool isProtecting() const { return isProtecting_; }
    const RecordingLedger& ledger() const { return ledger_; }
    std::optional<std::filesystem::path> ledgerURL() const;

    // Rescans the folder and replaces items(). Measures new plain files and (once) sealed files
    // without a stored length; gives untitled recordings unique default titles; drops ledger
    // entries of recordings no longer in the folder (never after a failed listing, and never
    // while protecting); saves the ledger when it changed.
    void refresh();

    // Gives a new recording its default title (application name or "Recording", start time),
    // unique among the other titles; saves; refreshes.
    void addRecording(const std::filesystem::path& url, const std::optional<std::string>& app,
                      Date startedAt);
    // Trimmed title; an empty one clears it (the default title shows again). Saves; refreshes.
    void rename(const std::filesystem::path& url, const std::string& title);
    // Records a delivery now; saves; optionally deletes the files (failures ignored); refreshes.
    void markSent(const std::vector<std::filesystem::path>& urls,
                  const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, bool deleteAfterSend);
    // Deletes the files (failures ignored); refreshes.
    void remove(const std::vector<std::filesystem::path>& urls);

    // Seals every plain recording of the folder (hidden ones included), one at a time in the
    // background, moving each one's ledger entry to its container. Calls `done` on the main
    // thread at the end (also when there was nothing to do). Start it once per launch.
    void protectLegacyRecordings(std::function<void()> done = {});

  private:
    struct Member;
    struct PlainDuration {
        uint64_t size = 0;
        std::optional<double> seconds;
    };

    std::optional<RecordingItem> sealedItem(const Member& member, bool& ledgerChanged,
                                            std::string& originalName);
    RecordingItem plainItem(const Member& member);
    std::optional<double> plainDuration(const std::filesystem::path& url, uint64_t size);
    void giveDefaultTitles(std::vector<RecordingItem>& items, bool& ledgerChanged);
    RecordingItem withLedgerInfo(RecordingItem item) const;
    void saveLedger();
    void protectNext(std::shared_ptr<std::vector<std::filesystem::path>> queue, size_t index,
                     std::function<void()> done);
    void finishProtecting(std::function<void()> done);

    FolderOperation folder_;
    platform::Scheduler& mainThread_;
    platform::AudioProbe& probe_;
    BackgroundRunner background_;
    std::optional<LedgerFile> ledgerFile_;
    RecordingLedger ledger_;
    std::vector<RecordingItem> items_;
    std::map<std::filesystem::path, PlainDuration> durations_;
    bool isProtecting_ = false;
    platform::Observable changes_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // late background results check it
    // Last, so its jobs (sealing) end before anything they use goes.
    platform::TaskRunner runner_;
};

}  // namespace bv
