#pragma once

#include "app/ports/app_models.h"
#include "app/send/send_model.h"

#include <string>

namespace bv {

class RecordingLibrary;

// The main window's status line while the send flow is presented, by its phase.
struct SendStatusInput {
    SendPhase phase;
    size_t devicesListed = 0;
    bool foundNothing = false;
    std::string targetName;
    uint64_t bytesSent = 0;
    uint64_t totalBytes = 0;  // the staged files, else the chosen recordings
    size_t unsentCount = 0;   // the send's recordings still waiting
    // Browsing cannot work (no Avahi daemon, no network): the send window says why.
    bool discoveryFailed = false;
};
std::string sendStatusLine(const SendStatusInput& input);

// The send model as the shell and the main window read it. changes() also follows the
// browser's device list and the library, which the status line shows.
class SendModelPort final : public SendPort {
  public:
    SendModelPort(SendModel& model, RecordingLibrary& library);

    bool isPresented() const override { return model_.isPresented(); }
    std::string statusLine() const override;
    void close() override { model_.close(); }
    void endForQuit() override { model_.endForQuit(); }
    platform::Observable& changes() override { return changes_; }

  private:
    SendModel& model_;
    RecordingLibrary& library_;
    platform::Observable changes_;
    platform::Observable::Subscription modelSubscription_;
    platform::Observable::Subscription browserSubscription_;
    platform::Observable::Subscription librarySubscription_;
};

}  // namespace bv
