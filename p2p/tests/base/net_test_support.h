#pragma once

// Small helpers for the socket and network tests: capturing log lines and moving a descriptor
// above the 1024 limit of select().

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

// Moves fd onto a descriptor number above select()'s 1024 limit (raising the soft RLIMIT_NOFILE
// within the hard limit when needed). Returns the new number, or -1 when the limits forbid it;
// the old number is closed on success.
inline int move_fd_high(int fd, int target = 1500) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur <= static_cast<rlim_t>(target)) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= static_cast<rlim_t>(target)) return -1;
        rl.rlim_cur = static_cast<rlim_t>(target) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    }
    while (::fcntl(target, F_GETFD) != -1) ++target;  // keep clear of descriptors in use
    if (::dup2(fd, target) != target) return -1;
    ::close(fd);
    return target;
}

}  // namespace libvell::testing
