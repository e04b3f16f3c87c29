// vell-test-labels: unit
#include "p2p/link/udp_mux.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/rudp_packet.h"

namespace libvell {
namespace {

using rudp::Packet;
using rudp::PacketType;

// Drives a datagram multiplexer over real loopback sockets with a hand-moved clock, and checks
// what leaves on the wire, which streams come into being and how each link ends. A test dials from
// one Side to another or plays the remote end itself with a RawPeer that encodes and decodes
// packets. Received data passes from the socket through on_readable to a stream, whose events
// reach the delegate. Arrival is real time while timers follow the test's clock, so a timer fires
// only if the test moves the clock and then calls tick.
constexpr Nanos kMs = 1'000'000;

// Stands in for the connection owner. It takes over inbound links and keeps them until the test
// ends, while links from connect stay with the test that dialled them.
struct Delegate : UdpMuxDelegate {
    bool admit = true;
    // Starts well above 0, the refusal value, and clear of the ids 1, 2 and 7 that tests give to
    // dialled links.
    uint64_t next_id = 100;
    std::map<uint64_t, std::unique_ptr<Link>> links;
    // Bits accumulate per connection and are not cleared, so a test can ask whether an event was
    // seen at some point, but not when or how often.
    std::map<uint64_t, uint32_t> events;
    // The link arrives by reference: it is moved out on acceptance, whereas a return of 0 leaves
    // it with the caller.
    uint64_t adopt_inbound_link(std::unique_ptr<Link>& link) override {
        if (!admit) return 0;
        const uint64_t id = next_id++;
        // Must come before the move below, after which `link` is null.
        link->set_conn_id(id);
        links[id] = std::move(link);
        return id;
    }
    void dispatch_link_events(uint64_t id, uint32_t bits) override { events[id] |= bits; }
};

struct Socket {
    int fd;
    uint16_t port;
    Socket() {
        // Port 0 lets the system pick a free port, so tests can run side by side; the number
        // actually bound is read back below.
        fd = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
        EXPECT_GE(fd, 0);
        set_socket_nonblocking(fd);
        port = get_bound_port(fd);
    }
    ~Socket() { close_socket(fd, false); }
    Address address() const { return Address("127.0.0.1", port); }
};

// A peer that speaks raw datagrams.
struct RawPeer : Socket {
    void send(const Address& to, const Packet& p) {
        uint8_t out[rudp::kMaxDatagram];
        // encode fills `out` and returns the length while the arguments are evaluated, so the
        // buffer is complete before the send starts.
        send_udp_to(fd, out, rudp::encode(p, out), to, AddressFamily::IPv4);
    }
    // Waits up to wait_ms for the first datagram, then 20 ms after each one, and returns once the
    // line stays quiet. An empty result therefore means silence for that long in real time,
    // whatever the test's clock says.
    std::vector<std::vector<uint8_t>> drain(int wait_ms = 50) {
        std::vector<std::vector<uint8_t>> got;
        pollfd pfd{fd, POLLIN, 0};
        while (::poll(&pfd, 1, wait_ms) > 0) {
            uint8_t buf[2048];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.emplace_back(buf, buf + n);
            wait_ms = 20;
        }
        return got;
    }
    // Packet refers to its payload by a bare pointer, so keep the datagram alive for as long as
    // the payload is read.
    static Packet parse(const std::vector<uint8_t>& d) {
        Packet p;
        EXPECT_TRUE(rudp::decode(d.data(), d.size(), p));
        return p;
    }
};

// Members are destroyed in reverse order: the delegate with its links, then the multiplexer, then
// the socket. Reordering them would break that chain.
struct Side {
    // Links must go before their multiplexer: the delegate that holds them is destroyed first.
    Socket socket;
    std::unique_ptr<UdpMux> mux;
    Delegate delegate;
    // The clock is held by pointer and must outlive the Side. Two sides given the same variable
    // see the same time.
    Side(Nanos* clock, UdpMuxLimits limits = {}) {
        // Built in the body because `delegate` is declared after `mux`: an initialiser here would
        // pass a reference to an object not yet constructed.
        mux = std::make_unique<UdpMux>(socket.fd, AddressFamily::IPv4, delegate, limits,
                                       [clock] { return *clock; });
    }
};

// Lets both sides handle what arrived and run their timers, a few rounds.
void pump(std::initializer_list<Side*> sides, int rounds = 20) {
    // A round waits at most 5 ms for input and ends early when a socket is ready. The clock does
    // not move, so 20 rounds carry handshakes and replies but let no delay run out.
    for (int i = 0; i < rounds; ++i) {
        std::vector<pollfd> fds;
        for (Side* s : sides) fds.push_back({s->socket.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 5);
        // Both calls run for each side even if poll found nothing, since a tick may have output of
        // its own. What one side sends can already reach a later side in the same round.
        for (Side* s : sides) {
            s->mux->on_readable();
            s->mux->tick();
        }
    }
}

std::vector<uint8_t> read_all(Link& link, bool* eof = nullptr) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        IoResult r = link.read(ByteSpan(buf, sizeof buf));
        if (r.status == IoStatus::Ok) {
            out.insert(out.end(), buf, buf + r.bytes);
            continue;
        }
        // Any status other than Ok ends the loop, but only EndOfStream sets the flag. Each call
        // overwrites it, so an earlier true does not survive a later call.
        if (eof) *eof = r.status == IoStatus::EndOfStream;
        return out;
    }
}

TEST(UdpMux, DialsTransfersAndClosesOverLoopback) {
    Nanos now = 0;
    Side a(&now), b(&now);
    // Declared after both sides, so the link is destroyed before the multiplexer it belongs to.
    std::unique_ptr<Link> link = a.mux->connect(b.socket.address(), {});
    ASSERT_TRUE(link);
    // Events for the dialled link are filed under this id in a.delegate.events, where the writable
    // check below looks.
    link->set_conn_id(7);
    pump({&a, &b});
    ASSERT_EQ(b.delegate.links.size(), 1u);
    EXPECT_TRUE(a.delegate.events[7] & UdpStream::kEventWritable);
    Link& inbound = *b.delegate.links.begin()->second;
    EXPECT_EQ(inbound.remote_endpoint(), a.socket.address());

    std::vector<uint8_t> data(200 * 1000);
    // The pattern repeats every 256 bytes, and 1200 mod 256 is 176, so neighbouring full packets
    // differ and a lost or swapped one shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    size_t offset = 0;
    std::vector<uint8_t> received;
    bool eof = false;
    for (int round = 0; round < 2000 && !eof; ++round) {
        if (offset < data.size()) {
            ByteView v(data.data() + offset, data.size() - offset);
            IoResult r = link->write(&v, 1);
            // write may take just part of the data, so the offset moves by what was accepted and
            // the rest is offered next round.
            if (r.status == IoStatus::Ok) offset += r.bytes;
            // Runs once, because the enclosing branch is not entered again after the last byte is
            // taken. Bytes still queued must arrive before the reader sees the end.
            if (offset == data.size()) link->close(CloseReason::LocalClose);
        }
        // Pacing, delayed acknowledgements and retransmission depend on time; with the clock
        // standing still the transfer could stall.
        now += 1 * kMs;
        pump({&a, &b}, 1);
        auto got = read_all(inbound, &eof);
        received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(eof);
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(b.delegate.events.begin()->second & UdpStream::kEventReadable);
}

TEST(UdpMux, CookieIsBlake2sOfSecretAddressPortAndId) {
    Nanos now = 0;
    Side b(&now);
    const Address from("127.0.0.1", 40000);
    const uint32_t id = 0x01020304;
    const UdpMux::Cookie cookie = UdpMux::cookie_for(from, id, b.mux->current_secret());

    std::vector<uint8_t> input(b.mux->current_secret().begin(), b.mux->current_secret().end());
    // Four address bytes, then port and id, both big-endian: 40000 is 0x9C40 and the id 0x01020304
    // is 1, 2, 3, 4. The secret goes first.
    input.insert(input.end(), {127, 0, 0, 1, 0x9C, 0x40, 1, 2, 3, 4});
    uint8_t digest[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_blake2s256(), nullptr), 1);
    // Compares only as many leading digest bytes as the cookie holds.
    EXPECT_TRUE(std::equal(cookie.begin(), cookie.end(), digest));

    EXPECT_TRUE(b.mux->cookie_valid(from, id, cookie.data(), 4));
    // A correct but shortened cookie is refused; the next two checks change the port and the id
    // alone, so each is shown to be bound into the cookie.
    EXPECT_FALSE(b.mux->cookie_valid(from, id, cookie.data(), 3));
    EXPECT_FALSE(b.mux->cookie_valid(Address("127.0.0.1", 40001), id, cookie.data(), 4));
    EXPECT_FALSE(b.mux->cookie_valid(from, id + 1, cookie.data(), 4));
    // A cookie issued just before a rotation must still work when the dialler returns with it. The
    // second rotation pushes its secret out, which ends its life.
    b.mux->rotate_cookie_secret(1);
    EXPECT_TRUE(b.mux->cookie_valid(from, id, cookie.data(), 4));  // previous secret
    b.mux->rotate_cookie_secret(2);
    EXPECT_FALSE(b.mux->cookie_valid(from, id, cookie.data(), 4));
}

TEST(UdpMux, BusyAcceptorAsksForACookieAndThenAccepts) {
    Nanos now = 0;
    Side a(&now), b(&now, {8192, 0});  // threshold 0: every dial needs a cookie
    RawPeer watcher;
    std::unique_ptr<Link> link = a.mux->connect(b.socket.address(), {});
    // With the clock at 0 no SYN can be repeated by timer, so the second SYN, the one with the
    // cookie, has to be the direct answer to the RETRY.
    pump({&a, &b});
    ASSERT_EQ(b.delegate.links.size(), 1u);
    EXPECT_TRUE(link->connect_completed());
    ByteView v(std::string_view("hello"));
    EXPECT_EQ(link->write(&v, 1).status, IoStatus::Ok);
    pump({&a, &b});
    EXPECT_EQ(read_all(*b.delegate.links.begin()->second).size(), 5u);

    // Without the cookie a raw SYN gets a RETRY carrying the cookie for its address, port and id.
    Packet syn;
    syn.type = PacketType::Syn;
    syn.seq = 1;
    // A SYN names the acceptor's id, and the dialler listens on the one below it: 501 here, hence
    // the reply to 500.
    syn.dest_id = 501;
    watcher.send(b.socket.address(), syn);
    pump({&b}, 3);
    auto replies = watcher.drain();
    ASSERT_EQ(replies.size(), 1u);
    Packet retry = RawPeer::parse(replies[0]);
    EXPECT_EQ(retry.type, PacketType::Retry);
    EXPECT_EQ(retry.dest_id, 500u);
    // The cookie covers 501, the id the SYN carried, not the 500 that the reply is addressed to.
    UdpMux::Cookie expected = UdpMux::cookie_for(watcher.address(), 501, b.mux->current_secret());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), retry.payload));
}

