/*
 * Logs each request as a short string, in call order, and holds the snapshot that callers read
 * back. Notices, error messages and the reminder switch are also written to the snapshot through
 * update, which notifies after the edit. Starting, stopping, pausing, choosing a microphone,
 * testing and polling leave just their log entry, so a test moves the state itself with set.
 * Callbacks run before the request returns, so no event loop is needed.
 */
#pragma once

#include "app/ports/recorder_controls.h"

#include <string>
#include <vector>

namespace bv::test {

// A recorder whose snapshot a test sets directly; every request is recorded, none changes the
// snapshot unless the test says so.
class FakeRecorderControls final : public RecorderControls {
  public:
    const RecorderSnapshot& snapshot() const override { return s; }
    platform::Observable& changes() override { return changes_; }

    // Edits the snapshot, then notifies.
    template <typename Edit>
    void update(Edit edit) {
        edit(s);
        changes_.notify();
    }
    void set(RecorderActivity state) {
        update([state](RecorderSnapshot& x) { x.state = state; });
    }

    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    void togglePause() override { calls.push_back("togglePause"); }
    void selectMicrophone(const std::string& id) override { calls.push_back("select " + id); }
    void startTest() override { calls.push_back("startTest"); }
    void stopTest() override { calls.push_back("stopTest"); }
    void setNotice(std::optional<RecorderNotice> notice) override {
        calls.push_back("setNotice");
        update([&](RecorderSnapshot& x) { x.notice = std::move(notice); });
    }
    void setErrorMessage(std::optional<std::string> message) override {
        // The entry is built before the next line moves the message away.
        calls.push_back(message ? "error " + *message : "clearError");
        update([&](RecorderSnapshot& x) { x.errorMessage = std::move(message); });
    }
    void setMicrophoneReminderEnabled(bool on) override {
        calls.push_back(on ? "reminder on" : "reminder off");
        // A refused switch-on is logged but neither changes the snapshot nor notifies; switching
        // off still works.
        if (reminderRefused && on) return;
        update([&](RecorderSnapshot& x) { x.isMicrophoneReminderEnabled = on; });
    }
    void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                      std::function<void()> done) override {
        // The digits are showsMessage, then requestsAccess: "refresh 10" shows messages without
        // asking for access.
        calls.push_back(std::string("refresh ") + (showsMessage ? "1" : "0") +
                        (requestsAccess ? "1" : "0"));
        if (done) done();
    }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override {
        calls.push_back("requestMicrophone");
        // The answer comes from the snapshot, so a test sets microphonePermissionGranted
        // beforehand. The callback must not be empty.
        answer(s.microphonePermissionGranted);
    }
    void startPolling() override { calls.push_back("startPolling"); }
    void stopPolling() override { calls.push_back("stopPolling"); }

    // Matches a whole entry, so arguments count: "select " plus the id, or "error " plus the
    // message.
    bool called(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }

    RecorderSnapshot s;
    std::vector<std::string> calls;
    bool reminderRefused = false;  // switching the reminder on fails, as without notifications

  private:
    platform::Observable changes_;
};

}  // namespace bv::test
