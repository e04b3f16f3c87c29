// vell-test-labels: unit threaded
#include "p2p/base/socket_helpers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "p2p/tests/base/net_test_support.h"

// The replacement operator new below is backed by malloc, so free() in operator delete matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the largest single allocation made by a thread that asks for it, to show that a framed
// receive does not trust the announced length.
namespace {
// Both variables are per thread, so allocations made by other threads at the same time do not
// disturb the measurement.
thread_local bool t_track_allocations = false;
thread_local size_t t_largest_allocation = 0;
}  // namespace

// This replaces the allocator for the whole test program. The default array form calls it too, so
// vector storage and arrays are both measured. `malloc(0)` may return null, which would look like
// a failure, so one byte is requested instead.
void* operator new(size_t n) {
    if (t_track_allocations && n > t_largest_allocation) t_largest_allocation = n;
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace libvell {
namespace {

using testing::LogCapture;
using testing::move_fd_high;

// A connected loopback pair: client from create_tcp_client, server side from accept_client.
struct TcpPair {
    // -1 marks an end that was not opened. The constructor stops at the first failure and leaves
    // the rest at -1, so `ok()` must be checked before the pair is used.
    int listener = -1;
    int client = -1;
    int server = -1;

    explicit TcpPair(AddressFamily family = AddressFamily::IPv4, const char* host = "127.0.0.1") {
        // Port 0 lets the system choose a free port, which `get_bound_port` then reads back for
        // the client.
        listener =
            create_tcp_server(0, 8, family == AddressFamily::IPv4 ? "127.0.0.1" : "", family);
        if (listener == -1) return;
        // The kernel completes the handshake through the listen backlog, so one thread can connect
        // first and accept afterwards.
        client = create_tcp_client(host, get_bound_port(listener), 2000);
        if (client != -1) server = accept_client(listener);
    }
    // A test that closes an end itself sets the member to -1, or this would close the same number
    // again, perhaps after it was reused.
    ~TcpPair() {
        close_socket(client);
        close_socket(server);
        close_socket(listener);
    }
    bool ok() const { return server != -1 && client != -1; }
};

void write_all(int fd, const std::vector<uint8_t>& bytes) {
    // One call must take all the bytes. A failed assertion leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(send_tcp_data(fd, bytes), static_cast<int>(bytes.size()));
}

// Builds the big-endian length prefix of a framed message by hand, so tests can announce lengths
// that `send_tcp_message` refuses. For example, 104857601 becomes the bytes 6, 64, 0, 1.
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

TEST(SocketLayer, InitLogsOnceAndAlwaysSucceeds) {
    LogCapture log;
    // An earlier test may already have initialised the library. Cleaning up first makes the next
    // call log its line whatever ran before.
    cleanup_socket_library();
    EXPECT_TRUE(init_socket_library());
    EXPECT_TRUE(init_socket_library());
    std::string text = log.text();
    size_t first = text.find("Socket library initialized");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Socket library initialized", first + 1), std::string::npos);
}

TEST(SocketLayer, InvalidPortsAreRefusedByEveryCreatingFunction) {
    // These two values lie just outside each end of the range. Each of the three functions must
    // log the same line once, hence the count of 3 with a fresh capture per port.
    for (int port : {65536, -1}) {
        LogCapture log;
        EXPECT_EQ(create_tcp_server(port, 1, "", AddressFamily::IPv4), -1);
        EXPECT_EQ(create_tcp_client("127.0.0.1", port, 100), -1);
        EXPECT_EQ(tcp_connect_start("127.0.0.1", port), -1);
        std::string needle = "Invalid port number: " + std::to_string(port) + " (must be 0-65535)";
        std::string errors = log.errors();
        size_t count = 0;
        for (size_t at = errors.find(needle); at != std::string::npos;
             at = errors.find(needle, at + 1))
            ++count;
        EXPECT_EQ(count, 3u) << errors;
    }
}

TEST(TcpClient, ConnectsOverEachFamilyAndLogsTheWay) {
    {
        LogCapture log;
        TcpPair pair(AddressFamily::IPv4, "127.0.0.1");
        ASSERT_TRUE(pair.ok());
        // IPv6 is tried first even for an IPv4 literal. It fails to resolve there, and the client
        // falls back to IPv4, so all three lines appear in one successful connect.
        EXPECT_TRUE(log.has("Failed to resolve hostname to IPv6: 127.0.0.1"));
        EXPECT_TRUE(log.has("IPv6 connection failed, trying IPv4"));
        EXPECT_TRUE(log.has("Successfully connected using IPv4"));
        // The returned socket is blocking.
        EXPECT_EQ(fcntl(pair.client, F_GETFL) & O_NONBLOCK, 0);
    }
    {
        TcpPair pair(AddressFamily::IPv6, "::1");
        ASSERT_TRUE(pair.ok());
    }
    // Without a time-out the connects are plain blocking ones.
    int listener = create_tcp_server(0, 1, "127.0.0.1", AddressFamily::IPv4);
    LogCapture log;
    // Nobody accepts this connection; the listen backlog is enough for a blocking connect to
    // succeed.
    int fd = create_tcp_client("127.0.0.1", get_bound_port(listener), 0);
    EXPECT_NE(fd, -1);
    EXPECT_FALSE(log.has("Waiting for connection"));
    close_socket(fd);
    close_socket(listener);
}

TEST(TcpServer, DualStackAcceptsIPv4AndReportsItAsIPv4) {
    LogCapture log;
    TcpPair pair(AddressFamily::DualStack, "127.0.0.1");
    ASSERT_TRUE(pair.ok());
    // The client's own local port is the port the server sees as its peer.
    uint16_t client_port = get_bound_port(pair.client);
    EXPECT_TRUE(
        log.has("Client connected from IPv6 [::ffff:127.0.0.1]:" + std::to_string(client_port)));
    auto peer = get_peer_endpoint(pair.server);
    ASSERT_TRUE(peer.has_value());
    // `get_peer_endpoint` turns the mapped IPv6 address back into plain IPv4, while
    // `get_peer_address` keeps the `::ffff:` form. Code that compares the two must allow for this.
    EXPECT_EQ(*peer, Address("127.0.0.1", client_port));
    EXPECT_EQ(get_peer_address(pair.server), "::ffff:127.0.0.1:" + std::to_string(client_port));
    EXPECT_EQ(get_peer_address(pair.client),
              "127.0.0.1:" + std::to_string(get_bound_port(pair.listener)));
    EXPECT_EQ(get_peer_address(-1), "");
    // A listening socket has no peer, so there is no endpoint to report.
    EXPECT_FALSE(get_peer_endpoint(pair.listener).has_value());

    // An IPv6-only listener does not take IPv4 clients.
    int v6only = create_tcp_server(0, 1, "", AddressFamily::IPv6);
    ASSERT_NE(v6only, -1);
    EXPECT_EQ(create_tcp_client("127.0.0.1", get_bound_port(v6only), 500), -1);
    close_socket(v6only);
}

TEST(TcpServer, HeldPortAndBadBindAddress) {
    int first = create_tcp_server(0, 1, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_NE(first, -1);
    LogCapture log;
    EXPECT_EQ(create_tcp_server(get_bound_port(first), 1, "127.0.0.1", AddressFamily::IPv4), -1);
    EXPECT_TRUE(last_error_was_port_unavailable());
    EXPECT_TRUE(log.has("Failed to bind IPv4 server socket to port " +
                        std::to_string(get_bound_port(first))));
    // The failed bind above may have left EADDRINUSE in `errno`. Clearing it means the error below
    // has to come from this call.
    errno = 0;
    const SocketResult held =
        open_tcp_server(get_bound_port(first), 1, "127.0.0.1", AddressFamily::IPv4);
    EXPECT_EQ(held.fd, -1);
    EXPECT_EQ(held.error, EADDRINUSE) << "the bind's error, as a value";
    EXPECT_EQ(open_tcp_server(0, 1, "::1", AddressFamily::IPv4).error, EINVAL);
    close_socket(first);

    EXPECT_EQ(create_tcp_server(0, 1, "::1", AddressFamily::IPv4), -1);
    EXPECT_TRUE(log.has("Invalid IPv4 bind address: ::1"));
    // A dual-stack listener is an IPv6 socket, so an IPv4 literal is not a valid bind address for
    // it.
    EXPECT_EQ(create_tcp_server(0, 1, "127.0.0.1", AddressFamily::DualStack), -1);
    EXPECT_TRUE(log.has("Invalid IPv6 bind address: 127.0.0.1"));
}

TEST(TcpConnect, RefusedPortEndsFalseWithTheReason) {
    uint16_t closed = test_support::free_tcp_port();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    uint32_t len = IpAddress::parse("127.0.0.1")->to_sockaddr(ss, closed);
    LogCapture log;
    EXPECT_FALSE(connect_with_timeout(fd, reinterpret_cast<sockaddr*>(&ss), len, 1000));
    // A loopback refusal can arrive from `connect` itself or during the wait that follows, so
    // either line is accepted.
    EXPECT_TRUE(log.has("Connect failed immediately with error: Connection refused") ||
                log.has("Connection failed with error: Connection refused"))
        << log.text();
    // A failed connect leaves the descriptor open, and closing it remains the caller's task.
    close(fd);

    // The non-blocking dial reports the refusal through tcp_connect_result.
    fd = tcp_connect_start("127.0.0.1", closed);
    ASSERT_NE(fd, -1);
    pollfd p{fd, POLLOUT, 0};
    // A non-blocking connect wakes `poll` whether it succeeds or fails, so one ready descriptor
    // proves nothing yet. `tcp_connect_result` tells the two apart.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(tcp_connect_result(fd), ECONNREFUSED);
    close_socket(fd);
}

TEST(TcpConnect, NonBlockingDialPrefersIPv6) {
    int listener = create_tcp_server(0, 1, "", AddressFamily::DualStack);
    ASSERT_NE(listener, -1);
    for (const char* host : {"::1", "127.0.0.1"}) {
        int fd = tcp_connect_start(host, get_bound_port(listener));
        ASSERT_NE(fd, -1) << host;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(tcp_connect_result(fd), 0);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        // The family of the local address shows which kind of socket made the connection: the IPv4
        // host must get an IPv4 socket even though the listener is IPv6.
        EXPECT_EQ(local.ss_family, std::string(host) == "::1" ? AF_INET6 : AF_INET);
        close_socket(fd);
        // Accepting inside the loop empties the listener's backlog of 1 before the next dial.
        close_socket(accept_client(listener));
    }
    close_socket(listener);
}

// select() cannot watch descriptors at or above 1024; every wait here must still see them.
TEST(TcpWaits, DescriptorsAboveSelectLimitAreWatched) {
    int listener = create_tcp_server(0, 1, "127.0.0.1", AddressFamily::IPv4);
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    // On success `fd` is the descriptor to use and close. On failure `raw` is still open and has
    // to be closed before skipping.
    int fd = move_fd_high(raw);
    if (fd == -1) {
        close(raw);
        close_socket(listener);
        GTEST_SKIP() << "descriptor limit too low";
    }
    ASSERT_GE(fd, 1024);
    sockaddr_storage ss;
    uint32_t len = IpAddress::parse("127.0.0.1")->to_sockaddr(ss, get_bound_port(listener));
    EXPECT_TRUE(connect_with_timeout(fd, reinterpret_cast<sockaddr*>(&ss), len, 2000));
    int server = accept_client(listener);
    ASSERT_NE(server, -1);

    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    write_all(server, {1, 2, 3});
    TcpRecvStatus status = TcpRecvStatus::Error;
    // Nothing is written to the wake pipe, so only data on the high descriptor can end this wait
    // successfully.
    auto got = receive_tcp_data(fd, 16, 2000, wake[0], &status);
    EXPECT_EQ(status, TcpRecvStatus::Data);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));

    close(wake[0]);
    close(wake[1]);
    close_socket(server);
    close_socket(fd);
    close_socket(listener);
}

TEST(TcpReceive, StatusTable) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    TcpRecvStatus status = TcpRecvStatus::Data;

    // Nothing waiting, time-out 0: at once, WouldBlock.
    EXPECT_TRUE(receive_tcp_data(pair.client, 16, 0, -1, &status).empty());
    EXPECT_EQ(status, TcpRecvStatus::WouldBlock);

    // Only the wake descriptor: Woken, and it is left undrained.
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    // With a time-out of -1 the wait has no limit, so the byte in the pipe is what ends it.
    EXPECT_TRUE(receive_tcp_data(pair.client, 16, -1, wake[0], &status).empty());
    EXPECT_EQ(status, TcpRecvStatus::Woken);
    pollfd p{wake[0], POLLIN, 0};
    // The byte is still readable, so whoever owns the pipe must drain it, or the next wait with no
    // data ends as Woken again.
    EXPECT_EQ(poll(&p, 1, 0), 1);

    // Both readable: the data wins. max_bytes 0 reads up to 1024.
    write_all(pair.server, std::vector<uint8_t>(2000, 7));
    // The wake byte from above is still pending, so both descriptors are ready. Of the 2000 bytes
    // sent, 1024 are read here and the remaining 976 by the next call.
    auto got = receive_tcp_data(pair.client, 0, -1, wake[0], &status);
    EXPECT_EQ(status, TcpRecvStatus::Data);
    EXPECT_EQ(got.size(), 1024u);
    got = receive_tcp_data(pair.client, 5000, 1000, -1, nullptr);
    EXPECT_EQ(got.size(), 976u);

    // The peer's orderly close, then an aborted connection.
    close_socket(pair.server);
    pair.server = -1;
    EXPECT_TRUE(receive_tcp_data(pair.client, 16, 1000, -1, &status).empty());
    EXPECT_EQ(status, TcpRecvStatus::Closed);
    close(wake[0]);
    close(wake[1]);
}

TEST(TcpClose, ShutdownFirstAbortsTheConnection) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    {
        LogCapture log;
        // Closing -1 does nothing and logs nothing, which lets `TcpPair` close members that were
        // not opened.
        close_socket(-1, true);
        EXPECT_EQ(log.text(), "");
    }
    LogCapture log;
    close_socket(pair.server, true);
    EXPECT_TRUE(log.has("Closing socket " + std::to_string(pair.server)));
    EXPECT_TRUE(log.has("Performing shutdown for TCP socket " + std::to_string(pair.server)));
    // The member is cleared only now because the log checks above still need the number.
    pair.server = -1;
    TcpRecvStatus status = TcpRecvStatus::Data;
    receive_tcp_data(pair.client, 16, 1000, -1, &status);
    // Depending on how the abort reaches the client, it is seen as an error or as an end of
    // stream. Both mean that the connection is gone.
    EXPECT_TRUE(status == TcpRecvStatus::Error || status == TcpRecvStatus::Closed);
}