TEST(UdpMux, StreamCeilingRefusesWithReset) {
    Nanos now = 0;
    // One stream at most. The threshold of 1024 is far away, so the second dial meets the ceiling
    // and not a cookie request.
    Side a(&now), b(&now, {1, 1024});
    auto first = a.mux->connect(b.socket.address(), {});
    first->set_conn_id(1);
    pump({&a, &b});
    ASSERT_EQ(b.delegate.links.size(), 1u);
    auto second = a.mux->connect(b.socket.address(), {});
    second->set_conn_id(2);
    pump({&a, &b});
    // The delegate would still admit links, so the refusal comes from the multiplexer before a
    // second link is handed over.
    EXPECT_EQ(b.delegate.links.size(), 1u);
    EXPECT_FALSE(second->connect_completed());
    EXPECT_EQ(second->close_reason(), CloseReason::PeerReset);
    EXPECT_TRUE(a.delegate.events[2] & UdpStream::kEventClosed);
}

TEST(UdpMux, UnknownIdsAndTheReplyBudget) {
    Nanos now = 0;
    Side b(&now);
    RawPeer peer;
    Packet data;
    data.type = PacketType::Data;
    for (uint32_t i = 0; i < 70; ++i) {
        // Each id is new to the multiplexer, so every datagram would earn a RESET if there were no
        // limit.
        data.dest_id = 1000 + i;
        peer.send(b.socket.address(), data);
    }
    // Time stays at 0 throughout, which puts all 70 datagrams into one budget period.
    pump({&b}, 5);
    auto replies = peer.drain();
    ASSERT_EQ(replies.size(), 64u);  // the 65th within 20 ms is not sent
    Packet reset = RawPeer::parse(replies[0]);
    EXPECT_EQ(reset.type, PacketType::Reset);
    // The RESET repeats the id it was sent for, without the minus one used in replies to a SYN,
    // since no stream exists that knows the pair.
    EXPECT_EQ(reset.dest_id, 1000u);
    EXPECT_EQ(reset.seq, 0u);
    EXPECT_EQ(reset.window, 0);

    // Moving the clock by 20 ms renews the budget, and the same unknown id is answered again.
    now += 20 * kMs;
    peer.send(b.socket.address(), data);
    pump({&b}, 3);
    EXPECT_EQ(peer.drain().size(), 1u);

    // An unknown RESET is never answered.
    data.type = PacketType::Reset;
    // Two ends that answered each other's RESETs would go on forever. The current period has spent
    // one reply of 64, so silence here is not the budget's doing.
    peer.send(b.socket.address(), data);
    pump({&b}, 3);
    EXPECT_TRUE(peer.drain(20).empty());
}

