/*
 * Turns counts, dial endings and send outcomes into finished English sentences for the interface.
 * The functions take plain values and keep no state between calls apart from one constant string,
 * so they can be called in any order. A finished send goes through sendOutcomeTexts(), which picks
 * a title and message by outcome kind and hands an unreachable device's DialEnd on to a helper. A
 * dial by code or typed address has its own wording for the same endings. Both quote the wait from
 * kDialWait, so changing that constant changes the text too.
 */
#include "app/send/send_texts.h"

#include "platform/text/date_text.h"

namespace bv {
namespace {

// Plain digits without grouping: 1200 becomes "1200".
std::string n(int64_t value) {
    return std::to_string(value);
}

// The unit is always plural, which suits kDialWait: 20 gives "20 seconds".
std::string secondsText(std::chrono::seconds wait) {
    return std::to_string(wait.count()) + " seconds";
}

// Why a listed device was not reached, under "Couldn't reach <name>".
std::string unreachableDeviceText(DialEnd end) {
    // Used for the two endings where no connection is known to have been made, nothingAccepted and
    // timedOut. The others prove that something was reached, so blaming the network would mislead.
    const std::string away =
        "It may have gone to the background, or this network may keep "
        "devices from reaching each other.";
    switch (end) {
        case DialEnd::nothingAccepted:
            return "Nothing accepted the connection at its address. " + away;
        case DialEnd::silent:
            return "It accepted the connection but didn\u2019t answer in time. It may have gone "
                   "to the background.";
        case DialEnd::notUnderstood:
            return "It answered in a way this app doesn\u2019t understand. It may run a different "
                   "version of Brindlecast.";
        case DialEnd::closed:
            return "It closed the connection. Brindlecast may have stopped receiving on it. Try "
                   "again.";
        // Leaves the switch for the return below, which also covers a value outside the enum. With
        // no default label, compilers that check switches can warn when a new DialEnd is not
        // handled here.
        case DialEnd::timedOut:
            break;
    }
    return "It didn\u2019t answer within " + secondsText(kDialWait) + ". " + away;
}

}  // namespace

// Differs from the listed-device text in its advice: here the user entered the code or address, so
// the entry itself may be wrong. For a code, target.name never appears in the text.
std::string manualDialErrorText(const SendTarget& target, DialEnd end) {
    const bool code = target.fromCode;
    const std::string who = code ? "The device at this code" : target.name;
    // Goes with endings where the wrong place may have been dialled; the `receiving` advice below
    // goes with silent and closed, where a device did take the connection.
    const std::string check = code ? "Check the code shown on the other device"
                                   : "Check the address shown on the other device";
    const std::string receiving =
        "Check that Brindlecast shows Receive files on the other device, then try again.";
    switch (end) {
        case DialEnd::nothingAccepted:
            return std::string("Nothing at ") + (code ? "this code" : target.name) +
                   " accepted the connection. " + check +
                   ", and that both devices are on the same network.";
        case DialEnd::silent:
            return who + " accepted the connection but didn\u2019t answer in time. " + receiving;
        case DialEnd::notUnderstood:
            return who + " answered in a way this app doesn\u2019t understand. " + check + ".";
        case DialEnd::closed:
            return who + " closed the connection. " + receiving;
        case DialEnd::timedOut:
            break;
    }
    // Only timedOut gets this far. A code that found nobody is worth checking again, while a named
    // target gets the explanation about networks instead.
    if (code) {
        return "No device answered to this code within " + secondsText(kDialWait) + ". " + check +
               ", and that both devices are on the same network.";
    }
    return target.name + " didn\u2019t answer within " + secondsText(kDialWait) +
           ". The device may be on a different network, or this network may keep devices from "
           "reaching each other.";
}

const std::string& updateDeferralNote() {
    // Built once, on the first call, and kept until the program exits, so the returned reference
    // stays valid for callers that hold it.
    static const std::string note = std::string("Brindlecast Vezare") +
                                    " restarts to finish updating once the recording is saved.";
    return note;
}

std::string deviceOnNetworkText(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::iphone:
            return std::string("iPhone") + " on this network";
        case DeviceKind::ipad:
            return std::string("iPad") + " on this network";
        case DeviceKind::mac:
            return std::string("Mac") + " on this network";
        case DeviceKind::phone:
            return "Android phone on this network";
        case DeviceKind::tablet:
            return "Android tablet on this network";
        case DeviceKind::unknown:
            break;
    }
    return "Device on this network";
}

