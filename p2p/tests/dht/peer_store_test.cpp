#include "p2p/dht/peer_store.h"

#include <gtest/gtest.h>

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

NodeId hash_of(uint32_t n) {
    NodeId h{};
    h[0] = uint8_t(n >> 16), h[1] = uint8_t(n >> 8), h[2] = uint8_t(n);
    return h;
}
Address peer(uint32_t n) {
    return Address(IpAddress::from_v4({10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}), 80);
}

TEST(PeerStore, OrderCapAndRefresh) {
    PeerStore s;
    for (uint32_t k = 0; k < 128; ++k) s.store(hash_of(1), peer(k), kT0);
    s.store(hash_of(1), peer(0), kT0 + from_seconds(5));  // refreshed, keeps its place
    EXPECT_EQ(s.get(hash_of(1), 3), (std::vector<Address>{peer(0), peer(1), peer(2)}));
    s.store(hash_of(1), peer(500), kT0);  // the 129th pushes out the first stored
    auto all = s.get(hash_of(1), 1000);
    ASSERT_EQ(all.size(), 128u);
    EXPECT_EQ(all.front(), peer(1));
    EXPECT_EQ(all.back(), peer(500));
    EXPECT_TRUE(s.get(hash_of(2), 10).empty());
    // Same IP, other port: another peer.
    s.store(hash_of(3), Address(peer(1).ip, 81), kT0);
    s.store(hash_of(3), peer(1), kT0);
    EXPECT_EQ(s.get(hash_of(3), 10).size(), 2u);
}

TEST(PeerStore, ExpiryAtThirtyMinutes) {
    PeerStore s;
    s.store(hash_of(1), peer(1), kT0);
    s.store(hash_of(1), peer(2), kT0 + from_seconds(1));
    s.store(hash_of(2), peer(3), kT0);
    s.expire(kT0 + from_seconds(1800));
    EXPECT_EQ(s.get(hash_of(1), 10).size(), 2u);
    s.expire(kT0 + from_seconds(1801));
    EXPECT_EQ(s.get(hash_of(1), 10), std::vector<Address>{peer(2)});
    EXPECT_TRUE(s.get(hash_of(2), 10).empty());
    EXPECT_EQ(s.hash_count(), 1u);
}

// Announces for ever new hashes do not grow the store past its bound; the earliest hash leaves.
TEST(PeerStore, BoundedNumberOfHashes) {
    PeerStore s;
    for (uint32_t k = 0; k < PeerStore::kMaxHashes + 5; ++k) s.store(hash_of(k), peer(k), kT0);
    EXPECT_EQ(s.hash_count(), PeerStore::kMaxHashes);
    EXPECT_TRUE(s.get(hash_of(4), 1).empty());
    EXPECT_EQ(s.get(hash_of(5), 1).size(), 1u);
    s.expire(kT0 + from_seconds(1801));
    EXPECT_EQ(s.hash_count(), 0u);
    s.store(hash_of(1), peer(1), kT0);  // the order index was emptied with the hashes
    EXPECT_EQ(s.hash_count(), 1u);
}

}  // namespace
}  // namespace libvell::dht
