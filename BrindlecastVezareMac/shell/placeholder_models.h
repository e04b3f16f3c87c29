#pragma once

#include "BrindlecastVezareMac/recorder/recorder_services.h"
#include "BrindlecastVezareMac/shell/app_models.h"

// Stand-ins while the send flow and the microphone reminder are not part of the application: a
// send flow that never opens and a reminder that never offers anything.
namespace bv {

class ClosedSendFlow final : public SendPort, public SendFlow {
  public:
    bool isPresented() const override { return false; }
    std::string statusLine() const override { return {}; }
    void close() override {}
    void present(const std::vector<RecordingItem>&, SendModelContext) override {}
    platform::Observable& changes() override { return changes_; }

  private:
    platform::Observable changes_;
};

class QuietMicrophoneReminder final : public MicrophoneReminder {
  public:
    void start() override {}
    void stop() override {}
    void removeAllDeliveredNotifications() override {}
};

// Hands the recorder's window requests to the application's windows once they exist.
class WindowServiceRelay final : public WindowService {
  public:
    WindowService* target = nullptr;

    void openMainWindow() override {
        if (target) target->openMainWindow();
    }
    bool floatingPanelExists() const override { return target && target->floatingPanelExists(); }
    bool floatingPanelIsVisible() const override {
        return target && target->floatingPanelIsVisible();
    }
    void orderFloatingPanelFrontRegardless() override {
        if (target) target->orderFloatingPanelFrontRegardless();
    }
};

}  // namespace bv
