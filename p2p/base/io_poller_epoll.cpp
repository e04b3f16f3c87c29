// The epoll backend of IOPoller; the only file that includes <sys/epoll.h>. The bit mapping and
// why a socket error never becomes the error bit are explained in io_poller.h.

#include "p2p/base/io_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "p2p/base/logger.h"

namespace libvell {
namespace {

constexpr char kModule[] = "IOPoller";

std::string errno_text(int err) {
    return std::strerror(err);
}

// The interest travels with the kernel's event (high half of data.u64, the descriptor in the low
// half), so wait can translate without looking at the registered set and without the lock.
uint64_t pack(int fd, uint32_t interest) {
    return (static_cast<uint64_t>(interest) << 32) | static_cast<uint32_t>(fd);
}

uint32_t kernel_events(uint32_t interest) {
    uint32_t events = EPOLLET;
    if (interest & kPollRead) events |= EPOLLIN | EPOLLRDHUP;
    if (interest & kPollWrite) events |= EPOLLOUT;
    return events;
}

uint32_t translate(uint32_t kernel, uint32_t interest) {
    uint32_t bits = 0;
    if (interest & kPollRead) {
        if (kernel & (EPOLLIN | EPOLLERR)) bits |= kPollReadable;
        if (kernel & (EPOLLRDHUP | EPOLLHUP)) bits |= kPollReadable | kPollHangUp;
    }
    if ((interest & kPollWrite) && (kernel & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        bits |= kPollWritable;
    return bits;
}

class EpollPoller final : public IOPoller {
  public:
    EpollPoller();
    ~EpollPoller() override;

    bool add(int fd, uint32_t interest) override;
    bool modify(int fd, uint32_t interest) override;
    bool remove(int fd) override;
    int wait(PollResult* out, int max, int timeout_ms) override;
    const char* name() const override { return "epoll"; }

  private:
    struct Registration {
        uint32_t interest;  // masked to read|write; 0 means not in the kernel's set
    };

    // Brings the kernel's registration of fd from `from` to `to` interest; caller holds mutex_.
    // Returns 0 or the errno of the failed call.
    int apply(int fd, uint32_t from, uint32_t to);
    int merge(const epoll_event* events, int count, PollResult* out);

    int epfd_ = -1;
    // Set for good once the kernel's set may hold a registration we no longer track (a delete
    // or modify found the descriptor gone, an add found it present); until then every number
    // comes back at most once and wait skips the merging.
    std::atomic<bool> may_alias_{false};
    std::mutex mutex_;
    std::unordered_map<int, Registration> registered_;
};

EpollPoller::EpollPoller() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ >= 0) {
        VELL_LOG(INFO, kModule, "Created epoll instance (fd=" + std::to_string(epfd_) + ")");
    } else {
        const int err = errno;
        VELL_LOG(ERROR, kModule, "epoll_create1() failed: " + errno_text(err));
    }
}

EpollPoller::~EpollPoller() {
    if (epfd_ >= 0) ::close(epfd_);
}

int EpollPoller::apply(int fd, uint32_t from, uint32_t to) {
    if (from == to) return 0;
    if (to == 0) {
        if (epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) == 0) return 0;
        const int err = errno;
        may_alias_.store(true, std::memory_order_release);
        return err == ENOENT ? 0 : err;
    }
    epoll_event ev{};
    ev.events = kernel_events(to);
    ev.data.u64 = pack(fd, to);
    int op = from == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epfd_, op, fd, &ev) == 0) return 0;
    // The kernel's set can disagree with ours: a descriptor closed and reopened under the same
    // number lost its registration (ENOENT), a second add of the same open file finds it (EEXIST).
    const int err = errno;
    if (err != ENOENT && err != EEXIST) return err;
    may_alias_.store(true, std::memory_order_release);
    op = err == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    return epoll_ctl(epfd_, op, fd, &ev) == 0 ? 0 : errno;
}

