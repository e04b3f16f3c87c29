// vell-test-labels: unit threaded
// The redial rules in virtual time on a recording network: back-off, the dial deadline, giving
// up, the target cap, adoption of connected peers and seeding from the address book.
#include "p2p/reconnect/reconnection_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/node/node.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/slow_system_calls.h"
#include "p2p/tests/support/stall_probe.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using testing::RecordingNetwork;

Address addr(const char* text) {
    return *Address::parse(text);
}

class ReconnectionTest : public ::testing::Test {
  protected:
    TempDir dir;
    RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    std::unique_ptr<ReconnectionService> svc;
    Nanos t0 = monotonic_ns(), now = t0;

    void make(ReconnectionService::Config c) {
        if (c.peer_store_path == "book") c.peer_store_path = dir.file("peers.json");
        svc = std::make_unique<ReconnectionService>(std::move(c));
        svc->set_clock_for_test([this] { return now; });
        NodeContext ctx{&net, &bus, &registry};
        svc->attach(ctx);
    }
    // One pass at t0 + `at`; the addresses it dialled.
    std::vector<Address> pass(std::chrono::milliseconds at) {
        now = t0 + from_ms(at.count());
        svc->run_pass();
        return net.take_dials();
    }
    PeerBook::Entry record(const Address& a) {
        for (const PeerBook::Entry& e : svc->book()->records())
            if (e.address == a) return e;
        return {};
    }
};

TEST_F(ReconnectionTest, BackoffDoublesUpToItsLimit) {
    make({});
    const uint64_t expected[] = {1000, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int n = 0; n < 9; ++n) EXPECT_EQ(svc->backoff_for(n), expected[n]) << n;
}

TEST_F(ReconnectionTest, DialsAreSpacedByBackoffAndDeadlineThenGivenUp) {
    ReconnectionService::Config c;
    c.peer_store_path = "book";
    c.max_attempts = 3;
    c.max_backoff_ms = 4000;
    make(c);
    const Address a = addr("10.0.0.1:4000");
    svc->add(a);
    const std::vector<Address> once{a}, none{};
    struct Step {
        int at_ms;
        bool report_failure_after;
        const std::vector<Address>& dials;
    };
    const Step steps[] = {
        {0, false, once},      // due at once
        {500, true, none},     // in flight; then the dial fails
        {999, false, none},    // not yet due: 1 s after the first dial
        {1000, true, once},    // second dial, fails
        {2999, false, none},   //
        {3000, false, once},   // third dial, never answers
        {7000, false, none},   // due again, but the dial still holds it
        {17999, false, none},  //
        {18000, false, none},  // deadline passed with 3 attempts made: given up
    };
    for (const Step& s : steps) {
        EXPECT_EQ(pass(std::chrono::milliseconds(s.at_ms)), s.dials) << s.at_ms;
        if (s.report_failure_after) svc->on_dial_failed(a);
    }
    EXPECT_EQ(svc->target_count(), 0u);
    EXPECT_EQ(record(a).fail_streak, 1u);
}

TEST_F(ReconnectionTest, CapDropsNewTargetsWithoutBookRecords) {
    ReconnectionService::Config c;
    c.peer_store_path = "book";
    c.max_targets = 2;
    make(c);
    for (const char* t : {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}) svc->add(addr(t));
    svc->add(addr("10.0.0.1:1"));  // already a target
    EXPECT_EQ(svc->target_count(), 2u);
    EXPECT_EQ(svc->book()->size(), 2u);
    PeerBook reread(dir.file("peers.json"));
    reread.load();
    EXPECT_EQ(reread.size(), 2u);
    svc->remove(addr("10.0.0.2:1"));
    EXPECT_EQ(svc->target_count(), 1u);
    EXPECT_EQ(svc->book()->size(), 1u);
}

TEST_F(ReconnectionTest, OnlyVouchedForAddressesAreAdoptedAndCountAsConnected) {
    ReconnectionService::Config c;
    c.peer_store_path = "book";
    make(c);
    const Address target = addr("10.0.0.9:9"), dialled = addr("10.0.0.1:1"),
                  endpoint = addr("10.0.0.2:2");
    svc->add(target);
    ASSERT_EQ(pass(0ms), std::vector<Address>{target});
    svc->on_dial_failed(target);

    // A connected peer advertising the target's address (and another) as its own.
    PeerInfo p;
    p.id = RecordingNetwork::peer(1);
    p.dialled = dialled;
    p.addresses = {dialled, target, addr("10.0.0.3:3")};
    svc->adopt(p);
    net.infos = {p};
    EXPECT_EQ(svc->target_count(), 2u);
    // The target stays unconnected: redialled when due.
    EXPECT_EQ(pass(1000ms), std::vector<Address>{target});
    svc->on_dial_failed(target);

    // The peer's identify arrives: its observed listen endpoint is adopted at the next pass.
    net.infos[0].listen_endpoint = endpoint;
    net.infos[0].addresses.push_back(endpoint);
    EXPECT_TRUE(pass(1500ms).empty());
    EXPECT_EQ(svc->target_count(), 3u);
    std::vector<Address> booked = svc->book()->all();
    std::sort(booked.begin(), booked.end());
    EXPECT_EQ(booked, (std::vector<Address>{dialled, endpoint, target}));
    EXPECT_EQ(record(dialled).id, p.id);
    EXPECT_EQ(record(endpoint).connect_count, 1u);

    // With tracking off nothing is adopted.
    ReconnectionService::Config off;
    off.track_connected_peers = false;
    make(off);
    svc->adopt(p);
    EXPECT_EQ(svc->target_count(), 0u);
}

