// vell-test-labels: unit threaded
#include "p2p/link/reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/noise_security.h"
#include "p2p/link/plaintext_security.h"
#include "p2p/link/rudp_packet.h"
#include "p2p/tests/base/net_test_support.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;

// A handshake without cryptography, so these tests exercise the reactor and the connection
// alone: each side sends one block holding its 32-byte id.
class EchoIdSession : public Session {
  public:
    explicit EchoIdSession(PeerId remote) : remote_(remote) {}
    bool seal(const uint8_t* d, size_t n, std::vector<uint8_t>& out) override {
        out.assign(d, d + n);
        return true;
    }
    bool open(const uint8_t* d, size_t n, std::vector<uint8_t>& out) override {
        out.assign(d, d + n);
        return true;
    }
    const PeerId& remote_id() const override { return remote_; }
    size_t overhead() const override { return 0; }
    bool encrypted() const override { return false; }

  private:
    PeerId remote_;
};

class EchoIdHandshaker : public Handshaker {
  public:
    EchoIdHandshaker(PeerId local, bool initiator) : local_(local), initiator_(initiator) {}
    bool start(std::vector<uint8_t>& out) override {
        if (initiator_) out.assign(local_.bytes.begin(), local_.bytes.end());
        return true;
    }
    HandshakeResult step(ByteView message, std::vector<uint8_t>& out) override {
        HandshakeResult r;
        std::optional<PeerId> remote = PeerId::from_bytes(message);
        if (!remote) {
            r.status = HandshakeStatus::Failed;
            return r;
        }
        if (!initiator_) out.assign(local_.bytes.begin(), local_.bytes.end());
        r.status = HandshakeStatus::Done;
        r.remote_id = *remote;
        r.session = std::make_unique<EchoIdSession>(*remote);
        return r;
    }

  private:
    PeerId local_;
    bool initiator_;
};

class EchoIdSecurity : public SecurityProvider {
  public:
    explicit EchoIdSecurity(uint8_t tag) { id_.bytes.fill(tag); }
    std::unique_ptr<Handshaker> create(ConnRole role) override {
        return std::make_unique<EchoIdHandshaker>(id_, role == ConnRole::Outbound);
    }
    const PeerId& local_id() const override { return id_; }

  private:
    PeerId id_;
};

// Records what the reactor reports, from its thread, for the test thread to wait on.
class Recorder : public ConnectionDelegate {
  public:
    bool admit = true;
    uint64_t high_water = 0, low_water = 0;  // applied at establishment when set

    bool admit_inbound() override { return admit; }
    void on_established(Connection& c) override {
        if (high_water) c.high_water = high_water;
        if (low_water) c.low_water = low_water;
        note([&] { established.push_back(c.id); });
    }
    void on_frame(Connection& c, const Frame& f) override {
        std::string text(reinterpret_cast<const char*>(f.payload.data), f.payload.size);
        note([&] { frames.emplace_back(c.id, text); });
    }
    void on_closed(Connection& c, CloseReason r) override {
        note([&] { closed.emplace_back(c.id, r); });
    }
    void on_writable_changed(Connection& c, bool w) override {
        note([&] { writable.emplace_back(c.id, w); });
    }
    void on_dial_aborted(uint8_t, uint64_t id, const std::string&, uint16_t) override {
        note([&] { aborted.push_back(id); });
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 30000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
    template <class Fn>
    auto locked(Fn fn) {
        std::lock_guard<std::mutex> lock(mutex);
        return fn();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint64_t> established, aborted;
    std::vector<std::pair<uint64_t, std::string>> frames;
    std::vector<std::pair<uint64_t, CloseReason>> closed;
    std::vector<std::pair<uint64_t, bool>> writable;

  private:
    template <class Fn>
    void note(Fn fn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            fn();
        }
        cv.notify_all();
    }
};

// Runs fn on the reactor's thread and waits for its result.
template <class Fn>
auto on_loop(Reactor& r, Fn fn) {
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    r.post([&] {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return result.get();
}

// Returns once the loop has finished a whole turn after every task posted so far: what those tasks
// marked for closing has been closed and reported by then.
void full_turn(Reactor& r) {
    on_loop(r, [] {});
    on_loop(r, [] {});
}

// The id of a connection still in its handshake, or 0.
uint64_t handshaking_connection(Reactor& r) {
    return on_loop(r, [&] {
        for (uint64_t id = 1; id < 100; ++id)
            if (Connection* c = r.find(id); c && c->state == ConnState::Handshaking) return id;
        return uint64_t{0};
    });
}

// Waits until the reactor accepted a raw connection and started its handshake.
bool wait_handshaking(Reactor& r) {
    return test_support::wait_until([&] { return handshaking_connection(r) != 0; });
}

bool send_text(Reactor& r, uint64_t id, const std::string& text, uint8_t type = 5) {
    return on_loop(r, [&] {
        Connection* c = r.find(id);
        return c != nullptr && c->send(FrameHeader{type, 0, 0}, ByteView(std::string_view(text)));
    });
}

struct Node {
    EchoIdSecurity security;
    Recorder recorder;
    Reactor reactor;
    int listen_fd = -1;
    int udp_fd = -1;
    uint16_t port = 0, udp_port = 0;

    explicit Node(uint8_t tag, bool listen = true, Clock clock = {},
                  std::function<void(Reactor&)> before_start = {})
        : security(tag), reactor(0, recorder, security, std::move(clock)) {
        if (before_start) before_start(reactor);
        if (listen) {
            listen_fd = create_tcp_server(0, 128, "127.0.0.1", AddressFamily::IPv4);
            port = get_bound_port(listen_fd);
            reactor.listen(listen_fd);
            udp_fd = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
            udp_port = get_bound_port(udp_fd);
            reactor.listen_udp(udp_fd, AddressFamily::IPv4);
        }
        reactor.start();
    }
    ~Node() {
        reactor.stop();
        close_socket(listen_fd, false);
        close_socket(udp_fd, false);
    }
};

int raw_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

// Reads until the peer closes (or 5 s pass); returns what arrived.
std::string raw_read_to_end(int fd) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

CloseReason closed_reason(Recorder& r, uint64_t id) {
    return r.locked([&] {
        for (auto& [cid, reason] : r.closed)
            if (cid == id) return reason;
        return CloseReason::LocalClose;
    });
}

TEST(Reactor, TcpAndUdpConnectionsCarryFramesBothWaysAndCloseOnce) {
    for (TransportKind kind : {TransportKind::Tcp, TransportKind::Udp}) {
        Node a(1), b(2);
        const uint16_t port = kind == TransportKind::Tcp ? a.port : a.udp_port;
        const uint64_t dial = b.reactor.connect("127.0.0.1", port, kind);
        ASSERT_NE(dial, 0u);
        ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.established.size() == 1; }));
        ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.established.size() == 1; }));
        EXPECT_EQ(b.recorder.established[0], dial);
        const uint64_t inbound = a.recorder.established[0];
        EXPECT_EQ(on_loop(a.reactor, [&] { return a.reactor.find(inbound)->remote_id; }),
                  b.security.local_id());

        EXPECT_TRUE(send_text(b.reactor, dial, "hello from b"));
        EXPECT_TRUE(send_text(a.reactor, inbound, "hello from a"));
        ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == 1; }));
        ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.frames.size() == 1; }));
        EXPECT_EQ(a.recorder.frames[0].second, "hello from b");
        EXPECT_EQ(b.recorder.frames[0].second, "hello from a");

        a.reactor.close(inbound, CloseReason::LocalClose);
        ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == 1; }));
        EXPECT_EQ(closed_reason(b.recorder, dial), CloseReason::PeerClosed) << to_string(kind);
        ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
        EXPECT_EQ(closed_reason(a.recorder, inbound), CloseReason::LocalClose);
    }
}

