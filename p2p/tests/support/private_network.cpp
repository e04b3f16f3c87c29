/*
 * Gives the process a network of its own by unsharing the namespace and then raising its loopback,
 * in that order, since a new namespace starts with the loopback down. Each step reports failure as
 * text, and an empty string means success.
 */
#include "p2p/tests/support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace libvell::testing {

namespace {

std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        why = std::string("reading the loopback flags: ") + std::strerror(errno);
    } else {
        // Setting the flags replaces the whole set, so IFF_UP is added to those just read.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0)
            why = std::string("bringing the loopback up: ") + std::strerror(errno);
    }
    ::close(fd);
    return why;
}

std::string enter() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace here: ") + std::strerror(errno);
    return loopback_up();
}

}  // namespace

std::string enter_private_network() {
    // The static initialiser runs once, so a failure is kept and not tried again.
    static const std::string outcome = enter();
    return outcome;
}

}  // namespace libvell::testing
