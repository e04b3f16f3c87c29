#pragma once

#include "BrindlecastVezareMac/recorder/recorder_services.h"
#include "BrindlecastVezareMac/send/connection_code.h"
#include "BrindlecastVezareMac/send/local_brindlecast.h"
#include "BrindlecastVezareMac/send/send_batch.h"
#include "BrindlecastVezareMac/send/send_node.h"
#include "BrindlecastVezareMac/send/send_types.h"
#include "BrindlecastVezareMac/store/recording_item.h"
#include "BrindlecastVezareMac/store/recording_library.h"
#include "filedrop/bonjour_browser.h"
#include "platform/observable.h"
#include "platform/scheduler.h"
#include "platform/settings_store.h"
#include "platform/task_runner.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// User default: delete recordings once they were delivered.
inline constexpr const char* kDeleteAfterSendKey = "BrindlecastDeleteAfterSend";

// The model behind the "Send to device" window: one send attempt at a time, from the device
// list through staging, connecting, the offer and the transfer to an outcome, booked in the
// library's delivery ledger on success.
//
// Threads: a main-thread model; every method, and destruction, on the main thread. Staging
// and digests run on the background runner (on their own values); their results and every
// timer come back through the scheduler. Each asynchronous step remembers the attempt it belongs to
// and, when the attempt changed meanwhile, only removes its own staging folder.
// Recipient: when the receiver's peer id is known (announced, or met before at that address),
// only that authenticated peer gets the manifest and the files; otherwise only a peer whose
// connection this node dialled to the target's host and port.
// Observation: changes() notifies after every change of the published state.
class SendModel final : public SendFlow {
  public:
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
    struct Options {
        // The node's folders; default: FileDropConfig::defaultDirectories(application id).
        Directories directories;
        // Where staging and digests run; default: one detached thread per job.
        BackgroundRunner background;
        Hooks hooks;
        // The hand-off to the companion app on this computer; none: never offered.
        std::shared_ptr<const LocalBrindlecast> local;
    };

