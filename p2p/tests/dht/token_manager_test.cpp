/*
 * Checks which inputs a token is bound to and how long it stays valid. Tokens come from generate
 * and go back through verify along with an address, a hash and a time. Time is an argument, so the
 * tests step through rotations without waiting. Calls on one manager share its current and
 * previous secrets, which makes their order part of each test.
 */
#include "p2p/dht/token_manager.h"

#include <gtest/gtest.h>

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

Address at(const char* ip, uint16_t port) {
    // The parse result is dereferenced unchecked, so ip must be a valid literal address.
    return Address(*IpAddress::parse(ip), port);
}
NodeId hash_of(uint8_t b) {
    NodeId h;
    h.fill(b);
    return h;
}

TEST(TokenManager, BoundToIpAndHashNotPort) {
    TokenManager tm;
    const std::string token = tm.generate(at("192.0.2.1", 1000), hash_of(1), kT0);
    // Two characters for each of the 20 bytes of a SHA-1 digest.
    EXPECT_EQ(token.size(), 40u);
    EXPECT_TRUE(tm.verify(at("192.0.2.1", 1000), hash_of(1), token, kT0));
    EXPECT_TRUE(tm.verify(at("192.0.2.1", 2000), hash_of(1), token, kT0))
        << "any port of the same IP";
    EXPECT_FALSE(tm.verify(at("192.0.2.2", 1000), hash_of(1), token, kT0));
    EXPECT_FALSE(tm.verify(at("192.0.2.1", 1000), hash_of(2), token, kT0));
    EXPECT_FALSE(tm.verify(at("2001:db8::1", 1000), hash_of(1), token, kT0));
    EXPECT_FALSE(tm.verify(at("192.0.2.1", 1000), hash_of(1), token.substr(1), kT0));
    // The token is the SHA-1 of secret, address bytes and hash: the same inputs give it again.
    TokenManager::Secret secret{};
    EXPECT_EQ(TokenManager::compute(at("192.0.2.1", 1), hash_of(1), secret),
              TokenManager::compute(at("192.0.2.1", 9), hash_of(1), secret));
    // An address left unset must not give the same token as the real address 0.0.0.0.
    EXPECT_NE(TokenManager::compute(Address(), hash_of(1), secret),
              TokenManager::compute(at("0.0.0.0", 1), hash_of(1), secret));
}

TEST(TokenManager, LivesAcrossOneRotationNotTwo) {
    TokenManager tm;
    const Address a = at("198.51.100.7", 6881);
    const std::string token = tm.generate(a, hash_of(3), kT0);
    EXPECT_TRUE(tm.verify(a, hash_of(3), token, kT0 + from_seconds(299)));
    EXPECT_TRUE(
        tm.verify(a, hash_of(3), token, kT0 + from_seconds(300)));  // rotated once: previous
    EXPECT_TRUE(tm.verify(a, hash_of(3), token, kT0 + from_seconds(599)));
    EXPECT_FALSE(tm.verify(a, hash_of(3), token, kT0 + from_seconds(600)));  // second rotation

    // One rotation however long the pause: the secret that was previous is gone.
    TokenManager late;
    const std::string early = late.generate(a, hash_of(3), kT0);
    late.maybe_rotate(kT0 + from_seconds(300));
    // The rotation at 300 made the first secret the previous one. This call comes 900 seconds
    // later and rotates once more, which drops it.
    EXPECT_FALSE(late.verify(a, hash_of(3), early, kT0 + from_seconds(1200)));

    // An empty token is refused without rotating.
    TokenManager quiet;
    const std::string first = quiet.generate(a, hash_of(4), kT0);
    EXPECT_FALSE(quiet.verify(a, hash_of(4), "", kT0 + from_seconds(300)));
    // Had the refused call at 300 rotated, this would be made with a new secret and differ from
    // first. Asking at 299 keeps generate itself from rotating.
    EXPECT_EQ(quiet.generate(a, hash_of(4), kT0 + from_seconds(299)), first);
}

}  // namespace
}  // namespace libvell::dht