TEST(TcpSend, WritingToAClosedPeerFailsWithoutSigpipe) {
    std::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end the test program
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    suppress_sigpipe(pair.client);
    close_socket(pair.server, true);
    pair.server = -1;
    std::vector<uint8_t> big(1 << 20, 1);
    // The first writes after the close may still be taken; the peer's reset then fails the next.
    EXPECT_TRUE(test_support::wait_until([&] { return send_tcp_data(pair.client, big) == -1; }));
    ByteView v(big);
    EXPECT_EQ(send_vectored(pair.client, &v, 1), -1);
    EXPECT_EQ(send_tcp_message(pair.client, {1, 2}), -1);
}

TEST(TcpSend, GatherSendTakesAtMost256Views) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::vector<ByteView> views;
    for (size_t i = 0; i < bytes.size(); ++i) views.emplace_back(&bytes[i], 1);
    EXPECT_EQ(send_vectored(pair.client, views.data(), 0), 0);
    // Each view holds one byte, so the returned byte count equals the number of views taken. The
    // last 44 views are not sent, and the caller has to offer them again.
    EXPECT_EQ(send_vectored(pair.client, views.data(), views.size()), 256);
    auto got = receive_tcp_data(pair.server, 1000, 1000, -1, nullptr);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256));
}

TEST(TcpMessage, RoundTripAndKeepAlive) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<uint8_t> payload(3 << 20);
    // The multiplier is odd, so 256 consecutive bytes are all different, and a shift by anything
    // but a multiple of 256 changes the content.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    int sent = 0;
    // 3 MiB can exceed what the socket buffers hold. Sending from the reading thread could then
    // block before the read begins.
    std::thread writer([&] { sent = send_tcp_message(pair.client, payload); });
    auto got = receive_tcp_message(pair.server);
    // `sent` is a plain int written by the other thread, so it may be read only after the join.
    writer.join();
    // The return value includes the four-byte length prefix.
    EXPECT_EQ(sent, static_cast<int>(payload.size()) + 4);
    EXPECT_EQ(got, payload);

    // A keep-alive is exactly four zero bytes, and reads as an empty message with its own line.
    EXPECT_EQ(send_tcp_message(pair.client, {}), 4);
    EXPECT_EQ(receive_tcp_data(pair.server, 16, 1000, -1, nullptr),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(send_tcp_message(pair.client, {}), 4);
    LogCapture log;
    EXPECT_TRUE(receive_tcp_message(pair.server).empty());
    EXPECT_TRUE(log.has("Received keep-alive message (length 0) from socket " +
                        std::to_string(pair.server)));
}

