/*
 * Hashes a byte stream in 64-byte blocks. Update tops up a partly filled buffer, compresses whole
 * blocks straight from the input and keeps the tail; finalising pads that tail and reads the
 * digest from the five state words. Between public calls the buffer holds fewer than 64 bytes,
 * which the padding relies on. Compression goes through a dispatcher that chooses the hardware or
 * the portable routine at run time.
 */
#include "p2p/crypto/sha1.h"

#include <cstring>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/load_store.h"

namespace libvell {

namespace crypto {

// Rounds unrolled with the variables renamed instead of moved, and the message schedule kept
// in a rolling window of 16 words.
#define VELL_SHA1_W(i) \
    (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// One round in place: e becomes the next round's a, so the next call passes the same five
// variables shifted by one position. The argument wi is expanded once, which matters because
// VELL_SHA1_W writes to the window.
#define VELL_SHA1_STEP(a, b, c, d, e, f, k, wi) \
    do {                                        \
        e += rotl32(a, 5) + (f) + (k) + (wi);   \
        b = rotl32(b, 30);                      \
    } while (0)
// Bitwise choice without a NOT: takes the bit of c where b is 1 and the bit of d where b is 0.
#define VELL_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VELL_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define VELL_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// After five rounds each variable is back in its starting role, so groups can follow one another
// without any renaming between them.
#define VELL_SHA1_FIVE(i, F, k, W)                            \
    VELL_SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W(i));       \
    VELL_SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W((i) + 1)); \
    VELL_SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W((i) + 2)); \
    VELL_SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W((i) + 3)); \
    VELL_SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W((i) + 4))
#define VELL_SHA1_LOADED(i) w[i]

void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    uint32_t w[16];
    while (blocks-- > 0) {
        for (int i = 0; i < 16; ++i) w[i] = load32_be(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        VELL_SHA1_FIVE(0, VELL_SHA1_F1, 0x5a827999, VELL_SHA1_LOADED);
        VELL_SHA1_FIVE(5, VELL_SHA1_F1, 0x5a827999, VELL_SHA1_LOADED);
        VELL_SHA1_FIVE(10, VELL_SHA1_F1, 0x5a827999, VELL_SHA1_LOADED);
        // Sixteen is not a multiple of five, so this group is written out: round 15 uses the last
        // loaded word and round 16 the first computed one. VELL_SHA1_W(16) overwrites w[0] from
        // w[13], w[8], w[2] and w[0], so the rounds must run in order.
        VELL_SHA1_STEP(a, b, c, d, e, VELL_SHA1_F1(b, c, d), 0x5a827999, w[15]);
        VELL_SHA1_STEP(e, a, b, c, d, VELL_SHA1_F1(a, b, c), 0x5a827999, VELL_SHA1_W(16));
        VELL_SHA1_STEP(d, e, a, b, c, VELL_SHA1_F1(e, a, b), 0x5a827999, VELL_SHA1_W(17));
        VELL_SHA1_STEP(c, d, e, a, b, VELL_SHA1_F1(d, e, a), 0x5a827999, VELL_SHA1_W(18));
        VELL_SHA1_STEP(b, c, d, e, a, VELL_SHA1_F1(c, d, e), 0x5a827999, VELL_SHA1_W(19));
        VELL_SHA1_FIVE(20, VELL_SHA1_F2, 0x6ed9eba1, VELL_SHA1_W);
        VELL_SHA1_FIVE(25, VELL_SHA1_F2, 0x6ed9eba1, VELL_SHA1_W);
        VELL_SHA1_FIVE(30, VELL_SHA1_F2, 0x6ed9eba1, VELL_SHA1_W);
        VELL_SHA1_FIVE(35, VELL_SHA1_F2, 0x6ed9eba1, VELL_SHA1_W);
        VELL_SHA1_FIVE(40, VELL_SHA1_F3, 0x8f1bbcdc, VELL_SHA1_W);
        VELL_SHA1_FIVE(45, VELL_SHA1_F3, 0x8f1bbcdc, VELL_SHA1_W);
        VELL_SHA1_FIVE(50, VELL_SHA1_F3, 0x8f1bbcdc, VELL_SHA1_W);
        VELL_SHA1_FIVE(55, VELL_SHA1_F3, 0x8f1bbcdc, VELL_SHA1_W);
        VELL_SHA1_FIVE(60, VELL_SHA1_F2, 0xca62c1d6, VELL_SHA1_W);
        VELL_SHA1_FIVE(65, VELL_SHA1_F2, 0xca62c1d6, VELL_SHA1_W);
        VELL_SHA1_FIVE(70, VELL_SHA1_F2, 0xca62c1d6, VELL_SHA1_W);
        VELL_SHA1_FIVE(75, VELL_SHA1_F2, 0xca62c1d6, VELL_SHA1_W);
        // Adding the working variables to the old state chains this block to the ones before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        data += 64;
    }
}

