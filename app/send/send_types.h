#pragma once

#include "app/send/formatting.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bv {

// How long an attempt waits for its receiver after dialling. The node gives a dial up sooner
// (an unanswered handshake after 15 s) and says how it ended; this wait ends only what the
// node never reports.
inline constexpr std::chrono::seconds kDialWait{20};

// How a dial that produced no peer ended.
enum class DialEnd {
    nothingAccepted,  // the node gave up: nothing accepted the connection at that address
    silent,           // something accepted the connection, then never answered
    notUnderstood,    // something answered, but not as a receiver
    closed,           // something accepted the connection and closed it
    timedOut,         // kDialWait passed without the receiver and without the node's word
};

// How one send attempt ended.
struct SendOutcome {
    enum class Kind {
        sent,              // every offered file arrived
        cancelledHere,     // the user cancelled on this computer
        cancelledOnPhone,  // the receiver cancelled the transfer
        declined,          // refused, or ended before any byte without another reason
        noResponse,        // ended unanswered at least 290 s after the offer
        unreachable,       // a listed device was not reached (how: `dial`)
        offerFailed,       // the manifest or the offer could not be sent
        prepareFailed,     // staging the files failed
        handedOver,        // handed to the companion app on this computer, not yet taken
        stopped,           // ended unsuccessfully after the receiver confirmed `bytes`
    };
    Kind kind = Kind::sent;
    uint64_t bytes = 0;  // stopped only
    // prepareFailed only: the recording that could not be staged (its title) and why, when
    // one recording was the cause.
    std::optional<std::string> recording;
    std::string reason;
    DialEnd dial = DialEnd::timedOut;  // unreachable only
    // stopped only: the receiver closed the connection (else it went quiet).
    bool closed = false;
    // prepareFailed only: a recording was sealed with a key the keyring lost, which trying again
    // cannot change.
    bool keyLost = false;

    static SendOutcome of(Kind kind) { return {kind, 0, {}, {}, DialEnd::timedOut, false, false}; }
    static SendOutcome stoppedAfter(uint64_t bytes) {
        return {Kind::stopped, bytes, {}, {}, DialEnd::timedOut, false, false};
    }
    static SendOutcome closedAfter(uint64_t bytes) {
        return {Kind::stopped, bytes, {}, {}, DialEnd::timedOut, true, false};
    }
    static SendOutcome prepareFailedFor(std::string title, std::string reason,
                                        bool keyLost = false) {
        return {Kind::prepareFailed, 0,     std::move(title), std::move(reason),
                DialEnd::timedOut,   false, keyLost};
    }
    static SendOutcome unreachableBecause(DialEnd dial) {
        return {Kind::unreachable, 0, {}, {}, dial, false, false};
    }
    // Whether trying the same send again may go otherwise.
    bool retryable() const { return !keyLost; }
    bool operator==(const SendOutcome& other) const {
        return kind == other.kind &&
               (kind != Kind::stopped || (bytes == other.bytes && closed == other.closed)) &&
               recording == other.recording && reason == other.reason && keyLost == other.keyLost &&
               (kind != Kind::unreachable || dial == other.dial);
    }
};

// Where the current attempt stands; `finished` carries its outcome.
struct SendPhase {
    enum class Kind { discovering, preparing, connecting, awaitingAccept, sending, finished };
    Kind kind = Kind::discovering;
    SendOutcome outcome;  // finished only

    static SendPhase of(Kind kind) { return {kind, {}}; }
    static SendPhase finished(SendOutcome outcome) { return {Kind::finished, outcome}; }
    bool isIdle() const { return kind == Kind::discovering || kind == Kind::finished; }
    bool operator==(const SendPhase& other) const {
        return kind == other.kind && (kind != Kind::finished || outcome == other.outcome);
    }
};

// The device an attempt sends to.
struct SendTarget {
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> peerId;  // known in advance: announced, or met at this address
    std::string name;                   // shown and booked
    DeviceKind kind = DeviceKind::unknown;
    bool isManual = false;
    bool fromCode = false;  // only with isManual
    bool operator==(const SendTarget&) const = default;
};

// One file row of the progress view.
struct FileState {
    enum class Kind { active, done, waiting };
    Kind kind = Kind::waiting;
    double fraction = 0;  // active only
    static FileState active(double fraction) { return {Kind::active, fraction}; }
    static FileState done() { return {Kind::done, 0}; }
    static FileState waiting() { return {Kind::waiting, 0}; }
    bool operator==(const FileState&) const = default;
};

}  // namespace bv
