#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;

namespace bv {

// SIGTERM, SIGINT and SIGHUP delivered as events of the main loop (through a signalfd), so
// that the application can save a recording before it ends.
class TerminationSignals : public QObject {
  public:
    // Blocks the three signals in the calling thread; threads started afterwards inherit the
    // mask. Call first thing in main(), before any thread exists.
    static void blockInThisThread();
    // Waits up to `limit` for one of the three, blocked in this thread; true when one came
    // (it is then taken). For waits before the event loop runs.
    static bool arrivedWithin(std::chrono::milliseconds limit);

    explicit TerminationSignals(std::function<void(int signal)> handler);
    ~TerminationSignals() override;

    bool isActive() const { return fd_ >= 0; }

  private:
    void drain();

    std::function<void(int)> handler_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace bv
