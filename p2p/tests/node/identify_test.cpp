// vell-test-labels: unit
#include "p2p/node/identify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/node/nat_status.h"

namespace libvell {
namespace {

// Pins the wire bytes of the identify message, and how NAT status is derived from the UDP address
// that peers report seeing. Encoded messages are compared with literal byte lists, so a layout
// change fails even when encode and decode change together. Decoding is then tried on short,
// overlong and malformed input. The NAT tests feed in observations, each from a different peer id,
// and read back the mapping, the endpoints and the count.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(IdentifyTest, EncodesTheDocumentedLayout) {
    IdentifyMessage empty;
    empty.listen_port = 0x1234;
    empty.transports = 3;
    // Version, big-endian port, address count, observed length, transports. An absent observed
    // address still takes its zero length byte.
    EXPECT_EQ(empty.encode(), bytes({1, 0x12, 0x34, 0, 0, 3}));

    IdentifyMessage m;
    m.listen_port = 4000;
    m.addresses = {Address("192.0.2.7", 4000), Address("2001:db8::1", 0x0102)};
    m.observed = Address("198.51.100.2", 0);
    m.has_observed = true;
    m.transports = 1;
    std::vector<uint8_t> expected =
        bytes({1, 0x0f, 0xa0, 2, 4, 192, 0, 2, 7, 0x0f, 0xa0, 16, 0x20, 0x01, 0x0d, 0xb8});
    // These 11 zeros and the 1 that follows complete the 16 bytes of 2001:db8::1, after the four
    // above. Next come its port, the observed entry with port 0, and the transports byte.
    for (int i = 0; i < 11; ++i) expected.push_back(0);
    for (int b : {1, 0x01, 0x02, 4, 198, 51, 100, 2, 0, 0, 1})
        expected.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(m.encode(), expected);

    std::optional<IdentifyMessage> back = IdentifyMessage::decode(ByteView(expected));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->listen_port, 4000);
    EXPECT_EQ(back->addresses, m.addresses);
    EXPECT_TRUE(back->has_observed);
    EXPECT_EQ(back->observed, m.observed);
    EXPECT_EQ(back->transports, 1);
}

TEST(IdentifyTest, EncodeSkipsUnusableAddressesAndStopsAt32) {
    IdentifyMessage m;
    for (int i = 0; i < 40; ++i)
        m.addresses.push_back(Address("10.0.0." + std::to_string(i), i < 5 ? 0 : 1000));
    m.addresses.insert(m.addresses.begin() + 6, Address("not an ip", 1000));
    std::optional<IdentifyMessage> back = IdentifyMessage::decode(ByteView(m.encode()));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->addresses.size(), 32u);
    EXPECT_EQ(back->addresses.front(), Address("10.0.0.5", 1000));
    EXPECT_EQ(back->addresses.back(), Address("10.0.0.36", 1000));
}

TEST(IdentifyTest, DecodeToleratesAMissingTransportsByteAndTrailingBytes) {
    // The message ends right after the zero observed length, and the absent transports byte reads
    // as 0.
    std::optional<IdentifyMessage> no_transports =
        IdentifyMessage::decode(ByteView(bytes({1, 0, 80, 0, 0})));
    ASSERT_TRUE(no_transports);
    EXPECT_EQ(no_transports->transports, 0);
    EXPECT_FALSE(no_transports->has_observed);
    std::optional<IdentifyMessage> trailing =
        IdentifyMessage::decode(ByteView(bytes({1, 0, 80, 0, 0, 2, 9, 9, 9})));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->transports, 2);
}

