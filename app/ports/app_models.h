#pragma once

#include "platform/threads/observable.h"

#include <optional>
#include <string>

// What the shell and the main window read of the recorder and of the send flow. The
// application adapts its models to these; tests use fakes.
namespace bv {

enum class RecorderActivity { ready, starting, recording, paused, saving, saved, failed };

// A recording runs or is paused (the tray icon's recording look, the quit rule).
inline bool isRecordingActivity(RecorderActivity activity) {
    return activity == RecorderActivity::recording || activity == RecorderActivity::paused;
}
// The recorder holds audio that is not saved yet: starting, recording, paused or saving.
inline bool isBusyActivity(RecorderActivity activity) {
    return activity == RecorderActivity::starting || isRecordingActivity(activity) ||
           activity == RecorderActivity::saving;
}

// What is left to show once the user has read `shown`: nothing when it is still the message;
// what was added to it meanwhile; or the message that replaced it.
inline std::optional<std::string> messageAfterReading(const std::optional<std::string>& current,
                                                      const std::string& shown) {
    if (!current || *current == shown) return std::nullopt;
    const std::string added = shown + "\n\n";
    if (current->compare(0, added.size(), added) == 0) return current->substr(added.size());
    return current;
}

class RecorderPort {
  public:
    virtual ~RecorderPort() = default;

    virtual RecorderActivity activity() const = 0;
    // Minutes and seconds of the current recording, "%02d:%02d".
    virtual std::string elapsedText() const = 0;
    virtual std::optional<std::string> errorMessage() const = 0;
    // The user has read `shown` (see messageAfterReading): what came after it stays.
    virtual void dismissErrorMessage(const std::string& shown) = 0;
    // Stops and saves a running, paused or starting recording; the model ignores it otherwise.
    virtual void stop() = 0;
    // While the main window is on screen: refresh the library and the sources and
    // permissions, then keep them current until stopPolling() (by the sound server's change
    // events, or a poll every 2 s of devices that report none).
    virtual void startPolling() {}
    virtual void stopPolling() {}
    // Notifies after every change of the values above.
    virtual platform::Observable& changes() = 0;
};

class SendPort {
  public:
    virtual ~SendPort() = default;

    // The send flow is open: the "Send to device" window shows.
    virtual bool isPresented() const = 0;
    // The main window's status line while the send flow is presented.
    virtual std::string statusLine() const = 0;
    // The user closes the send window; the model ignores it while a transfer is under way.
    virtual void close() = 0;
    // The application quits: a send under way is cancelled at once and the flow closes.
    virtual void endForQuit() = 0;
    virtual platform::Observable& changes() = 0;
};

}  // namespace bv
