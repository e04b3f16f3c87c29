/*
 * Puts FIFOs, sockets, folders and links on disk for tests, and runs a call that may block on one
 * of them without leaving it stuck there. The FIFO paths from fifos_of let returns_within wake
 * such a call. fifos_of and make_special_file each build the link's target as the path plus
 * ".fifo", so the suffix must change in both together.
 */
#include "test_support/special_files.h"

#include "test_support/wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace test_support {

const char* special_file_name(SpecialFile kind) {
    switch (kind) {
        case SpecialFile::fifo:
            return "fifo";
        case SpecialFile::socket:
            return "socket";
        case SpecialFile::directory:
            return "directory";
        case SpecialFile::device:
            return "device";
        case SpecialFile::link_to_fifo:
            return "link_to_fifo";
    }
    return "?";
}

namespace {

bool make_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its ending zero: where sun_path has 108 bytes, as on Linux, 107
    // characters pass and 108 are refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

bool make_special_file(SpecialFile kind, const std::string& path) {
    switch (kind) {
        case SpecialFile::fifo:
            return ::mkfifo(path.c_str(), 0600) == 0;
        case SpecialFile::socket:
            return make_socket(path);
        case SpecialFile::directory:
            return ::mkdir(path.c_str(), 0700) == 0;
        case SpecialFile::device:
            return ::symlink("/dev/null", path.c_str()) == 0;
        case SpecialFile::link_to_fifo:
            return ::mkfifo((path + ".fifo").c_str(), 0600) == 0 &&
                   ::symlink((path + ".fifo").c_str(), path.c_str()) == 0;
    }
    return false;
}

std::vector<std::string> fifos_of(SpecialFile kind, const std::string& path) {
    if (kind == SpecialFile::fifo) return {path};
    if (kind == SpecialFile::link_to_fifo) return {path + ".fifo"};
    return {};
}

bool returns_within(const std::function<void()>& call, const std::vector<std::string>& fifos,
                    std::chrono::milliseconds limit) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    // Taken before any release, so a call freed by the loop below still counts as late.
    const bool in_time = wait_until([&] { return done.load(); }, limit);
    // A writer that opens and closes again gives a waiting reader its end of file; repeated,
    // since the caller may reach the next wait (another open, another read) after each.
    while (!done) {
        for (const std::string& fifo : fifos) {
            // Without O_NONBLOCK this open would itself block on a FIFO nobody is reading; with
            // it, it fails at once and the next round tries again.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        wait_until([&] { return done.load(); }, std::chrono::milliseconds(20));
    }
    // The thread uses call and done by reference, so it must end before they go.
    caller.join();
    return in_time;
}

}  // namespace test_support
