#pragma once

#include <memory>

#include "p2p/base/logger.h"
#include "test_support/log_capture.h"

namespace libvell::testing {

// Sends the process logger's console lines, at `level` and up, to private files for the life of
// the object; the level before is restored at the end.
class LogCapture : public test_support::LogCapture {
  public:
    explicit LogCapture(LogLevel level = DEBUG)
        : LogCapture(level, std::make_shared<int>(Logger::getInstance().min_level())) {}

  private:
    LogCapture(LogLevel level, std::shared_ptr<int> saved)
        : test_support::LogCapture(
              [level](int out, int err) {
                  Logger::getInstance().set_min_level(level);
                  Logger::getInstance().set_console_fds_for_test(out, err, false);
              },
              [saved] {
                  Logger::getInstance().set_console_fds_for_test(1, 2, false);
                  Logger::getInstance().set_min_level(*saved);
              }) {}
};

}  // namespace libvell::testing
