/*
 * Wraps the descriptor calls that the TCP and UDP helpers share: blocking mode, options, readiness
 * waits, bound port, close and a connect with a time limit. Both mode setters go through
 * update_flags, and connect_with_timeout uses them to go non-blocking for the dial and back to
 * blocking once connected. Failures come back as plain results, with errno as the only detail for
 * some, so a caller must read it before another call overwrites it. The one piece of state kept
 * between calls is the initialised flag, guarded by init_mutex.
 */
#include "p2p/base/socket_helpers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "p2p/base/logger.h"

namespace libvell {

namespace {

constexpr const char* kTag = "socket";

// Lives until process exit so that a late call from a static destructor still finds it.
std::mutex& init_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Read and written only under init_mutex. It decides whether the setup and cleanup lines are
// logged; no socket function here checks it.
bool g_initialised = false;

bool update_flags(int fd, bool nonblocking) {
    const char* mode = nonblocking ? "non-blocking" : "blocking";
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        VELL_LOG(ERROR, kTag,
                 "Failed to get socket flags (error: " + socket_detail::error_text(errno) + ")");
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
    // O_NONBLOCK changes; O_APPEND, for one, survives.
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) == -1) {
        VELL_LOG(ERROR, kTag,
                 std::string("Failed to set socket to ") + mode +
                     " mode (error: " + socket_detail::error_text(errno) + ")");
        return false;
    }
    VELL_LOG(DEBUG, kTag, std::string("Socket set to ") + mode + " mode");
    return true;
}

}  // namespace

namespace socket_detail {

std::string error_text(int e) {
    return std::strerror(e);
}

std::string num(long long v) {
    return std::to_string(v);
}

bool validate_port(int port) {
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and fails like 65536
    // does.
    if (static_cast<unsigned>(port) <= 65535u) return true;
    VELL_LOG(ERROR, kTag, "Invalid port number: " + std::to_string(port) + " (must be 0-65535)");
    return false;
}

const char* family_word(AddressFamily family) {
    switch (family) {
        case AddressFamily::IPv4:
            return "IPv4";
        case AddressFamily::IPv6:
            return "IPv6";
        default:
            return "dual stack";
    }
}

WaitOutcome wait_readable(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a wake descriptor poll is told of one entry and never looks at the second.
    nfds_t n = wake_fd != -1 ? 2 : 1;
    int rc = poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc == 0) return WaitOutcome::Timeout;
    // A signal is reported apart from a real failure and the wait is not restarted, so the caller
    // decides whether to wait again and for how long.
    if (rc < 0) return errno == EINTR ? WaitOutcome::Interrupted : WaitOutcome::Failed;
    // The socket is checked first: when both descriptors fire the result is SocketReady, and the
    // wake descriptor, unread here, stays readable for the next wait.
    if (fds[0].revents != 0) return WaitOutcome::SocketReady;
    return WaitOutcome::WakeOnly;
}

}  // namespace socket_detail

bool init_socket_library() {
    std::lock_guard<std::mutex> lock(init_mutex());
    if (!g_initialised) {
        g_initialised = true;
        VELL_LOG(INFO, kTag, "Socket library initialized");
    }
    return true;
}

void cleanup_socket_library() {
    std::lock_guard<std::mutex> lock(init_mutex());
    if (g_initialised) {
        g_initialised = false;
        VELL_LOG(INFO, kTag, "Socket library cleaned up");
    }
}

bool last_error_was_port_unavailable() {
    return errno == EADDRINUSE;
}

void suppress_sigpipe(int /*fd*/) {}

bool set_socket_nonblocking(int fd) {
    return update_flags(fd, true);
}

bool set_socket_blocking(int fd) {
    return update_flags(fd, false);
}

bool is_valid_socket(int fd) {
    return fd != -1;
}