TEST(Reactor, LastFramesBeforeAHangUpAreDelivered) {
    Node a(1), b(2);
    const uint64_t dial = b.reactor.connect("127.0.0.1", a.port, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.established.size() == 1; }));
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.established.size() == 1; }));
    on_loop(b.reactor, [&] {
        for (int i = 0; i < 3; ++i) {
            std::string text = "last " + std::to_string(i);
            b.reactor.find(dial)->send(FrameHeader{5, 0, 0}, ByteView(std::string_view(text)));
        }
        b.reactor.close(dial, CloseReason::LocalClose);  // removed at the end of this turn
    });
    ASSERT_TRUE(a.recorder.wait([&] { return !a.recorder.closed.empty(); }));
    a.recorder.locked([&] {
        ASSERT_EQ(a.recorder.frames.size(), 3u);
        EXPECT_EQ(a.recorder.frames[2].second, "last 2");
        EXPECT_EQ(a.recorder.closed[0].second, CloseReason::PeerClosed);
    });
}

TEST(Reactor, DialOutcomes) {
    Node b(2, false);
    // A UDP dial without a datagram transport is refused at once.
    EXPECT_EQ(b.reactor.connect("127.0.0.1", 9, TransportKind::Udp), 0u);

    // A refused TCP connect ends as ConnectFailed, not as a reset.
    const uint16_t closed_port = test_support::free_tcp_port();
    const uint64_t refused = b.reactor.connect("127.0.0.1", closed_port, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == 1; }));
    EXPECT_EQ(closed_reason(b.recorder, refused), CloseReason::ConnectFailed);

    // A dial that cannot start is reported as aborted.
    const uint64_t bad = b.reactor.connect("127.0.0.1", 70000, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.aborted.size() == 1; }));
    EXPECT_EQ(b.recorder.aborted[0], bad);

    // Closed before its result arrived: the result is dropped without a callback.
    Node a(1);
    on_loop(b.reactor, [&] {
        const uint64_t id = b.reactor.connect("127.0.0.1", a.port, TransportKind::Tcp);
        b.reactor.close(id, CloseReason::LocalClose);
    });
    full_turn(b.reactor);  // the dial posted above has run and found itself cancelled
    EXPECT_EQ(b.recorder.locked([&] { return b.recorder.closed.size(); }), 1u);
    EXPECT_TRUE(b.recorder.locked([&] { return b.recorder.established.empty(); }));
}

TEST(Reactor, FirstCloseReasonWinsAndCancelDialSparesEstablished) {
    Node a(1), b(2);
    const uint64_t dial = b.reactor.connect("127.0.0.1", a.port, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.established.size() == 1; }));
    b.reactor.cancel_dial(dial, CloseReason::DialSuperseded);
    full_turn(b.reactor);
    EXPECT_TRUE(b.recorder.locked([&] { return b.recorder.closed.empty(); }));
    on_loop(b.reactor, [&] {
        b.reactor.close(dial, CloseReason::PeerLimit);
        b.reactor.close(dial, CloseReason::DuplicateConn);
    });
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == 1; }));
    EXPECT_EQ(b.recorder.closed[0].second, CloseReason::PeerLimit);
}

TEST(Reactor, HostileBytesBeforeEstablishment) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CloseReason expected;
    } cases[] = {
        // Unauthenticated peers get no large buffers: 65536 is refused at once.
        {"oversize handshake block", {0x00, 0x01, 0x00, 0x00}, CloseReason::ProtocolError},
        {"above the block ceiling", {0x04, 0x00, 0x00, 0x01}, CloseReason::ProtocolError},
        {"garbage handshake", {0, 0, 0, 3, 'b', 'a', 'd'}, CloseReason::HandshakeFailed},
    };
    for (const auto& c : cases) {
        Node a(1);
        int fd = raw_connect(a.port);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; })) << c.name;
        EXPECT_EQ(a.recorder.closed[0].second, c.expected) << c.name;
        ::close(fd);
    }
}

TEST(Reactor, ResetAndHalfCloseDuringTheHandshake) {
    for (bool reset : {true, false}) {
        Node a(1);
        int fd = raw_connect(a.port);
        ASSERT_TRUE(wait_handshaking(a.reactor));
        if (reset) {
            linger l{1, 0};  // close with RST
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
        EXPECT_EQ(a.recorder.closed[0].second,
                  reset ? CloseReason::PeerReset : CloseReason::PeerClosed);
        if (!reset) ::close(fd);
    }
}

// A TCP connection to the port from a chosen loopback address (all of 127/8 is local).
int raw_connect_from(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

// True when the peer closed the connection without a byte (within 5 s).
bool closed_at_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, 0) <= 0;
}

