#pragma once

// Small helpers for the socket and network tests: capturing log lines and moving a descriptor
// above the 1024 limit of select().

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "p2p/base/logger.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

// Sends every log line (DEBUG and up) to files for the lifetime of the object.
class LogCapture {
  public:
    LogCapture() {
        out_ = ::open(dir_.file("out").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        err_ = ::open(dir_.file("err").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        Logger::getInstance().set_console_fds_for_test(out_, err_, false);
        Logger::getInstance().set_min_level(DEBUG);
    }
    ~LogCapture() {
        Logger::getInstance().set_console_fds_for_test(1, 2, false);
        Logger::getInstance().set_min_level(INFO);
        ::close(out_);
        ::close(err_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, all levels.
    std::string text() const {
        return read_whole_file(dir_.file("out")) + read_whole_file(dir_.file("err"));
    }
    // Only the ERROR lines.
    std::string errors() const { return read_whole_file(dir_.file("err")); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

  private:
    TempDir dir_;
    int out_ = -1;
    int err_ = -1;
};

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
