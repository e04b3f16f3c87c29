/*
 * Builds log lines and sends them to a console descriptor and, when enabled, to an append-only
 * file that is rotated by size. log() does the work under mutex_: it filters by level, escapes the
 * message, writes the console line, then hands the same escaped message to write_to_file(). The
 * public setters take the same mutex, while the private file helpers take none and rely on their
 * caller holding it. File output needs both a path and the enabled flag, which may be set in
 * either order.
 */
#include "p2p/base/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "p2p/base/file_helpers.h"

namespace libvell {

namespace {

constexpr const char* kReset = "\x1b[0m";

constexpr const char* kModuleColours[24] = {
    "\x1b[35m",       "\x1b[36m",       "\x1b[94m",       "\x1b[95m",       "\x1b[96m",
    "\x1b[93m",       "\x1b[91m",       "\x1b[92m",       "\x1b[90m",       "\x1b[37m",
    "\x1b[34m",       "\x1b[33m",       "\x1b[31m",       "\x1b[32m",       "\x1b[97m",
    "\x1b[38;5;208m", "\x1b[38;5;165m", "\x1b[38;5;141m", "\x1b[38;5;51m",  "\x1b[38;5;226m",
    "\x1b[38;5;46m",  "\x1b[38;5;196m", "\x1b[38;5;21m",  "\x1b[38;5;129m",
};

struct TimeOfDay {
    struct tm local {};
    int millis = 0;
};

TimeOfDay now_local() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    TimeOfDay t;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t.local);
    t.millis = static_cast<int>((tv.tv_usec / 1000) % 1000);
    return t;
}

// Appends "<strftime text>.mmm".
void append_time(std::string& out, const TimeOfDay& t, const char* format) {
    char buf[64];
    size_t n = strftime(buf, sizeof buf, format, &t.local);
    out.append(buf, n);
    // Zero padding keeps the fraction three digits wide: 7 ms prints as ".007", not ".7".
    n = static_cast<size_t>(snprintf(buf, sizeof buf, ".%03d", t.millis));
    out.append(buf, n);
}

// One write per line; retries partial writes so a line is never cut.
void write_all(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

Logger& Logger::getInstance() {
    static Logger instance;
    return instance;
}

Logger::Logger() : is_terminal_(isatty(STDOUT_FILENO) == 1) {}

Logger::~Logger() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_log_file();
}

// INFO and WARN carry a trailing space so the four known names are equally wide and the text after
// them lines up.
const char* Logger::level_name(int level) {
    switch (level) {
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO ";
        case WARN:
            return "WARN ";
        case ERROR:
            return "ERROR";
        default:
            return "UNKNOWN";
    }
}

const char* Logger::level_colour(int level) {
    switch (level) {
        case DEBUG:
            return "\x1b[36m";
        case INFO:
            return "\x1b[32m";
        case WARN:
            return "\x1b[33m";
        case ERROR:
            return "\x1b[31m";
        default:
            return "";
    }
}

// Multiply-by-33 hash with wrapping 32-bit arithmetic. Going through int8_t gives bytes from 0x80
// up the same negative value whether plain char is signed or not. For "a": 5381 * 33 + 97 =
// 177670, and 177670 % 24 = 22 picks the colour at index 22.
uint32_t Logger::module_hash(std::string_view module) {
    uint32_t h = 5381;
    for (char c : module)
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    return h;
}

const char* Logger::module_colour(std::string_view module) {
    return kModuleColours[module_hash(module) % 24];
}

// The atomic lets enabled() read the level without the lock; taking the mutex here makes a change
// wait for a line in progress.
void Logger::set_min_level(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    min_level_.store(level, std::memory_order_relaxed);
}

void Logger::set_console_fds_for_test(int out_fd, int err_fd, bool is_terminal) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_fd_ = out_fd;
    err_fd_ = err_fd;
    is_terminal_ = is_terminal;
}

// A newline becomes the four characters \x0A. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays readable.
std::string escape_control_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// max_bytes counts input bytes, not output: each can grow to four characters, so 256 bytes may
// give 1024 plus the "...".
std::string printable(std::string_view text, size_t max_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.substr(0, max_bytes)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (text.size() > max_bytes) out += "...";
    return out;
}

