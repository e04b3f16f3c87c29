/*
 * Checks how a node id is bound to an IP address: its first 21 bits must match a CRC-32C taken
 * over the masked address and the low three bits of the id's last byte, called r here. Known
 * values pin the checksum first, then generated ids and addresses are altered a few bits at a time
 * to show which bits count. The remaining tests cover the public and nearness rules for addresses
 * and the hex text. Random generators have fixed seeds, so a failing round comes back on the next
 * run.
 */
#include "p2p/dht/node_id.h"

#include <gtest/gtest.h>

#include <random>

#include "p2p/base/json.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/tests/support/vector_file.h"

namespace libvell::dht {
namespace {

IpAddress ip(const char* text) {
    return *IpAddress::parse(text);
}

// Short text leaves zeros at the end of the id. More than 40 digits would write past its 20 bytes,
// since the copy has no bound.
NodeId id_from_hex(const std::string& hex) {
    NodeId id{};
    auto bytes = testing::from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

TEST(NodeId, Crc32cCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xE3069283u);
}

TEST(NodeId, PublishedExampleIdsVerify) {
    const auto doc = Json::parse(test_support::read_whole_file(
        test_support::source_dir() + "/p2p/tests/dht/vectors/bep42_node_ids.json"));
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_EQ(doc["rows"].size(), 5u);
    for (const Json& row : doc["rows"].as_array()) {
        SCOPED_TRACE(row["ip"].as_string());
        const NodeId id = id_from_hex(row["node_id"].as_string());
        const IpAddress addr = ip(row["ip"].as_string().c_str());
        EXPECT_EQ(id[19], row["rand"].as_int64());
        EXPECT_TRUE(verify_node_id_for_ip(id, addr));
        auto prefix = node_id_prefix_for_ip(addr, static_cast<uint8_t>(row["rand"].as_int64()));
        ASSERT_TRUE(prefix);
        const auto crc = testing::from_hex(row["crc32c"].as_string());
        EXPECT_EQ((*prefix)[0], crc[0]);
        EXPECT_EQ((*prefix)[1], crc[1]);
        // The prefix is two whole bytes and the top five bits of the third; the mask drops the
        // three bits a generated id fills at random.
        EXPECT_EQ((*prefix)[2], crc[2] & 0xF8);
    }
}

// Which bits of a generated id the check covers, and which address bits the mask keeps.
TEST(NodeId, GeneratedIdsBindExactlyTheCheckedBits) {
    std::mt19937 rng(42);
    for (const char* text : {"203.0.113.77", "8.8.4.4", "2001:db8:1234:5678::9", "2a00:1450::1"}) {
        SCOPED_TRACE(text);
        const IpAddress addr = ip(text);
        for (int round = 0; round < 50; ++round) {
            NodeId id{};
            ASSERT_TRUE(generate_node_id_from_ip(addr, id, rng));
            ASSERT_TRUE(verify_node_id_for_ip(id, addr));
            NodeId t = id;
            t[2] ^= 0x07;  // random bits below the checksum
            EXPECT_TRUE(verify_node_id_for_ip(t, addr));
            t = id;
            // Moves through bytes 3 to 18 as the rounds go on, reaching each at least three times
            // in 50 rounds. Byte 19 is left out because it holds r.
            t[3 + round % 16] ^= 0xFF;
            EXPECT_TRUE(verify_node_id_for_ip(t, addr));
            t = id;
            t[19] ^= 0xF8;  // bits of r that do not enter the checksum
            EXPECT_TRUE(verify_node_id_for_ip(t, addr));
            t = id;
            // Address and r are unchanged, so the expected 21 bits are too, and one flipped bit
            // among them must fail.
            t[0] ^= 0x01;
            EXPECT_FALSE(verify_node_id_for_ip(t, addr));
        }
    }
}

TEST(NodeId, MaskDecidesWhichAddressBitsMatter) {
    std::mt19937 rng(7);
    const IpAddress base = ip("203.0.113.77");
    int r_flips_rejected = 0;
    for (int round = 0; round < 200; ++round) {
        NodeId id{};
        ASSERT_TRUE(generate_node_id_from_ip(base, id, rng));
        // Bits the mask clears: the top six of byte 0, top four of byte 1, top two of byte 2.
        IpAddress same = base;
        // A non-public address passes without any check, so the altered one has to stay public for
        // the result to mean something.
        same.bytes[0] ^= 0x40;  // 139.240.177.77, still public
        same.bytes[1] ^= 0xF0;
        same.bytes[2] ^= 0xC0;
        EXPECT_TRUE(verify_node_id_for_ip(id, same));
        IpAddress other = base;
        other.bytes[3 - round % 2] ^= 0x01;  // a kept bit, last byte included
        EXPECT_FALSE(verify_node_id_for_ip(id, other)) << "round " << round;
        // r's low bits enter the checksum; 21 checked bits may collide now and then.
        NodeId t = id;
        t[19] ^= 0x01;
        r_flips_rejected += verify_node_id_for_ip(t, base) ? 0 : 1;
    }
    EXPECT_GE(r_flips_rejected, 195);
}

TEST(NodeId, NothingToCheckForNonPublicOrUnparsableAddresses) {
    NodeId any{};
    any.fill(0x5A);
    for (const char* text : {"10.0.0.1", "192.168.1.1", "::1", "fe80::1", "", "not-an-ip"})
        EXPECT_TRUE(verify_node_id_for_ip(any, std::string_view(text))) << text;
    EXPECT_TRUE(verify_node_id_for_ip(any, IpAddress{}));
    // The same id fails for a public address, so the passes above come from the addresses and not
    // from a lucky id.
    EXPECT_FALSE(verify_node_id_for_ip(any, ip("203.0.113.1")));
}

TEST(NodeId, GenerationNeedsAFamilyAndLeavesTheIdAlone) {
    std::mt19937 rng(1);
    NodeId id{};
    id.fill(0x11);
    EXPECT_FALSE(generate_node_id_from_ip(IpAddress{}, id, rng));
    NodeId expected{};
    expected.fill(0x11);
    EXPECT_EQ(id, expected);
}

TEST(NodeId, PublicRanges) {
    struct Case {
        const char* ip;
        bool is_public;
    };
    const Case cases[] = {
        {"100.63.255.255", true},
        {"100.64.0.1", false},
        {"100.128.0.0", true},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"169.254.3.4", false},
        {"0.1.2.3", false},
        {"127.0.0.1", false},
        {"::", false},
        {"::1", false},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"fec0::1", true},
        {"::2", true},
        {"2001:db8::1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_public_address(ip(c.ip)), c.is_public) << c.ip;
    EXPECT_FALSE(is_public_address(IpAddress{}));
}

TEST(NodeId, TooClose) {
    EXPECT_TRUE(ip_too_close(ip("203.0.113.5"), ip("203.0.113.200")));
    EXPECT_FALSE(ip_too_close(ip("203.0.113.5"), ip("203.0.114.5")));
    EXPECT_FALSE(ip_too_close(ip("203.0.113.5"), ip("::ffff:203.0.113.5")));
    // IPv6 nearness means the same first 64 bits: this pair differs from the fifth group on, the
    // next one in the last bit of the fourth.
    EXPECT_TRUE(ip_too_close(ip("2001:db8:1:2::1"), ip("2001:db8:1:2:ffff::9")));
    EXPECT_FALSE(ip_too_close(ip("2001:db8:1:2::1"), ip("2001:db8:1:3::1")));
    EXPECT_FALSE(ip_too_close(IpAddress{}, IpAddress{}));
}

TEST(NodeId, HexText) {
    NodeId id{};
    id.fill(0xAB);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "ab";
    EXPECT_EQ(node_id_to_hex(id), expected);
    // A first byte below 0x10 shows that its leading zero is kept; the short form is the first
    // four bytes.
    id[0] = 0x01;
    id[1] = 0x2f;
    EXPECT_EQ(node_id_short_hex(id), "012fabab");
}

}  // namespace
}  // namespace libvell::dht
