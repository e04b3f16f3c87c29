#pragma once

#include "app/ports/app_models.h"

#include <functional>

namespace bv {

// The quit rule. A user's Quit while a recording runs, is paused or is still starting stops and
// saves it and keeps the application running (Quit again quits); while saving it waits for the
// save to end and then quits. A termination request (SIGTERM, the session ending) stops and
// saves a recording in the same way and then quits once the recorder is no longer busy. Nothing
// is ever lost to a quit. A send still under way when the application quits is cancelled (its
// recordings stay unsent), so that the send window does not hold the quit back.
class QuitCoordinator {
  public:
    enum class Action { quitNow, stopAndStay, stopThenQuit, quitAfterSave };

    QuitCoordinator(RecorderPort& recorder, SendPort& send, std::function<void()> quit);

    static Action actionFor(RecorderActivity activity, bool termination);

    // The Quit commands of the menus and Ctrl+Q.
    void requestQuit() { handle(false); }
    // SIGTERM, SIGINT, SIGHUP or the end of the session.
    void requestTermination() { handle(true); }
    bool isQuitPending() const { return quitPending_; }

  private:
    void handle(bool termination);
    void recorderChanged();
    void quit();

    RecorderPort& recorder_;
    SendPort& send_;
    std::function<void()> quit_;
    bool quitPending_ = false;
    platform::Observable::Subscription subscription_;
};

}  // namespace bv
