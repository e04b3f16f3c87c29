#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "test_support/temp_dir.h"

namespace test_support {

// Collects what a logger writes to two descriptors (ordinary lines and error lines) in private
// files, for the life of the object. The logger is pointed at them by `redirect(out_fd, err_fd)`
// and pointed back by `restore()` when the capture ends; a logger-specific wrapper supplies both.
class LogCapture {
  public:
    using Redirect = std::function<void(int out_fd, int err_fd)>;
    LogCapture(Redirect redirect, std::function<void()> restore);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything captured so far: the ordinary lines, then the error lines.
    std::string text() const;
    // Only the error lines.
    std::string errors() const;
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) const;

  private:
    TempDir dir_;
    int out_ = -1;
    int err_ = -1;
    std::function<void()> restore_;
};

}  // namespace test_support
