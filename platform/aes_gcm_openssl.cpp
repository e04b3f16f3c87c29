/*
 * Runs AES-256-GCM through OpenSSL's EVP interface: whole messages in one call, streams in pieces,
 * and decryption from an arbitrary byte offset using plain counter mode. Both the one-shot
 * functions and the stream classes set up a context in the same order (cipher, nonce length, key
 * and nonce, additional data), pass the message through one slicing helper and deal with the tag
 * last. A stream object reports setup trouble through a stored status, which its later calls check
 * before touching the context. Helpers for random bytes and for clearing memory complete the set.
 */
#include "platform/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes int lengths; larger inputs go through in slices.
constexpr size_t kSlice = size_t{1} << 30;

bool validParameters(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    return key.size() == kAesGcmKeySize && nonce.size() == kAesGcmNonceSize;
}

// A null output pointer is what tells EVP that the input is additional data rather than message
// text. It has to run after the key and nonce are set and before the first message byte. Empty
// data makes no EVP call and succeeds.
bool feedAad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad, bool encrypt) {
    for (size_t done = 0; done < aad.size();) {
        int n = static_cast<int>(std::min(kSlice, aad.size() - done));
        int out = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out, aad.data() + done, n)
                         : EVP_DecryptUpdate(ctx, nullptr, &out, aad.data() + done, n);
        if (ok != 1) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// GCM and CTR are stream modes, so every update yields exactly as many bytes as it takes; that is
// why one offset serves both buffers and why a differing count is a failure. `out` needs room for
// in.size() bytes, and `encrypt` must match the direction the context was initialised for. An
// input of 2.5 GiB goes through as 1 + 1 + 0.5 GiB.
bool transform(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out, bool encrypt) {
    for (size_t done = 0; done < in.size();) {
        int n = static_cast<int>(std::min(kSlice, in.size() - done));
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, n)
                         : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, n);
        if (ok != 1 || written != n) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* describe(CipherStatus status) {
    switch (status) {
        case CipherStatus::ok:
            return "success";
        case CipherStatus::authenticationFailed:
            return "The operation couldn't be completed. (authentication failure)";
        case CipherStatus::invalidParameters:
            return "The operation couldn't be completed. (incorrect parameter size)";
        case CipherStatus::failed:
            return "The operation couldn't be completed. (cipher failure)";
    }
    // Reached only by a value outside the cases above. With no default label, a compiler can warn
    // when a new enumerator has no text.
    return "unknown cipher status";
}

bool secureRandom(std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
        int n = static_cast<int>(std::min(kSlice, out.size() - done));
        if (RAND_bytes(out.data() + done, n) != 1) {
            // Clears the whole buffer, including slices already filled, so a failure never leaves
            // partly random output that could pass for a key or nonce.
            wipe(out.data(), out.size());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

CipherStatus aesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                        std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                        uint8_t* ciphertextOut, uint8_t (&tagOut)[kAesGcmTagSize]) {
    if (!validParameters(key, nonce)) return CipherStatus::invalidParameters;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int finalLen = 0;
    // The first init call picks the cipher without a key, because the nonce length must be set
    // before the nonce is loaded by the second. The || chain stops at the first step that fails.
    // GCM has no padding, so the final call must add 0 bytes, and the tag can be read only after
    // it.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !feedAad(ctx.get(), aad, true) || !transform(ctx.get(), plaintext, ciphertextOut, true) ||
        EVP_EncryptFinal_ex(ctx.get(), ciphertextOut + plaintext.size(), &finalLen) != 1 ||
        finalLen != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tagOut) != 1) {
        return CipherStatus::failed;
    }
    return CipherStatus::ok;
}

// Plaintext is written to the caller's buffer before the tag has been compared, so both failure
// paths after setup begins clear that buffer. Only a result of ok means that its contents are
// authentic.
CipherStatus aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                        std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                        std::span<const uint8_t> tag, uint8_t* plaintextOut) {
    if (!validParameters(key, nonce) || tag.size() != kAesGcmTagSize)
        return CipherStatus::invalidParameters;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The control call takes a non-const pointer, while the caller's tag is read-only. The size
    // check above guarantees that the copy fits.
    uint8_t tagCopy[kAesGcmTagSize];
    std::copy(tag.begin(), tag.end(), tagCopy);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !feedAad(ctx.get(), aad, false) || !transform(ctx.get(), ciphertext, plaintextOut, false) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tagCopy) != 1) {
        wipe(plaintextOut, ciphertext.size());
        return CipherStatus::failed;
    }
    int finalLen = 0;
    // The tag comparison happens in this call, so a failure here is reported as an authentication
    // failure, apart from the setup and processing errors above.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintextOut + ciphertext.size(), &finalLen) != 1) {
        wipe(plaintextOut, ciphertext.size());
        return CipherStatus::authenticationFailed;
    }
    return CipherStatus::ok;
}

void wipe(void* data, size_t size) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again. A null pointer or zero size is a no-op, so callers need no check.
    if (data && size) OPENSSL_cleanse(data, size);
}

