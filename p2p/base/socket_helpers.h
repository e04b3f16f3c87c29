#pragma once

// Socket helpers over BSD sockets: process-wide setup, descriptor helpers shared by TCP and UDP,
// and the TCP functions (dials, listeners, sends, receives, framed messages).
//
// Contracts:
// - Sockets are plain int descriptors; -1 is the invalid value. A descriptor belongs to the caller
//   from the moment a function returns it; a function that fails closes what it opened itself.
// - Nothing throws. Failures are results (-1, false, empty, a status) plus a log line under the
//   module tag "socket".
// - Every function runs on the caller's thread. Different descriptors may be used from different
//   threads at once; one descriptor from two threads at once is the caller's concern.
// - No send here can raise SIGPIPE: every send passes MSG_NOSIGNAL.
// - Time-outs are milliseconds; waits use poll(2), so descriptors of any number are watched.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"

struct sockaddr;

namespace libvell {

// The family a function opens. Any value other than IPv4 and IPv6 is treated as DualStack (an IPv6
// socket that also carries IPv4 as IPv4-mapped addresses).
enum class AddressFamily : int { IPv4 = 0, IPv6 = 1, DualStack = 2 };

// A descriptor opened, or -1 with the errno value of the step that failed.
struct SocketResult {
    int fd = -1;
    int error = 0;
    explicit operator bool() const { return fd >= 0; }
};

// Outcome of receive_tcp_data.
enum class TcpRecvStatus : int {
    Data = 0,        // bytes returned
    WouldBlock = 1,  // nothing yet: time-out, interrupted wait, or a read that would block
    Woken = 2,       // the wake descriptor became readable and the socket did not
    Closed = 3,      // the peer closed the connection
    Error = 4,
};

// A framed TCP message is a 4-byte big-endian length and that many payload bytes; length 0 is a
// keep-alive. Neither side handles a payload above this size.
inline constexpr uint32_t kMaxTcpMessageSize = 104857600;

// --- Process-wide setup ---------------------------------------------------------------------

// Marks the socket layer initialised (logged once). Always true. Thread-safe.
bool init_socket_library();
void cleanup_socket_library();

// True when errno is EADDRINUSE; meant right after create_tcp_server or create_udp_socket
// returned -1 (both leave errno at the bind error).
bool last_error_was_port_unavailable();

// --- Descriptors ----------------------------------------------------------------------------

// Linux has no per-socket SIGPIPE option; every send here passes MSG_NOSIGNAL instead, so this
// does nothing. Kept so that callers which ask for it compile and read the same on every system.
void suppress_sigpipe(int fd);
bool set_socket_nonblocking(int fd);
bool set_socket_blocking(int fd);
bool is_valid_socket(int fd);
// Sets SO_RCVBUF / SO_SNDBUF, each only when its size is above 0; true when every requested size
// was set.
bool set_socket_buffer_sizes(int fd, int receive_bytes, int send_bytes);
bool set_tcp_nodelay(int fd);
// Nothing for -1. With shutdown_first the connection is aborted (zero linger) and shut down in
// both directions before the close.
void close_socket(int fd, bool shutdown_first = false);
// The local port (host order), 0 when it cannot be read.
uint16_t get_bound_port(int fd);

// --- TCP ------------------------------------------------------------------------------------

// Connects a blocking, not yet connected socket, waiting at most timeout_ms. On success the socket
// is blocking again; on failure its mode is left as it is and the caller closes it.
bool connect_with_timeout(int fd, const sockaddr* addr, uint32_t addr_len, int timeout_ms);

// Non-blocking dial of one address. Returns a non-blocking socket whose connect is in progress or
// done, or -1. Watch it for writability, then ask tcp_connect_result. Never resolves a name: the
// reactors call it.
int tcp_connect_start(const Address& remote);
// The same for an IP literal; any other text gives -1.
int tcp_connect_start(const std::string& host, int port);
// 0 when connected, else the error of the failed connect (errno when SO_ERROR cannot be read).
int tcp_connect_result(int fd);

// Blocking client: IPv6 first, then IPv4, each with its own full time-out (timeout_ms <= 0: a
// plain blocking connect). Returns a connected blocking socket, or -1. Blocks the caller.
int create_tcp_client(const std::string& host, int port, int timeout_ms);
// Listening socket (blocking, SO_REUSEADDR). Port 0 picks a free port (see get_bound_port).
// An empty bind address means the wildcard. The error is that of the step that failed (the bind's
// EADDRINUSE for a held port).
SocketResult open_tcp_server(int port, int backlog, const std::string& bind_address,
                             AddressFamily family);
// The same, with the error left in errno.
int create_tcp_server(int port, int backlog, const std::string& bind_address, AddressFamily family);
// Accepts one connection (blocks on a blocking listener); -1 on failure.
int accept_client(int listen_fd);

// "ip:port" of the peer (IPv6 without brackets), empty on failure.
std::string get_peer_address(int fd);
// The peer as an Address (an IPv4-mapped peer becomes IPv4); nothing on failure.
std::optional<Address> get_peer_endpoint(int fd);

// One gather send of the first min(count, 256) views. The result is what sendmsg returns (possibly
// partial, or -1 with errno set, EAGAIN included); 0 for count 0. The caller sends the rest.
ssize_t send_vectored(int fd, const ByteView* views, size_t count);
// Sends all bytes (repeating partial sends); returns the total, or -1. Blocks on a blocking socket.
int send_tcp_data(int fd, const std::vector<uint8_t>& data);
int send_tcp_string(int fd, const std::string& text);
// One read of at most max_bytes (1024 when 0). With a wake descriptor or a time-out >= 0 it first
// waits for readability; a readable wake descriptor ends the wait (it is not drained here). The
// result is empty unless the status is Data. status may be null.
std::vector<uint8_t> receive_tcp_data(int fd, size_t max_bytes, int timeout_ms, int wake_fd = -1,
                                      TcpRecvStatus* status = nullptr);

// Writes one framed message; returns payload size + 4, or -1. An empty payload is a keep-alive.
// Payloads above kMaxTcpMessageSize are refused.
int send_tcp_message(int fd, const std::vector<uint8_t>& payload);
// Reads one framed message. Empty for a keep-alive or a failure (the log line tells which); after
// a failure the stream is out of step and the caller closes it. Blocks the caller.
std::vector<uint8_t> receive_tcp_message(int fd);

// --- Shared by the TCP and UDP helpers (not for other callers) -------------------------------
namespace socket_detail {

// A port in 0..65535; otherwise logs the error line and returns false.
bool validate_port(int port);
// "IPv4", "IPv6" or "dual stack".
const char* family_word(AddressFamily family);
// The text of an errno value, and a number's, for the log lines.
std::string error_text(int e);
std::string num(long long v);

// A socket of the family bound to the port (0: any) and address (empty: the wildcard), with
// SO_REUSEADDR when asked; dual stack clears IPV6_V6ONLY. `noun` names it in the log lines.
struct BindSpec {
    int type;  // SOCK_STREAM or SOCK_DGRAM
    int port;
    const std::string& bind_address;
    AddressFamily family;
    bool reuse_address;
    bool quiet_when_held;  // a failed bind is a DEBUG line: the caller expects held ports
    const char* noun;
};
SocketResult open_bound_socket(const BindSpec& spec);

enum class WaitOutcome { Timeout, Interrupted, Failed, SocketReady, WakeOnly };
// Waits for fd (and wake_fd unless -1) to become readable; timeout_ms < 0 waits without limit.
// An error or hang-up on fd counts as ready, so that the following read reports it.
WaitOutcome wait_readable(int fd, int wake_fd, int timeout_ms);

}  // namespace socket_detail

}  // namespace libvell
