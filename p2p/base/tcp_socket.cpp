// The TCP half of the socket helpers (declared in socket_helpers.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
#include "p2p/base/socket_helpers.h"

namespace libvell {

namespace {

using socket_detail::error_text;
using socket_detail::family_word;
using socket_detail::num;
using socket_detail::validate_port;
using socket_detail::wait_readable;
using socket_detail::WaitOutcome;

constexpr const char* kTag = "socket";
// Bounds the iovec array that send_vectored keeps on the stack: 256 entries of 16 bytes take 4096
// bytes on a 64-bit platform.
constexpr size_t kMaxGatherViews = 256;
// Reads of a framed payload go in pieces of this size, so memory follows the bytes that really
// arrive rather than the length a peer announces.
constexpr size_t kReceiveChunk = 65536;

// Fills a socket address of the family from a numeric text; false when the text does not parse.
bool fill_sockaddr(int af, const std::string& text, int port, sockaddr_storage& ss,
                   socklen_t& len) {
    // Zeroes the fields not set below, such as sin6_flowinfo and sin6_scope_id, which connect
    // would otherwise read as garbage.
    std::memset(&ss, 0, sizeof ss);
    if (af == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        // The cast keeps only the low 16 bits, so 65616 would become 80. create_tcp_client calls
        // validate_port before any attempt reaches this point.
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) == 1;
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return inet_pton(AF_INET, text.c_str(), &s4->sin_addr) == 1;
}

// A timeout of zero or less selects a plain connect on the blocking socket, which waits as long as
// the system's own TCP limits allow.
bool connect_blocking_or_timed(int fd, const sockaddr_storage& ss, socklen_t len, int timeout_ms) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (timeout_ms <= 0) return connect(fd, sa, len) == 0;
    return connect_with_timeout(fd, sa, len, timeout_ms);
}

// One family's attempt of create_tcp_client; -1 when it did not connect.
int client_attempt(bool v6, const std::string& host, int port, int timeout_ms) {
    const std::string word = v6 ? "IPv6" : "IPv4";
    const std::string shown_word = v6 ? "IPv6 " : "";
    VELL_LOG(DEBUG, kTag,
             "Creating TCP client socket (" + word + ") for " + host + ":" + num(port));
    int af = v6 ? AF_INET6 : AF_INET;
    // The socket is opened before the name is resolved, so each failing path below has to close
    // fd. On success the caller owns it.
    int fd = socket(af, SOCK_STREAM, 0);
    if (fd < 0) {
        VELL_LOG(ERROR, kTag, "Failed to create " + word + " client socket");
        return -1;
    }
    suppress_sigpipe(fd);
    std::string text =
        v6 ? network_utils::resolve_hostname_v6(host) : network_utils::resolve_hostname(host);
    if (text.empty()) {
        // A host without an IPv6 address is ordinary, as the IPv4 attempt still follows, so this
        // is only a DEBUG line. When IPv4 fails to resolve there is nothing left to try, hence
        // ERROR.
        if (v6) {
            VELL_LOG(DEBUG, kTag, "Failed to resolve hostname to IPv6: " + host);
        } else {
            VELL_LOG(ERROR, kTag, "Failed to resolve hostname: " + host);
        }
        close_socket(fd, false);
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!fill_sockaddr(af, text, port, ss, len)) {
        VELL_LOG(ERROR, kTag, (v6 ? "Invalid IPv6 address: " : "Invalid address: ") + text);
        close_socket(fd, false);
        return -1;
    }
    VELL_LOG(DEBUG, kTag, "Connecting to " + shown_word + text + ":" + num(port));
    if (!connect_blocking_or_timed(fd, ss, len, timeout_ms)) {
        VELL_LOG(DEBUG, kTag, "Connection to " + shown_word + text + ":" + num(port) + " failed");
        close_socket(fd, false);
        return -1;
    }
    VELL_LOG(INFO, kTag, "Successfully connected to " + shown_word + text + ":" + num(port));
    VELL_LOG(INFO, kTag, "Successfully connected using " + word);
    return fd;
}

// Reads exactly size bytes, or returns nothing.
std::vector<uint8_t> receive_exact_bytes(int fd, size_t size) {
    std::vector<uint8_t> out;
    // At the top of each pass out holds exactly the bytes received so far. The vector is grown by
    // want, then cut back to what recv delivered. With size 100000 and a first read of 1000 bytes,
    // it goes to 65536, back to 1000, and the next want is again 65536, as 99000 are still
    // missing.
    while (out.size() < size) {
        size_t have = out.size();
        size_t want = std::min(size - have, kReceiveChunk);
        out.resize(have + want);
        ssize_t n = recv(fd, out.data() + have, want, 0);
        if (n < 0) {
            out.resize(have);
            // Lets the function work on a non-blocking socket too: it naps for 1 ms and asks
            // again, keeping the bytes it already has. The loop has no deadline of its own.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            VELL_LOG(ERROR, kTag,
                     "Failed to receive exact bytes from socket " + num(fd) +
                         " (error: " + error_text(errno) + ")");
            return {};
        }
        // The peer closed before size bytes came. The part already read is dropped, so a caller
        // sees either the full size or an empty vector.
        if (n == 0) {
            VELL_LOG(INFO, kTag,
                     "Connection closed by peer while receiving exact bytes on socket " + num(fd));
            return {};
        }
        out.resize(have + static_cast<size_t>(n));
    }
    VELL_LOG(DEBUG, kTag,
             "Successfully received " + num(static_cast<long long>(size)) +
                 " exact bytes from socket " + num(fd));
    return out;
}

}  // namespace