TEST(UdpMux, ResetForTheDiallersPairReachesItsStream) {
    Nanos now = 0;
    Side a(&now);
    RawPeer peer;
    auto link = a.mux->connect(peer.address(), {});
    // The SYN leaves within connect itself; no pump is needed before it can be read.
    auto syns = peer.drain();
    ASSERT_EQ(syns.size(), 1u);
    Packet syn = RawPeer::parse(syns[0]);
    EXPECT_EQ(syn.type, PacketType::Syn);

    Packet reset;
    reset.type = PacketType::Reset;
    reset.dest_id = 12345;  // neighbours do not match: ignored
    peer.send(a.socket.address(), reset);
    pump({&a}, 3);
    // True although the peer has not answered the SYN, so here it says that the dial has not
    // failed, and the later false is the effect of the matching RESET.
    EXPECT_TRUE(link->connect_completed());

    // This is the id a peer without the stream would echo, as the reply budget test shows; the
    // dialler's own id is one lower.
    reset.dest_id = syn.dest_id;  // b + 1: the dialler's stream finds it through its neighbour
    peer.send(a.socket.address(), reset);
    pump({&a}, 3);
    EXPECT_FALSE(link->connect_completed());
    EXPECT_EQ(link->close_reason(), CloseReason::PeerReset);
}

