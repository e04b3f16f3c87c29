// The event source of NetworkMonitor: an rtnetlink socket subscribed to link, address and route
// changes, read by its own thread, which only marks a re-read as pending. What changed is not
// decoded; the worker re-reads the whole address set anyway.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "p2p/base/logger.h"
#include "p2p/base/network_monitor.h"

namespace libvell {

struct NetworkMonitor::Backend {
    int netlink_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::thread reader;
};

void NetworkMonitor::BackendDeleter::operator()(Backend* backend) const {
    delete backend;
}

namespace {

constexpr char kModule[] = "netmon";
// Large enough for a link message with all its attributes; a longer one is cut but still counts.
constexpr size_t kReadSize = 16384;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_change_type(uint16_t type) {
    switch (type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool NetworkMonitor::is_change_message(const uint8_t* data, size_t len) {
    size_t offset = 0;
    while (len - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr)) return false;
        // A message cut by the read size still names its type.
        if (is_change_type(header.nlmsg_type)) return true;
        if (header.nlmsg_len > len - offset) return false;
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > len - offset) break;
        offset += step;
    }
    return false;
}

bool NetworkMonitor::backend_start() {
    backend_.reset(new Backend);
    Backend& b = *backend_;
    b.netlink_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    const char* failed = nullptr;
    if (b.netlink_fd < 0) {
        failed = "socket()";
    } else if (::bind(b.netlink_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        failed = "bind()";
    }
    if (failed != nullptr) {
        const int err = errno;
        close_fd(b.netlink_fd);
        VELL_LOG(WARN, kModule,
                 std::string("NETLINK_ROUTE ") + failed + " failed (" + std::to_string(err) +
                     "); falling back to polling");
        return false;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close_fd(b.netlink_fd);
        return false;
    }
    b.wake_read = pipe_fds[0];
    b.wake_write = pipe_fds[1];
    b.reader = std::thread(&NetworkMonitor::reader_loop, this, std::ref(b));
    return true;
}

void NetworkMonitor::backend_stop() {
    if (!backend_) return;
    Backend& b = *backend_;
    if (b.wake_write >= 0) {
        const char one = 1;
        (void)!::write(b.wake_write, &one, 1);
    }
    if (b.reader.joinable()) b.reader.join();
    close_fd(b.netlink_fd);
    close_fd(b.wake_read);
    close_fd(b.wake_write);
}

void NetworkMonitor::reader_loop(Backend& b) {
    std::string buffer(kReadSize, '\0');
    while (running_.load()) {
        pollfd fds[2] = {{b.netlink_fd, POLLIN, 0}, {b.wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // An overrun shows as POLLERR alone; the recv below reports and clears it.
        if (fds[0].revents == 0) continue;
        if (fds[0].revents & POLLNVAL) return;
        const ssize_t n = ::recv(b.netlink_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
            // ENOBUFS: the kernel dropped messages for us; the set may have changed unseen.
            if (errno == ENOBUFS && running_.load()) mark_event_pending();
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        if (running_.load() && is_change_message(bytes, static_cast<size_t>(n)))
            mark_event_pending();
    }
}

}  // namespace libvell