struct AesGcmStreamOpener::State {
    CipherContext ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

// A constructor cannot return a status, so a failure is stored in status_ and surfaces from
// update() and finish(). The additional data is taken here in full because GCM needs it ahead of
// any ciphertext.
AesGcmStreamOpener::AesGcmStreamOpener(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> aad)
    : state_(new State) {
    if (!validParameters(key, nonce)) {
        status_ = CipherStatus::invalidParameters;
        return;
    }
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !feedAad(ctx, aad, false)) {
        status_ = CipherStatus::failed;
    }
}

AesGcmStreamOpener::~AesGcmStreamOpener() {
    // Needs the complete State defined above: deleting it runs the smart pointer that frees the
    // EVP context.
    delete state_;
}

// Bytes handed out here are not yet authenticated; the caller must treat them as provisional until
// finish() returns ok.
bool AesGcmStreamOpener::update(std::span<const uint8_t> in, uint8_t* out) {
    if (status_ != CipherStatus::ok) return false;
    if (transform(state_->ctx.get(), in, out, false)) return true;
    // After a failed update the position in the stream is uncertain, so the failure sticks and
    // later calls are refused.
    status_ = CipherStatus::failed;
    return false;
}

CipherStatus AesGcmStreamOpener::finish(std::span<const uint8_t> tag) {
    if (status_ != CipherStatus::ok) return status_;
    // A tag of the wrong size is rejected before the context is touched and leaves status_
    // unchanged.
    if (tag.size() != kAesGcmTagSize) return CipherStatus::invalidParameters;
    uint8_t tagCopy[kAesGcmTagSize];
    std::copy(tag.data(), tag.data() + kAesGcmTagSize, tagCopy);
    int finalLen = 0;
    if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tagCopy) !=
        1) {
        return CipherStatus::failed;
    }
    // The final call wants an output pointer, though GCM has no bytes left to write; one block of
    // scratch serves.
    uint8_t end[16];
    if (EVP_DecryptFinal_ex(state_->ctx.get(), end, &finalLen) != 1)
        return CipherStatus::authenticationFailed;
    return CipherStatus::ok;
}

struct AesGcmStreamSealer::State {
    CipherContext ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

AesGcmStreamSealer::AesGcmStreamSealer(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> aad)
    : state_(new State) {
    if (!validParameters(key, nonce)) {
        status_ = CipherStatus::invalidParameters;
        return;
    }
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !feedAad(ctx, aad, true)) {
        status_ = CipherStatus::failed;
    }
}

AesGcmStreamSealer::~AesGcmStreamSealer() {
    delete state_;
}

bool AesGcmStreamSealer::update(std::span<const uint8_t> in, uint8_t* out) {
    if (status_ != CipherStatus::ok) return false;
    if (transform(state_->ctx.get(), in, out, true)) return true;
    status_ = CipherStatus::failed;
    return false;
}

// Ends the message and fetches the tag, which exists only once the final call has succeeded. A
// failure is kept in status_, and an earlier one is returned without touching `tagOut`.
CipherStatus AesGcmStreamSealer::finish(uint8_t (&tagOut)[kAesGcmTagSize]) {
    if (status_ != CipherStatus::ok) return status_;
    uint8_t end[16];
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(state_->ctx.get(), end, &finalLen) != 1 || finalLen != 0 ||
        EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tagOut) != 1) {
        status_ = CipherStatus::failed;
    }
    return status_;
}

// Decrypts a range without reading what precedes it, since each counter block depends only on its
// position. No tag is involved, so ok says that the bytes were decrypted, not that they are
// authentic.
CipherStatus aesGcmDecryptAt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             uint64_t offset, std::span<const uint8_t> in, uint8_t* out) {
    if (!validParameters(key, nonce)) return CipherStatus::invalidParameters;
    if (in.empty()) return CipherStatus::ok;
    // With a 96-bit nonce the first block of the message is encrypted under the counter block
    // nonce || 2 (big-endian), and each block after it under the next value. GCM never carries
    // into the nonce (a message is at most 2^32 - 2 blocks), so neither may this.
    const uint64_t block = offset / 16;
    if (block + (in.size() + 15) / 16 + 1 > 0xffffffffu) return CipherStatus::invalidParameters;
    uint8_t counter[16];
    std::copy(nonce.begin(), nonce.end(), counter);
    // For offset 40, block is 2 and the counter starts at 4; the loop stores it as the bytes 0, 0,
    // 0, 4 after the 12 nonce bytes. The remaining 40 % 16 = 8 bytes are skipped below.
    const uint32_t first = static_cast<uint32_t>(block + 2);
    for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) != 1)
        return CipherStatus::failed;
    // Skip to the offset within its block by running the keystream over as many bytes.
    const size_t skip = static_cast<size_t>(offset % 16);
    if (skip > 0) {
        uint8_t scratch[16] = {};
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), scratch, &n, scratch, static_cast<int>(skip)) != 1)
            return CipherStatus::failed;
        // Encrypting zeros leaves the keystream itself in scratch, so it is cleared.
        wipe(scratch, sizeof scratch);
    }
    // Counter mode applies the same XOR in both directions, so decryption runs as encryption,
    // matching how the context was initialised.
    if (!transform(ctx.get(), in, out, true)) {
        wipe(out, in.size());
        return CipherStatus::failed;
    }
    return CipherStatus::ok;
}

}  // namespace platform