// Starts a connect without waiting for it. The returned descriptor belongs to the caller and may
// still be connecting; once it turns writable, tcp_connect_result tells how the attempt ended. -1
// means that nothing was started and no descriptor is left open.
int tcp_connect_start(const Address& remote) {
    sockaddr_storage ss{};
    const socklen_t len = remote.ip.to_sockaddr(&ss, remote.port);
    if (len == 0) return -1;
    const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    suppress_sigpipe(fd);
    // Must come before connect, which would otherwise block until the handshake ends.
    if (!set_socket_nonblocking(fd)) {
        close_socket(fd, false);
        return -1;
    }
    // A connect may complete at once, for instance over loopback, and returns 0 then. Both
    // outcomes yield the same kind of descriptor, so the caller need not tell them apart. errno is
    // looked at only when connect did not return 0.
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) return fd;
    VELL_LOG(DEBUG, kTag, "Non-blocking connect to " + remote.to_string() + " failed to start");
    close_socket(fd, false);
    return -1;
}

// Does no name lookup, which could block: a host that IpAddress::parse does not accept gives -1.
// The port is checked before the cast to 16 bits could cut it.
int tcp_connect_start(const std::string& host, int port) {
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    if (!ip || !validate_port(port)) return -1;
    return tcp_connect_start(Address(*ip, static_cast<uint16_t>(port)));
}

// Returns 0 or an errno value. Call it after the socket has become writable, because SO_ERROR is
// also 0 while the handshake is still running. Reading SO_ERROR clears it, so keep the result
// instead of asking twice.
int tcp_connect_result(int fd) {
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
    return pending;
}

// Tries IPv6 to the end, then IPv4, one after the other. Each attempt gets the whole timeout_ms,
// so a value of 3000 can mean about 6000 ms of connecting, with name resolution on top. The
// returned descriptor belongs to the caller.
int create_tcp_client(const std::string& host, int port, int timeout_ms) {
    if (!validate_port(port)) return -1;
    VELL_LOG(DEBUG, kTag, "Creating TCP client socket (dual stack) for " + host + ":" + num(port));
    int fd = client_attempt(true, host, port, timeout_ms);
    if (fd != -1) return fd;
    VELL_LOG(DEBUG, kTag, "IPv6 connection failed, trying IPv4");
    fd = client_attempt(false, host, port, timeout_ms);
    if (fd != -1) return fd;
    VELL_LOG(DEBUG, kTag, "Failed to connect using both IPv6 and IPv4");
    return -1;
}

