#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/send/attempt_state.h"
#include "app/send/connection_code.h"
#include "app/send/local_handoff.h"
#include "app/send/send_follow_up.h"
#include "app/send/send_services.h"
#include "app/store/library/recording_item.h"
#include "platform/threads/handoff.h"

namespace bv {

// The forward road of one send attempt: the target, staging, the dial and the wait for the
// receiver, the digests beside it, how the dial ended, the manifest and the offer, and the
// receiver's subset. It remembers what was tried, so that "Try again" repeats it, and who
// answered at each code or typed address while connected.
//
// The wait for the receiver ends at the first of: the node's connection event, the 200 ms
// poll finding it, the node's word that the dial was given up (for that host and port), or
// kDialWait. Without a receiver, a code or typed address goes back to the device list with
// manualError; a listed device ends the attempt as unreachable, saying how the dial ended.
//
// Threads: main thread only. Staging and digests run on the background runner on their own
// values; their results and the poll come back through the scheduler. Every asynchronous step
// carries the generation it belongs to and, when the attempt changed meanwhile, only removes
// its own staging folder.
// Recipient: when the receiver's peer id is known (announced, or met before at that address),
// only that authenticated peer counts; otherwise only a peer whose connection this node dialled
// to the target's host and port.
class SendAttempt {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{200};

    // `recordings`: those the flow holds; `outbox`: the staging folder, once it was emptied.
    SendAttempt(const SendServices& services, AttemptState& state, SendFollowUp& followUp,
                LocalHandoff& local, const std::vector<RecordingItem>& recordings,
                const std::optional<std::filesystem::path>& outbox)
        : services_(services),
          state_(state),
          followUp_(followUp),
          local_(local),
          recordings_(recordings),
          outbox_(outbox) {}
    SendAttempt(const SendAttempt&) = delete;
    SendAttempt& operator=(const SendAttempt&) = delete;

    // The authenticated id of the receiver this attempt talks to, once connected.
    const std::optional<std::string>& receiverPeerId() const { return receiverPeerId_; }
    // Why the last code or typed address did not reach a receiver.
    const std::optional<std::string>& manualError() const { return manualError_; }
    const std::map<HostPort, std::string>& manualPeers() const { return manualPeers_; }

    // Starts an attempt to `target` while discovering (with recordings and an outbox).
    void choose(const SendTarget& target);
    // An attempt to the address a connection code names, or to a typed "host:port"; a text
    // that names none only sets manualError.
    void connectWithCode(const std::string& code);
    void connectToAddress(const std::string& address);
    // Hands the recordings to the companion app on this computer, while discovering.
    void chooseLocal();
    // Repeats the last choice that started an attempt: the same device, code, address or this
    // computer, with the recordings the flow holds now. False when nothing was tried yet.
    bool retry();
    // A new attempt: nothing of the last one's receiver, error or offer is remembered.
    void forgetAttempt();

    void peerConnected(const std::string& peerId);
    // A peer that left no longer answers at the addresses it was met at.
    void peerLeft(const std::string& peerId);
    // Ends the wait for the receiver of the current dial to that address at once.
    void dialFailed(const std::string& host, uint16_t port, DialEnd end);
    void selectionReceived(const filedrop::Selection& selection, const std::string& from);

  private:
    struct Run;  // one dial: its wait, its outcome, the digests

    void staged(int64_t generation, const SendTarget& target, SendBatch::Prepared prepared);
    void pollForReceiver(std::shared_ptr<Run> run);
    bool isReceiver(const Run& run, const std::string& peerId) const;
    void maybeContinue(std::shared_ptr<Run> run);
    void continueAfterConnect(Run& run);
    void noReceiver(Run& run);
    void offerBatch(const SendBatch& batch, const std::optional<std::vector<std::string>>& hashes,
                    const std::string& peerId);

    void chooseManual(SendTarget target);

    const SendServices& services_;
    AttemptState& state_;
    SendFollowUp& followUp_;
    LocalHandoff& local_;
    const std::vector<RecordingItem>& recordings_;
    const std::optional<std::filesystem::path>& outbox_;
    // What the last attempt was started with.
    struct Tried {
        bool local = false;  // this computer's companion
        SendTarget target;   // otherwise
    };
    std::optional<Tried> tried_;
    std::weak_ptr<Run> dialling_;  // the run waiting for its receiver
    std::map<std::string, std::string> offeredHashes_;
    std::optional<std::string> receiverPeerId_;
    std::optional<std::string> manualError_;
    std::map<HostPort, std::string> manualPeers_;  // who answered at a code or typed address

    platform::Lifetime lifetime_;
    const platform::WorkPlace work_{services_.background, services_.mainThread, lifetime_};
};

}  // namespace bv