TEST(Reactor, ConnectionsInTheirHandshakeAreBoundedPerNodeAndPerAddress) {
    testing::LogCapture log;
    EchoIdSecurity security(1);
    Recorder recorder;
    Reactor reactor(0, recorder, security);
    const int listener = create_tcp_server(0, 128, "127.0.0.1", AddressFamily::IPv4);
    const uint16_t port = get_bound_port(listener);
    reactor.listen(listener);
    reactor.set_handshake_limits({4, 2, 2, 0});  // the bounds alone: never shortened
    reactor.start();
    const auto pending = [&] {
        return on_loop(reactor, [&] { return reactor.unauthenticated_count(); });
    };

    std::vector<int> fds{raw_connect_from("127.0.0.1", port), raw_connect_from("127.0.0.1", port)};
    ASSERT_TRUE(test_support::wait_until([&] { return pending() == 2; }));
    const int third = raw_connect_from("127.0.0.1", port);  // past the bound of one address
    EXPECT_TRUE(closed_at_once(third));
    fds.push_back(raw_connect_from("127.0.0.2", port));
    fds.push_back(raw_connect_from("127.0.0.3", port));
    ASSERT_TRUE(test_support::wait_until([&] { return pending() == 4; }));
    const int fifth = raw_connect_from("127.0.0.4", port);  // past the bound of the node
    EXPECT_TRUE(closed_at_once(fifth));
    EXPECT_EQ(pending(), 4u);

    // One of them completes its handshake: it stays, and no longer counts.
    uint8_t hello[36] = {0, 0, 0, 32};
    std::memset(hello + 4, 9, 32);
    ASSERT_EQ(::send(fds[0], hello, sizeof hello, MSG_NOSIGNAL), 36);
    ASSERT_TRUE(recorder.wait([&] { return recorder.established.size() == 1; }));
    EXPECT_EQ(pending(), 3u);
    fds.push_back(raw_connect_from("127.0.0.1", port));
    ASSERT_TRUE(test_support::wait_until([&] { return pending() == 4; }));
    EXPECT_TRUE(recorder.locked([&] { return recorder.closed.empty(); }));

    // Two refusals within a second make one line.
    reactor.stop();
    size_t lines = 0;
    for (size_t at = 0;
         (at = log.text().find("Refusing inbound connection", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log.text();
    for (int fd : fds) ::close(fd);
    ::close(third);
    ::close(fifth);
    close_socket(listener, false);
}

// While a bound is reached, the oldest connection it counts goes once it has waited the shortened
// time, and a newcomer takes its place; before that time the newcomer is refused.
TEST(Reactor, AReachedBoundShortensTheHandshakeOnAVirtualClock) {
    std::atomic<Nanos> now{0};
    Node a(
        1, true, [&] { return now.load(); },
        [](Reactor& r) {
            r.set_handshake_limits({4, 2, 2, 2000});
        });
    const auto pending = [&] {
        return on_loop(a.reactor, [&] { return a.reactor.unauthenticated_count(); });
    };
    std::vector<int> fds{raw_connect_from("127.0.0.1", a.port)};
    ASSERT_TRUE(test_support::wait_until([&] { return pending() == 1; }));
    now = 500LL * 1'000'000;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        fds.push_back(raw_connect_from(source, a.port));
    ASSERT_TRUE(test_support::wait_until([&] { return pending() == 4; }));

    now = 1'999LL * 1'000'000;  // the oldest has not waited 2 s yet
    const int early = raw_connect_from("127.0.0.4", a.port);
    EXPECT_TRUE(closed_at_once(early));
    now = 2'000LL * 1'000'000;  // now it has: it goes, the newcomer stays
    fds.push_back(raw_connect_from("127.0.0.4", a.port));
    EXPECT_TRUE(closed_at_once(fds[0]));
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(a.recorder.closed[0].second, CloseReason::IdleTimeout);
    EXPECT_EQ(pending(), 4u);

    for (int fd : fds) ::close(fd);
    ::close(early);

    // One address at its bound: its own oldest makes room, not an older one from elsewhere.
    now = 0;
    Node b(
        2, true, [&] { return now.load(); },
        [](Reactor& r) {
            r.set_handshake_limits({8, 2, 2, 2000});
        });
    const auto pending_b = [&] {
        return on_loop(b.reactor, [&] { return b.reactor.unauthenticated_count(); });
    };
    const int other = raw_connect_from("127.0.0.2", b.port);
    const int first = raw_connect_from("127.0.0.1", b.port);
    ASSERT_TRUE(test_support::wait_until([&] { return pending_b() == 2; }));
    now = 100LL * 1'000'000;
    const int second = raw_connect_from("127.0.0.1", b.port);
    ASSERT_TRUE(test_support::wait_until([&] { return pending_b() == 3; }));
    now = 2'000LL * 1'000'000;
    const int third = raw_connect_from("127.0.0.1", b.port);
    EXPECT_TRUE(closed_at_once(first));
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == 1; }));
    EXPECT_EQ(pending_b(), 3u);
    for (int fd : {other, first, second, third}) ::close(fd);
}

TEST(Reactor, RefusedInboundIsClosedBeforeAnyByte) {
    Node a(1);
    a.recorder.admit = false;
    int fd = raw_connect(a.port);
    EXPECT_EQ(raw_read_to_end(fd), "");
    ::close(fd);
    EXPECT_TRUE(a.recorder.locked([&] { return a.recorder.closed.empty(); }));
}

TEST(Reactor, EstablishTimerOnAVirtualClock) {
    std::atomic<Nanos> now{0};
    Node a(1, true, [&] { return now.load(); });
    int fd = raw_connect(a.port);  // connects, then says nothing: stuck in the handshake
    ASSERT_TRUE(wait_handshaking(a.reactor));
    now = 14'999LL * 1'000'000;
    full_turn(a.reactor);  // the timers have been looked at with the new time
    EXPECT_TRUE(a.recorder.locked([&] { return a.recorder.closed.empty(); }));
    now = 15'000LL * 1'000'000;
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(a.recorder.closed[0].second, CloseReason::IdleTimeout);
    ::close(fd);

    // A UDP dial nobody answers stays Connecting: ConnectFailed at 15 s.
    Node b(2, true, [&] { return now.load(); });
    int silent = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    const uint64_t dial = b.reactor.connect("127.0.0.1", get_bound_port(silent), TransportKind::Udp,
                                            DialProfile{1000, 6000, false});
    full_turn(b.reactor);  // the dial has started and armed its timer at the old time
    now = now.load() + 15'000LL * 1'000'000;
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == 1; }));
    EXPECT_EQ(closed_reason(b.recorder, dial), CloseReason::ConnectFailed);
    close_socket(silent, false);
}

// A raw peer through the echo handshake; the reactor's connection id once established.
uint64_t raw_established(Node& node, int& fd) {
    const size_t before = node.recorder.locked([&] { return node.recorder.established.size(); });
    fd = raw_connect(node.port);
    uint8_t hello[36] = {0, 0, 0, 32};
    std::memset(hello + 4, 7, 32);
    EXPECT_EQ(::send(fd, hello, sizeof hello, MSG_NOSIGNAL), 36);
    EXPECT_TRUE(node.recorder.wait([&] { return node.recorder.established.size() > before; }));
    return node.recorder.locked([&] { return node.recorder.established.back(); });
}

