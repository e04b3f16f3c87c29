#pragma once

// What the recorder model needs of its neighbours: the send flow, the microphone reminder and
// the application's windows. The recorder holds these as interfaces (the send flow as a
// function, so that recorder/ and send/ include nothing of each other); the composition, the
// reminder and the application shell provide them, and tests use the fakes in
// tests/recorder/fake_recorder_neighbours.h.
//
// Threads: every method is called on the main thread, and every action a service calls back
// runs on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/store/library/recording_item.h"

namespace bv {

// Where the recorder hands the recordings a stop has just saved when the user's choice after
// recording is "ask": the composition opens the send window for them (send/send_flow.h's
// afterRecordingOffer). Empty: nothing is offered.
using OfferForSending = std::function<void(const std::vector<RecordingItem>& saved)>;

// A meeting application that a reminder notification offered for recording.
struct MicrophoneOffer {
    int32_t key = 0;                       // the reminder's key of the application
    std::optional<int32_t> applicationID;  // its process, when known
    std::string name;                      // the application's name
    bool isActive = false;  // still seen using the microphone, and the reminder not stopped

    bool operator==(const MicrophoneOffer&) const = default;
};

// The microphone-use reminder. Its owner (the recorder model) installs the four actions; each
// may be absent. The reminder calls them on the main thread.
class MicrophoneReminder {
  public:
    virtual ~MicrophoneReminder() = default;

    // Asked before an offer is posted; while it answers true no offer is posted.
    std::function<bool()> isRecording;
    // The user answered a notification: with its default action (false) or with
    // "Start Recording" (true). "Not Now" and a dismissal call nothing.
    std::function<void(const MicrophoneOffer&, bool startRecording)> respond;
    // The offered application has not used the microphone for 60 s; its notification is gone.
    std::function<void(int32_t key)> ended;
    // Notifications are not permitted; the reminder does not poll.
    std::function<void()> authorizationDenied;

    // Registers the notification actions and, when notifications are permitted, polls which
    // applications use the microphone. Returns at once; answers arrive later.
    virtual void start() = 0;
    // Stops polling, forgets what it saw and removes its delivered notifications. Safe when
    // never started.
    virtual void stop() = 0;
    // Removes every notification the reminder has delivered (the recorder calls it when a
    // recording starts).
    virtual void removeAllDeliveredNotifications() = 0;
};

// The application's windows, as the recorder model uses them.
class WindowService {
  public:
    virtual ~WindowService() = default;

    // Closes and forgets the floating panel, makes the application a regular one, opens the
    // main window "Brindlecast Vezare" and brings it to the front. No result, no error.
    virtual void openMainWindow() = 0;
    // The floating recorder panel: the shell keeps at most one, made when the floating view is
    // shown and dropped by openMainWindow().
    virtual bool floatingPanelExists() const = 0;
    virtual bool floatingPanelIsVisible() const = 0;
    // Brings the panel to the front without activating the application; nothing without one.
    virtual void orderFloatingPanelFrontRegardless() = 0;
};

}  // namespace bv
