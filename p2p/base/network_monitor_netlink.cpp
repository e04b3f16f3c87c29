// The event source of NetworkMonitor: an rtnetlink socket subscribed to link, address and route
// changes, read on the monitor's loop, which only announces a re-read. What changed is not
// decoded; the monitor re-reads the whole address set anyway.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/base/network_monitor.h"

namespace libvell {

namespace {

constexpr char kModule[] = "netmon";
// Large enough for a link message with all its attributes; a longer one is cut but still counts.
constexpr size_t kReadSize = 16384;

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

int NetworkMonitor::open_change_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    const char* failed = nullptr;
    if (fd < 0) {
        failed = "socket()";
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        failed = "bind()";
    }
    if (failed == nullptr) return fd;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    VELL_LOG(WARN, kModule,
             std::string("NETLINK_ROUTE ") + failed + " failed (" + std::to_string(err) +
                 "); falling back to polling");
    return -1;
}

bool NetworkMonitor::read_changes(int fd) {
    char buffer[kReadSize];
    bool change = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (is_change_message(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)))
                change = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: the kernel dropped messages for us; the set may have changed unseen. The
        // error is cleared by this read, and the socket goes on.
        if (n < 0 && errno == ENOBUFS) {
            change = true;
            continue;
        }
        return change;  // EAGAIN: all read; anything else ends the socket's part
    }
}

}  // namespace libvell
