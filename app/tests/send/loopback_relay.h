#pragma once

// A relay between a sender and a receiver on loopback, for sends whose receiver goes away or
// goes quiet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace bv::testing {

// A TCP relay on 127.0.0.1 to `target`: the first connection it accepts is joined to a new one
// to the target, byte for byte both ways, until close() shuts both at once. Its thread is
// joined by the destructor. With `muteRepliesAfter`, once more than that many bytes went to the
// target, what the target answers is read and dropped: a receiver that takes data and is
// never heard from again.
class LoopbackRelay {
  public:
    explicit LoopbackRelay(uint16_t target, std::optional<uint64_t> muteRepliesAfter = std::nullopt)
        : target_(target), muteRepliesAfter_(muteRepliesAfter) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "relay set-up failed";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackRelay() {
        close();
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    uint16_t port() const { return port_; }
    // Whether the target's answers are being dropped.
    bool muted() const { return muted_.load(); }
    void close() {
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    }

  private:
    void run() {
        pollfd first[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(first, 2, -1) <= 0 || (first[1].revents & POLLIN)) return;
        const int outside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target_);
        if (outside >= 0 && inside >= 0 &&
            ::connect(inside, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pump(outside, inside);
        }
        for (int fd : {outside, inside})
            if (fd >= 0) ::close(fd);
    }
    // Until either side ends or close() is called.
    void pump(int a, int b) {
        char buffer[64 * 1024];
        uint64_t toTarget = 0;
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) return;
            if (fds[2].revents & POLLIN) return;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
                if (n <= 0) return;
                if (side == 0) {
                    toTarget += uint64_t(n);
                    if (muteRepliesAfter_ && toTarget > *muteRepliesAfter_) muted_.store(true);
                } else if (muted_.load()) {
                    continue;
                }
                const int to = side == 0 ? b : a;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    sent += w;
                }
            }
        }
    }

    uint16_t target_;
    std::optional<uint64_t> muteRepliesAfter_;
    std::atomic<bool> muted_{false};
    uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace bv::testing
