#pragma once

#include "app/send/attempt_state.h"
#include "app/send/connection_code.h"
#include "app/send/local_brindlecast.h"
#include "app/send/local_handoff.h"
#include "app/send/send_attempt.h"
#include "app/send/send_flow.h"
#include "app/send/send_follow_up.h"
#include "app/send/send_node.h"
#include "app/send/send_services.h"
#include "app/store/library/recording_item.h"
#include "filedrop/bonjour_browser.h"
#include "platform/threads/observable.h"
#include "platform/threads/task_runner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv {

struct SendModelOptions {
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
    // Where staging, digests and hand-off batches run; default: a thread per job, joined when
    // the model goes.
    platform::BackgroundRunner background;
    Hooks hooks;
    // The hand-off to the companion app on this computer; none: never offered.
    std::shared_ptr<const LocalBrindlecast> local;
};

// The model behind the "Send to device" window: one send attempt at a time, from the device
// list through staging, connecting, the offer and the transfer to an outcome, booked in the
// library's delivery ledger on success. SendAttempt carries an attempt up to the offer,
// SendFollowUp from there to its end, LocalHandoff the hand-off on this computer; AttemptState
// is where the attempt stands. The model keeps what the flow was opened with (the recordings,
// the context, whether it is presented) and the outbox.
//
// Threads: a main-thread model; every method, and destruction, on the main thread. Staging
// and digests run on the background runner (on their own values); their results and every
// timer come back through the scheduler.
// Recipient: when the receiver's peer id is known (announced, or met before at that address),
// only that authenticated peer gets the manifest and the files; otherwise only a peer whose
// connection this node dialled to the target's host and port.
// Observation: changes() notifies after every change of the published state.
class SendModel final : public SendFlow {
  public:
    using Options = SendModelOptions;
    using Directories = Options::Directories;
    using Hooks = Options::Hooks;

    static constexpr std::chrono::milliseconds kPollInterval = SendAttempt::kPollInterval;
    static constexpr std::chrono::seconds kConnectDeadline = kDialWait;
    static constexpr std::chrono::milliseconds kPeerLossGrace = SendFollowUp::kPeerLossGrace;
    static constexpr std::chrono::seconds kNoResponseAfter = SendFollowUp::kNoResponseAfter;
    static constexpr std::chrono::milliseconds kHandoffCheck = LocalHandoff::kHandoffCheck;
    static constexpr std::chrono::seconds kHandoffWait = LocalHandoff::kHandoffWait;
    static constexpr std::chrono::seconds kReconcilePeriod = LocalHandoff::kReconcilePeriod;

    // Empties the outbox of an earlier run (the folders are made if needed; failures ignored),
    // removes expired hand-off batches with their entries, and starts the 5 s reconciliation of
    // open hand-offs when there are any. `keys` opens sealed recordings to stage them; it
    // outlives the model.
    SendModel(RecordingLibrary& library, RecordingKeyProvider& keys, SendNode& node,
              filedrop::BonjourBrowser& browser, platform::Scheduler& mainThread,
              platform::SettingsStore& settings, Options options = {});
    ~SendModel() override;
    SendModel(const SendModel&) = delete;
    SendModel& operator=(const SendModel&) = delete;