std::string recordingsSentText(int64_t count) {
    return count == 1 ? "Recording sent" : n(count) + " recordings sent";
}

// The test is whether a name is present, not whether it is empty: pass nullopt, not "", to get the
// sentence without a device.
std::string savedInMainAppText(int64_t count, const std::optional<std::string>& deviceName) {
    std::string text =
        deviceName ? "Saved in Brindlecast on " + *deviceName + "." : "Saved in Brindlecast.";
    return text + (count == 1 ? " Transcribe it there." : " Transcribe them there.");
}

// `word` is placed after "the" in mid-sentence, so it must be a lower-case noun for the device.
// `totalBytes` matters only for a stopped transfer.
OutcomeTexts sendOutcomeTexts(const SendOutcome& outcome, const std::string& name,
                              const std::string& word, uint64_t totalBytes, int64_t waiting) {
    const std::string noun = waiting == 1 ? "The recording is" : "The recordings are";
    const std::string bareNote = waiting > 0 ? noun + " still waiting." : "";
    // The same sentence with a leading space, for appending to other text; bareNote stands alone
    // as a message. Both are empty when nothing waits, so no stray space is left behind.
    const std::string note = waiting > 0 ? " " + bareNote : "";
    using Kind = SendOutcome::Kind;
    switch (outcome.kind) {
        case Kind::sent:
            return {"Sent", ""};
        case Kind::cancelledHere:
            return {"Cancelled", bareNote};
        case Kind::cancelledOnPhone:
            return {"Cancelled on " + name, bareNote};
        case Kind::declined:
            return {name + " declined", "Nothing was sent." + note};
        case Kind::noResponse:
            return {name + " didn\u2019t respond",
                    "The request timed out on the " + word + "." + note};
        case Kind::unreachable:
            return {"Couldn\u2019t reach " + name, unreachableDeviceText(outcome.dial)};
        case Kind::offerFailed:
            return {"Couldn\u2019t start the transfer",
                    "The " + word +
                        " was reached, but the recordings couldn\u2019t be offered. Try again."};
        case Kind::prepareFailed:
            // A named recording can be left out of the selection, so the advice says so. Without
            // one the cause is not tied to a single file, and the text points to the folder.
            if (outcome.recording) {
                std::string reason = outcome.reason;
                // back() on an empty string is undefined, so emptiness is tested first. A reason
                // "Disk full" becomes "Disk full. Leave it out of the selection and try again."
                if (!reason.empty() && reason.back() != '.') reason += '.';
                return {"Couldn\u2019t prepare \u201c" + *outcome.recording + "\u201d",
                        (reason.empty() ? "" : reason + " ") +
                            "Leave it out of the selection and try again."};
            }
            return {"Couldn\u2019t prepare the recordings",
                    "They may have been moved or deleted. Open the folder and try again."};
        case Kind::handedOver:
            return {"Waiting in Brindlecast",
                    "Brindlecast adds them once you finish signing in and setting it up on this "
                    "computer. They show as sent then."};
        case Kind::stopped: {
            const std::string total = platform::byteCountText(static_cast<int64_t>(totalBytes));
            // The figure is what the receiver confirmed: one that took bytes and went without a
            // word confirmed none, which is not "after Zero KB".
            std::string message =
                outcome.bytes == 0
                    ? "The transfer stopped before " + name + " confirmed receiving any of the " +
                          total + "."
                    : "The transfer stopped after " +
                          platform::byteCountText(static_cast<int64_t>(outcome.bytes)) + " of " +
                          total + ".";
            // Written out instead of using `note`, because the sentence goes on to offer a resend.
            // With one waiting: "The recording is still waiting, so you can send it again."
            if (waiting > 0) {
                message += " " + noun + " still waiting, so you can send " +
                           (waiting == 1 ? "it" : "them") + " again.";
            }
            return {name + (outcome.closed ? " closed the connection" : " stopped responding"),
                    message};
        }
    }
    // Every Kind returns above; only a value outside the enum ends here, with both texts empty.
    return {};
}

