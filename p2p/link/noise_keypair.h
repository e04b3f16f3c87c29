#pragma once

#include <cstdint>
#include <string>

namespace libvell {

// An X25519 key pair. Destroying it wipes the private key (stores the compiler cannot drop),
// the public key and the flag. Copies are independent and wiped on their own.
struct NoiseKeyPair {
    uint8_t private_key[32] = {};
    uint8_t public_key[32] = {};
    bool valid = false;

    NoiseKeyPair() = default;
    NoiseKeyPair(const NoiseKeyPair&) = default;
    NoiseKeyPair& operator=(const NoiseKeyPair&) = default;
    ~NoiseKeyPair() { clear(); }
    void clear();
};

// 32 bytes from the kernel's random source, clamped; public = X25519(private, 9). When the
// random source fails the pair stays invalid (all zero) and the result is false: a key is never
// made from a weak or predictable source.
[[nodiscard]] bool noise_generate_keypair(NoiseKeyPair& pair);

// The X25519 base-point multiple of a clamped copy of the private key; the copy is wiped.
void noise_derive_public_key(const uint8_t private_key[32], uint8_t public_key[32]);

// The first four bytes of a public key as 8 hex digits: enough to tell keys apart in a log.
std::string key_prefix(const uint8_t key[32]);

// Clears the low 3 bits of byte 0, clears bit 7 and sets bit 6 of byte 31.
void noise_clamp(uint8_t private_key[32]);

}  // namespace libvell