bool set_socket_buffer_sizes(int fd, int receive_bytes, int send_bytes) {
    // Both sizes are tried even if the first is refused, so false can still mean that one of them
    // took effect.
    bool ok = true;
    if (receive_bytes > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0) {
        VELL_LOG(DEBUG, kTag, "Could not set SO_RCVBUF to " + std::to_string(receive_bytes));
        ok = false;
    }
    if (send_bytes > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) {
        VELL_LOG(DEBUG, kTag, "Could not set SO_SNDBUF to " + std::to_string(send_bytes));
        ok = false;
    }
    return ok;
}

bool set_tcp_nodelay(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        VELL_LOG(DEBUG, kTag, "Could not disable Nagle on socket " + std::to_string(fd));
        return false;
    }
    return true;
}

void close_socket(int fd, bool shutdown_first) {
    if (fd == -1) return;
    VELL_LOG(DEBUG, kTag, "Closing socket " + std::to_string(fd));
    if (shutdown_first) {
        // Linger on with zero seconds asks for an abortive close, so it has to be set before
        // close. The results of this call and of shutdown are ignored: the descriptor must be
        // closed either way, for example when the peer is already gone.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        VELL_LOG(DEBUG, kTag, "Performing shutdown for TCP socket " + std::to_string(fd));
        shutdown(fd, SHUT_RDWR);
    }
    close(fd);
}

uint16_t get_bound_port(int fd) {
    // Large enough for either family; ss_family then tells which layout the kernel filled in. A
    // socket not yet bound also gives 0, since its port field is still zero.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool connect_with_timeout(int fd, const sockaddr* addr, uint32_t addr_len, int timeout_ms) {
    // On a blocking socket connect itself would wait for as long as the kernel likes.
    // Non-blocking, it returns at once with EINPROGRESS and the poll below sets the limit.
    if (!set_socket_nonblocking(fd)) {
        VELL_LOG(ERROR, kTag, "Failed to set socket to non-blocking mode for timeout connection");
        return false;
    }
    if (connect(fd, addr, addr_len) == 0) {
        VELL_LOG(DEBUG, kTag, "Connection succeeded immediately");
        // Failing to restore the mode is only logged, here and after the wait: the connection
        // exists, so the result stays true.
        if (!set_socket_blocking(fd)) {
            VELL_LOG(WARN, kTag, "Failed to restore socket to blocking mode after connection");
        }
        return true;
    }
    if (errno != EINPROGRESS) {
        VELL_LOG(ERROR, kTag,
                 "Connect failed immediately with error: " + socket_detail::error_text(errno));
        return false;
    }
    VELL_LOG(DEBUG, kTag,
             "Waiting for connection with timeout " + std::to_string(timeout_ms) + "ms");
    pollfd p{fd, POLLOUT, 0};
    // Any negative time-out waits without limit, while 0 looks once and reports a time-out if the
    // connect is still under way.
    int rc = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc == 0) {
        VELL_LOG(DEBUG, kTag, "Connection timeout after " + std::to_string(timeout_ms) + "ms");
        return false;
    }
    if (rc < 0) {
        VELL_LOG(ERROR, kTag, "Select error during connect: " + socket_detail::error_text(errno));
        return false;
    }
    if (p.revents & (POLLPRI | POLLNVAL)) {
        VELL_LOG(DEBUG, kTag, "Connection failed (error detected)");
        return false;
    }
    // A refused or failed connect reports writable with POLLERR/POLLHUP; its error is in SO_ERROR.
    if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        VELL_LOG(ERROR, kTag, "Unexpected select result state");
        return false;
    }
    // Writability only says that the attempt has ended. The outcome is the value stored here: 0
    // for connected, or ECONNREFUSED when nobody listens on the port. It arrives in pending, not
    // in errno, so the log line below formats pending.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        VELL_LOG(ERROR, kTag, "Failed to get socket error status");
        return false;
    }
    if (pending != 0) {
        VELL_LOG(ERROR, kTag,
                 "Connection failed with error: " + socket_detail::error_text(pending));
        return false;
    }
    if (!set_socket_blocking(fd)) {
        VELL_LOG(WARN, kTag, "Failed to restore socket to blocking mode after connection");
    }
    VELL_LOG(DEBUG, kTag, "Connection succeeded within timeout");
    return true;
}

}  // namespace libvell