void send_more(int fd, size_t sent) {
    const std::vector<uint8_t> filler(sent, 'b');
    for (size_t done = 0; done < sent;) {
        const ssize_t n = ::send(fd, filler.data() + done, sent - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Announces a block of `length` bytes and sends `sent` of them.
void send_block_start(int fd, uint32_t length, size_t sent) {
    uint8_t header[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                         uint8_t(length)};
    ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
    send_more(fd, sent);
}

// What the reactor holds of the connection's unfinished block.
size_t held(Reactor& r, uint64_t id) {
    return on_loop(r, [&] {
        Connection* c = r.find(id);
        return c ? c->unfinished_block() : size_t{0};
    });
}

bool open_connection(Node& node, uint64_t id) {
    full_turn(node.reactor);
    return node.recorder.locked([&] {
        for (auto& [cid, reason] : node.recorder.closed)
            if (cid == id) return false;
        return true;
    });
}

using test_support::wait_until;

// With the defaults: a block that stops arriving goes after 30 s of silence, and one that keeps
// trickling goes once it has taken 30 s at less than 8 KiB/s on average (each within the second
// after). Progress restarts the
// silence; a block that arrives in time is delivered.
TEST(Reactor, AStalledBlockClosesItsConnectionOnAVirtualClock) {
    ASSERT_EQ(BlockLimits{}.stall_ms, 30000u);
    ASSERT_EQ(BlockLimits{}.min_rate, 8192u);
    constexpr Nanos kS = 1'000'000'000;
    std::atomic<Nanos> now{0};
    Node a(1, true, [&] { return now.load(); });
    int silent = -1, trickle = -1, steady = -1;
    const uint64_t silent_id = raw_established(a, silent);
    const uint64_t trickle_id = raw_established(a, trickle);
    const uint64_t steady_id = raw_established(a, steady);
    send_block_start(silent, 1 << 20, 300 * 1024);
    send_block_start(trickle, 1 << 20, 100 * 1024);
    send_block_start(steady, 4 + 512 * 1024, 4 + 256 * 1024);
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, silent_id) == 4 + 300 * 1024; }));
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, trickle_id) == 4 + 100 * 1024; }));
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, steady_id) == 8 + 256 * 1024; }));

    for (size_t s = 10; s <= 20; s += 10) {  // 10 KiB each 10 s: 4 KiB/s on average
        now = static_cast<Nanos>(s) * kS;
        send_more(trickle, 10 * 1024);
        ASSERT_TRUE(
            wait_until([&] { return held(a.reactor, trickle_id) == 4 + (100 + s) * 1024; }));
    }
    now = 29 * kS + kS / 2;
    send_more(steady, 128 * 1024);
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, steady_id) == 8 + 384 * 1024; }));
    EXPECT_TRUE(open_connection(a, silent_id));
    EXPECT_TRUE(open_connection(a, trickle_id));

    now = 31 * kS;  // the blocks are looked at each second
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 2; }));
    EXPECT_EQ(closed_reason(a.recorder, silent_id), CloseReason::IdleTimeout);
    EXPECT_EQ(closed_reason(a.recorder, trickle_id), CloseReason::IdleTimeout);
    EXPECT_TRUE(open_connection(a, steady_id));  // 384 KiB in 31 s, and moving

    send_more(steady, 128 * 1024);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == 1; }));
    now = 120 * kS;
    EXPECT_TRUE(open_connection(a, steady_id));  // nothing unfinished: an idle peer may stay
    for (int fd : {silent, trickle, steady}) ::close(fd);
}

// The rate is judged over the last window, not since the block began: a block sent fast and then
// a byte each 10 s goes once a window has passed with only those bytes, however fast its start
// (on the block's average, 1 MiB at the start would have kept it for 128 s).
TEST(Reactor, ABlockThatSlowsDownAfterAFastStartGoesWithinTwoWindows) {
    constexpr Nanos kS = 1'000'000'000;
    std::atomic<Nanos> now{0};
    Node a(1, true, [&] { return now.load(); });
    int fd = -1;
    const uint64_t id = raw_established(a, fd);
    send_block_start(fd, 8u << 20, 1u << 20);
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, id) == 4 + (1u << 20); }));
    for (size_t s = 10; s <= 50; s += 10) {
        now = static_cast<Nanos>(s) * kS;
        send_more(fd, 1);
        ASSERT_TRUE(wait_until([&] { return held(a.reactor, id) == 4 + (1u << 20) + s / 10; }));
        if (s == 30) {
            now = 31 * kS;  // the first window: 1 MiB in 31 s
            EXPECT_TRUE(open_connection(a, id));
        }
    }
    now = 62 * kS + kS / 2;  // the second: 2 or 3 bytes in 31 s
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(closed_reason(a.recorder, id), CloseReason::IdleTimeout);
    ::close(fd);
}

// Of the budget, a reserve is kept for small blocks: a large block is refused once only the
// reserve is left, a small one still takes from it.
TEST(Reactor, ALargeBlockLeavesTheReserveToSmallOnes) {
    auto parked = std::make_shared<ParkedBlocks>(1 << 20, 256 << 10, 128 << 10);
    Node a(1, true, {}, [&](Reactor& r) { r.set_block_limits(BlockLimits{}, parked); });
    int large = -1, later = -1, small = -1;
    const uint64_t large_id = raw_established(a, large);
    const uint64_t later_id = raw_established(a, later);
    const uint64_t small_id = raw_established(a, small);
    send_block_start(large, 8 + 1000 * 1024, 700 * 1024);
    ASSERT_TRUE(wait_until([&] { return parked->used() == 4 + 700 * 1024; }));
    send_block_start(later, 8 + 1000 * 1024, 200 * 1024);  // would reach into the reserve
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(closed_reason(a.recorder, later_id), CloseReason::PeerLimit);
    send_block_start(small, 8 + 120 * 1024, 100 * 1024);
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, small_id) == 4 + 100 * 1024; }));
    EXPECT_EQ(parked->used(), 8 + 800 * 1024u);
    send_more(small, 8 + 20 * 1024);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == 1; }));
    EXPECT_TRUE(open_connection(a, large_id));
    EXPECT_TRUE(open_connection(a, small_id));
    for (int fd : {large, later, small}) ::close(fd);
}