TEST(TcpMessage, LengthLimitOnBothSides) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    {
        // Above the limit: refused before anything is written.
        LogCapture log;
        std::vector<uint8_t> too_big(kMaxTcpMessageSize + 1);
        EXPECT_EQ(send_tcp_message(pair.client, too_big), -1);
        EXPECT_TRUE(log.has("Message too large: 104857601 bytes"));
        TcpRecvStatus status = TcpRecvStatus::Data;
        // With a time-out of 0, WouldBlock shows that not even the length prefix was written.
        receive_tcp_data(pair.server, 16, 0, -1, &status);
        EXPECT_EQ(status, TcpRecvStatus::WouldBlock);
    }
    {
        // A prefix above the limit is refused and nothing after it is read.
        LogCapture log;
        auto frame = be32(kMaxTcpMessageSize + 1);
        frame.resize(frame.size() + 3, 9);
        write_all(pair.client, frame);
        EXPECT_TRUE(receive_tcp_message(pair.server).empty());
        EXPECT_TRUE(log.has("Message length too large: 104857601 bytes from socket " +
                            std::to_string(pair.server)));
        // Only the four prefix bytes were taken, so the three that followed are still in the
        // socket.
        EXPECT_EQ(receive_tcp_data(pair.server, 16, 1000, -1, nullptr),
                  (std::vector<uint8_t>{9, 9, 9}));
    }
    {
        // The limit itself is accepted; memory follows the bytes that arrive, not the announcement.
        LogCapture log;
        auto frame = be32(kMaxTcpMessageSize);
        frame.resize(frame.size() + 1000, 5);
        write_all(pair.client, frame);
        // Ends the stream after 1000 of the announced 104857600 bytes. Without it the receiver
        // would wait for the rest and the test would hang.
        shutdown(pair.client, SHUT_WR);
        t_largest_allocation = 0;
        // Tracking covers only the receive itself, so strings built for the log checks are not
        // counted.
        t_track_allocations = true;
        auto got = receive_tcp_message(pair.server);
        t_track_allocations = false;
        EXPECT_TRUE(got.empty());
        // Reserving the announced length at once would show up here as about 100 MiB, far above
        // this limit of 1 MiB.
        EXPECT_LT(t_largest_allocation, size_t{1} << 20);
        EXPECT_TRUE(log.has("Failed to receive complete message from socket " +
                            std::to_string(pair.server) + " (expected 104857600 bytes, got 0)"));
    }
}