// A target the application added for a port the peer advertises at the IP it was seen at counts
// as connected once that IP is known (dialled, or observed with the identify), without becoming a
// record of its own; a claim at any other IP still counts for nothing.
TEST_F(ReconnectionTest, AdvertisedAddressesAtTheSeenIpCountAsConnected) {
    ReconnectionService::Config c;
    c.peer_store_path = "book";
    make(c);
    const Address dialled = addr("10.0.0.1:1"), endpoint = addr("10.0.0.2:2");
    const Address at_dialled_ip = addr("10.0.0.1:7"), at_endpoint_ip = addr("10.0.0.2:8"),
                  elsewhere = addr("10.0.0.9:9");
    for (const Address& a : {at_dialled_ip, at_endpoint_ip, elsewhere}) svc->add(a);
    ASSERT_EQ(pass(0ms).size(), 3u);
    for (const Address& a : {at_dialled_ip, at_endpoint_ip, elsewhere}) svc->on_dial_failed(a);

    // Connected by a dial; it advertises all three as its own, and its identify is not in yet.
    PeerInfo p;
    p.id = RecordingNetwork::peer(1);
    p.dialled = dialled;
    p.addresses = {dialled, at_dialled_ip, at_endpoint_ip, elsewhere};
    svc->adopt(p);
    net.infos = {p};
    std::vector<Address> dials = pass(1000ms);
    std::sort(dials.begin(), dials.end());
    EXPECT_EQ(dials, (std::vector<Address>{at_endpoint_ip, elsewhere}));
    for (const Address& a : dials) svc->on_dial_failed(a);

    // The identify tells the IP it came from: at the next due time the target at that IP is
    // matched too.
    net.infos[0].listen_endpoint = endpoint;
    EXPECT_EQ(pass(3000ms), std::vector<Address>{elsewhere});
    std::vector<Address> booked = svc->book()->all();
    std::sort(booked.begin(), booked.end());
    EXPECT_EQ(booked,
              (std::vector<Address>{dialled, at_dialled_ip, endpoint, at_endpoint_ip, elsewhere}))
        << "the added targets are in the book as added; nothing advertised joined them";
    EXPECT_EQ(record(at_endpoint_ip).connect_count, 0u);
}

TEST_F(ReconnectionTest, StartSeedsTheBestRecordsOfTheBook) {
    {
        PeerBook book(dir.file("peers.json"));
        book.note_seen(addr("10.0.0.1:1"), 100);
        book.note_connected(addr("10.0.0.2:1"), RecordingNetwork::peer(2), 50);
        book.note_connected(addr("10.0.0.3:1"), RecordingNetwork::peer(3), 60);
        ASSERT_TRUE(book.save());
    }
    ReconnectionService::Config c;
    c.peer_store_path = "book";
    c.seed_count = 2;
    c.max_record_age_s = 0;
    make(c);
    svc->start();
    svc->stop();
    std::vector<Address> dialled = pass(0ms);
    std::sort(dialled.begin(), dialled.end());
    EXPECT_EQ(dialled, (std::vector<Address>{addr("10.0.0.2:1"), addr("10.0.0.3:1")}));
}

// On a node the passes run on reactor 0, which carries every connection on it: with a disk that
// takes 800 ms per fsync, the book still gets every connection and give-up, and the reactor never
// waits for it.
TEST(ReconnectionOnANode, BookSavesOnASlowDiskNeverHoldUpTheReactor) {
    TempDir dir;
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.network_monitor = false;
    Node a(config), b(config);
    ReconnectionService::Config c;
    c.peer_store_path = dir.file("peers.json");
    c.tick_ms = 20;
    c.max_attempts = 1;
    c.dial_deadline_ms = 200;
    auto* svc = a.add_subsystem(std::make_unique<ReconnectionService>(c));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    testing::StallProbe probe(*a.services().find<EventLoop>());
    ASSERT_TRUE(test_support::wait_until([&] { return probe.ticking(); }));

    const int on_reactor_before = test_support::calls_on_reactors.load();
    test_support::slow_down(test_support::kFsync, 800);
    const Address peer(*IpAddress::parse("127.0.0.1"), b.listen_port());
    a.connect("127.0.0.1", b.listen_port());
    auto booked = [&](const Address& address, bool gave_up) {
        PeerBook file(c.peer_store_path);
        file.load();
        for (const PeerBook::Entry& e : file.records())
            if (e.address == address && (gave_up ? e.fail_streak : e.connect_count) >= 1)
                return true;
        return false;
    };
    EXPECT_TRUE(test_support::wait_until([&] { return booked(peer, false); }, 15s));
    // A target is added, dialled, refused and given up, and the book saved twice on the way. A
    // reactor that saved would be late by a whole fsync at least once; half of one is more than
    // a loaded machine delays a timer, and less than the slow disk would.
    probe.reset();
    const Address nobody(*IpAddress::parse("127.0.0.1"), test_support::free_tcp_port());
    svc->add(nobody);
    EXPECT_TRUE(test_support::wait_until([&] { return booked(nobody, true); }, 15s));
    const Nanos longest = probe.longest();
    test_support::heal();
    EXPECT_EQ(test_support::calls_on_reactors.load(), on_reactor_before)
        << "an fsync ran on a reactor";
    EXPECT_LT(longest, from_ms(800) / 2) << "reactor 0 waited for the disk";
    probe.stop();
    a.stop();
    b.stop();
}

}  // namespace
}  // namespace libvell
