#include "app/ports/send_model_port.h"

#include "app/ports/send_sheet_model.h"
#include "app/send/send_texts.h"
#include "app/store/library/recording_library.h"
#include "platform/text/date_text.h"

namespace bv {

std::string sendStatusLine(const SendStatusInput& input) {
    using Kind = SendPhase::Kind;
    auto bytes = [](uint64_t count) {
        return platform::byteCountText(static_cast<int64_t>(count));
    };
    switch (input.phase.kind) {
        case Kind::discovering:
            if (input.devicesListed > 0)
                return devicesFoundText(static_cast<int64_t>(input.devicesListed));
            // As the send window: the reason browsing failed wins over the search.
            if (input.discoveryFailed)
                return "Devices can\u2019t be found \u00B7 use Connect manually";
            return input.foundNothing ? "No devices found" : "Looking for devices on this network";
        case Kind::preparing:
            return "Preparing recordings…";
        case Kind::connecting:
        case Kind::awaitingAccept:
            return "Connecting to " + input.targetName + "…";
        case Kind::sending:
            return "Sending · " + bytes(input.bytesSent) + " of " + bytes(input.totalBytes);
        case Kind::finished:
            switch (input.phase.outcome.kind) {
                case SendOutcome::Kind::sent:
                    return "Sent " + bytes(input.totalBytes) + " to " + input.targetName;
                // A cancel is no failure: the line says what the send window says.
                case SendOutcome::Kind::cancelledHere:
                    return sendEndedStatusText("Cancelled",
                                               static_cast<int64_t>(input.unsentCount));
                case SendOutcome::Kind::cancelledOnPhone:
                    return sendEndedStatusText("Cancelled on " + input.targetName,
                                               static_cast<int64_t>(input.unsentCount));
                default:
                    return sendFailedStatusText(static_cast<int64_t>(input.unsentCount));
            }
    }
    return {};
}

SendModelPort::SendModelPort(SendModel& model, RecordingLibrary& library)
    : model_(model), library_(library) {
    modelSubscription_ = model_.changes().subscribe([this] { changes_.notify(); });
    browserSubscription_ = model_.browser().changes().subscribe([this] { changes_.notify(); });
    librarySubscription_ = library_.changes().subscribe([this] { changes_.notify(); });
}

std::string SendModelPort::statusLine() const {
    SendStatusInput input;
    input.phase = model_.phase();
    input.devicesListed = model_.browser().devices().size();
    input.foundNothing = model_.browser().foundNothing();
    input.discoveryFailed = model_.browser().lastError().has_value();
    input.targetName = model_.targetName();
    input.bytesSent = model_.bytesSent();
    // A hand-off to this computer stages no batch: its size is that of the recordings.
    input.totalBytes = sendTotalBytes(model_.batch(), model_.recordings());
    // The send's own recordings still waiting, as the send window counts them: the rest of the
    // library was not part of it.
    for (const RecordingItem& item : model_.recordings())
        input.unsentCount += item.status == DeliveryStatus::waiting;
    return sendStatusLine(input);
}

}  // namespace bv
