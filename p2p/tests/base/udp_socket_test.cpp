// vell-test-labels: unit
#include "p2p/base/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "p2p/tests/base/net_test_support.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using testing::LogCapture;
using testing::move_fd_high;

// A bound socket that closes itself.
struct Udp {
    int fd = -1;
    Udp(AddressFamily family, const char* bind_address) {
        fd = create_udp_socket(0, bind_address, family);
    }
    ~Udp() { close_socket(fd); }
    uint16_t port() const { return get_bound_port(fd); }
};

std::vector<uint8_t> receive(int fd, Address& from, int timeout_ms = 2000) {
    bool error = true;
    auto got = receive_udp_data(fd, 2048, from, timeout_ms, -1, &error);
    EXPECT_FALSE(error);
    return got;
}

TEST(UdpSocket, EphemeralPortIsLoggedAndReadBack) {
    LogCapture log;
    Udp u(AddressFamily::IPv4, "127.0.0.1");
    ASSERT_NE(u.fd, -1);
    ASSERT_NE(u.port(), 0);
    EXPECT_TRUE(log.has("IPv4 UDP socket bound to ephemeral port " + std::to_string(u.port())));
    EXPECT_EQ(fcntl(u.fd, F_GETFL) & O_NONBLOCK, 0);  // blocking until the caller says otherwise
}