    // Published state.
    bool isPresented() const { return isPresented_; }
    const SendPhase& phase() const { return state_.phase(); }
    SendModelContext context() const { return context_; }
    const std::vector<RecordingItem>& recordings() const { return recordings_; }
    const std::optional<SendBatch>& batch() const { return state_.batch(); }
    const std::string& targetName() const { return state_.targetName(); }
    DeviceKind targetKind() const { return state_.targetKind(); }
    // The authenticated id of the receiver this attempt talks to, once connected.
    const std::optional<std::string>& receiverPeerId() const { return attempt_.receiverPeerId(); }
    uint64_t bytesSent() const { return followUp_.bytesSent(); }
    double bytesPerSecond() const { return followUp_.bytesPerSecond(); }
    // The transfer's bytes have stopped moving for a while: there is no rate to show.
    bool transferStalled() const { return followUp_.stalled(); }
    double duration() const { return followUp_.duration(); }
    int64_t sentCount() const { return followUp_.sentCount(); }
    const std::optional<std::string>& startError() const { return startError_; }
    const std::string& manualCode() const { return manualCode_; }
    const std::string& manualAddress() const { return manualAddress_; }
    bool showsManual() const { return showsManual_; }
    bool showsAdvanced() const { return showsAdvanced_; }
    const std::optional<std::string>& manualError() const { return attempt_.manualError(); }
    bool localAvailable() const { return localAvailable_; }
    bool isLocalTarget() const { return state_.isLocalTarget(); }
    const std::map<HostPort, std::string>& manualPeers() const { return attempt_.manualPeers(); }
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
    // Repeats what was tried (the device, code, address or this computer) with those of the
    // recordings that still exist; closes when none does.
    void tryAgain();
    // Starts an attempt to `target` while discovering.
    void choose(const SendTarget& target) { attempt_.choose(target); }
    // The target of a listed device.
    void chooseDevice(const filedrop::DiscoveredDevice& device);
    // Hands the recordings to the companion app on this computer (while discovering).
    void chooseLocal() { attempt_.chooseLocal(); }
    // Books the open hand-offs that the companion has taken meanwhile (every 5 s while any is
    // open).
    void reconcileHandoffs() { local_.reconcileHandoffs(); }
    void connectWithCode() { attempt_.connectWithCode(manualCode_); }
    void connectToAddress() { attempt_.connectToAddress(manualAddress_); }
    void cancel();
    // The application quits: an attempt under way ends at once as cancelled here (its transfer
    // cancelled without waiting for the node's report, the recordings left unsent, the staging
    // folder removed), and the flow closes.
    void endForQuit();
    // One state per file of the batch, from bytesSent(): a file is done once the receiver
    // confirmed all of it.
    std::vector<FileState> fileStates() const;

    // The node's events (also what FileDropSendNode delivers). A connection is also found by
    // the 200 ms poll; the event only spares the wait.
    void peerConnected(const std::string& peerId) { attempt_.peerConnected(peerId); }
    void peerDisconnected(const std::string& peerId, filedrop::Disconnection how) {
        attempt_.peerLeft(peerId);
        followUp_.peerDisconnected(peerId, how);
    }
    void transferProgressed(const filedrop::Transfer& transfer) {
        followUp_.transferProgressed(transfer);
    }
    void transferFinished(uint64_t transferId, const std::string& peerId, bool success) {
        followUp_.transferFinished(transferId, peerId, success);
    }
    void selectionReceived(const filedrop::Selection& selection, const std::string& from) {
        attempt_.selectionReceived(selection, from);
    }
    // Ends the wait for the receiver of the current dial to that address at once.
    void dialFailed(const std::string& host, uint16_t port, DialEnd end) {
        attempt_.dialFailed(host, port, end);
    }

    // Ends the attempt with `outcome`: books a delivery, cleans up, stops browsing. Also the
    // end of the same-computer hand-off.
    void finishSend(const SendOutcome& outcome) { followUp_.finishSend(outcome); }
    // The generation of the current attempt; every asynchronous step compares it.
    int64_t attempt() const { return state_.generation(); }

  private:
    class Listener;

    void reset();
    void startNodeIfNeeded();
    void followRenames();

    RecordingLibrary& library_;
    SendNode& node_;
    filedrop::BonjourBrowser& browser_;
    platform::SettingsStore& settings_;
    Options options_;
    platform::Observable changes_;
    const SendServices services_;

    bool isPresented_ = false;
    SendModelContext context_ = SendModelContext::manual;
    std::vector<RecordingItem> recordings_;
    std::optional<std::filesystem::path> outbox_;  // the staging folder, once it was emptied
    AttemptState state_;

    SendFollowUp followUp_;
    LocalHandoff local_;
    SendAttempt attempt_;
    std::shared_ptr<Listener> listener_;
    platform::Observable::Subscription librarySubscription_;

    std::optional<std::string> startError_;
    std::string manualCode_;
    std::string manualAddress_;
    bool showsManual_ = false;
    bool showsAdvanced_ = false;
    bool localAvailable_ = false;

    // Last, so its jobs (staging, digests) end before anything they use goes.
    platform::TaskRunner background_;
};

}  // namespace bv
