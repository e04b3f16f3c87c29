#pragma once

#include "p2p/base/byte_view.h"

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr size_t kAesGcmKeySize = 32;    // AES-256
inline constexpr size_t kAesGcmNonceSize = 12;  // the only nonce length accepted
inline constexpr size_t kAesGcmTagSize = 16;

enum class CipherStatus {
    ok,
    authenticationFailed,  // wrong key or any altered byte: no plaintext is returned
    invalidParameters,     // key or nonce of the wrong length
    failed,                // the cipher library itself failed
};

// The cipher's own description of a status ("authentication failure", ...).
const char* describe(CipherStatus status);

// Fills `out` from the system's secure random generator. False on failure, in which case the
// bytes must not be used (never a weak key or nonce).
[[nodiscard]] bool secureRandom(libvell::ByteSpan out);

// AES-256-GCM (NIST SP 800-38D), 96-bit nonce, 128-bit tag, in one pass over the whole input.
// `ciphertextOut` receives plaintext.size bytes (it may be the plaintext's own buffer).
[[nodiscard]] CipherStatus aesGcmSeal(libvell::ByteView key, libvell::ByteView nonce, libvell::ByteView aad,
                                      libvell::ByteView plaintext, uint8_t* ciphertextOut,
                                      uint8_t (&tagOut)[kAesGcmTagSize]);

// The inverse. On any failure `plaintextOut` (ciphertext.size bytes) is wiped before returning,
// so unauthenticated plaintext never escapes.
[[nodiscard]] CipherStatus aesGcmOpen(libvell::ByteView key, libvell::ByteView nonce, libvell::ByteView aad,
                                      libvell::ByteView ciphertext, libvell::ByteView tag, uint8_t* plaintextOut);

// Zeroes memory in a way the compiler cannot drop.
void wipe(void* data, size_t size);

}  // namespace platform