// Unfinished blocks count against one budget: past it the connection that asks for more goes,
// the others keep theirs; blocks of up to 64 KiB are never counted, and a finished block gives
// its share back.
TEST(Reactor, UnfinishedBlocksShareOneBudget) {
    auto parked = std::make_shared<ParkedBlocks>(1 << 20);
    Node a(1, true, {}, [&](Reactor& r) { r.set_block_limits(BlockLimits{}, parked); });
    int first = -1, second = -1, small = -1;
    const uint64_t first_id = raw_established(a, first);
    const uint64_t second_id = raw_established(a, second);
    const uint64_t small_id = raw_established(a, small);
    send_block_start(first, 8 + 1000 * 1024, 700 * 1024);
    ASSERT_TRUE(wait_until([&] { return parked->used() == 4 + 700 * 1024; }));
    send_block_start(small, 8 + 60 * 1024, 30 * 1024);
    ASSERT_TRUE(wait_until([&] { return held(a.reactor, small_id) == 4 + 30 * 1024; }));
    EXPECT_EQ(parked->used(), 4 + 700 * 1024u);
    send_block_start(second, 8 + 1000 * 1024, 400 * 1024);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(closed_reason(a.recorder, second_id), CloseReason::PeerLimit);
    EXPECT_TRUE(open_connection(a, first_id));
    EXPECT_TRUE(open_connection(a, small_id));

    send_more(first, 8 + 1000 * 1024 - 700 * 1024);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == 1; }));
    EXPECT_TRUE(wait_until([&] { return parked->used() == 0; }));
    ::close(first);
    ::close(second);
    ::close(small);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 3; }));
    EXPECT_EQ(parked->used(), 0u);
}

TEST(Reactor, BroadcastReachesOnlyEstablishedConnections) {
    Node a(1), b(2);
    b.reactor.connect("127.0.0.1", a.port, TransportKind::Tcp);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.established.size() == 1; }));
    int stuck = raw_connect(a.port);
    ASSERT_TRUE(wait_handshaking(a.reactor));
    a.reactor.broadcast(FrameHeader{5, 0, 0}, std::make_shared<const std::vector<uint8_t>>(
                                                  std::vector<uint8_t>{'h', 'i'}));
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.frames.size() == 1; }));
    ::shutdown(stuck, SHUT_WR);
    pollfd p{stuck, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
        char buf[64];
        EXPECT_LE(::recv(stuck, buf, sizeof buf, MSG_DONTWAIT), 0);
    }
    ::close(stuck);
}

TEST(Reactor, SlowConsumerAndWaterMarks) {
    Node a(1);
    a.recorder.high_water = 1 << 20;
    a.recorder.low_water = 256 << 10;
    int fd = raw_connect(a.port);  // a peer that completes the handshake and never reads again
    {
        uint8_t hello[36] = {0, 0, 0, 32};
        std::memset(hello + 4, 9, 32);
        ASSERT_EQ(::send(fd, hello, sizeof hello, MSG_NOSIGNAL), 36);
    }
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.established.size() == 1; }));
    const uint64_t id = a.recorder.established[0];
    std::string chunk(64 * 1024, 'x');
    int refused_at = -1;
    for (int i = 0; i < 2000 && refused_at < 0; ++i)
        if (!send_text(a.reactor, id, chunk)) refused_at = i;
    ASSERT_GE(refused_at, 0);
    ASSERT_TRUE(a.recorder.wait([&] { return !a.recorder.writable.empty(); }));
    EXPECT_FALSE(a.recorder.writable[0].second);
    for (int i = 0; i < 100 && a.recorder.locked([&] { return a.recorder.closed.empty(); }); ++i)
        send_text(a.reactor, id, chunk);
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.closed.size() == 1; }));
    EXPECT_EQ(a.recorder.closed[0].second, CloseReason::SlowConsumer);
    ::close(fd);
}

TEST(Reactor, StopReportsShutdownAndTasksPostedBeforeStartRun) {
    auto a = std::make_unique<Node>(1);
    Node b(2);
    b.reactor.connect("127.0.0.1", a->port, TransportKind::Tcp);
    ASSERT_TRUE(a->recorder.wait([&] { return a->recorder.established.size() == 1; }));
    a->reactor.stop();
    EXPECT_EQ(a->recorder.closed.size(), 1u);
    EXPECT_EQ(a->recorder.closed[0].second, CloseReason::ReactorShutdown);

    bool ran = false;
    a->reactor.post([&] { ran = true; });  // posted while stopped: runs once the loop runs again
    a->reactor.start();
    on_loop(a->reactor, [] {});
    EXPECT_TRUE(ran);
}

// Posts from several threads, each as soon as its last task has run, so most land while the loop
// finishes that pass and goes back to sleep. The loop's own sleep is lengthened past the wait
// below: a post that neither wakes it nor is seen before it sleeps stalls its thread.
TEST(Reactor, PostsRacingTheLoopToSleepAlwaysWakeIt) {
    EchoIdSecurity security(1);
    Recorder recorder;
    Reactor reactor(0, recorder, security);
    reactor.set_max_wait_ms(60'000);
    reactor.start();
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ran(kThreads, 0);
    std::vector<int> stalled_at(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Every few rounds the post comes a little later, when the loop may already sleep.
                volatile int sink = 0;
                for (int spin = 0; spin < (round % 7) * 500; ++spin) sink = sink + 1;
                reactor.post([&, t] {
                    {
                        std::lock_guard<std::mutex> lock(m);
                        ++ran[t];
                    }
                    cv.notify_all();
                });
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_for(lock, 5s, [&] { return ran[t] > round; })) {
                    stalled_at[t] = round;
                    return;
                }
            }
        });
    for (auto& th : threads) th.join();
    reactor.stop();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(stalled_at[t], -1) << "thread " << t << " waited for its task in vain";
}

TEST(Reactor, TimersRunInOrderAndCancelledOnesNever) {
    Node a(1, false);
    std::vector<int> order;
    // Each call reads the clock, so the delays are far apart: a loaded machine can hold the
    // thread up between two calls for longer than a few milliseconds.
    on_loop(a.reactor, [&] {
        a.reactor.schedule(400, [&] { order.push_back(3); });
        uint64_t t = a.reactor.schedule(100, [&] { order.push_back(99); });
        a.reactor.schedule(200, [&] { order.push_back(2); });
        a.reactor.schedule(0, [&] { order.push_back(1); });
        a.reactor.cancel(t);
        a.reactor.cancel(0);
    });
    // The cancelled timer was due before the last one, so it would have run by then.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return on_loop(a.reactor, [&] { return order.size(); }) >= 3; }));
    EXPECT_EQ(on_loop(a.reactor, [&] { return order; }), (std::vector<int>{1, 2, 3}));
}

