#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace libvell {

enum LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// The process-wide logger. Any thread may log; one mutex covers each whole line (console and
// file), so lines never interleave. Call sites test the level first and build nothing for a
// suppressed line:
//
//     if (Logger::getInstance().enabled(LogLevel::INFO))
//         Logger::getInstance().log(LogLevel::INFO, "socket", "Socket library initialized");
//
// or, shorter, VELL_LOG(INFO, "socket", "text " + value) which does exactly that.
// Control bytes (below 0x20, and 0x7F) written as \xNN, so one message stays one line whatever
// text from outside it carries. Logger::log applies it to every message.
std::string escape_control_bytes(std::string_view text);
// Text from the network in a log line: printable ASCII kept, every other byte (and the backslash)
// as \xNN, at most max_bytes of the text followed by "..." when it was longer.
std::string printable(std::string_view text, size_t max_bytes = 256);

class Logger {
  public:
    static Logger& getInstance();

    // Writes one line when level >= the minimum level; control bytes in the message are escaped.
    void log(int level, std::string_view module, std::string_view message);

    // Relaxed read for the call-site test; changes take effect for the next call.
    int min_level() const { return min_level_.load(std::memory_order_relaxed); }
    bool enabled(int level) const { return level >= min_level(); }
    void set_min_level(int level);

    void set_log_file_path(const std::string& path);
    void set_file_logging_enabled(bool enabled);
    bool file_logging_enabled();

    // Test seams: which descriptors the console lines go to (standard output and error by
    // default) and whether colours may be used.
    void set_console_fds_for_test(int out_fd, int err_fd, bool is_terminal);

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static const char* level_name(int level);
    static const char* level_colour(int level);
    static const char* module_colour(std::string_view module);
    static uint32_t module_hash(std::string_view module);

    static constexpr int kDefaultLevel = WARN;
    static constexpr size_t kMaxFileSize = 10485760;
    static constexpr int kMaxRotatedFiles = 5;

  private:
    Logger();
    void write_to_file(int level, std::string_view module, std::string_view message);
    void rotate_log_file();
    void shift_log_files();
    void open_log_file();  // caller holds mutex_
    void close_log_file();

    std::mutex mutex_;
    // A library says nothing it is not asked for: warnings and errors until the application sets
    // a level (vell_set_log_level).
    std::atomic<int> min_level_{kDefaultLevel};
    bool colors_enabled_ = true;
    bool timestamps_enabled_ = true;
    bool is_terminal_ = false;
    bool console_enabled_ = true;
    bool file_logging_enabled_ = false;
    std::string log_file_path_;
    std::ofstream log_file_;
    size_t max_file_size_ = kMaxFileSize;
    int max_files_ = kMaxRotatedFiles;
    size_t current_file_size_ = 0;
    int out_fd_ = 1;
    int err_fd_ = 2;
};

}  // namespace libvell

// Builds the message only when the level is enabled.
#define VELL_LOG(level, module, message)                                       \
    do {                                                                       \
        ::libvell::Logger& vell_logger_ = ::libvell::Logger::getInstance();    \
        if (vell_logger_.enabled(::libvell::LogLevel::level))                  \
            vell_logger_.log(::libvell::LogLevel::level, (module), (message)); \
    } while (0)