// Opens, binds and listens, and reports a failure as a value: the result carries the errno of the
// failing step, or EINVAL for a bad port. On success the caller owns the descriptor.
SocketResult open_tcp_server(int port, int backlog, const std::string& bind_address,
                             AddressFamily family) {
    if (!validate_port(port)) return {-1, EINVAL};
    const std::string word = family_word(family);
    VELL_LOG(DEBUG, kTag,
             "Creating TCP server socket (" + word + ") on port " + num(port) +
                 (bind_address.empty() ? "" : " bound to " + bind_address));
    const SocketResult bound = socket_detail::open_bound_socket(
        {SOCK_STREAM, port, bind_address, family, true, false, "server socket"});
    if (!bound) return bound;
    if (listen(bound.fd, backlog) != 0) {
        // Saved at once, since logging and closing may overwrite errno before the result is built.
        const int error = errno;
        VELL_LOG(
            ERROR, kTag,
            "Failed to listen on " + word + " server socket (error: " + error_text(error) + ")");
        close_socket(bound.fd, false);
        return {-1, error};
    }
    VELL_LOG(INFO, kTag,
             word + " server listening on port " + num(port) + " (backlog: " + num(backlog) + ")");
    return bound;
}

// The form for callers that expect a plain descriptor: the error of open_tcp_server is moved into
// errno, which was possibly overwritten by logging and cleanup on the way out.
int create_tcp_server(int port, int backlog, const std::string& bind_address,
                      AddressFamily family) {
    const SocketResult opened = open_tcp_server(port, backlog, bind_address, family);
    if (!opened) errno = opened.error;
    return opened.fd;
}

// Takes one pending connection and returns its descriptor, which the caller owns. On a
// non-blocking listener, call it repeatedly until it returns -1.
int accept_client(int listen_fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    // A signal that arrives during accept says nothing about the listener, so the call is
    // repeated.
    do {
        fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A non-blocking listener with nothing pending is not a failure: the reactor's accept
        // loop ends this way every time.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            VELL_LOG(ERROR, kTag, "Failed to accept client connection");
        return -1;
    }
    suppress_sigpipe(fd);
    // Checked up front so that the address is not turned into text when INFO lines are off. The
    // result does not depend on this block.
    if (Logger::getInstance().enabled(LogLevel::INFO)) {
        char buf[INET6_ADDRSTRLEN] = {0};
        if (ss.ss_family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
            VELL_LOG(INFO, kTag,
                     std::string("Client connected from IPv6 [") + buf +
                         "]:" + num(ntohs(s6->sin6_port)));
        } else if (ss.ss_family == AF_INET) {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
            VELL_LOG(INFO, kTag,
                     std::string("Client connected from ") + buf + ":" + num(ntohs(s4->sin_port)));
        } else {
            VELL_LOG(INFO, kTag, "Client connected from unknown address family");
        }
    }
    return fd;
}

// Returns "address:port" as text, or an empty string on failure. An IPv6 address gets no brackets
// here, unlike in accept_client's log line: ::1 with port 80 gives "::1:80". Use get_peer_endpoint
// when address and port are needed apart.
std::string get_peer_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        VELL_LOG(ERROR, kTag, "Failed to get peer address for socket " + num(fd));
        return {};
    }
    // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
    char buf[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
        port = ntohs(s6->sin6_port);
    } else if (ss.ss_family == AF_INET) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
        port = ntohs(s4->sin_port);
    } else {
        VELL_LOG(ERROR, kTag, "Unknown address family for socket " + num(fd));
        return {};
    }
    return std::string(buf) + ":" + num(port);
}

// Like get_peer_address, but gives a structured value and logs nothing; a socket that is not
// connected gives nullopt.
std::optional<Address> get_peer_endpoint(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    auto ip = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (!ip) return std::nullopt;
    // Anything other than AF_INET is read as IPv6, which is why the address has to be converted
    // and checked first.
    uint16_t port = ss.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return Address(*ip, port);
}