TEST(UdpMux, DatagramsForAKnownIdFromAnotherPortAreIgnored) {
    Nanos now = 0;
    Side b(&now);
    RawPeer dialler, intruder;
    Packet syn;
    syn.type = PacketType::Syn;
    syn.seq = 1;
    syn.dest_id = 778;
    dialler.send(b.socket.address(), syn);
    pump({&b}, 3);
    ASSERT_EQ(b.delegate.links.size(), 1u);
    auto acks = dialler.drain();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(RawPeer::parse(acks[0]).dest_id,
              777u);  // the acceptor addresses the dialler as c - 1
    EXPECT_EQ(RawPeer::parse(acks[0]).ack, 1u);

    std::vector<uint8_t> evil = {6, 6, 6}, good = {1, 2, 3};
    Packet data;
    data.type = PacketType::Data;
    data.dest_id = 778;
    // The SYN took sequence number 1, so the first data is 2.
    data.seq = 2;
    data.payload = evil.data();
    data.payload_len = evil.size();
    // Id and sequence number are right and only the source port is wrong. Had it been taken,
    // number 2 would be used up and the genuine packet below dropped as a duplicate.
    intruder.send(b.socket.address(), data);
    pump({&b}, 3);
    // Nor is there a RESET, which a datagram for an unknown id would have drawn.
    EXPECT_TRUE(intruder.drain(20).empty());
    // Only the pointer changes: both payloads are three bytes long, so payload_len still fits.
    data.payload = good.data();
    dialler.send(b.socket.address(), data);
    pump({&b}, 3);
    EXPECT_EQ(read_all(*b.delegate.links.begin()->second), good);
}

