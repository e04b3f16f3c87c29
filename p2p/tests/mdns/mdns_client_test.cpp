// vell-test-labels: unit
// The client's handling of received datagrams, on built messages and without sockets.
#include "p2p/mdns/mdns_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/tests/base/net_test_support.h"

namespace libvell {
namespace {

using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// Feeds DNS messages to `MdnsClient` and checks what it records, reports and logs. Most cases
// serialize a `Peer` announcement and pass it through the fixture's `feed` as if it came from a
// sender on port 5353. `seen` then holds the callback's reports in order, while
// `get_discovered_services` shows the resulting table. The time is an argument of each call, so
// expiry and log limits are tested without waiting.
network_utils::Ipv4Subnet subnet(const char* address, const char* mask) {
    return {*IpAddress::parse(address), *IpAddress::parse(mask)};
}

// A peer's announcement with the A record wherever the case puts it.
struct Peer {
    std::string label = "peer";
    std::string ptr_owner = "_libvell._tcp.local.";
    uint16_t port = 4000;
    std::string host = "peerhost";
    std::string a_owner;  // empty: the host as announced
    std::string a_ip = "192.168.1.30";
    enum { Additional, Answer, None } a_place = Additional;

    // Starts from a normal announcement and edits its parts, so whatever a case leaves at its
    // default is what a real peer would send. `answers[0]` is the PTR record and `additionals[0]`
    // the A record.
    Bytes bytes() const {
        MdnsAnnouncement a;
        a.service_name = label;
        a.service_port = port;
        a.hostname = host;
        a.local_ip = a_ip;
        DnsMessage m = create_announcement_message(a);
        m.answers[0].name = ptr_owner;
        // Must be a copy: the vector it comes from is cleared before the record is put in its new
        // place.
        DnsResourceRecord rec = m.additionals[0];
        if (!a_owner.empty()) rec.name = a_owner;
        m.additionals.clear();
        if (a_place == Additional) m.additionals.push_back(rec);
        if (a_place == Answer) m.answers.push_back(rec);
        // The counts are separate fields of the message, so moving or dropping the A record means
        // setting them again.
        m.ancount = static_cast<uint16_t>(m.answers.size());
        m.arcount = static_cast<uint16_t>(m.additionals.size());
        return serialize_dns_message(m);
    }
};

struct Seen {
    // The flag is the callback's `is_new`: true for a name not in the table, false for a refresh.
    std::vector<std::pair<MdnsService, bool>> calls;
};

class MdnsClientTest : public ::testing::Test {
  protected:
    MdnsClientTest() : client("self", 5000, "192.168.1.10") {
        client.set_local_subnets({subnet("192.168.1.10", "255.255.255.0")});
        client.set_service_callback(
            [this](const MdnsService& s, bool is_new) { seen.calls.emplace_back(s, is_new); });
    }
    // Pass `now` where refresh, expiry or a log interval matters. In these tests the result is
    // false for responses, for junk and for a query while nothing is announced.
    bool feed(const Bytes& b, const char* sender, Nanos now = monotonic_ns()) {
        return client.handle_received_packet(b, Address(sender, 5353), now);
    }
    MdnsClient client;
    Seen seen;
};

TEST_F(MdnsClientTest, AddressOfADiscoveredService) {
    struct Case {
        const char* what;
        Peer peer;
        const char* sender;
        const char* expected_ip;  // nullptr: nothing recorded
    };
    Peer on_subnet;
    Peer other_host;
    other_host.a_owner = "elsewhere.local.";
    Peer in_answers;
    in_answers.a_place = Peer::Answer;
    Peer off_subnet;
    off_subnet.a_ip = "203.0.113.5";
    Peer no_a;
    no_a.a_place = Peer::None;
    Peer mixed_case;
    // Differs from the announced names in letter case and lacks the final dot; both must still
    // match.
    mixed_case.ptr_owner = "_LIBVELL._TCP.LOCAL";
    mixed_case.a_owner = "PEERHOST.LOCAL";
    Peer port_zero;
    port_zero.port = 0;
    Peer other_type;
    other_type.ptr_owner = "_other._tcp.local.";
    const Case cases[] = {
        {"A in the additionals on our subnet", on_subnet, "192.168.1.99", "192.168.1.30"},
        {"A for another host", other_host, "192.168.1.99", "192.168.1.99"},
        {"A among the answers", in_answers, "192.168.1.99", "192.168.1.99"},
        {"A off our subnets: the sender", off_subnet, "192.168.1.99", "192.168.1.99"},
        {"no A: the sender", no_a, "10.1.2.3", "10.1.2.3"},
        {"letter case of names", mixed_case, "192.168.1.99", "192.168.1.30"},
        {"loopback sender, no A", no_a, "127.0.0.1", nullptr},
        {"multicast sender, no A", no_a, "224.0.0.251", nullptr},
        {"unspecified sender, no A", no_a, "0.0.0.0", nullptr},
        {"port 0", port_zero, "192.168.1.99", nullptr},
        {"another service type", other_type, "192.168.1.99", nullptr},
    };
    for (const Case& c : cases) {
        // The cases share one instance name, so a common client would carry an entry over from one
        // case to the next.
        MdnsClient fresh("self", 5000, "192.168.1.10");
        fresh.set_local_subnets({subnet("192.168.1.10", "255.255.255.0")});
        EXPECT_FALSE(
            fresh.handle_received_packet(c.peer.bytes(), Address(c.sender, 5353), monotonic_ns()))
            << c.what;
        auto services = fresh.get_discovered_services();
        if (c.expected_ip == nullptr) {
            EXPECT_TRUE(services.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(services.size(), 1u) << c.what;
        EXPECT_EQ(services[0].ip_address, c.expected_ip) << c.what;
        EXPECT_EQ(services[0].port, c.peer.port) << c.what;
        EXPECT_EQ(services[0].service_name, "peer._libvell._tcp.local") << c.what;
    }
}

// The second datagram moves the last sighting to 5 s. At 605 s the age is exactly 600 s and the
// entry stays; at 606 s it is 601 s and the entry goes. Without the refresh it would already be
// gone at 605 s.
TEST_F(MdnsClientTest, SeenAgainRefreshesAndExpiresAfter600Seconds) {
    const Nanos t0 = monotonic_ns();
    const auto seconds = [](int64_t n) { return from_ms(n * 1000); };
    Peer p;
    feed(p.bytes(), "192.168.1.99", t0);
    feed(p.bytes(), "192.168.1.99", t0 + seconds(5));
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_TRUE(seen.calls[0].second);
    EXPECT_FALSE(seen.calls[1].second);
    client.clear_old_services(600, t0 + seconds(605));
    EXPECT_EQ(client.get_discovered_services().size(), 1u);
    client.clear_old_services(600, t0 + seconds(606));
    EXPECT_TRUE(client.get_discovered_services().empty());
    // Expiry forgets the name, so the same announcement is reported as new again.
    feed(p.bytes(), "192.168.1.99", t0 + seconds(607));
    EXPECT_TRUE(seen.calls.back().second);
}

TEST_F(MdnsClientTest, NetworkTextWithControlBytesIsLoggedEscaped) {
    // An instance label with an escape sequence, written straight into the PTR data.
    MdnsAnnouncement a;
    a.service_name = "x";
    a.service_port = 4000;
    a.hostname = "h";
    a.local_ip = "192.168.1.30";
    DnsMessage m = create_announcement_message(a);
    // `write_dns_name` appends, so the old target has to go first. The SRV record keeps the name
    // x, which leaves this instance without one of its own; it is still reported.
    m.answers[0].data.clear();
    write_dns_name(m.answers[0].data, "pe\x1b[31mer._libvell._tcp.local");
    LogCapture log;
    feed(serialize_dns_message(m), "192.168.1.99");
    ASSERT_EQ(seen.calls.size(), 1u);
    // The table and the callback keep the raw bytes; only the log text is escaped.
    EXPECT_EQ(seen.calls[0].first.service_name, "pe\x1b[31mer._libvell._tcp.local");
    EXPECT_TRUE(log.has("Discovered new libvell service: pe\\x1B[31mer") ||
                log.has("Discovered new libvell service: pe\\x1b[31mer"));
    // Searches the whole log, since a raw escape byte in any line could act on the terminal that
    // shows it.
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
}

TEST_F(MdnsClientTest, TwoInstancesInOneResponseEachKeepTheirPort) {
    // As a responder answers a query: two PTRs, their SRV records among the additionals.
    DnsMessage m;
    m.flags = kMdnsResponseFlags;
    for (const char* n : {"a", "b"}) {
        const std::string instance = std::string(n) + "._libvell._tcp.local.";
        m.answers.push_back(create_ptr_record("_libvell._tcp.local.", instance, 120));
    }
    // The SRV records stand in the opposite order to the PTRs. Pairing them by position instead of
    // by owner name would give a port 4002.
    m.additionals.push_back(create_srv_record("b._libvell._tcp.local.", "hb.local.", 4002, 120));
    m.additionals.push_back(create_srv_record("a._libvell._tcp.local.", "ha.local.", 4001, 120));
    m.additionals.push_back(create_a_record("ha.local.", "192.168.1.41", 120));
    m.additionals.push_back(create_a_record("hb.local.", "192.168.1.42", 120));
    m.ancount = 2;
    m.arcount = 4;
    feed(serialize_dns_message(m), "192.168.1.99");
    auto services = client.get_discovered_services();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].service_name, "a._libvell._tcp.local");
    EXPECT_EQ(services[0].port, 4001);
    EXPECT_EQ(services[0].ip_address, "192.168.1.41");
    EXPECT_EQ(services[1].port, 4002);
    EXPECT_EQ(services[1].ip_address, "192.168.1.42");
}

// Two PTR questions and a TXT question yield a single yes or no for the message. One matching PTR
// question is enough, whatever its letter case, while the TXT question alone is not.
TEST_F(MdnsClientTest, AQueryGetsOneAnswerWhateverItAsks) {
    DnsMessage q = create_query_message("_LIBVELL._TCP.LOCAL");
    q.questions.push_back(q.questions[0]);
    q.questions.push_back(DnsQuestion{"_libvell._tcp.local.", kDnsTypeTxt, 1});
    q.qdcount = 3;
    DnsMessage parsed;
    // Goes through the wire form so that the client judges a query as it would be received.
    ASSERT_TRUE(deserialize_dns_message(serialize_dns_message(q), parsed));
    EXPECT_TRUE(client.is_answerable_query(parsed));
    // Not announcing: even a matching query is left alone.
    EXPECT_FALSE(feed(serialize_dns_message(q), "192.168.1.99"));
    q.questions = {DnsQuestion{"_libvell._tcp.local.", kDnsTypeTxt, 1}};
    q.qdcount = 1;
    ASSERT_TRUE(deserialize_dns_message(serialize_dns_message(q), parsed));
    EXPECT_FALSE(client.is_answerable_query(parsed));
}

// The ten names beyond the cap are neither stored nor reported to the callback, and together they
// leave one log line rather than ten.
TEST_F(MdnsClientTest, TableStopsAtItsCap) {
    LogCapture log;
    Peer p;
    for (size_t i = 0; i < MdnsClient::kMaxServices + 10; ++i) {
        p.label = "peer" + std::to_string(i);
        feed(p.bytes(), "192.168.1.99");
    }
    EXPECT_EQ(client.get_discovered_services().size(), MdnsClient::kMaxServices);
    EXPECT_EQ(seen.calls.size(), MdnsClient::kMaxServices);
    const std::string text = log.text();
    const std::string line = "Service table full";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
    // Known names are still refreshed at the cap.
    p.label = "peer7";
    // A changed port shows that the refresh stores the new values and not just the time.
    p.port = 4100;
    feed(p.bytes(), "192.168.1.99");
    EXPECT_FALSE(seen.calls.back().second);
    EXPECT_EQ(seen.calls.back().first.port, 4100);
}

// Stopping must work in any order on a client that never started, and such a client refuses to
// announce or discover.
TEST(MdnsClient, StopWithoutStartAndTwiceDoesNothing) {
    MdnsClient c("x", 1);
    c.stop();
    c.shutdown_immediate();
    c.stop();
    EXPECT_FALSE(c.is_running());
    EXPECT_FALSE(c.announce_service("x", 1, {}));
    EXPECT_FALSE(c.start_discovery());
}

TEST_F(MdnsClientTest, UndecodableDatagramsAreCountedAndReportedAtMostOnceAMinute) {
    LogCapture log(WARN);
    // Three bytes, shorter than the 12-byte DNS header, so decoding cannot succeed.
    const Bytes junk = {0x00, 0x01, 0x02};
    const Nanos t0 = from_seconds(1000);
    // The first datagram is logged at once with a count of 1; the other 49 fall within the same
    // minute and are only counted.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(feed(junk, "192.168.1.66", t0 + from_ms(i)));
    const std::string line = "undecodable mDNS packet(s)";
    auto lines = [&] {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(lines(), 1u) << "the first is reported, the rest counted";
    EXPECT_TRUE(log.has("Ignored 1 undecodable"));
    feed(junk, "192.168.1.67", t0 + from_seconds(59));
    EXPECT_EQ(lines(), 1u);
    // The datagram at 59 s brought the silent count to 50. This one is past the minute and is
    // counted itself, hence 51, and the line names its sender as the latest.
    feed(junk, "192.168.1.68", t0 + from_seconds(61));
    EXPECT_EQ(lines(), 2u);
    EXPECT_TRUE(
        log.has("Ignored 51 undecodable mDNS packet(s) since the last report, the latest "
                "from 192.168.1.68"));
}

}  // namespace
}  // namespace libvell