TEST(Reactor, WatchedDescriptorIsReadOnTheLoopUntilUnwatchedAndNeverClosed) {
    Node a(1, false);
    const int fd = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Exclusive);
    ASSERT_GE(fd, 0);
    set_socket_nonblocking(fd);
    const int sender =
        create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Exclusive);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(get_bound_port(fd));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_one = [&] {
        const char byte = 'x';
        ASSERT_EQ(::sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    };

    std::atomic<int> read{0};
    std::atomic<bool> off_loop{false};
    ASSERT_TRUE(on_loop(a.reactor, [&] {
        return a.reactor.watch(fd, [&] {
            if (!a.reactor.on_reactor_thread()) off_loop = true;
            char buffer[16];
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++read;
        });
    }));
    send_one();
    send_one();
    ASSERT_TRUE(test_support::wait_until([&] { return read.load() == 2; }));
    on_loop(a.reactor, [&] { a.reactor.unwatch(fd); });
    send_one();
    full_turn(a.reactor);
    EXPECT_EQ(read.load(), 2) << "an unwatched descriptor is not read";
    EXPECT_FALSE(off_loop.load());

    on_loop(a.reactor, [&] { (void)a.reactor.watch(fd, [] {}); });
    a.reactor.stop();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the reactor never closes a watched descriptor";
    ::close(sender);
    ::close(fd);
}

TEST(Reactor, FailedDialsLeaveNoTimersBehind) {
    Node b(2, false);
    const uint16_t closed_port = test_support::free_tcp_port();
    constexpr int kDials = 3000;
    for (int i = 0; i < kDials; ++i)
        b.reactor.connect("127.0.0.1", closed_port, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.closed.size() == kDials; }, 30000ms));
    auto [live, heap] = on_loop(b.reactor, [&] {
        return std::make_pair(b.reactor.live_timer_count(), b.reactor.timer_heap_size());
    });
    EXPECT_LE(live, 2u);   // the maintenance timer
    EXPECT_LE(heap, 64u);  // cancelled establish timers do not pile up
}

Identity fresh_identity() {
    Identity id;
    EXPECT_TRUE(noise_generate_keypair(id.keypair));
    id.id = PeerId::from_public_key(id.keypair.public_key, 32);
    return id;
}

// A TCP server and a UDP socket for the accepting reactor, a UDP socket for the dialling one;
// declared before the reactors, so that they are closed after the reactors have stopped.
struct TcpAndUdpSockets {
    int tcp = create_tcp_server(0, 16, "127.0.0.1", AddressFamily::IPv4);
    int udp_a = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    int udp_b = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);

    ~TcpAndUdpSockets() {
        close_socket(tcp, false);
        close_socket(udp_a, false);
        close_socket(udp_b, false);
    }
    void listen(Reactor& a, Reactor& b) const {
        a.listen(tcp);
        a.listen_udp(udp_a, AddressFamily::IPv4);
        b.listen_udp(udp_b, AddressFamily::IPv4);
    }
    uint16_t port(TransportKind kind) const {
        return get_bound_port(kind == TransportKind::Tcp ? tcp : udp_a);
    }
};

// The real providers over both transports: equal protocol ids connect and learn each other's
// PeerId; different ones fail the handshake on both sides.
TEST(Reactor, NoiseAndPlaintextProvidersOverTcpAndUdp) {
    struct Case {
        bool noise;
        TransportKind kind;
        const char* dialler_protocol;
        bool connects;
    } cases[] = {
        {true, TransportKind::Tcp, "zelphor/1.0", true},
        {true, TransportKind::Udp, "zelphor/1.0", true},
        {false, TransportKind::Tcp, "zelphor/1.0", true},
        {true, TransportKind::Tcp, "other/9.9", false},
        {false, TransportKind::Udp, "other/9.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.noise ? "noise " : "plaintext ") + to_string(c.kind) + " " +
                     c.dialler_protocol);
        Identity ia = fresh_identity(), ib = fresh_identity();
        std::unique_ptr<SecurityProvider> pa, pb;
        if (c.noise) {
            pa = std::make_unique<NoiseSecurity>(ia, "zelphor/1.0");
            pb = std::make_unique<NoiseSecurity>(ib, c.dialler_protocol);
        } else {
            pa = std::make_unique<PlaintextSecurity>(ia, "zelphor/1.0");
            pb = std::make_unique<PlaintextSecurity>(ib, c.dialler_protocol);
        }
        TcpAndUdpSockets sockets;
        Recorder ra, rb;
        Reactor a(0, ra, *pa), b(1, rb, *pb);
        sockets.listen(a, b);
        a.start();
        b.start();
        const uint64_t dial = b.connect("127.0.0.1", sockets.port(c.kind), c.kind);
        if (c.connects) {
            ASSERT_TRUE(rb.wait([&] { return rb.established.size() == 1; }));
            ASSERT_TRUE(ra.wait([&] { return ra.established.size() == 1; }));
            EXPECT_EQ(on_loop(b, [&] { return b.find(dial)->remote_id; }), ia.id);
            EXPECT_EQ(on_loop(a, [&] { return a.find(ra.established[0])->remote_id; }), ib.id);
            EXPECT_EQ(on_loop(b, [&] { return b.find(dial)->session->encrypted(); }), c.noise);
            EXPECT_TRUE(send_text(b, dial, "sealed both ways"));
            ASSERT_TRUE(ra.wait([&] { return ra.frames.size() == 1; }));
            EXPECT_EQ(ra.frames[0].second, "sealed both ways");
        } else {
            ASSERT_TRUE(rb.wait([&] { return rb.closed.size() == 1; }));
            EXPECT_TRUE(rb.closed[0].second == CloseReason::HandshakeFailed ||
                        rb.closed[0].second == CloseReason::PeerClosed ||
                        rb.closed[0].second == CloseReason::PeerReset)
                << to_string(rb.closed[0].second);
            EXPECT_TRUE(ra.wait([&] { return ra.closed.size() == 1; }));
            EXPECT_TRUE(rb.established.empty());
        }
        a.stop();
        b.stop();
    }
}