TEST(UdpMux, ReleaseAndCloseTellThePeer) {
    Nanos now = 0;
    Side a(&now);
    RawPeer peer;
    // Releasing a dialling stream sends a RESET to the peer's id.
    {
        auto link = a.mux->connect(peer.address(), {});
        // Removes the SYN, so that what is read after the release is the RESET alone.
        peer.drain();
    }
    auto replies = peer.drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(RawPeer::parse(replies[0]).type, PacketType::Reset);
    EXPECT_EQ(a.mux->stream_count(), 0u);

    // The packet type is not read off the wire but inferred from how the dialler's link ends: a
    // FIN gives end of stream, a RESET gives PeerReset.
    struct Case {
        CloseReason reason;
        PacketType sent;
    } cases[] = {{CloseReason::IdleTimeout, PacketType::Reset},
                 {CloseReason::LocalClose, PacketType::Fin}};
    for (const auto& c : cases) {
        Side b(&now);
        auto link = a.mux->connect(b.socket.address(), {});
        pump({&a, &b});
        ASSERT_EQ(b.delegate.links.size(), 1u);
        Link& inbound = *b.delegate.links.begin()->second;
        inbound.close(c.reason);
        pump({&a, &b}, 3);
        bool eof = false;
        read_all(*link, &eof);
        if (c.sent == PacketType::Fin) {
            EXPECT_TRUE(eof);
        } else {
            // The reason itself does not travel: the peer learns of an idle timeout just as a
            // reset.
            EXPECT_EQ(link->close_reason(), CloseReason::PeerReset);
        }
    }
}