bool EpollPoller::add(int fd, uint32_t interest) {
    interest &= kPollRead | kPollWrite;
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_.count(fd) != 0) return false;
    if (const int err = apply(fd, 0, interest); err != 0) {
        VELL_LOG(
            ERROR, kModule,
            "epoll_ctl add/modify failed for fd " + std::to_string(fd) + ": " + errno_text(err));
        return false;
    }
    registered_.emplace(fd, Registration{interest});
    return true;
}

bool EpollPoller::modify(int fd, uint32_t interest) {
    interest &= kPollRead | kPollWrite;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registered_.find(fd);
    if (it == registered_.end()) return false;
    // Re-arm even when the interest is unchanged: the caller may rely on a fresh edge.
    const uint32_t from = it->second.interest;
    int err = 0;
    if (from == interest && interest != 0) {
        epoll_event ev{};
        ev.events = kernel_events(interest);
        ev.data.u64 = pack(fd, interest);
        if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
            may_alias_.store(true, std::memory_order_release);
            err = apply(fd, 0, interest);
        }
    } else {
        err = apply(fd, from, interest);
    }
    if (err != 0) {
        VELL_LOG(ERROR, kModule,
                 "epoll_ctl modify failed for fd " + std::to_string(fd) + ": " + errno_text(err));
        return false;
    }
    it->second.interest = interest;
    return true;
}

bool EpollPoller::remove(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registered_.find(fd);
    if (it == registered_.end()) return false;
    const bool in_kernel = it->second.interest != 0;
    registered_.erase(it);
    // A closed descriptor has left the kernel's set already; that failure is expected.
    if (in_kernel && epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0)
        may_alias_.store(true, std::memory_order_release);
    return true;
}

int EpollPoller::wait(PollResult* out, int max, int timeout_ms) {
    if (max <= 0) return 0;
    epoll_event events[kMaxEventsPerWait];
    const int n = epoll_wait(epfd_, events, std::min(max, kMaxEventsPerWait),
                             timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0) {
        const int err = errno;
        if (err != EINTR) VELL_LOG(ERROR, kModule, "epoll_wait failed: " + errno_text(err));
        return -1;
    }
    if (!may_alias_.load(std::memory_order_acquire)) {
        int written = 0;
        for (int i = 0; i < n; ++i) {
            const uint32_t bits =
                translate(events[i].events, static_cast<uint32_t>(events[i].data.u64 >> 32));
            const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
            if (bits != 0) out[written++] = PollResult{fd, bits};
        }
        return written;
    }
    return merge(events, n, out);
}

// epoll gives one event per registration, but two registrations can carry the same number (a
// descriptor closed while a dup keeps its file registered, and the number reused), so results are
// merged by descriptor. Short lists are scanned; long ones use a small table on the stack.
int EpollPoller::merge(const epoll_event* events, int count, PollResult* out) {
    constexpr int kScanLimit = 16;
    constexpr uint32_t kSlots = 2 * kMaxEventsPerWait;  // power of two, at most half full
    int16_t slots[kSlots];
    if (count > kScanLimit) std::memset(slots, 0xff, sizeof(slots));
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        const uint32_t bits =
            translate(events[i].events, static_cast<uint32_t>(events[i].data.u64 >> 32));
        if (bits == 0) continue;
        int found = -1;
        if (count <= kScanLimit) {
            for (int j = 0; j < written; ++j)
                if (out[j].fd == fd) found = j;
        } else {
            uint32_t slot = (static_cast<uint32_t>(fd) * 2654435761u) & (kSlots - 1);
            while (slots[slot] >= 0 && out[slots[slot]].fd != fd) slot = (slot + 1) & (kSlots - 1);
            if (slots[slot] >= 0)
                found = slots[slot];
            else
                slots[slot] = static_cast<int16_t>(written);
        }
        if (found >= 0) {
            out[found].events |= bits;
        } else {
            out[written++] = PollResult{fd, bits};
        }
    }
    return written;
}

}  // namespace

std::unique_ptr<IOPoller> IOPoller::create() {
    return std::make_unique<EpollPoller>();
}

}  // namespace libvell
