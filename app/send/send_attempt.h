#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/send/local_handoff.h"
#include "app/send/send_follow_up.h"
#include "app/send/send_shared.h"

namespace bv {

// The forward road of one send attempt: the target, staging, the dial and the wait for the
// receiver, the digests beside it, how the dial ended, the manifest and the offer, and the
// receiver's subset. It remembers what was tried, so that "Try again" repeats it.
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

    SendAttempt(SendShared& shared, SendFollowUp& followUp, LocalHandoff& local,
                RecordingKeyProvider& keys)
        : shared_(shared), followUp_(followUp), local_(local), keys_(keys) {}
    SendAttempt(const SendAttempt&) = delete;
    SendAttempt& operator=(const SendAttempt&) = delete;

    // Starts an attempt to `target` while discovering (with recordings and an outbox).
    void choose(const SendTarget& target);
    // Hands the recordings to the companion app on this computer, while discovering.
    void chooseLocal();
    // Repeats the last choice that started an attempt: the same device, code, address or this
    // computer, with the recordings the flow holds now. False when nothing was tried yet.
    bool retry();
    // A new attempt: nothing of the last one's offer is remembered.
    void forgetAttempt() { offeredHashes_.clear(); }

    void peerConnected(const std::string& peerId);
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

    SendShared& shared_;
    SendFollowUp& followUp_;
    LocalHandoff& local_;
    RecordingKeyProvider& keys_;
    // What the last attempt was started with.
    struct Tried {
        bool local = false;  // this computer's companion
        SendTarget target;   // otherwise
    };
    std::optional<Tried> tried_;
    std::weak_ptr<Run> dialling_;  // the run waiting for its receiver
    std::map<std::string, std::string> offeredHashes_;
};

}  // namespace bv
