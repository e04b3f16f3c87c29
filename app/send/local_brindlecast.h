#pragma once

#include "app/send/send_batch.h"
#include "filedrop/discovered_device.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bv {

// The hand-off to the companion app on this computer: the recordings are written as plain files
// into a batch folder of the companion's inbox, the companion is opened with
// "brindlecast://import?batch=<id>", and it removes the folder once it has imported the batch.
//
// The inbox: <XDG data folder>/"group.com.morvane.brindlecast"/"Inbox", private to the user
// (folders 0700, files 0600). A batch: Inbox/<id>/ with one plain audio file per recording and
// "batch.json" ({"senderName": "Brindlecast Vezare on this Mac", "files": [names in order]}),
// written last and atomically. The companion: the default application of the "brindlecast" URL
// scheme when it is one of the companion's own desktop ids.
//
// Threads: writeBatch() may run on any thread; the rest belongs to the main thread.
class LocalBrindlecast {
  public:
    static constexpr const char* kTargetName = "Brindlecast on this computer";
    // The companion shows this name as written; its installed versions know it in this form.
    static constexpr const char* kSenderName = "Brindlecast Vezare on this Mac";
    static constexpr const char* kAppGroupIdentifier = "group.com.morvane.brindlecast";
    static constexpr const char* kScheme = "brindlecast";
    static constexpr const char* kImportPath = "import?batch=";
    static constexpr const char* kBatchFileName = "batch.json";
    // Untaken batches hold plain copies of recordings: they go after this long.
    static constexpr std::chrono::hours kBatchLifetime{7 * 24};

    // The companion's desktop ids, in order of preference.
    static const std::vector<std::string>& companionIds();

    struct Environment {
        // The group container (it need not exist yet); nothing when it cannot be located.
        std::function<std::optional<std::filesystem::path>()> container;
        // The scheme's default application's desktop id, if any.
        std::function<std::optional<std::string>()> schemeHandler;
        // Starts the application `id` with `url`; the outcome is not observed.
        std::function<void(const std::string& id, const std::string& url)> open;
    };
    // The user's data folder, the desktop's registry of URL handlers.
    static Environment standardEnvironment();

    explicit LocalBrindlecast(Environment environment);

    // The companion's desktop id: the scheme's handler when it is one of companionIds().
    std::optional<std::string> mainApp() const;
    std::optional<std::filesystem::path> inboxURL() const;
    bool isAvailable() const { return mainApp() && inboxURL(); }
    // Opens "brindlecast://" + path with the companion; nothing without one.
    void openMainApp(const std::string& path) const;

    struct Written {
        std::optional<std::string> id;  // the batch id; nothing on failure
        std::string error;
    };
    // Writes a new batch of `recordings`, sealed ones opened with `keys`. Any failure, and a
    // `cancelled` flag seen set between files, removes the batch folder. Any thread.
    Written writeBatch(const std::vector<SendBatch::Recording>& recordings,
                       RecordingKeyProvider& keys,
                       const std::atomic<bool>* cancelled = nullptr) const;
    // No file or folder at Inbox/<id> (false when the inbox cannot be located or `id` is not a
    // batch id).
    bool isDelivered(const std::string& id) const;
    // Removes the batch folder of `id` (a batch id only; never follows a link).
    void removeBatch(const std::string& id) const;
    // Removes the batch folders of the inbox last changed before `now - kBatchLifetime`;
    // returns their ids.
    std::vector<std::string> removeExpiredBatches(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  private:
    Environment environment_;
};

// The numeric addresses of this computer's interfaces (IPv6 without a zone); empty when the
// interface list cannot be read.
std::set<std::string> thisComputerAddresses();

// A device that is this computer's own companion: announced as a Mac or without a known type, at
// a loopback address or one of `addresses`.
bool isThisComputer(const filedrop::DiscoveredDevice& device,
                    const std::set<std::string>& addresses);

}  // namespace bv
