// vell-test-labels: unit
#include "p2p/link/peer_id.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "p2p/link/noise_keypair.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

// 8 + 56 digits make the 64 that 32 bytes need. Either case is read, but lower case is what gets
// written, so text from to_hex can be compared directly.
TEST(PeerId, HexRoundTripAndCase) {
    const std::string lower = "0001abff" + std::string(56, 'e');
    std::string upper = lower;
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto a = PeerId::from_hex(lower), b = PeerId::from_hex(upper);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(lower, b->to_hex());
    EXPECT_EQ("0001abff", a->short_hex());
    EXPECT_FALSE(a->is_zero());
    EXPECT_TRUE(PeerId{}.is_zero());
}

TEST(PeerId, RejectsMalformedText) {
    const std::string good(64, 'a');
    // One digit short, one too many, a non-hex letter at the last and at the first place, and
    // empty text.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                   good.substr(0, 63) + "g", "g" + good.substr(1), std::string()}) {
        EXPECT_FALSE(PeerId::from_hex(bad)) << bad;
    }
}

TEST(PeerId, FromBytesNeedsExactlyThirtyTwo) {
    // 33 bytes, so that the view that is one too long still lies inside the vector.
    std::vector<uint8_t> bytes(33, 7);
    EXPECT_FALSE(PeerId::from_bytes(ByteView(bytes.data(), 31)));
    EXPECT_FALSE(PeerId::from_bytes(ByteView(bytes.data(), 33)));
    auto id = PeerId::from_bytes(ByteView(bytes.data(), 32));
    ASSERT_TRUE(id);
    EXPECT_EQ(std::vector<uint8_t>(32, 7),
              std::vector<uint8_t>(id->bytes.begin(), id->bytes.end()));
}

TEST(PeerId, IsTheDigestOfThePublicKeyAndDiffersPerKey) {
    NoiseKeyPair a, b;
    ASSERT_TRUE(noise_generate_keypair(a));
    ASSERT_TRUE(noise_generate_keypair(b));
    uint8_t digest[32];
    // The id is the plain SHA-256 of the 32 raw key bytes, so anyone who has the key can recompute
    // it.
    vell_sha256_hash(digest, a.public_key, 32);
    PeerId ida = PeerId::from_public_key(a.public_key, 32),
           idb = PeerId::from_public_key(b.public_key, 32);
    EXPECT_EQ(0, std::memcmp(digest, ida.data(), 32));
    EXPECT_NE(ida, idb);
    // Inserting one id twice leaves two entries, which needs the hash and equality to agree.
    std::unordered_set<PeerId, PeerId::Hash> set{ida, idb, ida};
    EXPECT_EQ(2u, set.size());
}

// As signed bytes 0x80 would be -128 and sort before 0x7f.
TEST(PeerId, OrdersAsUnsignedBytes) {
    PeerId low, high;
    low.bytes[0] = 0x7f;
    high.bytes[0] = 0x80;
    EXPECT_LT(low, high);
    EXPECT_FALSE(high < low);
}

}  // namespace
}  // namespace libvell