#undef VELL_SHA1_W
#undef VELL_SHA1_STEP
#undef VELL_SHA1_F1
#undef VELL_SHA1_F2
#undef VELL_SHA1_F3
#undef VELL_SHA1_FIVE
#undef VELL_SHA1_LOADED

void sha1_blocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
    if (cpu_features().sha_ni)
        sha1_blocks_shani(state, data, blocks);
    else
        sha1_blocks_portable(state, data, blocks);
}

}  // namespace crypto

void SHA1::reset() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    state_[4] = 0xc3d2e1f0;
    std::memset(buffer_, 0, sizeof buffer_);
    buffer_len_ = 0;
    total_len_ = 0;
    finalized_ = false;
}

// Needs a full buffer. Only the count is reset; the old bytes stay until later input or padding
// overwrites them.
void SHA1::process_block() {
    crypto::sha1_blocks(state_, buffer_, 1);
    buffer_len_ = 0;
}

// With 10 bytes buffered and 200 arriving, 54 complete the buffered block, 128 are compressed in
// place as two blocks and 18 stay in the buffer.
void SHA1::update(const uint8_t* data, size_t length) {
    if (finalized_ || length == 0) return;  // data may be null when length is 0
    total_len_ += length;
    if (buffer_len_ > 0) {
        const size_t take = length < kBlockSize - buffer_len_ ? length : kBlockSize - buffer_len_;
        std::memcpy(buffer_ + buffer_len_, data, take);
        buffer_len_ += take;
        data += take;
        length -= take;
        if (buffer_len_ < kBlockSize) return;
        process_block();
    }
    // Whole blocks straight from the caller's bytes, without copying them through the buffer.
    if (length >= kBlockSize) {
        crypto::sha1_blocks(state_, data, length / kBlockSize);
        // The mask rounds length down to a multiple of the block size, which works because 64 is a
        // power of two.
        data += length & ~(kBlockSize - 1);
        length &= kBlockSize - 1;
    }
    std::memcpy(buffer_, data, length);
    buffer_len_ = length;
}

// The marker byte always fits, since at most 63 bytes are buffered. The bit count needs bytes 56
// to 63: a 55-byte tail grows to 56 and fits in one block, while a 56-byte tail grows to 57 and
// needs a second block.
void SHA1::pad_and_compress() {
    const uint64_t bits = total_len_ * 8;
    buffer_[buffer_len_++] = 0x80;
    if (buffer_len_ > 56) {
        std::memset(buffer_ + buffer_len_, 0, kBlockSize - buffer_len_);
        process_block();
    }
    std::memset(buffer_ + buffer_len_, 0, 56 - buffer_len_);
    crypto::store64_be(buffer_ + 56, bits);
    process_block();
    finalized_ = true;
}

std::string SHA1::finalize() {
    if (finalized_) return {};
    pad_and_compress();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * kDigestSize, '0');
    // Taking nibbles from the top of each word, with shifts from 28 down to 0, gives big-endian
    // digits whatever the host's byte order.
    for (size_t i = 0; i < 5; ++i)
        for (size_t nibble = 0; nibble < 8; ++nibble)
            hex[8 * i + nibble] = kDigits[(state_[i] >> (28 - 4 * nibble)) & 15];
    return hex;
}

std::vector<uint8_t> SHA1::finalize_bytes() {
    // Padding runs only once. The state is not changed afterwards, so this also works after
    // finalize and can be repeated.
    if (!finalized_) pad_and_compress();
    std::vector<uint8_t> digest(kDigestSize);
    for (size_t i = 0; i < 5; ++i) crypto::store32_be(digest.data() + 4 * i, state_[i]);
    return digest;
}

std::vector<uint8_t> SHA1::hash_raw(const uint8_t* data, size_t length) {
    SHA1 sha;
    sha.update(data, length);
    return sha.finalize_bytes();
}

std::string SHA1::hash(const std::string& text) {
    SHA1 sha;
    sha.update(text);
    return sha.finalize();
}

std::string SHA1::hash_bytes(const std::vector<uint8_t>& data) {
    SHA1 sha;
    sha.update(data.data(), data.size());
    return sha.finalize();
}

}  // namespace libvell
