#pragma once

// Readiness notification under every reactor: sockets and the wake descriptor are registered with
// one poller, and the reactor's loop waits on it and turns each PollResult into reads, writes or a
// close.
//
// Notification is edge-triggered: a descriptor is reported when its readiness changes, so the
// caller must read or write until the call would block before it can expect the next report.
//
// Threads: add, modify and remove may be called from any thread (one mutex guards the registered
// set and serialises their kernel calls). wait takes no lock and is for one thread at a time, the
// reactor's loop, so a loop blocked in wait never holds up registrations from other threads.
//
// Ownership: the poller never closes or removes the descriptors registered with it, not even when
// it is destroyed; the caller closes them, before or after remove. Remove a descriptor before
// closing it when another handle to the same open file may outlive it (a dup), otherwise the
// kernel keeps reporting that file under the old number.
//
// Failures are return values plus one ERROR line under the module tag "IOPoller"; nothing throws.

#include <cstdint>
#include <memory>

namespace libvell {

// Interest bits, the argument of add and modify; other bits are ignored.
inline constexpr uint32_t kPollRead = 1;
inline constexpr uint32_t kPollWrite = 2;

// Result bits of PollResult::events.
inline constexpr uint32_t kPollReadable = 1;
inline constexpr uint32_t kPollWritable = 2;
inline constexpr uint32_t kPollError = 4;
// The peer closed its side (end of file on the read side); always reported with readable.
inline constexpr uint32_t kPollHangUp = 8;

// One ready descriptor. All readiness of one descriptor found by one wait is merged into one
// result.
struct PollResult {
    int fd;
    uint32_t events;
};

class IOPoller {
  public:
    // At most this many results come back from one wait, whatever its max.
    static constexpr int kMaxEventsPerWait = 256;

    // Always a new poller, never null. When the kernel refuses the instance the poller is returned
    // all the same: add with interest 0 still records the descriptor, every call that needs the
    // kernel fails with an ERROR line.
    static std::unique_ptr<IOPoller> create();

    virtual ~IOPoller() = default;

    // Registers a descriptor that is not registered yet. False when it already is (silently) or
    // when the kernel refuses it (logged; the descriptor is then not recorded). Interest 0 records
    // the descriptor without reporting anything until a modify asks for readiness.
    [[nodiscard]] virtual bool add(int fd, uint32_t interest) = 0;
    // Replaces the interest of a registered descriptor: readiness no longer asked for stops
    // waking the poller. False when it is not registered (silently) or the kernel refuses (logged;
    // the descriptor stays registered).
    [[nodiscard]] virtual bool modify(int fd, uint32_t interest) = 0;
    // Forgets a registered descriptor; false when it was not registered. A descriptor closed
    // already is fine.
    virtual bool remove(int fd) = 0;
    // Blocks until a registered descriptor is ready or timeout_ms passes (negative: no limit; 0:
    // no blocking) and writes at most min(max, kMaxEventsPerWait) results to out, descriptors in
    // the order the kernel reported them. Returns the count, 0 on time-out or max <= 0, -1 on
    // failure (logged) or when a signal interrupted the wait (not logged).
    virtual int wait(PollResult* out, int max, int timeout_ms) = 0;
    // The readiness mechanism's name, a constant text.
    virtual const char* name() const = 0;

  protected:
    IOPoller() = default;
    IOPoller(const IOPoller&) = delete;
    IOPoller& operator=(const IOPoller&) = delete;
};

// The Linux backend (io_poller_epoll.cpp) runs on epoll, edge-triggered, name "epoll". Its bits:
//
//   kernel reports          read interest        write interest
//   EPOLLIN                 readable             -
//   EPOLLOUT                -                    writable
//   EPOLLRDHUP              readable + hang-up   -
//   EPOLLHUP                readable + hang-up   writable
//   EPOLLERR                readable             writable
//
// Readiness the descriptor was not registered for is never reported, and nothing is reported for
// a descriptor registered with interest 0, although epoll always watches EPOLLERR and EPOLLHUP.
// A socket error is therefore never the error bit: it shows as the readiness it breaks, and the
// caller learns the cause from its next read or write or from SO_ERROR. That keeps the outcome of
// a refused non-blocking connect (registered for write): it is reported writable only, the caller
// finds ECONNREFUSED in SO_ERROR and fails the connect, instead of taking the error path meant for
// an established connection that broke. The error bit stays in the interface for backends with a
// per-registration error report; this one never sets it.

}  // namespace libvell