// Sends several buffers with one system call and no copying. Returns sendmsg's result unchanged:
// the count may be less than the sum of the views, and -1 leaves the reason in errno. The caller
// keeps the views alive during the call and sends the rest itself.
ssize_t send_vectored(int fd, const ByteView* views, size_t count) {
    if (count == 0) return 0;
    iovec iov[kMaxGatherViews];
    // Views past the first 256 are left out of this call. With 300 views, the last 44 are missing
    // from the returned count and have to go into a later call.
    size_t n = std::min(count, kMaxGatherViews);
    for (size_t i = 0; i < n; ++i) {
        // iovec has a non-const pointer because it also serves for receiving; sendmsg only reads
        // through it.
        iov[i].iov_base = const_cast<uint8_t*>(views[i].data);
        iov[i].iov_len = views[i].size;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Sends the whole vector or returns -1, in which case some bytes may already have gone out. An
// empty vector returns 0 without calling send.
int send_tcp_data(int fd, const std::vector<uint8_t>& data) {
    VELL_LOG(
        DEBUG, kTag,
        "Sending " + num(static_cast<long long>(data.size())) + " bytes to TCP socket " + num(fd));
    // The total is reported as an int; a larger vector could only be reported wrongly.
    if (data.size() > static_cast<size_t>(INT_MAX)) {
        VELL_LOG(ERROR, kTag,
                 "Refusing to send " + num(static_cast<long long>(data.size())) +
                     " bytes to TCP socket " + num(fd) + ": too large for one call");
        return -1;
    }
    size_t total = 0;
    while (total < data.size()) {
        // send may accept only part of the data. If 6 of 10 bytes are taken, total becomes 6 and
        // the next call offers the remaining 4 from offset 6. MSG_NOSIGNAL turns a broken
        // connection into EPIPE instead of a SIGPIPE that could end the process.
        ssize_t k = send(fd, data.data() + total, data.size() - total, MSG_NOSIGNAL);
        if (k < 0) {
            // Copied before any logging, which could change errno.
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) continue;
            // A peer that went away is an everyday event, so it is logged at DEBUG; other errors
            // go to ERROR. The caller gets -1 for both.
            if (e == EPIPE || e == ECONNRESET || e == ENOTCONN) {
                VELL_LOG(DEBUG, kTag,
                         "Connection closed during send to socket " + num(fd) +
                             " (error: " + error_text(e) + ")");
                return -1;
            }
            VELL_LOG(
                ERROR, kTag,
                "Failed to send TCP data to socket " + num(fd) + " (error: " + error_text(e) + ")");
            return -1;
        }
        if (k == 0) {
            VELL_LOG(ERROR, kTag, "Connection closed by peer during send on socket " + num(fd));
            return -1;
        }
        total += static_cast<size_t>(k);
        VELL_LOG(DEBUG, kTag,
                 "Sent " + num(k) + " bytes, " + num(static_cast<long long>(data.size() - total)) +
                     " remaining");
    }
    VELL_LOG(DEBUG, kTag,
             "Successfully sent all " + num(static_cast<long long>(total)) +
                 " bytes to TCP socket " + num(fd));
    return static_cast<int>(total);
}

// Sends just the characters, with neither a length prefix nor a terminating zero, so the receiver
// needs its own way to find the end.
int send_tcp_string(int fd, const std::string& text) {
    return send_tcp_data(fd, std::vector<uint8_t>(text.begin(), text.end()));
}

// Makes at most one recv call, after an optional wait. The vector is empty for each outcome but
// Data, so a caller that must tell a close from a timeout has to pass status. The bytes are
// whatever TCP has ready, not a message; receive_tcp_message handles framing.
std::vector<uint8_t> receive_tcp_data(int fd, size_t max_bytes, int timeout_ms, int wake_fd,
                                      TcpRecvStatus* status) {
    auto set = [status](TcpRecvStatus s) {
        if (status) *status = s;
    };
    set(TcpRecvStatus::Data);
    // With no wake descriptor and a negative timeout the wait is skipped, and recv alone decides
    // whether to block, according to the socket's mode. A timeout of 0 still goes through the
    // wait.
    if (wake_fd != -1 || timeout_ms >= 0) {
        switch (wait_readable(fd, wake_fd, timeout_ms)) {
            case WaitOutcome::Timeout:
            case WaitOutcome::Interrupted:
                set(TcpRecvStatus::WouldBlock);
                return {};
            case WaitOutcome::Failed: {
                // Taken first, as building the log text could overwrite the errno left by
                // wait_readable.
                int e = errno;
                VELL_LOG(ERROR, kTag,
                         "Select error while waiting for TCP data on socket " + num(fd) + ": " +
                             error_text(e));
                set(TcpRecvStatus::Error);
                return {};
            }
            case WaitOutcome::WakeOnly:
                set(TcpRecvStatus::Woken);
                return {};
            // Leaves only the switch and goes on to the recv below.
            case WaitOutcome::SocketReady:
                break;
        }
    }
    // Allocated after the wait, so a call that times out or is woken costs no buffer. A max_bytes
    // of 0 stands for 1024; a zero-length buffer would make recv return 0, which reads as a close.
    std::vector<uint8_t> buf(max_bytes == 0 ? 1024 : max_bytes);
    ssize_t k = recv(fd, buf.data(), buf.size(), 0);
    if (k > 0) {
        VELL_LOG(DEBUG, kTag, "Received " + num(k) + " bytes from TCP socket " + num(fd));
        buf.resize(static_cast<size_t>(k));
        return buf;
    }
    // 0 means that the peer has finished sending. The descriptor stays open, and closing it is
    // left to the caller.
    if (k == 0) {
        VELL_LOG(INFO, kTag, "Connection closed by peer on socket " + num(fd));
        set(TcpRecvStatus::Closed);
        return {};
    }
    int e = errno;
    // Still possible after a successful wait, since readiness is only a hint and another reader
    // may have taken the data. It is reported as WouldBlock, so the caller can simply try again.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
        set(TcpRecvStatus::WouldBlock);
        return {};
    }
    VELL_LOG(
        ERROR, kTag,
        "Failed to receive TCP data from socket " + num(fd) + " (error: " + error_text(e) + ")");
    set(TcpRecvStatus::Error);
    return {};
}