TEST(Reactor, SendRulesOfAConnection) {
    Node a(1), b(2);
    const uint64_t dial = b.reactor.connect("127.0.0.1", a.port, TransportKind::Tcp);
    ASSERT_TRUE(b.recorder.wait([&] { return b.recorder.established.size() == 1; }));
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.established.size() == 1; }));
    on_loop(b.reactor, [&] {
        Connection* c = b.reactor.find(dial);
        // One byte past the block ceiling is refused and the connection stays open.
        std::vector<uint8_t> huge(framer::kMaxBlockBody - 4 + 1);
        EXPECT_FALSE(c->send(FrameHeader{5, 0, 0}, ByteView(huge)));
        EXPECT_EQ(c->state, ConnState::Established);
        // A small frame waits for the end of the turn.
        EXPECT_TRUE(c->send(FrameHeader{5, 0, 0}, ByteView(std::string_view("small"))));
        EXPECT_EQ(c->send_queue.unsent(), 4u + 4u + 5u);
        // 3 MiB on an idle connection: unwritable, then writable again within the same call.
        std::vector<uint8_t> big(3 << 20, 1);
        EXPECT_TRUE(c->send(FrameHeader{5, 0, 0}, ByteView(big)));
    });
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == 2; }));
    EXPECT_EQ(a.recorder.frames[1].second.size(), 3u << 20);
    b.recorder.locked([&] {
        ASSERT_EQ(b.recorder.writable.size(), 2u);
        EXPECT_FALSE(b.recorder.writable[0].second);
        EXPECT_TRUE(b.recorder.writable[1].second);
    });
    EXPECT_TRUE(a.recorder.locked([&] { return a.recorder.closed.empty(); }));

    // Nothing is sent before the handshake completes.
    int fd = raw_connect(a.port);
    ASSERT_TRUE(wait_handshaking(a.reactor));
    const uint64_t handshaking = handshaking_connection(a.reactor);
    EXPECT_FALSE(send_text(a.reactor, handshaking, "too early"));
    EXPECT_EQ(on_loop(a.reactor, [&] { return a.reactor.find(handshaking)->send_queue.unsent(); }),
              0u);
    ::close(fd);
}

// Over TCP the kernel copies a block out as it is written; a UDP stream sends its packets from
// the block itself and gives it back once they are acknowledged (with the connection's next
// write).
TEST(Reactor, BlocksBuiltOnAnotherThreadAreSealedWhereTheyLieAndComeHome) {
    for (TransportKind kind : {TransportKind::Tcp, TransportKind::Udp}) {
        SCOPED_TRACE(to_string(kind));
        Identity ia = fresh_identity(), ib = fresh_identity();
        NoiseSecurity pa(ia, "zelphor/1.0"), pb(ib, "zelphor/1.0");
        BufferPool home(8);
        TcpAndUdpSockets sockets;
        Recorder ra, rb;
        Reactor a(0, ra, pa), b(1, rb, pb);
        sockets.listen(a, b);
        a.start();
        b.start();
        const uint64_t dial = b.connect("127.0.0.1", sockets.port(kind), kind);
        ASSERT_TRUE(rb.wait([&] { return rb.established.size() == 1; }));
        ASSERT_TRUE(ra.wait([&] { return ra.established.size() == 1; }));

        // Built here, as a node's caller builds them: a large block (adopted by the queue), a small
        // one (copied into the queue's tail), in order with a frame the reactor builds itself.
        std::string large(100000, 'x');
        for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
        auto build = [](const std::string& text) {
            ChunkBuffer block;
            framer::build_block(block, FrameHeader{5, 0, 0}, ByteView(std::string_view(text)),
                                Connection::kSealRoom);
            return block;
        };
        ChunkBuffer big = build(large), small = build("small");
        const uint8_t* big_storage = big.data();
        const size_t big_capacity = big.capacity();
        on_loop(b, [&] {
            Connection* c = b.find(dial);
            EXPECT_TRUE(c->send(FrameHeader{5, 0, 0}, ByteView(std::string_view("first"))));
            EXPECT_TRUE(c->send_block(std::move(big), &home));
            EXPECT_TRUE(c->send_block(std::move(small), &home));
            EXPECT_TRUE(c->send(FrameHeader{5, 0, 0}, ByteView(std::string_view("last"))));
        });
        ASSERT_TRUE(ra.wait([&] { return ra.frames.size() == 4; }));
        ra.locked([&] {
            EXPECT_EQ(ra.frames[0].second, "first");
            EXPECT_EQ(ra.frames[1].second, large);
            EXPECT_EQ(ra.frames[2].second, "small");
            EXPECT_EQ(ra.frames[3].second, "last");
        });
        // Once written, the large block's own storage is back home, emptied: it was never copied.
        ASSERT_TRUE(test_support::wait_until([&] {
            ChunkBuffer back = home.take(big_capacity);
            const bool found = back.data() == big_storage && back.empty();
            home.give(std::move(back));
            if (!found && kind == TransportKind::Udp)
                on_loop(b, [&] { b.find(dial)->send(FrameHeader{5, 0, 0}, ByteView()); });
            return found;
        }));
        if (kind == TransportKind::Udp) {
            a.stop();
            b.stop();
            continue;
        }

        // A refused block goes home too: here the connection is still in its handshake.
        const int fd = raw_connect(sockets.port(TransportKind::Tcp));
        ASSERT_TRUE(wait_handshaking(a));
        const uint64_t handshaking = handshaking_connection(a);
        ChunkBuffer early = build("too early");
        const uint8_t* early_storage = early.data();
        BufferPool alone(1);
        EXPECT_FALSE(
            on_loop(a, [&] { return a.find(handshaking)->send_block(std::move(early), &alone); }));
        EXPECT_EQ(alone.take().data(), early_storage);
        ::close(fd);
        a.stop();
        b.stop();
    }
}

// A sender that refills from on_writable_changed(true) must never be left unwritable with an
// empty queue: the connection announces writability again once the nested sends drained.
class Refiller : public Recorder {
  public:
    uint64_t target = 0;
    uint64_t sent = 0;
    std::atomic<uint64_t> received{0};
    std::vector<uint8_t> chunk = std::vector<uint8_t>(96 * 1024, 3);
    void on_established(Connection& c) override {
        Recorder::on_established(c);
        c.low_water = 128 * 1024;
        c.high_water = 64 << 20;
        if (c.role == ConnRole::Outbound) refill(c);
    }
    void on_writable_changed(Connection& c, bool writable) override {
        if (writable && c.role == ConnRole::Outbound) refill(c);
    }
    void on_frame(Connection&, const Frame& f) override {
        if ((received += f.payload.size) >= target) cv.notify_all();
    }
    void refill(Connection& c) {
        while (sent < target) {
            sent += chunk.size();
            if (!c.send(FrameHeader{5, 0, 0}, ByteView(chunk))) break;
        }
    }
};

TEST(Reactor, RefillingFromTheWritableCallbackNeverStalls) {
    for (int round = 0; round < 20; ++round) {
        EchoIdSecurity sa(1), sb(2);
        Refiller ra, rb;
        rb.target = ra.target = 32ull << 20;
        Reactor a(0, ra, sa), b(1, rb, sb);
        const int tcp = create_tcp_server(0, 16, "127.0.0.1", AddressFamily::IPv4);
        a.listen(tcp);
        a.start();
        b.start();
        b.connect("127.0.0.1", get_bound_port(tcp), TransportKind::Tcp);
        std::unique_lock<std::mutex> lock(ra.mutex);
        ASSERT_TRUE(ra.cv.wait_for(lock, 20s, [&] { return ra.received.load() >= ra.target; }))
            << "stalled in round " << round << " after " << ra.received.load() << " bytes";
        lock.unlock();
        a.stop();
        b.stop();
        close_socket(tcp, false);
    }
}

