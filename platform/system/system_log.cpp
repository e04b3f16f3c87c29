/*
 * Formats a line, escapes its control characters and sends it to syslog and, while one is set, to
 * a test sink. The three level methods only gather their arguments and pass them to write(). The
 * sink is shared by all channels and has a lock of its own.
 */
#include "platform/system/system_log.h"

#include <syslog.h>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

std::mutex sinkLock;
SystemLog::Sink& testSink() {
    static SystemLog::Sink sink;
    return sink;
}

std::string escapedControls(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20
        // and escaped.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            // Room for the backslash, the x, two hex digits and the ending NUL: a newline becomes
            // \x0A.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLog::info(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    write(Level::info, format, arguments);
    va_end(arguments);
}

void SystemLog::warning(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    write(Level::warning, format, arguments);
    va_end(arguments);
}

void SystemLog::error(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    write(Level::error, format, arguments);
    va_end(arguments);
}

void SystemLog::write(Level level, const char* format, va_list arguments) const {
    char buffer[1024];
    // Cuts the text at 1023 bytes, before the escaping, which can make the line longer again.
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    std::string line = escapedControls(buffer);
    const int priority = level == Level::error     ? LOG_ERR
                         : level == Level::warning ? LOG_WARNING
                                                   : LOG_INFO;
    syslog(priority, "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), line.c_str());
    Sink sink;
    {
        // Copied under the lock and called outside it, so a sink may itself call setSinkForTest()
        // without a deadlock.
        std::lock_guard guard(sinkLock);
        sink = testSink();
    }
    if (sink) sink(*this, level, line);
}

void SystemLog::setSinkForTest(Sink sink) {
    std::lock_guard guard(sinkLock);
    testSink() = std::move(sink);
}

}  // namespace platform