// Sends a 4-byte length and then the payload, and returns the bytes put on the wire: 9 for a
// payload of 5. An empty payload sends only the prefix, returns 4, and is what receive_tcp_message
// treats as a keep-alive. After -1 the stream may end inside a frame, so do not send another frame
// on that connection.
int send_tcp_message(int fd, const std::vector<uint8_t>& payload) {
    // The peer refuses anything above the limit, and the 4-byte prefix could not carry a length
    // of 4 GiB or more without wrapping.
    if (payload.size() > kMaxTcpMessageSize) {
        VELL_LOG(ERROR, kTag,
                 "Message too large: " + num(static_cast<long long>(payload.size())) +
                     " bytes for socket " + num(fd) + " (limit " + num(kMaxTcpMessageSize) + ")");
        return -1;
    }
    uint32_t len = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> prefix(4);
    write_u32_be(prefix.data(), len);
    if (send_tcp_data(fd, prefix) != 4) {
        VELL_LOG(ERROR, kTag, "Failed to send message length prefix to socket " + num(fd));
        return -1;
    }
    // The cast cannot overflow: send_tcp_data refuses sizes above INT_MAX with -1, which matches
    // no size in int range.
    if (send_tcp_data(fd, payload) != static_cast<int>(payload.size())) {
        VELL_LOG(ERROR, kTag, "Failed to send complete message to socket " + num(fd));
        return -1;
    }
    VELL_LOG(DEBUG, kTag,
             "Successfully sent framed message (" + num(static_cast<long long>(payload.size())) +
                 " bytes) to socket " + num(fd));
    return static_cast<int>(payload.size()) + 4;
}

// Reads one frame written by send_tcp_message. A keep-alive, an oversized length and a failed read
// all give an empty vector and differ only in the log.
std::vector<uint8_t> receive_tcp_message(int fd) {
    std::vector<uint8_t> prefix = receive_exact_bytes(fd, 4);
    if (prefix.size() != 4) return {};
    uint32_t len = read_u32_be(prefix.data());
    if (len == 0) {
        VELL_LOG(DEBUG, kTag, "Received keep-alive message (length 0) from socket " + num(fd));
        return {};
    }
    // Tested before any payload is read, so an announced size beyond the limit costs no memory.
    // The payload stays unread, which means the stream no longer stands at the start of a frame.
    if (len > kMaxTcpMessageSize) {
        VELL_LOG(ERROR, kTag,
                 "Message length too large: " + num(len) + " bytes from socket " + num(fd));
        return {};
    }
    std::vector<uint8_t> payload = receive_exact_bytes(fd, len);
    if (payload.size() != len) {
        VELL_LOG(ERROR, kTag,
                 "Failed to receive complete message from socket " + num(fd) + " (expected " +
                     num(len) + " bytes, got " + num(static_cast<long long>(payload.size())) + ")");
        return {};
    }
    VELL_LOG(
        DEBUG, kTag,
        "Successfully received framed message (" + num(len) + " bytes) from socket " + num(fd));
    return payload;
}

}  // namespace libvell
