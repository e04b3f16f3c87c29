#pragma once

// The send flow as those who open it see it: the recordings pane, the send sheet's adapter and,
// through the composition, the recorder after a save. The send model implements it; the
// recorder never names it (it hands what it saved to an OfferForSending), so send/ and
// recorder/ stand beside each other.
//
// Threads: every method is called on the main thread.

#include <functional>
#include <vector>

#include "app/store/library/recording_item.h"

namespace bv {

// Why the send window opens.
enum class SendModelContext {
    afterRecording,  // the recorder saved a recording and the user's choice is "ask"
    manual,          // the user chose recordings in the recordings pane
};

class SendFlow {
  public:
    virtual ~SendFlow() = default;

    // No result, no error. With recordings and an idle flow (discovering or finished) it stores
    // them and the context, resets the attempt, starts the node when it is not running, starts
    // browsing and marks itself presented (the views then open "Send to device"); when that
    // window is shown it comes to the front. With an empty list, or while a transfer is being
    // prepared, connected or sent, it only brings a shown window to the front.
    virtual void present(const std::vector<RecordingItem>& items, SendModelContext context) = 0;
};

// What the recorder is handed as its OfferForSending: presents the recordings it saved in the
// after-recording context. `flow` outlives the function.
inline std::function<void(const std::vector<RecordingItem>&)> afterRecordingOffer(SendFlow& flow) {
    return [&flow](const std::vector<RecordingItem>& saved) {
        flow.present(saved, SendModelContext::afterRecording);
    };
}

}  // namespace bv