TEST(IdentifyTest, MalformedMessagesAreRefused) {
    // All 33 entries are well formed and the observed byte follows, so only the count can cause
    // the refusal.
    std::vector<uint8_t> too_many = bytes({1, 0, 0, 33});
    for (int i = 0; i < 33; ++i)
        for (int b : {4, 10, 0, 0, 1, 0, 80}) too_many.push_back(static_cast<uint8_t>(b));
    too_many.push_back(0);
    // The two length 6 cases carry all six bytes and a port, so nothing but the length is wrong.
    // Unlike the transports byte, the observed length byte is required even when the entries
    // before it are complete.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"three bytes", bytes({1, 0, 0})},
        {"version 2", bytes({2, 0, 0, 0, 0, 0})},
        {"33 entries", too_many},
        {"entry length 6", bytes({1, 0, 0, 1, 6, 1, 2, 3, 4, 5, 6, 0, 80, 0, 0})},
        {"truncated entry", bytes({1, 0, 0, 1, 4, 10, 0, 0, 1, 0})},
        {"no observed byte", bytes({1, 0, 0, 1, 4, 10, 0, 0, 1, 0, 80})},
        {"observed length 6", bytes({1, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0})},
        {"truncated observed", bytes({1, 0, 0, 0, 16, 1, 2, 3})},
    };
    for (const auto& [name, data] : cases)
        EXPECT_FALSE(IdentifyMessage::decode(ByteView(data))) << name;
}

TEST(NatStatusTest, MappingFollowsTheUnmatchedReports) {
    auto peer = [](uint8_t tag) {
        PeerId id;
        id.bytes.fill(tag);
        return id;
    };
    const Address a("203.0.113.5", 5000), b("203.0.113.5", 5001);
    struct Case {
        const char* name;
        std::vector<std::pair<Address, bool>> reports;
        NatMapping expected;
    };
    // Once an unmatched report exists, only unmatched ones decide. A single one is too few, even
    // beside three matched; two that agree mean endpoint-independent, and two that differ in port
    // alone mean endpoint-dependent.
    const std::vector<Case> cases = {
        {"none", {}, NatMapping::Unknown},
        {"only matched", {{a, true}, {b, true}}, NatMapping::Open},
        {"one unmatched, three matched",
         {{a, false}, {a, true}, {b, true}, {a, true}},
         NatMapping::Unknown},
        {"same unmatched endpoint", {{a, false}, {a, false}}, NatMapping::EndpointIndependent},
        {"different ports", {{a, false}, {b, false}}, NatMapping::EndpointDependent},
    };
    for (const Case& c : cases) {
        NatStatus nat;
        uint8_t tag = 1;
        for (const auto& [address, matched] : c.reports)
            nat.record_udp_observation(peer(tag++), address, matched);
        EXPECT_EQ(nat.udp_mapping(), c.expected) << c.name;
    }
    EXPECT_STREQ(to_string(NatMapping::EndpointIndependent), "endpoint-independent");
    EXPECT_STREQ(to_string(static_cast<NatMapping>(9)), "unknown");
}

TEST(NatStatusTest, EndpointsNewestFirstBoundedAndReset) {
    auto peer = [](int tag) {
        PeerId id;
        id.bytes[0] = static_cast<uint8_t>(tag);
        id.bytes[1] = 1;
        return id;
    };
    const Address a("203.0.113.5", 5000), b("203.0.113.6", 5000);
    NatStatus nat;
    nat.record_udp_observation(peer(1), a, false);
    nat.record_udp_observation(peer(2), b, false);
    nat.record_udp_observation(peer(3), a, false);
    // The reports came as a, b, a: the latest puts a in front, and it is listed once.
    EXPECT_EQ(nat.external_udp_endpoints(), (std::vector<Address>{a, b}));
    nat.record_udp_observation(peer(4), Address("203.0.113.7", 0), false);  // no port: ignored
    EXPECT_EQ(nat.observation_count(), 3u);
    // Three held and fifty new would make 53, but only 32 are kept.
    for (int i = 10; i < 60; ++i) nat.record_udp_observation(peer(i), a, false);
    EXPECT_EQ(nat.observation_count(), 32u);
    nat.forget(peer(1));
    // One fresh report is enough to move b ahead of a, which the fifty before it named.
    nat.record_udp_observation(peer(99), b, false);
    EXPECT_EQ(nat.external_udp_endpoints().front(), b);
    nat.reset();
    EXPECT_EQ(nat.observation_count(), 0u);
    EXPECT_EQ(nat.udp_mapping(), NatMapping::Unknown);
}

}  // namespace
}  // namespace libvell
