#pragma once

// Fakes of the recorder's neighbours for tests on the main thread: each records what it was
// asked and lets the test play the other side.

#include <utility>
#include <vector>

#include "app/recorder/recorder_neighbours.h"

namespace bv::testing {

// The send flow as the recorder sees it: keeps every list of saved recordings offered to it.
class FakeSendOffer {
  public:
    OfferForSending offer() {
        return [this](const std::vector<RecordingItem>& saved) { offers.push_back(saved); };
    }

    std::vector<std::vector<RecordingItem>> offers;
};

class FakeMicrophoneReminder final : public MicrophoneReminder {
  public:
    void start() override {
        ++starts;
        running = true;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    void removeAllDeliveredNotifications() override { ++removals; }

    // The other side: what the real reminder would do on the user's answer or the clock.
    void userAnswers(const MicrophoneOffer& offer, bool startRecording) {
        if (respond) respond(offer, startRecording);
    }
    void applicationEnded(int32_t key) {
        if (ended) ended(key);
    }
    void notificationsDenied() {
        if (authorizationDenied) authorizationDenied();
    }
    // What the owner answers; false when it installed no action.
    bool askIsRecording() const { return isRecording ? isRecording() : false; }

    int starts = 0;
    int stops = 0;
    int removals = 0;
    bool running = false;
};

class FakeWindowService final : public WindowService {
  public:
    void openMainWindow() override {
        ++mainWindowOpens;
        panelExists = false;
        panelVisible = false;
    }
    bool floatingPanelExists() const override { return panelExists; }
    bool floatingPanelIsVisible() const override { return panelExists && panelVisible; }
    void orderFloatingPanelFrontRegardless() override {
        if (panelExists) ++panelOrderedFront;
    }

    bool panelExists = false;
    bool panelVisible = false;
    int mainWindowOpens = 0;
    int panelOrderedFront = 0;
};

}  // namespace bv::testing