void Logger::log(int level, std::string_view module, std::string_view raw_message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again under the lock, because log() can be called without enabled() and the level may
    // have changed since the caller looked.
    if (level < min_level_.load(std::memory_order_relaxed)) return;

    // Scanning first spares the usual clean message a copy. Otherwise message points into escaped,
    // which therefore has to live until the end of the function.
    const bool has_control = std::any_of(raw_message.begin(), raw_message.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    const std::string escaped = has_control ? escape_control_bytes(raw_message) : std::string();
    const std::string_view message = has_control ? std::string_view(escaped) : raw_message;

    const bool colour = colors_enabled_ && is_terminal_;
    std::string line;
    line.reserve(message.size() + 48);
    if (timestamps_enabled_) {
        line += '[';
        append_time(line, now_local(), "%H:%M:%S");
        line += "] ";
    }
    if (colour) line += level_colour(level);
    line += '[';
    line += level_name(level);
    line += ']';
    if (colour) line += kReset;
    if (!module.empty()) {
        line += ' ';
        if (colour) line += module_colour(module);
        line += '[';
        line += module;
        line += ']';
        if (colour) line += kReset;
    }
    line += ' ';
    line += message;
    line += '\n';

    // ERROR and any higher number go to the error descriptor, everything lower to the output one.
    if (console_enabled_) write_all(level >= ERROR ? err_fd_ : out_fd_, line);
    if (file_logging_enabled_ && log_file_.is_open()) write_to_file(level, module, message);
}

// The file line is built afresh rather than reused: it carries the date and no colour codes.
void Logger::write_to_file(int level, std::string_view module, std::string_view message) {
    // The size is checked before writing, so a file can pass the limit by part of one line: at
    // 10485759 bytes it still takes the line, and the next call rotates. A limit of 0 turns
    // rotation off.
    if (max_file_size_ != 0 && current_file_size_ >= max_file_size_) rotate_log_file();
    // Rotation closes and reopens the file, and the reopening can fail.
    if (!log_file_.is_open()) return;

    std::string line;
    line.reserve(message.size() + 48);
    line += '[';
    append_time(line, now_local(), "%Y-%m-%d %H:%M:%S");
    line += "] [";
    line += level_name(level);
    line += ']';
    if (!module.empty()) {
        line += " [";
        line += module;
        line += ']';
    }
    line += ' ';
    line += message;
    line += '\n';
    log_file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    log_file_.flush();
    current_file_size_ += line.size();
}

// The order matters: the stream is closed before its file is renamed, and opening afterwards
// starts a new file under the original path. With max_files_ at 0 or below the current file just
// keeps growing.
void Logger::rotate_log_file() {
    if (log_file_path_.empty() || max_files_ <= 0) return;
    close_log_file();
    shift_log_files();
    open_log_file();
}

// Works from the highest number down so no file is overwritten before it has moved. With
// max_files_ 5, .5 is deleted, .4 becomes .5, and so on to .1 becoming .2; then the live file
// becomes .1. Errors are ignored, as early on most numbers don't exist yet.
void Logger::shift_log_files() {
    if (log_file_path_.empty() || max_files_ < 1) return;
    auto numbered = [this](int k) { return log_file_path_ + "." + std::to_string(k); };
    for (int k = max_files_; k >= 2; --k) {
        std::remove(numbered(k).c_str());
        std::rename(numbered(k - 1).c_str(), numbered(k).c_str());
    }
    std::remove(numbered(1).c_str());
    std::rename(log_file_path_.c_str(), numbered(1).c_str());
}

void Logger::close_log_file() {
    if (log_file_.is_open()) {
        log_file_.flush();
        log_file_.close();
    }
    // Clears leftover error flags, which would otherwise make later writes on a reopened stream
    // fail.
    log_file_.clear();
    current_file_size_ = 0;
}

void Logger::open_log_file() {
    if (log_file_path_.empty()) return;
    close_log_file();
    size_t sep = log_file_path_.find_last_of("/\\");
    if (sep != std::string::npos) {
        std::string dir = log_file_path_.substr(0, sep);
        // A path such as "/a.log" leaves dir empty, and there is nothing to create.
        if (!dir.empty() && !is_directory(dir.c_str())) create_directories(dir.c_str());
    }
    log_file_.open(log_file_path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!log_file_.is_open()) {
        log_file_.clear();
        return;
    }
    // Append mode keeps what earlier runs wrote, so the count starts from the existing size and
    // rotation covers those bytes too.
    log_file_.seekp(0, std::ios::end);
    std::streamoff pos = log_file_.tellp();
    current_file_size_ = pos > 0 ? static_cast<size_t>(pos) : 0;
}

// With logging enabled the switch is immediate, and an empty path just closes the old file.
// Otherwise the path waits for set_file_logging_enabled().
void Logger::set_log_file_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_file_path_ = path;
    if (file_logging_enabled_) {
        close_log_file();
        open_log_file();
    }
}

void Logger::set_file_logging_enabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_logging_enabled_ = enabled;
    if (enabled) {
        if (!log_file_path_.empty()) open_log_file();
    } else {
        close_log_file();
    }
}

bool Logger::file_logging_enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_logging_enabled_;
}

}  // namespace libvell