TEST(SocketOptions, BufferSizesNodelayAndModes) {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_TRUE(set_socket_buffer_sizes(pair.client, 65536, 65536));
    // Sizes of 0 or below are not treated as errors, and the call still succeeds.
    EXPECT_TRUE(set_socket_buffer_sizes(pair.client, 0, -1));
    EXPECT_TRUE(set_tcp_nodelay(pair.client));
    LogCapture log;
    EXPECT_FALSE(set_socket_buffer_sizes(-1, 1024, 0));
    EXPECT_TRUE(log.has("Could not set SO_RCVBUF to 1024"));
    EXPECT_FALSE(set_tcp_nodelay(-1));
    EXPECT_TRUE(set_socket_nonblocking(pair.client));
    EXPECT_NE(fcntl(pair.client, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(set_socket_blocking(pair.client));
    EXPECT_EQ(fcntl(pair.client, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(set_socket_nonblocking(-1));
    EXPECT_TRUE(log.has("Failed to get socket flags"));
    EXPECT_FALSE(is_valid_socket(-1));
    // 0 is a legal descriptor number, so code must not test a socket for being non-zero.
    EXPECT_TRUE(is_valid_socket(0));
    // 0 serves as the failure value here, since a bound socket does not have port 0.
    EXPECT_EQ(get_bound_port(-1), 0);
}

}  // namespace
}  // namespace libvell