    static constexpr std::chrono::milliseconds kPollInterval{200};
    static constexpr std::chrono::milliseconds kConnectDeadline{12'000};
    static constexpr std::chrono::milliseconds kPeerLossGrace{2'000};
    static constexpr std::chrono::seconds kNoResponseAfter{290};
    static constexpr std::chrono::milliseconds kHandoffCheck{500};
    static constexpr std::chrono::seconds kHandoffWait{20};
    static constexpr std::chrono::seconds kReconcilePeriod{5};

    // Empties the outbox of an earlier run (the folders are made if needed; failures ignored),
    // removes expired hand-off batches with their entries, and starts the 5 s reconciliation of
    // open hand-offs when there are any.
    SendModel(RecordingLibrary& library, SendNode& node, filedrop::BonjourBrowser& browser,
              platform::Scheduler& mainThread, platform::SettingsStore& settings,
              Options options = {});
    ~SendModel() override;
    SendModel(const SendModel&) = delete;
    SendModel& operator=(const SendModel&) = delete;

    // Published state.
    bool isPresented() const { return isPresented_; }
    const SendPhase& phase() const { return phase_; }
    SendModelContext context() const { return context_; }
    const std::vector<RecordingItem>& recordings() const { return recordings_; }
    const std::optional<SendBatch>& batch() const { return batch_; }
    const std::string& targetName() const { return targetName_; }
    DeviceKind targetKind() const { return targetKind_; }
    // The authenticated id of the receiver this attempt talks to, once connected.
    const std::optional<std::string>& receiverPeerId() const { return receiverPeerId_; }
    uint64_t bytesSent() const { return bytesSent_; }
    double bytesPerSecond() const { return bytesPerSecond_; }
    double duration() const { return duration_; }
    int64_t sentCount() const { return sentCount_; }
    const std::optional<std::string>& startError() const { return startError_; }
    const std::string& manualCode() const { return manualCode_; }
    const std::string& manualAddress() const { return manualAddress_; }
    bool showsManual() const { return showsManual_; }
    bool showsAdvanced() const { return showsAdvanced_; }
    const std::optional<std::string>& manualError() const { return manualError_; }
    bool localAvailable() const { return localAvailable_; }
    bool isLocalTarget() const { return isLocalTarget_; }
    const std::map<HostPort, std::string>& manualPeers() const { return manualPeers_; }
    filedrop::BonjourBrowser& browser() { return browser_; }
    platform::Observable& changes() { return changes_; }

    // Bound by the views.
    void setManualCode(std::string text);
    void setManualAddress(std::string text);
    void setShowsManual(bool value);
    void setShowsAdvanced(bool value);
    // Stores the flag and gives the browser its filter (this computer's companion hidden).
    void setLocalAvailable(bool value);

    // Opens the flow for `items` unless a send is in progress or the list is empty.
    void present(const std::vector<RecordingItem>& items, SendModelContext context) override;
    // Closes the flow unless a send is in progress.
    void close();
    void sendMore();
    void tryAgain();
    // Starts an attempt to `target` while discovering.
    void choose(const SendTarget& target);
    // The target of a listed device.
    void chooseDevice(const filedrop::DiscoveredDevice& device);
    // Hands the recordings to the companion app on this computer (while discovering).
    void chooseLocal();
    // Books the open hand-offs that the companion has taken meanwhile (every 5 s while any is
    // open).
    void reconcileHandoffs();
    void connectWithCode();
    void connectToAddress();
    void cancel();
    // The application quits: an attempt under way ends at once as cancelled here (its transfer
    // cancelled without waiting for the node's report, the recordings left unsent, the staging
    // folder removed), and the flow closes.
    void endForQuit();
    // One state per file of the batch, from bytesSent().
    std::vector<FileState> fileStates() const;

    // The node's events (also what FileDropSendNode delivers). A connection is also found by
    // the 200 ms poll; the event only spares the wait.
    void peerConnected(const std::string& peerId);
    void peerDisconnected(const std::string& peerId);
    void transferProgressed(const filedrop::Transfer& transfer);
    void transferFinished(uint64_t transferId, const std::string& peerId, bool success);
    void selectionReceived(const filedrop::Selection& selection, const std::string& from);
    // Ends the wait for the receiver of the current dial to that address at once.
    void dialFailed(const std::string& host, uint16_t port, DialEnd end);

    // Ends the attempt with `outcome`: books a delivery, cleans up, stops browsing. Also the
    // end of the same-computer hand-off.
    void finishSend(const SendOutcome& outcome);
    // The generation of the current attempt; every asynchronous step compares it.
    int64_t attempt() const { return attempt_; }

  private:
    struct Active {
        std::string peerId;
        uint64_t transferId = 0;
    };
    struct Attempt;  // one choose(): dialling, digests, then the offer
    class Listener;
    using TimePoint = platform::Scheduler::Clock::time_point;

    void reset();
    void startNodeIfNeeded();
    void staged(int64_t generation, const SendTarget& target, SendBatch::Prepared prepared);
    void pollForReceiver(std::shared_ptr<Attempt> run);
    bool isReceiver(const Attempt& run, const std::string& peerId) const;
    void maybeContinue(std::shared_ptr<Attempt> run);
    void continueAfterConnect(Attempt& run);
    void offerBatch(const SendBatch& batch, const std::optional<std::vector<std::string>>& hashes,
                    const std::string& peerId);
    bool isActive(uint64_t transferId, const std::string& peerId) const;
    void outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId);
    SendOutcome endedOutcome(bool success) const;
    void notify() { changes_.notify(); }
    void handoffWritten(int64_t generation, const std::vector<std::filesystem::path>& paths,
                        const LocalBrindlecast::Written& written);
    void checkHandoff(int64_t generation, const std::string& id, TimePoint deadline);
    void scheduleReconcile();
    void removeExpiredHandoffs();
    void followRenames();

    RecordingLibrary& library_;
    SendNode& node_;
    filedrop::BonjourBrowser& browser_;
    platform::Scheduler& mainThread_;
    platform::SettingsStore& settings_;
    Options options_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // late jobs check it
    platform::Observable changes_;
    platform::Observable::Subscription librarySubscription_;

    bool isPresented_ = false;
    SendPhase phase_;
    SendModelContext context_ = SendModelContext::manual;
    std::vector<RecordingItem> recordings_;
    std::optional<SendBatch> batch_;
    std::string targetName_;
    DeviceKind targetKind_ = DeviceKind::unknown;
    std::optional<std::string> receiverPeerId_;
    uint64_t bytesSent_ = 0;
    double bytesPerSecond_ = 0;
    double duration_ = 0;
    int64_t sentCount_ = 0;
    std::optional<std::string> startError_;
    std::string manualCode_;
    std::string manualAddress_;
    bool showsManual_ = false;
    bool showsAdvanced_ = false;
    std::optional<std::string> manualError_;
    bool localAvailable_ = false;
    bool isLocalTarget_ = false;

    std::optional<std::string> awaitedHandoff_;  // the batch the current attempt waits for
    std::shared_ptr<std::atomic<bool>> handoffCancelled_;  // tells a running batch writer
    std::weak_ptr<Attempt> dialling_;                      // the attempt waiting for its receiver
    bool reconciling_ = false;                             // a reconciliation is due
    std::optional<std::filesystem::path> outbox_;
    int64_t attempt_ = 0;
    std::optional<Active> active_;
    std::map<std::string, std::string> offeredHashes_;
    std::optional<TimePoint> offeredAt_;
    std::optional<TimePoint> sendingSince_;
    std::optional<std::pair<TimePoint, uint64_t>> lastSample_;
    bool sawCancelled_ = false;
    bool cancelledHere_ = false;
    std::map<HostPort, std::string> manualPeers_;
    // Last, so its jobs (staging, digests) end before anything they use goes.
    platform::TaskRunner background_;
};

}  // namespace bv
