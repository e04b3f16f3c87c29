/*
 * Encrypts and decrypts AES-256-GCM through OpenSSL's EVP interface, in one call or as a stream,
 * and also fills buffers with random bytes and wipes memory. A stream has a fixed order: the
 * constructor checks sizes and feeds the additional data, update() passes the payload through, and
 * finish() produces or checks the tag. Failures of setup and update() stay in status_, which later
 * calls test first. aesGcmSeal() and aesGcmOpen() run that same sequence on a local stream object.
 * aesGcmDecryptAt() stands apart: it decrypts a range from a given offset in counter mode, without
 * a tag.
 */
#include "platform/crypto/aes_gcm.h"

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

// OpenSSL reads the key through a bare pointer, so its length has to be checked here.
// aesGcmDecryptAt() also relies on the nonce being 12 bytes, which leaves four of its 16-byte
// counter block for the block number.
bool validParameters(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    return key.size() == kAesGcmKeySize && nonce.size() == kAesGcmNonceSize;
}

// Both run the way the context was set up: sealing or opening.
bool feedAad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad) {
    for (size_t done = 0; done < aad.size();) {
        int n = static_cast<int>(std::min(kSlice, aad.size() - done));
        int out = 0;
        // The null output pointer tells EVP that these bytes are additional data: covered by the
        // tag, but not encrypted.
        if (EVP_CipherUpdate(ctx, nullptr, &out, aad.data() + done, n) != 1) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool transform(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
    for (size_t done = 0; done < in.size();) {
        int n = static_cast<int>(std::min(kSlice, in.size() - done));
        int written = 0;
        // GCM and counter mode give out as many bytes as they take in, so another count is a
        // failure. The equality also lets `done` index both buffers.
        if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, n) != 1 || written != n)
            return false;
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
    return "unknown cipher status";
}

bool secureRandom(std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
        int n = static_cast<int>(std::min(kSlice, out.size() - done));
        if (RAND_bytes(out.data() + done, n) != 1) {
            // Zeroes the slices already filled too, so a failure leaves no partly random buffer
            // behind.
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
    AesGcmStreamSealer sealer(key, nonce, aad);
    // Wrong sizes surface here: the constructor stored its error, so update() returns false at
    // once, even for empty plaintext.
    if (!sealer.update(plaintext, ciphertextOut)) return sealer.status();
    return sealer.finish(tagOut);
}

CipherStatus aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                        std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                        std::span<const uint8_t> tag, uint8_t* plaintextOut) {
    // Before anything is written: `plaintextOut` may be the caller's own ciphertext.
    if (!validParameters(key, nonce) || tag.size() != kAesGcmTagSize)
        return CipherStatus::invalidParameters;
    AesGcmStreamOpener opener(key, nonce, aad);
    const CipherStatus status =
        opener.update(ciphertext, plaintextOut) ? opener.finish(tag) : opener.status();
    // update() writes plaintext before finish() has checked the tag, so after a failure the whole
    // output is zeroed. When decrypting in place, this destroys the caller's ciphertext as well.
    if (status != CipherStatus::ok) wipe(plaintextOut, ciphertext.size());
    return status;
}

void wipe(void* data, size_t size) {
    // Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimiser when the memory is
    // never read again.
    if (data && size) OPENSSL_cleanse(data, size);
}

struct AesGcmStream::State {
    // Null when the allocation fails; the AesGcmStream constructor turns that into
    // CipherStatus::failed.
    CipherContext ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

AesGcmStream::AesGcmStream(Direction direction, std::span<const uint8_t> key,
                           std::span<const uint8_t> nonce, std::span<const uint8_t> aad)
    : state_(new State) {
    if (!validParameters(key, nonce)) {
        status_ = CipherStatus::invalidParameters;
        return;
    }
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    const int encrypt = direction == Direction::seal ? 1 : 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce given, since that call reads as many nonce bytes as were set. Additional
    // data must go in before any payload.
    if (!ctx ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1 ||
        !feedAad(ctx, aad)) {
        status_ = CipherStatus::failed;
    }
}

AesGcmStream::~AesGcmStream() {
    delete state_;
}

// A failure is final: it is kept in status_, so further updates and finish() report it without
// touching the context. Output written before the failure stays in `out`.
bool AesGcmStream::update(std::span<const uint8_t> in, uint8_t* out) {
    if (status_ != CipherStatus::ok) return false;
    if (transform(state_->ctx.get(), in, out)) return true;
    status_ = CipherStatus::failed;
    return false;
}

CipherStatus AesGcmStreamSealer::finish(uint8_t (&tagOut)[kAesGcmTagSize]) {
    if (status_ != CipherStatus::ok) return status_;
    uint8_t end[16];
    int finalLen = 0;
    // GCM holds no bytes back, so the final call must yield none. The tag exists only after that
    // call.
    if (EVP_EncryptFinal_ex(state_->ctx.get(), end, &finalLen) != 1 || finalLen != 0 ||
        EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tagOut) != 1) {
        status_ = CipherStatus::failed;
    }
    return status_;
}

CipherStatus AesGcmStreamOpener::finish(std::span<const uint8_t> tag) {
    if (status_ != CipherStatus::ok) return status_;
    if (tag.size() != kAesGcmTagSize) return CipherStatus::invalidParameters;
    uint8_t tagCopy[kAesGcmTagSize];
    // The control call takes a non-const pointer, so it gets a copy instead of the caller's
    // read-only bytes.
    std::copy(tag.data(), tag.data() + kAesGcmTagSize, tagCopy);
    int finalLen = 0;
    if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tagCopy) !=
        1) {
        return CipherStatus::failed;
    }
    uint8_t end[16];
    // The expected tag has to be set by now, because this call compares it with the computed one.
    // Until it succeeds, the plaintext from update() is unverified.
    if (EVP_DecryptFinal_ex(state_->ctx.get(), end, &finalLen) != 1)
        return CipherStatus::authenticationFailed;
    return CipherStatus::ok;
}

// Gives random access to a GCM message without reading what comes before `offset`. No tag is
// checked, so `ok` says nothing about whether the bytes are authentic.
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
    // Offset 40, for example, lies in block 2, so the counter starts at 4 and 40 % 16 = 8
    // keystream bytes are skipped below.
    const uint32_t first = static_cast<uint32_t>(block + 2);
    for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Counter mode XORs the data with a keystream, so the encrypt direction decrypts too.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) != 1)
        return CipherStatus::failed;
    // Skip to the offset within its block by running the keystream over as many bytes.
    const size_t skip = static_cast<size_t>(offset % 16);
    if (skip > 0) {
        uint8_t scratch[16] = {};
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), scratch, &n, scratch, static_cast<int>(skip)) != 1)
            return CipherStatus::failed;
        // Encrypting zeros leaves the bare keystream in `scratch`, hence the wipe.
        wipe(scratch, sizeof scratch);
    }
    if (!transform(ctx.get(), in, out)) {
        wipe(out, in.size());
        return CipherStatus::failed;
    }
    return CipherStatus::ok;
}

}  // namespace platform
