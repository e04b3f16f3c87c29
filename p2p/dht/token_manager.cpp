/*
 * Issues and checks tokens without storing any: generate and verify both recompute the hash from
 * the address, the info-hash and a kept secret. Each first calls maybe_rotate, which brings the
 * two secrets up to the passed time; no timer does it.
 */
#include "p2p/dht/token_manager.h"

#include <vector>

#include "p2p/base/logger.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/crypto/sha1.h"

namespace libvell::dht {

TokenManager::Secret TokenManager::fresh_secret() {
    Secret s{};
    if (!crypto::secure_random_bytes(s.data(), s.size()))
        VELL_LOG(ERROR, "dht", "Could not make a token secret: the random source failed");
    return s;
}

void TokenManager::maybe_rotate(Nanos now) {
    if (!initialised_) {
        current_ = fresh_secret();
        // Until the first rotation both slots hold the same secret, so the second comparison in
        // verify adds nothing.
        previous_ = current_;
        last_rotation_ = now;
        initialised_ = true;
    } else if (now - last_rotation_ >= kRotation) {
        // The copy must come before the overwrite. With calls at 0, 10, 300 and 600 s, a token
        // made at 10 s matches current_, then previous_, then neither.
        previous_ = current_;
        current_ = fresh_secret();
        last_rotation_ = now;
    }
}

std::string TokenManager::compute(const Address& addr, const NodeId& info_hash,
                                  const Secret& secret) {
    std::vector<uint8_t> input(secret.begin(), secret.end());
    // The hashed input is 16 + 4 + 20 = 40 bytes for IPv4, 52 for IPv6.
    const size_t ip_len = addr.ip.is_v4() ? 4 : addr.ip.is_v6() ? 16 : 0;
    input.insert(input.end(), addr.ip.bytes.begin(),
                 addr.ip.bytes.begin() + static_cast<std::ptrdiff_t>(ip_len));
    input.insert(input.end(), info_hash.begin(), info_hash.end());
    return SHA1::hash_bytes(input);
}

std::string TokenManager::generate(const Address& addr, const NodeId& info_hash, Nanos now) {
    maybe_rotate(now);
    return compute(addr, info_hash, current_);
}

bool TokenManager::verify(const Address& addr, const NodeId& info_hash, const std::string& token,
                          Nanos now) {
    if (token.empty()) return false;
    maybe_rotate(now);
    return token == compute(addr, info_hash, current_) ||
           token == compute(addr, info_hash, previous_);
}

}  // namespace libvell::dht
