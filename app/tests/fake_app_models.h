#pragma once

#include "app/ports/app_models.h"

#include <vector>

namespace bv::test {

class FakeRecorder final : public RecorderPort {
  public:
    RecorderActivity activity() const override { return activity_; }
    std::string elapsedText() const override { return elapsed_; }
    std::optional<std::string> errorMessage() const override { return error_; }
    void dismissErrorMessage(const std::string& shown) override {
        // messageAfterReading decides what remains from the current error and the text that was
        // shown; observers are notified either way.
        error_ = messageAfterReading(error_, shown);
        changes_.notify();
    }
    void stop() override { ++stopCalls; }
    void startPolling() override { ++pollStarts; }
    void stopPolling() override { ++pollStops; }
    platform::Observable& changes() override { return changes_; }

    void set(RecorderActivity activity, std::string elapsed = "00:00") {
        activity_ = activity;
        elapsed_ = std::move(elapsed);
        changes_.notify();
    }
    void setError(std::string message) {
        error_ = std::move(message);
        changes_.notify();
    }

    int stopCalls = 0;
    int pollStarts = 0;
    int pollStops = 0;

  private:
    RecorderActivity activity_ = RecorderActivity::ready;
    std::string elapsed_ = "00:00";
    std::optional<std::string> error_;
    platform::Observable changes_;
};

class FakeSendFlow final : public SendPort {
  public:
    bool isPresented() const override { return presented_; }
    std::string statusLine() const override { return status_; }
    void close() override {
        ++closeCalls;
        // While busy, a close is counted but the flow stays presented.
        if (!busy) set(false);
    }
    void endForQuit() override {
        ++endsForQuit;
        // Quitting overrides busy, and set(false) also empties the status line.
        busy = false;
        set(false);
    }
    platform::Observable& changes() override { return changes_; }

    void set(bool presented, std::string status = {}) {
        presented_ = presented;
        status_ = std::move(status);
        changes_.notify();
    }

    bool busy = false;
    int closeCalls = 0;
    int endsForQuit = 0;

  private:
    bool presented_ = false;
    std::string status_;
    platform::Observable changes_;
};

}  // namespace bv::test
