#pragma once

// What the send model's parts share: the node, the browser, the library and the main thread;
// the published state of the current attempt, which the forward road, the follow-up and the
// hand-off to this computer all change; and the attempt's bookkeeping. The send model owns it,
// before the parts.
//
// Threads: main thread only.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/send/local_brindlecast.h"
#include "app/send/send_batch.h"
#include "app/send/send_flow.h"
#include "app/send/send_node.h"
#include "app/send/send_settings.h"
#include "app/send/send_types.h"
#include "app/store/recording_item.h"
#include "app/store/recording_library.h"
#include "filedrop/bonjour_browser.h"
#include "platform/handoff.h"
#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/settings_store.h"

namespace bv {

struct SendModelOptions {
    using BackgroundRunner = std::function<void(std::function<void()>)>;
    using Directories = std::function<filedrop::FileDropConfig::DirectoriesResult()>;

    struct Hooks {
        // Brings the open "Send to device" window to the front.
        std::function<void()> bringSendWindowToFront;
        // Opens the main window (so the user can pick more recordings).
        std::function<void()> openMainWindow;
        // Whether the companion app on this computer can take a hand-off, and the filter that
        // hides this computer's own companion from the list while it is offered. Default, with
        // `local`: its isAvailable(), and isThisComputer() on the current addresses.
        std::function<bool()> localAvailability;
        filedrop::BonjourBrowser::Ignores hideThisComputer;
    };

    // The node's folders; default: FileDropConfig::defaultDirectories(application id).
    Directories directories;
    // Where staging and digests run; default: one detached thread per job.
    BackgroundRunner background;
    Hooks hooks;
    // The hand-off to the companion app on this computer; none: never offered.
    std::shared_ptr<const LocalBrindlecast> local;
};

class SendShared {
  public:
    using TimePoint = platform::Scheduler::Clock::time_point;
    // The offer under way: the receiver and the node's transfer.
    struct Active {
        std::string peerId;
        uint64_t transferId = 0;
    };

    SendShared(RecordingLibrary& library, SendNode& node, filedrop::BonjourBrowser& browser,
               platform::Scheduler& mainThread, platform::SettingsStore& settings,
               SendModelOptions options);
    SendShared(const SendShared&) = delete;
    SendShared& operator=(const SendShared&) = delete;

    RecordingLibrary& library;
    SendNode& node;
    filedrop::BonjourBrowser& browser;
    platform::Scheduler& mainThread;
    platform::SettingsStore& settings;
    SendModelOptions options;
    platform::Observable changes;
    platform::Lifetime lifetime;  // late jobs check it

    // Published state of the current attempt.
    bool isPresented = false;
    SendPhase phase;
    SendModelContext context = SendModelContext::manual;
    std::vector<RecordingItem> recordings;
    std::optional<SendBatch> batch;
    std::string targetName;
    DeviceKind targetKind = DeviceKind::unknown;
    std::optional<std::string> receiverPeerId;
    uint64_t bytesSent = 0;  // what the receiver confirmed it has
    double bytesPerSecond = 0;
    double duration = 0;
    int64_t sentCount = 0;
    std::optional<std::string> manualError;
    bool isLocalTarget = false;

    // The attempt's bookkeeping.
    int64_t attempt = 0;  // every asynchronous step compares it
    std::optional<Active> active;
    std::optional<TimePoint> offeredAt;
    std::optional<TimePoint> sendingSince;
    std::shared_ptr<std::atomic<bool>> handoffCancelled;  // tells a running batch writer
    std::map<HostPort, std::string> manualPeers;
    std::optional<std::filesystem::path> outbox;  // the staging folder, once it was emptied

    void notify() { changes.notify(); }
    // Closes the flow unless a send is in progress.
    void close();
    bool isActive(uint64_t transferId, const std::string& peerId) const {
        return active && active->transferId == transferId && active->peerId == peerId;
    }
};

}  // namespace bv
