#pragma once

// Captures the process logger's console lines while it lives; text() stops the capture and
// returns everything written. A thread drains the pipe, so busy loggers never block on it.

#include <unistd.h>

#include <string>
#include <thread>

#include "p2p/base/logger.h"

namespace libvell::testing {

class LogCapture {
  public:
    LogCapture() {
        if (::pipe(fds_) != 0) return;
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out_.append(buf, size_t(n));
        });
        Logger::getInstance().set_console_fds_for_test(fds_[1], fds_[1], false);
    }
    ~LogCapture() { text(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        if (fds_[1] >= 0) {
            Logger::getInstance().set_console_fds_for_test(1, 2, false);
            ::close(fds_[1]);
            fds_[1] = -1;
            reader_.join();
            ::close(fds_[0]);
        }
        return out_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string out_;
};

}  // namespace libvell::testing
