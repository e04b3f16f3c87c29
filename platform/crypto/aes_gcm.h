#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
[[nodiscard]] bool secureRandom(std::span<uint8_t> out);

// AES-256-GCM (NIST SP 800-38D), 96-bit nonce, 128-bit tag, in one pass over the whole input.
// `ciphertextOut` receives plaintext.size bytes (it may be the plaintext's own buffer).
[[nodiscard]] CipherStatus aesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> aad,
                                      std::span<const uint8_t> plaintext, uint8_t* ciphertextOut,
                                      uint8_t (&tagOut)[kAesGcmTagSize]);

// The inverse. On any failure `plaintextOut` (ciphertext.size bytes) is wiped before returning,
// so unauthenticated plaintext never escapes.
[[nodiscard]] CipherStatus aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> aad,
                                      std::span<const uint8_t> ciphertext,
                                      std::span<const uint8_t> tag, uint8_t* plaintextOut);

// AES-256-GCM in pieces, for inputs too large to hold at once: the cipher context and the
// pieces run through it, the same whichever way; the sealer and the opener below differ only in
// how they end.
class AesGcmStream {
  public:
    ~AesGcmStream();
    AesGcmStream(const AesGcmStream&) = delete;
    AesGcmStream& operator=(const AesGcmStream&) = delete;

    // invalidParameters or failed when the cipher could not be set up.
    CipherStatus status() const { return status_; }
    // Encrypts or decrypts `in` into `out` (in.size bytes; may be the same buffer).
    [[nodiscard]] bool update(std::span<const uint8_t> in, uint8_t* out);

  protected:
    enum class Direction { seal, open };
    AesGcmStream(Direction direction, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                 std::span<const uint8_t> aad);

    struct State;
    State* state_ = nullptr;
    CipherStatus status_ = CipherStatus::ok;
};

// Encryption: the same ciphertext and tag as aesGcmSeal() over the pieces put together.
class AesGcmStreamSealer : public AesGcmStream {
  public:
    AesGcmStreamSealer(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> aad)
        : AesGcmStream(Direction::seal, key, nonce, aad) {}
    [[nodiscard]] CipherStatus finish(uint8_t (&tagOut)[kAesGcmTagSize]);
};

// Decryption. The plaintext that update() hands out is unauthenticated until finish() returns
// ok: the caller keeps it where nobody else can read it and discards all of it on any other
// status.
class AesGcmStreamOpener : public AesGcmStream {
  public:
    AesGcmStreamOpener(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> aad)
        : AesGcmStream(Direction::open, key, nonce, aad) {}
    [[nodiscard]] CipherStatus finish(std::span<const uint8_t> tag);
};

// Decrypts `in`, the ciphertext found at `offset` in a GCM ciphertext, into `out` without
// authenticating anything: GCM encrypts in counter mode, so any stretch can be read alone.
// Only for looking into a ciphertext already authenticated as a whole (or to learn whether a
// key fits at all); never hand the bytes on as the plaintext.
[[nodiscard]] CipherStatus aesGcmDecryptAt(std::span<const uint8_t> key,
                                           std::span<const uint8_t> nonce, uint64_t offset,
                                           std::span<const uint8_t> in, uint8_t* out);

// Zeroes memory in a way the compiler cannot drop.
void wipe(void* data, size_t size);

}  // namespace platform
