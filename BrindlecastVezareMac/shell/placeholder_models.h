#pragma once

#include "BrindlecastVezareMac/recorder/recorder_services.h"

namespace bv {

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
