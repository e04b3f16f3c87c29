#pragma once

#include "app/recorder/recorder_neighbours.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// An application seen capturing microphone input. `key` names the application (its main
// process), however many of its processes capture.
struct MicrophoneInputApplication {
    int32_t key = 0;
    std::optional<int32_t> applicationID;
    std::string name;
    bool operator==(const MicrophoneInputApplication&) const = default;
};

// Who uses the microphone now: the meeting applications only, one entry per key, this process
// never. Main thread.
class MicrophoneDetector {
  public:
    virtual ~MicrophoneDetector() = default;
    virtual std::vector<MicrophoneInputApplication> microphoneInputApplications() = 0;
};

// What the reminder posts; the notifier keeps `offer` with the notification and hands it back
// with the answer.
struct ReminderNotification {
    std::string requestId;  // "brindlecast-microphone-started-<key>"
    std::string title;
    std::string body;
    MicrophoneOffer offer;  // key, application id and name; isActive unused
};

// The desktop's notifications, as the reminder uses them. Main thread; every answer arrives
// on the main thread.
class ReminderNotifier {
  public:
    virtual ~ReminderNotifier() = default;

    // Whether notifications can be shown (answered once, later or at once).
    virtual void checkAuthorization(std::function<void(bool allowed)> answer) = 0;
    // Shows `notification` with the actions "Start Recording" and "Not Now" (replacing one of
    // the same request id).
    virtual void post(const ReminderNotification& notification) = 0;
    virtual void withdraw(const std::string& requestId) = 0;
    virtual void withdrawAll() = 0;

    // The user answered a notification this notifier posted and still shows: the default
    // action (clicking it), kStartRecordingAction or kNotNowAction.
    std::function<void(const MicrophoneOffer& posted, const std::string& action)> answered;
};

// Watches which meeting applications use the microphone and offers, by notification, to record
// them: an application seen for at least 1 s is offered once; one not seen for 60 s has its
// notification withdrawn and `ended` called. Applications already using the microphone when
// polling starts, and those that start while the recorder is busy, are not offered for that
// use. Main thread only; polls every second through the scheduler.
class MicrophoneReminderController final : public MicrophoneReminder {
  public:
    static constexpr const char* kStartRecordingAction = "BRINDLECAST_START_RECORDING";
    static constexpr const char* kNotNowAction = "BRINDLECAST_NOT_NOW";
    static constexpr const char* kDefaultAction = "default";
    static constexpr const char* kRequestPrefix = "brindlecast-microphone-started-";
    static constexpr const char* kBody = "Would you like to record it with Brindlecast?";
    static constexpr std::chrono::milliseconds kPollInterval{1000};
    static constexpr std::chrono::milliseconds kPendingFor{1000};
    static constexpr std::chrono::milliseconds kEndedAfter{60'000};

    MicrophoneReminderController(platform::Scheduler& mainThread, MicrophoneDetector& detector,
                                 ReminderNotifier& notifier);
    ~MicrophoneReminderController() override;

    void start() override;
    void stop() override;
    void removeAllDeliveredNotifications() override;

    // One poll (the timer's job; tests call it directly).
    void tick();
    bool isPolling() const { return timer_.has_value(); }

  private:
    using TimePoint = platform::Scheduler::Clock::time_point;
    void startPolling();
    void scheduleTick();
    void post(const MicrophoneInputApplication& application);
    void answer(const MicrophoneOffer& posted, const std::string& action);

    platform::Scheduler& mainThread_;
    MicrophoneDetector& detector_;
    ReminderNotifier& notifier_;
    std::optional<platform::TaskHandle> timer_;
    std::map<int32_t, TimePoint> lastActive_;
    std::map<int32_t, TimePoint> pending_;
    int64_t generation_ = 0;  // start()/stop() calls; a late authorisation answer compares it
    platform::Lifetime life_;
};

}  // namespace bv
