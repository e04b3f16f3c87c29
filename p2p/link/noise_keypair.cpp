/*
 * Makes X25519 key pairs and derives public keys from private ones. Both paths clamp the private
 * scalar before multiplying it by the base point, so the same private bytes give the same public
 * key either way.
 */
#include "p2p/link/noise_keypair.h"

#include <cstring>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/crypto/wipe.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

const uint8_t kBasePoint[32] = {9};

}  // namespace

std::string key_prefix(const uint8_t key[32]) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // High digit first: a byte 0x3f gives "3f".
        out += digits[key[i] >> 4];
        out += digits[key[i] & 15];
    }
    return out;
}

void NoiseKeyPair::clear() {
    crypto::wipe(private_key, sizeof private_key);
    crypto::wipe(public_key, sizeof public_key);
    crypto::wipe(&valid, sizeof valid);
}

// The scalar becomes a multiple of 8 with bit 254 as its top bit: 0xff in byte 0 turns into 0xf8,
// and 0xff in byte 31 into 0x7f.
void noise_clamp(uint8_t k[32]) {
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

bool noise_generate_keypair(NoiseKeyPair& pair) {
    pair.clear();
    if (!crypto::secure_random_bytes(pair.private_key, 32)) {
        VELL_LOG(ERROR, "noise", "Random source failed: no key pair generated");
        return false;
    }
    noise_clamp(pair.private_key);
    vell_curve25519_donna(pair.public_key, pair.private_key, kBasePoint);
    // Set last, so a pair marked valid holds both keys.
    pair.valid = true;
    VELL_LOG(DEBUG, "noise",
             "Generated static keypair (pub: " + key_prefix(pair.public_key) + "...)");
    return true;
}

void noise_derive_public_key(const uint8_t private_key[32], uint8_t public_key[32]) {
    uint8_t copy[32];
    std::memcpy(copy, private_key, 32);
    noise_clamp(copy);
    vell_curve25519_donna(public_key, copy, kBasePoint);
    crypto::wipe(copy, sizeof copy);
    VELL_LOG(DEBUG, "noise",
             "Derived public key from private key (pub: " + key_prefix(public_key) + "...)");
}

}  // namespace libvell