// A delegate may answer from inside on_frame with the frame's own payload: the reply must not be
// built in the buffer the payload still points into.
class Echo : public Recorder {
  public:
    void on_frame(Connection& c, const Frame& f) override {
        Recorder::on_frame(c, f);
        if (c.role == ConnRole::Inbound) (void)c.send(FrameHeader{6, 0, 0}, f.payload);
    }
};

TEST(Reactor, AnsweringFromInsideOnFrameKeepsThePayloadIntact) {
    EchoIdSecurity sa(1), sb(2);
    Echo ra;
    Recorder rb;
    Reactor a(0, ra, sa), b(1, rb, sb);
    const int tcp = create_tcp_server(0, 16, "127.0.0.1", AddressFamily::IPv4);
    a.listen(tcp);
    a.start();
    b.start();
    const uint64_t dial = b.connect("127.0.0.1", get_bound_port(tcp), TransportKind::Tcp);
    ASSERT_TRUE(rb.wait([&] { return rb.established.size() == 1; }));
    std::vector<std::string> sent;
    for (size_t size : {10u, 5000u, 200000u, 7u, 1500000u}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        sent.push_back(text);
        ASSERT_TRUE(send_text(b, dial, text) || size > 1000000);
    }
    ASSERT_TRUE(rb.wait([&] { return rb.frames.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(rb.frames[i].second == sent[i]) << i;
    a.stop();
    b.stop();
    close_socket(tcp, false);
}

// The poller reports a descriptor only when new data arrives. When one turn's read budget runs
// out, what is left in the socket must still be read although the peer sends nothing more: here
// the dial after the filler waits for its answer.
TEST(Reactor, DatagramsPastTheReadBudgetAreReadWithoutANewArrival) {
    Node a(1);
    const int peer = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    ASSERT_GE(peer, 0);
    const Address to("127.0.0.1", a.udp_port);
    // Hold the loop while the socket fills, so that one wait reports all of it at once.
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    a.reactor.post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    const long filler_cost = testing::udp_queue_cost(1);
    ASSERT_GT(filler_cost, 0);
    const uint8_t filler = 0;  // too short to decode: dropped without a reply
    for (size_t i = 0; i < UdpMux::kReadBudget + 100; ++i)
        ASSERT_EQ(send_udp_to(peer, &filler, 1, to, AddressFamily::IPv4), 1);
    rudp::Packet syn;
    syn.type = rudp::PacketType::Syn;
    syn.dest_id = 7001;
    syn.seq = 1;
    syn.window = 1024;
    uint8_t wire[rudp::kMaxDatagram];
    ASSERT_GT(send_udp_to(peer, wire, rudp::encode(syn, wire), to, AddressFamily::IPv4), 0);
    // Loopback hands datagrams over in the kernel's own time; let every one land before the loop
    // reads, so no late arrival reports the socket again.
    const long everything = static_cast<long>(UdpMux::kReadBudget + 101) * filler_cost;
    ASSERT_TRUE(test_support::wait_until(
        [&] { return testing::udp_queued_bytes(a.udp_port) >= everything; }));
    release.set_value();

    // The stream accepts the dial and acknowledges the SYN at once.
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the dial behind the filler was never read";
    uint8_t buf[rudp::kMaxDatagram];
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    rudp::Packet ack;
    ASSERT_TRUE(n > 0 && rudp::decode(buf, static_cast<size_t>(n), ack));
    EXPECT_EQ(ack.type, rudp::PacketType::Ack);
    EXPECT_EQ(ack.dest_id, 7000u);
    EXPECT_EQ(ack.ack, 1u);
    close_socket(peer, false);
}

// Runs inside a network namespace of its own (see the test below), where nftables drops a share
// of all UDP datagrams at random.
TEST(Reactor, DISABLED_UdpStreamThroughRandomLoss) {
    std::string out;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"nft", "add", "table", "inet", "loss"},
        {"nft", "add", "chain", "inet", "loss", "out", "{ type filter hook output priority 0; }"},
        {"nft", "add", "rule", "inet", "loss", "out", "meta", "l4proto", "udp", "numgen", "random",
         "mod", "100", "<", "5", "drop"},
    };
    for (const auto& argv : setup)
        ASSERT_EQ(test_support::run_program(argv, "", out), 0) << argv[0];
    Node a(1), b(2);
    // A dial gives up after three SYNs, and at 5 % loss each way about one in a thousand does; an
    // application dials again, and so does this test: what the stream must survive is loss once
    // it is open. A dial that neither opens nor fails is a fault.
    uint64_t dial = 0;
    for (int attempt = 1;; ++attempt) {
        ASSERT_LE(attempt, 5) << "five dials in a row failed through 5 % loss";
        auto failures = [&] { return b.recorder.closed.size() + b.recorder.aborted.size(); };
        const size_t failed_before = b.recorder.locked(failures);
        dial = b.reactor.connect("127.0.0.1", a.udp_port, TransportKind::Udp);
        ASSERT_TRUE(b.recorder.wait(
            [&] { return b.recorder.established.size() == 1 || failures() > failed_before; },
            20000ms))
            << "dial " << attempt << " neither opened nor failed";
        if (b.recorder.locked([&] { return b.recorder.established.size() == 1; })) break;
        std::printf("dial %d failed through the loss; dialling again\n", attempt);
    }
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        std::string text(16 * 1024, static_cast<char>('a' + i % 26));
        text += std::to_string(i);
        ASSERT_TRUE(send_text(b.reactor, dial, text));
    }
    ASSERT_TRUE(a.recorder.wait([&] { return a.recorder.frames.size() == kFrames; }, 60000ms));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(a.recorder.frames[i].second.substr(16 * 1024), std::to_string(i));
    std::printf("udp through loss: %d frames in order\n", kFrames);
}

TEST(Reactor, UdpStreamSurvivesRandomLossOnRealSockets) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    if (test_support::run_program({"unshare", "-rn", "nft", "list", "ruleset"}, "", out) != 0)
        GTEST_SKIP() << "no private network namespace with nftables here";
    const int rc =
        test_support::run_program({"unshare", "-rn", self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=Reactor.DISABLED_UdpStreamThroughRandomLoss"},
                                  "", out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("udp through loss: 200 frames in order"), std::string::npos) << out;
}

}  // namespace
}  // namespace libvell
