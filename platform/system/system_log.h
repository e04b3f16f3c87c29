#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace platform {

// The application side's one log: a channel of the system log (syslog(3), read by journald) under a
// subsystem and a category. Every line has a fixed format written in our code; text from the
// network (names, hosts, error texts) only ever goes in as an argument, so it can never change what
// a line says. Control characters in the finished line are written as \xNN, so one line stays one
// line.
//
// Threads: any thread may log.
class SystemLog {
  public:
    enum class Level { info, warning, error };

    SystemLog(std::string subsystem, std::string category);

    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Test seam: while set, every line also goes to `sink` (with its channel and level).
    using Sink =
        std::function<void(const SystemLog& channel, Level level, const std::string& line)>;
    static void setSinkForTest(Sink sink);

  private:
    void write(Level level, const char* format, va_list arguments) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace platform
