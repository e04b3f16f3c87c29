/*
 * Blocked signals stay pending instead of killing the process, then are consumed one of two ways:
 * a timed wait before the event loop runs, or a descriptor whose readiness makes the loop call the
 * handler.
 */
#include "app/shell/termination_signals.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <csignal>

namespace bv {
namespace {
sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void TerminationSignals::blockInThisThread() {
    sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignals::arrivedWithin(std::chrono::milliseconds limit) {
    sigset_t set = terminationSet();
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The remainder keeps tv_nsec below one second, as sigtimedwait requires: 1500 ms becomes 1 s
    // and 500,000,000 ns.
    wait.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000L;
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

TerminationSignals::TerminationSignals(std::function<void(int)> handler)
    : handler_(std::move(handler)) {
    sigset_t set = terminationSet();
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

TerminationSignals::~TerminationSignals() {
    // Deleted before the descriptor closes, so the notifier never watches a closed or reused
    // number.
    delete notifier_;
    if (fd_ >= 0) close(fd_);
}

void TerminationSignals::drain() {
    signalfd_siginfo info;
    // The descriptor is non-blocking: once nothing is pending, read fails and the loop ends rather
    // than stalling the event loop.
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (handler_) handler_(static_cast<int>(info.ssi_signo));
    }
}

}  // namespace bv