TEST(UdpSocket, HeldPortByMode) {
    Udp first(AddressFamily::IPv4, "127.0.0.1");
    ASSERT_NE(first.fd, -1);
    {
        LogCapture log;
        EXPECT_EQ(create_udp_socket(first.port(), "127.0.0.1", AddressFamily::IPv4,
                                    UdpPortMode::Exclusive),
                  -1);
        EXPECT_TRUE(last_error_was_port_unavailable());
        EXPECT_TRUE(log.has("Port " + std::to_string(first.port()) +
                            " already held, IPv4 UDP bind declined"));
        EXPECT_EQ(log.errors(), "");
        const SocketResult held =
            open_udp_socket(first.port(), "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Exclusive);
        EXPECT_EQ(held.fd, -1);
        EXPECT_EQ(held.error, EADDRINUSE) << "the bind's error, as a value";
    }
    {
        LogCapture log;
        EXPECT_EQ(open_udp_socket(0, "nope", AddressFamily::IPv4).error, EINVAL);
        EXPECT_EQ(create_udp_socket(-1, "", AddressFamily::IPv4), -1);
        EXPECT_TRUE(log.has("Invalid port number: -1 (must be 0-65535)"));
        EXPECT_EQ(create_udp_socket(0, "nope", AddressFamily::DualStack), -1);
        EXPECT_TRUE(log.has("Invalid IPv6 bind address: nope"));
    }
    // Two Shared sockets on one fixed port both bind (SO_REUSEADDR).
    Udp probe(AddressFamily::IPv4, "127.0.0.1");
    uint16_t port = probe.port();
    close_socket(probe.fd);
    probe.fd = -1;
    int a = create_udp_socket(port, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    int b = create_udp_socket(port, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    EXPECT_NE(a, -1);
    EXPECT_NE(b, -1);
    close_socket(a);
    close_socket(b);
}

TEST(UdpSend, DestinationRuleAcrossSocketFamilies) {
    Udp v4_receiver(AddressFamily::IPv4, "127.0.0.1");
    Udp dual_receiver(AddressFamily::DualStack, "");
    Udp v4(AddressFamily::IPv4, "127.0.0.1");
    Udp dual(AddressFamily::DualStack, "");
    Udp v6(AddressFamily::IPv6, "::1");
    const std::vector<uint8_t> msg = {1, 2, 3};
    Address from;

    // IPv4 destination from a dual-stack socket goes out IPv4-mapped and arrives.
    Address to_v4("127.0.0.1", v4_receiver.port());
    EXPECT_EQ(send_udp_to(dual.fd, msg.data(), msg.size(), to_v4, AddressFamily::DualStack), 3);
    EXPECT_EQ(receive(v4_receiver.fd, from), msg);
    EXPECT_EQ(from, Address("127.0.0.1", dual.port()));
    // From an IPv4 socket as a plain IPv4 address.
    EXPECT_EQ(send_udp_data(v4.fd, msg, to_v4, AddressFamily::IPv4), 3);
    EXPECT_EQ(receive(v4_receiver.fd, from), msg);
    EXPECT_EQ(from, Address("127.0.0.1", v4.port()));

    // A dual-stack receiver reports an IPv4 sender as IPv4, an IPv6 sender as IPv6.
    EXPECT_EQ(
        send_udp_data(v4.fd, msg, Address("127.0.0.1", dual_receiver.port()), AddressFamily::IPv4),
        3);
    EXPECT_EQ(receive(dual_receiver.fd, from), msg);
    EXPECT_EQ(from.ip, *IpAddress::parse("127.0.0.1"));
    EXPECT_EQ(send_udp_to(v6.fd, msg.data(), msg.size(), Address("::1", dual_receiver.port()),
                          AddressFamily::IPv6),
              3);
    EXPECT_EQ(receive(dual_receiver.fd, from), msg);
    EXPECT_EQ(from, Address("::1", v6.port()));

    // An Address without a family is not sent, silently.
    LogCapture log;
    EXPECT_EQ(send_udp_to(v4.fd, msg.data(), msg.size(), Address(), AddressFamily::IPv4), -1);
    EXPECT_EQ(send_udp_data(v4.fd, msg, Address("not-an-ip", 9), AddressFamily::IPv4), -1);
    EXPECT_EQ(log.text(), "");
}

TEST(UdpSend, ByHostText) {
    Udp v4_receiver(AddressFamily::IPv4, "127.0.0.1");
    Udp v6_receiver(AddressFamily::IPv6, "::1");
    Udp v4(AddressFamily::IPv4, "127.0.0.1");
    Udp dual(AddressFamily::DualStack, "");
    const std::vector<uint8_t> msg = {4, 5};
    Address from;

    // A name resolving to IPv4 on a dual-stack socket is sent IPv4-mapped ("localhost" comes from
    // the hosts file, not from a name server).
    EXPECT_EQ(
        send_udp_data(dual.fd, msg, "localhost", v4_receiver.port(), AddressFamily::DualStack), 2);
    EXPECT_EQ(receive(v4_receiver.fd, from), msg);
    EXPECT_EQ(send_udp_data(v4.fd, msg, "127.0.0.1", v4_receiver.port(), AddressFamily::IPv4), 2);
    EXPECT_EQ(receive(v4_receiver.fd, from), msg);
    EXPECT_EQ(send_udp_data(dual.fd, msg, "::1", v6_receiver.port(), AddressFamily::DualStack), 2);
    EXPECT_EQ(receive(v6_receiver.fd, from), msg);

    LogCapture log;
    // An IPv6 literal on an IPv4 socket fails at the send.
    EXPECT_EQ(send_udp_data(v4.fd, msg, "::1", v6_receiver.port(), AddressFamily::IPv4), -1);
    EXPECT_TRUE(log.has("Failed to send UDP data to ::1:" + std::to_string(v6_receiver.port()) +
                        " (error: "));
    // An IPv4 literal has no IPv6 form.
    EXPECT_EQ(send_udp_data(v4.fd, msg, "127.0.0.1", v4_receiver.port(), AddressFamily::IPv6), -1);
    EXPECT_TRUE(log.has("Failed to resolve hostname to IPv6: 127.0.0.1"));
    // A port that does not fit 16 bits is refused instead of wrapping to another port.
    EXPECT_EQ(
        send_udp_data(v4.fd, msg, "127.0.0.1", 65536 + v4_receiver.port(), AddressFamily::IPv4),
        -1);
    bool error = true;
    EXPECT_TRUE(receive_udp_data(v4_receiver.fd, 64, from, 100, -1, &error).empty());
    EXPECT_FALSE(error);
}

TEST(UdpBatch, ReceiveAndSendBatches) {
    Udp rx(AddressFamily::IPv4, "127.0.0.1");
    Udp tx(AddressFamily::IPv4, "127.0.0.1");
    ASSERT_TRUE(set_socket_nonblocking(rx.fd));
    uint8_t bufs[4][64];
    UdpBatchSlot slots[4];
    auto reset = [&] {
        for (int i = 0; i < 4; ++i) slots[i] = UdpBatchSlot{bufs[i], sizeof bufs[i], Address()};
    };
    reset();
    EXPECT_EQ(recv_udp_batch(rx.fd, slots, 0), -1);
    EXPECT_EQ(recv_udp_batch(rx.fd, slots, 4), -1);  // nothing waiting

    // Lengths 10, 0, 20: the empty slot is skipped.
    uint8_t payload[3][20];
    std::memset(payload, 0xEE, sizeof payload);
    Address dest("127.0.0.1", rx.port());
    UdpBatchSlot out[3] = {{payload[0], 10, dest}, {payload[1], 0, dest}, {payload[2], 20, dest}};
    EXPECT_EQ(send_udp_batch(tx.fd, out, 3, AddressFamily::IPv4), 2u);
    uint8_t one = 1;
    EXPECT_EQ(send_udp_to(tx.fd, &one, 1, dest, AddressFamily::IPv4), 1);

    const long three =
        testing::udp_queue_cost(10) + testing::udp_queue_cost(20) + testing::udp_queue_cost(1);
    ASSERT_TRUE(
        test_support::wait_until([&] { return testing::udp_queued_bytes(rx.port()) >= three; }));
    reset();
    EXPECT_EQ(recv_udp_batch(rx.fd, slots, 4), 3);
    EXPECT_EQ(slots[0].len, 10u);
    EXPECT_EQ(slots[1].len, 20u);
    EXPECT_EQ(slots[2].len, 1u);
    EXPECT_EQ(slots[0].addr, Address("127.0.0.1", tx.port()));
    EXPECT_EQ(slots[3].len, 64u);  // untouched

    // At most 32 per call.
    std::vector<uint8_t> small(1, 7);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(send_udp_data(tx.fd, small, dest, AddressFamily::IPv4), 1);
    const long forty = 40 * testing::udp_queue_cost(1);
    ASSERT_TRUE(
        test_support::wait_until([&] { return testing::udp_queued_bytes(rx.port()) >= forty; }));
    std::vector<std::array<uint8_t, 8>> many(40);
    std::vector<UdpBatchSlot> big(40);
    for (int i = 0; i < 40; ++i) big[i] = UdpBatchSlot{many[i].data(), 8, Address()};
    EXPECT_EQ(recv_udp_batch(rx.fd, big.data(), big.size()), 32);
}

// A whole send batch of datagrams kept in two parts (a header apart from its payload, as the
// stream multiplexer sends them), in runs to two receivers: one call takes 64, each datagram
// arrives whole, in order, at its own receiver.
TEST(UdpBatch, FullBatchOfSplitDatagramsToTwoReceivers) {
    Udp a(AddressFamily::IPv4, "127.0.0.1"), b(AddressFamily::IPv4, "127.0.0.1");
    Udp tx(AddressFamily::IPv4, "127.0.0.1");
    const Address to_a("127.0.0.1", a.port()), to_b("127.0.0.1", b.port());
    // Runs of 30 to a, 20 to b, 14 to a (the first call), then 8 to b; the last of each run is
    // shorter, and every fifth datagram has no payload part.
    constexpr size_t kCount = 72;
    std::vector<std::array<uint8_t, 20>> headers(kCount);
    std::vector<std::vector<uint8_t>> payloads(kCount);
    std::vector<UdpBatchSlot> slots(kCount);
    std::vector<std::vector<uint8_t>> want_a, want_b;
    for (size_t i = 0; i < kCount; ++i) {
        const bool to_first = i < 30 || (i >= 50 && i < 64);
        const bool last = i == 29 || i == 49 || i == 63 || i == 71;
        headers[i].fill(static_cast<uint8_t>(i));
        if (i % 5 != 0) payloads[i].assign(last ? 700 : 1200, static_cast<uint8_t>(0xA0 ^ i));
        slots[i] = {headers[i].data(), headers[i].size(), to_first ? to_a : to_b,
                    payloads[i].data(), payloads[i].size()};
        std::vector<uint8_t> whole(headers[i].begin(), headers[i].end());
        whole.insert(whole.end(), payloads[i].begin(), payloads[i].end());
        (to_first ? want_a : want_b).push_back(std::move(whole));
    }
    ASSERT_EQ(send_udp_batch(tx.fd, slots.data(), kCount, AddressFamily::IPv4), kMaxUdpSendBatch);
    ASSERT_EQ(send_udp_batch(tx.fd, slots.data() + kMaxUdpSendBatch, kCount - kMaxUdpSendBatch,
                             AddressFamily::IPv4),
              kCount - kMaxUdpSendBatch);
    for (auto [rx, want] : {std::pair{&a, &want_a}, std::pair{&b, &want_b}}) {
        for (const std::vector<uint8_t>& datagram : *want) {
            Address from;
            ASSERT_EQ(receive(rx->fd, from), datagram);
            EXPECT_EQ(from.port, tx.port());
        }
    }
}

TEST(UdpReceive, OutcomesOfTheWaitingReceive) {
    Udp rx(AddressFamily::IPv4, "127.0.0.1");
    Udp tx(AddressFamily::IPv4, "127.0.0.1");
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    Address from;
    bool error = true;

    EXPECT_TRUE(receive_udp_data(rx.fd, 64, from, 0, -1, &error).empty());
    EXPECT_FALSE(error);

    // Only the wake descriptor: empty, no error, wake byte left in place.
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    error = true;
    EXPECT_TRUE(receive_udp_data(rx.fd, 64, from, -1, wake[0], &error).empty());
    EXPECT_FALSE(error);
    pollfd p{wake[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);

    // An empty datagram: empty, no error, sender untouched.
    Address dest("127.0.0.1", rx.port());
    ASSERT_EQ(send_udp_to(tx.fd, nullptr, 0, dest, AddressFamily::IPv4), 0);
    {
        LogCapture log;
        Address untouched("10.9.8.7", 1);
        EXPECT_TRUE(receive_udp_data(rx.fd, 64, untouched, 1000, -1, &error).empty());
        EXPECT_FALSE(error);
        EXPECT_EQ(untouched, Address("10.9.8.7", 1));
        EXPECT_TRUE(log.has("Received empty UDP packet"));
    }

    // A longer datagram is cut to max_bytes.
    std::vector<uint8_t> ten(10, 3);
    ASSERT_EQ(send_udp_data(tx.fd, ten, dest, AddressFamily::IPv4), 10);
    EXPECT_EQ(receive_udp_data(rx.fd, 4, from, 1000, wake[0], &error).size(), 4u);
    EXPECT_EQ(from, Address("127.0.0.1", tx.port()));

    close(wake[0]);
    close(wake[1]);
}

TEST(UdpReceive, RefusedEarlierDatagramIsTransient) {
    Udp s(AddressFamily::IPv4, "127.0.0.1");
    Udp gone(AddressFamily::IPv4, "127.0.0.1");
    uint16_t closed = gone.port();
    close_socket(gone.fd);
    gone.fd = -1;
    // Only a connected UDP socket learns of the port-unreachable reply.
    sockaddr_storage ss;
    uint32_t len = IpAddress::parse("127.0.0.1")->to_sockaddr(ss, closed);
    ASSERT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(send(s.fd, "x", 1, 0), 1);
    LogCapture log;
    Address from;
    bool error = true;
    EXPECT_TRUE(receive_udp_data(s.fd, 64, from, 2000, -1, &error).empty());
    EXPECT_FALSE(error);
    EXPECT_TRUE(log.has("Transient UDP receive error: Connection refused"));

    // The raw receive reports the same as a failure of that call.
    ASSERT_EQ(send(s.fd, "x", 1, 0), 1);
    pollfd p{s.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t buf[8];
    EXPECT_EQ(recv_udp_from(s.fd, buf, sizeof buf, from), -2);
}

// select() cannot watch descriptors at or above 1024; the waiting receive must still see them.
TEST(UdpReceive, DescriptorAboveSelectLimit) {
    int raw = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_NE(raw, -1);
    int fd = move_fd_high(raw);
    if (fd == -1) {
        close_socket(raw);
        GTEST_SKIP() << "descriptor limit too low";
    }
    ASSERT_GE(fd, 1024);
    Udp tx(AddressFamily::IPv4, "127.0.0.1");
    std::vector<uint8_t> msg = {8, 8};
    ASSERT_EQ(
        send_udp_data(tx.fd, msg, Address("127.0.0.1", get_bound_port(fd)), AddressFamily::IPv4),
        2);
    Address from;
    EXPECT_EQ(receive(fd, from, 2000), msg);
    close_socket(fd);
}

// A batch of equal datagrams leaves as one offloaded run and, with coalescing on, may arrive as
// one buffer: split by its segment size it gives back every datagram, in order, and the odd-sized
// ones stay whole.
TEST(UdpBatch, RunsSurviveOffloadAndCoalescing) {
    int rx = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    int tx = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    const bool coalescing = enable_udp_receive_coalescing(rx);
    set_socket_nonblocking(rx);
    const Address to("127.0.0.1", get_bound_port(rx));

    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 9; ++i)
        sent.emplace_back(i == 8 ? 300 : 1200, static_cast<uint8_t>('A' + i));
    sent.emplace_back(16, 'z');
    UdpBatchSlot out[10];
    for (size_t i = 0; i < sent.size(); ++i) out[i] = {sent[i].data(), sent[i].size(), to};
    ASSERT_EQ(send_udp_batch(tx, out, sent.size(), AddressFamily::IPv4), sent.size());

    std::vector<std::vector<uint8_t>> got;
    bool saw_run = false;
    std::vector<uint8_t> area(8 * 65535);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        UdpBatchSlot in[8];
        uint16_t segment[8] = {};
        for (size_t i = 0; i < 8; ++i) in[i] = {area.data() + i * 65535, 65535, {}};
        const ssize_t k =
            coalescing ? recv_udp_batch_coalesced(rx, in, 8, segment) : recv_udp_batch(rx, in, 8);
        if (k == -1) {
            pollfd p{rx, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        ASSERT_GT(k, 0);
        for (ssize_t i = 0; i < k; ++i) {
            const size_t step = segment[i] ? segment[i] : in[i].len;
            saw_run = saw_run || segment[i] != 0;
            for (size_t off = 0; off < in[i].len; off += step)
                got.emplace_back(in[i].data + off, in[i].data + std::min(in[i].len, off + step));
            EXPECT_EQ(in[i].addr.port, get_bound_port(tx));
        }
    }
    EXPECT_EQ(got, sent);
    std::printf("receive coalescing %s, a run arrived as one buffer: %s\n",
                coalescing ? "on" : "off", saw_run ? "yes" : "no");
    close_socket(rx);
    close_socket(tx);
}

}  // namespace
}  // namespace libvell