// A datagram waiting for the batched send points into its stream's buffer. Neither an
// acknowledgement that gives the buffer back, nor a write in the same turn that takes a buffer,
// nor the stream dying before the send may change the bytes that leave.
TEST(UdpMux, WaitingDatagramsKeepTheirBytesUntilSent) {
    struct Refill : Delegate {
        Link* link = nullptr;
        std::vector<uint8_t> next;
        void dispatch_link_events(uint64_t id, uint32_t bits) override {
            Delegate::dispatch_link_events(id, bits);
            // The link stays null until after the handshake, so the events of opening write
            // nothing, and clearing `next` limits the refill to one write.
            if (link == nullptr || next.empty() || !(bits & UdpStream::kEventWritable)) return;
            ByteView v(next);
            EXPECT_EQ(link->write(&v, 1).bytes, next.size());
            next.clear();
        }
    };
    Nanos now = 0;
    Socket socket;
    Refill delegate;
    UdpMux mux(socket.fd, AddressFamily::IPv4, delegate, {}, [&now] { return now; });
    RawPeer peer;
    std::unique_ptr<Link> link = mux.connect(peer.address(), {});
    link->set_conn_id(7);
    // The second write happens inside a writable event, so the stream has to be asked to report
    // them.
    link->want_write(true);
    auto syns = peer.drain();
    ASSERT_EQ(syns.size(), 1u);
    // The SYN carries the peer's id; the dialler's own, to which acknowledgements must be sent, is
    // one less.
    const uint32_t to_id = RawPeer::parse(syns[0]).dest_id - 1;
    // Delivers one acknowledgement and runs on_readable without a tick. A failed ASSERT inside
    // leaves this lambda and not the test.
    auto ack = [&](uint32_t seq) {
        Packet p;
        p.type = PacketType::Ack;
        p.dest_id = to_id;
        p.ack = seq;
        p.window = 1024;
        peer.send(socket.address(), p);
        pollfd pfd{socket.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
        mux.on_readable();
    };
    // Acknowledges the SYN, so the three writes become packets 2, 3 and 4.
    ack(1);
    ASSERT_TRUE(link->connect_completed());
    (void)peer.drain(20);

    // Each write is below the 1200-byte payload limit and has its own fill byte, so a datagram
    // whose buffer was reused too early would show a neighbour's value.
    const std::vector<uint8_t> first(1000, 0x11), second(1000, 0x22), third(1000, 0x33);
    ByteView v(first);
    ASSERT_EQ(link->write(&v, 1).bytes, first.size());  // waits for the end of the turn
    delegate.link = link.get();
    delegate.next = second;
    ack(2);  // gives the first buffer back; the writable event writes the second
    ASSERT_TRUE(delegate.next.empty());
    v = ByteView(third);
    ASSERT_EQ(link->write(&v, 1).bytes, third.size());
    link->close(CloseReason::ReactorShutdown);  // dies with the third datagram still waiting
    mux.flush_output();

    std::map<uint32_t, std::vector<uint8_t>> data;
    bool reset = false;
    for (const auto& d : peer.drain()) {
        const Packet p = RawPeer::parse(d);
        // Filed by sequence number, so the checks below do not depend on arrival order.
        if (p.type == PacketType::Data) data[p.seq].assign(p.payload, p.payload + p.payload_len);
        reset = reset || p.type == PacketType::Reset;
    }
    EXPECT_EQ(data[2], first);
    EXPECT_EQ(data[3], second);
    EXPECT_EQ(data[4], third);
    EXPECT_TRUE(reset);
}

// Streams receiving on one socket split its receive buffer, so that together they never invite
// more datagrams than it holds (with eight fast senders, whole runs of datagrams were dropped at
// the full socket and every stream went through loss recovery). A stream left receiving alone
// gets the full window back.
TEST(UdpMux, ReceivingStreamsShareTheReceiveBuffer) {
    Nanos now = 0;
    Side b(&now);
    RawPeer peer;
    constexpr uint32_t kStreams = 8;
    const uint8_t byte = 7;
    auto send = [&](PacketType type, uint32_t stream, uint32_t seq) {
        Packet p;
        p.type = type;
        // Each stream occupies an id and the one below it, so ids go up by two: stream 0 has 1000
        // and 999, stream 1 has 1002 and 1001.
        p.dest_id = 1000 + 2 * stream;
        p.seq = seq;
        p.window = 1024;
        if (type == PacketType::Data) {
            p.payload = &byte;
            p.payload_len = 1;
        }
        peer.send(b.socket.address(), p);
    };
    // The window each stream advertised last (two packets in order are acknowledged at once).
    std::vector<uint32_t> next_seq(kStreams, 2);
    auto windows_after_data = [&](uint32_t streams) {
        for (uint32_t i = 0; i < streams; ++i) {
            send(PacketType::Data, i, next_seq[i]++);
            send(PacketType::Data, i, next_seq[i]++);
        }
        pump({&b}, 3);
        std::map<uint32_t, uint16_t> last;
        for (const auto& d : peer.drain()) {
            const Packet p = RawPeer::parse(d);
            // Acknowledgements go to the dialler's id, so adding one gives back the stream's: 1001
            // becomes 1002. Later ones overwrite earlier ones, leaving the newest window.
            if (p.type == PacketType::Ack) last[p.dest_id + 1] = p.window;
        }
        return last;
    };
    for (uint32_t i = 0; i < kStreams; ++i) send(PacketType::Syn, i, 1);
    pump({&b}, 3);
    ASSERT_EQ(b.delegate.links.size(), kStreams);
    (void)peer.drain();
    EXPECT_EQ(windows_after_data(1)[1000], 1024);  // alone: the full window

    // Result ignored: in this round the streams only become receivers one after another, so early
    // acknowledgements may predate the final split. The next round reads the settled shares.
    windows_after_data(kStreams);
    const auto shared = windows_after_data(kStreams);
    ASSERT_EQ(shared.size(), kStreams);
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    ASSERT_EQ(::getsockopt(b.socket.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    // The floor matters for small buffers. With 212992 bytes, fewer than 1024 full datagrams fit,
    // so 1024 applies and eight equal windows may be at most 128 each.
    const size_t datagrams_held = std::max<size_t>(1024, size_t(rcvbuf) / rudp::kMaxDatagram);
    for (const auto& [id, window] : shared) {
        EXPECT_EQ(window, shared.begin()->second) << "stream " << id;
        EXPECT_LT(window, 1024);
    }
    EXPECT_LE(kStreams * shared.begin()->second, datagrams_held);

    // Two share periods with one stream receiving.
    now += 150 * kMs;
    // Stream 0 keeps receiving while the other seven are silent. The window is not checked yet, as
    // the full one is due only after the second period.
    windows_after_data(1);
    now += 150 * kMs;
    EXPECT_EQ(windows_after_data(1)[1000], 1024);
}

// A coalesced receive hands over runs of datagrams at once; the connections hear of them at least
// every 32, so a sender's streams are refilled before they run dry (with whole batches, they took
// a megabyte at a time and sat idle in between). Such runs are acknowledged every 16 datagrams
// and at their end, after the connection read them (one acknowledgement per two datagrams cost a
// fifth of the receiver's time).
TEST(UdpMux, EventsAreDispatchedAndAcknowledgedEveryFewDozenDatagrams) {
    // Counts calls as well as bits, since the accumulated bits cannot tell one dispatch from
    // several.
    struct Counting : Delegate {
        std::map<uint64_t, int> calls;
        void dispatch_link_events(uint64_t id, uint32_t bits) override {
            Delegate::dispatch_link_events(id, bits);
            ++calls[id];
        }
    };
    Nanos now = 0;
    Socket socket;
    Counting delegate;
    UdpMux mux(socket.fd, AddressFamily::IPv4, delegate, {}, [&now] { return now; });
    RawPeer peer;
    Packet p;
    p.type = PacketType::Syn;
    p.seq = 1;
    p.dest_id = 1000;
    peer.send(socket.address(), p);
    pollfd pfd{socket.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    mux.on_readable();
    ASSERT_EQ(delegate.links.size(), 1u);
    const uint64_t id = delegate.links.begin()->first;
    // Drops the calls made while the stream was being set up, so that just those for data are
    // counted.
    delegate.calls.clear();

    // 128 DATA datagrams of one size, sent in runs of 32 (one offloaded message each).
    constexpr size_t kCount = 128;
    const uint8_t byte = 1;
    std::vector<std::array<uint8_t, rudp::kMaxDatagram>> bytes(kCount);
    std::vector<UdpBatchSlot> slots(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        p.type = PacketType::Data;
        p.seq = static_cast<uint32_t>(2 + i);
        p.payload = &byte;
        p.payload_len = 1;
        slots[i].data = bytes[i].data();
        slots[i].len = rudp::encode(p, bytes[i].data());
        slots[i].addr = socket.address();
    }
    (void)peer.drain(0);
    for (size_t i = 0; i < kCount; i += 32)
        ASSERT_EQ(send_udp_batch(peer.fd, &slots[i], 32, AddressFamily::IPv4), 32u);
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    mux.on_readable();
    // 128 datagrams in runs of 32 demand at least 4 calls. A single notice at the end of
    // on_readable would give 1.
    EXPECT_GE(delegate.calls[id], static_cast<int>(kCount / 32));
    EXPECT_EQ(read_all(*delegate.links.begin()->second).size(), kCount);
    // Sends the acknowledgement still owed for the end of the run, without which last_ack could
    // fall short.
    mux.tick();
    size_t acks = 0;
    uint32_t last_ack = 0;
    for (const auto& d : peer.drain()) {
        const Packet ack = RawPeer::parse(d);
        if (ack.type != PacketType::Ack) continue;
        ++acks;
        last_ack = ack.ack;
    }
    // Data uses numbers 2 to 129, so the last acknowledgement is 129.
    EXPECT_EQ(last_ack, kCount + 1);
    EXPECT_GE(acks, 1u);
    // The limit is 16. One acknowledgement per 16 datagrams gives about 8, while one per two would
    // give 64.
    EXPECT_LE(acks, kCount / 8);
    // Needed here because `delegate` is declared before `mux` and would otherwise be destroyed
    // after it, the reverse of the order in Side.
    delegate.links.clear();  // links go before their multiplexer
}

TEST(UdpMux, ReleasedStreamLingersToDeliverItsLastBytes) {
    Nanos now = 0;
    Side a(&now), b(&now);
    auto link = a.mux->connect(b.socket.address(), {});
    pump({&a, &b});
    ASSERT_EQ(b.delegate.links.size(), 1u);
    std::vector<uint8_t> data(20000, 0x5A);
    ByteView v(data);
    // 20000 bytes make 17 packets, more than the four full ones of the initial window, so most are
    // still queued when the link is released.
    ASSERT_EQ(link->write(&v, 1).bytes, data.size());
    link->close(CloseReason::LocalClose);
    link.reset();  // the connection is gone; the stream lingers
    // Unlike a dial given up before it opened, whose stream goes at once, this one stays counted
    // while it has data to deliver.
    EXPECT_EQ(a.mux->stream_count(), 1u);
    std::vector<uint8_t> received;
    bool eof = false;
    for (int i = 0; i < 200 && !eof; ++i) {
        now += 5 * kMs;
        pump({&a, &b}, 1);
        auto got = read_all(*b.delegate.links.begin()->second, &eof);
        received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(received.size(), data.size());
    // The reader may have seen the end before the sender got the last acknowledgement, which can
    // be delayed by 20 ms; this leaves time for it.
    now += 100 * kMs;
    pump({&a, &b}, 3);
    EXPECT_EQ(a.mux->stream_count(), 0u);  // removed once everything was acknowledged
}

}  // namespace
}  // namespace libvell