std::string sendButtonTitle(int64_t count) {
    // With nothing selected the title carries no number, instead of "Send 0 recordings".
    if (count == 0) return "Send recordings";
    if (count == 1) return "Send 1 recording";
    return "Send " + n(count) + " recordings";
}

std::string recordingCountAndSizeText(int64_t count, const std::string& size) {
    return n(count) + " " + (count == 1 ? "recording" : "recordings") + " \u00B7 " + size;
}

std::string appVersionText(const std::optional<std::string>& shortVersion,
                           const std::optional<std::string>& build) {
    return "Version " + shortVersion.value_or("?") + " (" + build.value_or("?") + ")";
}

// Keeps the order of the list and measures each date against the same `now`. An empty list gives
// an empty string.
std::string deliveriesSummaryText(const std::vector<Delivery>& deliveries, Date now) {
    std::string text;
    for (const Delivery& delivery : deliveries) {
        // Puts the separator between entries only. Each entry adds at least ", ", so the text is
        // non-empty after the first one even if its device name is empty.
        if (!text.empty()) text += "; ";
        text += delivery.device + ", " + relativeDateText(delivery.sentAt, now);
    }
    return text;
}

std::string deleteButtonTitle(int64_t count) {
    return count == 1 ? "Delete recording" : "Delete " + n(count) + " recordings";
}

std::string deleteConfirmationTitle(int64_t count) {
    return count == 1 ? "Delete this recording?" : "Delete " + n(count) + " recordings?";
}

// `title` is used only when count is 1. `unsent` is expected to lie between 0 and count; at 0 the
// middle sentence is dropped. Each part ends in a space, ready for the closing sentence.
std::string deleteConfirmationMessage(int64_t count, const std::string& title, int64_t unsent) {
    std::string text = count == 1 ? title + " will be removed from this computer. "
                                  : n(count) + " recordings will be removed from this computer. ";
    if (unsent != 0) {
        // Takes the single recording too, so the branch below always speaks of a part of several:
        // count 5 with unsent 2 gives "2 of them haven't been sent to another device yet."
        if (unsent == count) {
            text += count == 1 ? "It hasn\u2019t been sent to another device yet. "
                               : "None of them have been sent to another device yet. ";
        } else {
            text += unsent == 1
                        ? "1 of them hasn\u2019t been sent to another device yet. "
                        : n(unsent) + " of them haven\u2019t been sent to another device yet. ";
        }
    }
    return text + "This can\u2019t be undone.";
}

// `count` is the number beyond the one already shown, so 1 means two in total, hence "both".
std::string batchedRecordingsNote(int64_t count) {
    if (count == 1) return "+1 more recording \u00B7 Accept once in Brindlecast to receive both.";
    return "+" + n(count) + " more recordings \u00B7 Accept once in Brindlecast to receive all.";
}

std::string handedOverTitle(int64_t count) {
    return count == 1 ? "Recording handed to Brindlecast"
                      : n(count) + " recordings handed to Brindlecast";
}

std::string devicesFoundText(int64_t count) {
    return count == 1 ? "1 device found" : n(count) + " devices found";
}

std::string sendFailedStatusText(int64_t count) {
    return sendEndedStatusText("Send failed", count);
}

// `what` is used as given and stands alone when nothing waits. "Cancelled" with 3 gives "Cancelled
// · 3 recordings still waiting".
std::string sendEndedStatusText(const std::string& what, int64_t count) {
    if (count == 0) return what;
    if (count == 1) return what + " \u00B7 " + "1" + " " + "recording" + " still waiting";
    return what + " \u00B7 " + n(count) + " " + "recordings" + " still waiting";
}

}  // namespace bv
