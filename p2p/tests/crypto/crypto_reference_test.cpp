// vell-test-labels: unit
// The primitives against OpenSSL on random inputs (every path), and the properties the
// callers rely on: tamper rejection, length limits, aliasing, the full 96-bit AEAD nonce.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <random>
#include <vector>

#include "p2p/crypto/chacha20.h"
#include "p2p/crypto/cpu_features.h"
#include "p2p/tests/support/vector_file.h"
#include "vell/vell_crypto.h"

namespace libvell::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds a generator with a fixed seed, so a failing input comes back on the next run. The values
// depend on the order of the calls: adding or moving a draw changes every later input of the same
// test.
class Random {
  public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng_());
        return b;
    }
    // Gives 0 to n - 1; n must not be zero, since it is the divisor.
    size_t below(size_t n) { return rng_() % n; }

  private:
    std::mt19937 rng_;
};

// Sizes around the block and SIMD boundaries, plus a few large ones.
const size_t kSizes[] = {0,   1,   15,  16,  17,   63,   64,   65,    127,   128,
                         255, 511, 512, 513, 1023, 4096, 4097, 65519, 65536, 100003};

// Both arguments must be 32 bytes long. Random bytes will do: X25519 clamps the scalar and ignores
// the top bit of the point. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
Bytes ossl_x25519(const Bytes& scalar, const Bytes& point) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    Bytes out(32);
    // Goes in as the room in the output and comes back as the length written.
    size_t len = 32;
    EXPECT_EQ(1, EVP_PKEY_derive_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_derive_set_peer(ctx, pub));
    EXPECT_EQ(1, EVP_PKEY_derive(ctx, out.data(), &len));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    return out;
}

// The public key is the scalar times the base point, which makes this the reference for the
// fixed-point half of the X25519 test.
Bytes ossl_x25519_public(const Bytes& scalar) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
    Bytes out(32);
    size_t len = 32;
    EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(priv, out.data(), &len));
    EVP_PKEY_free(priv);
    return out;
}

// Serves stream ciphers only: the update gives out as many bytes as it takes in and holds none
// back, so there is no final call and the result is cut to the length reported.
Bytes ossl_cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int len = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()));
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())));
    out.resize(size_t(len));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Returns the ciphertext followed by its 16-byte tag, the layout that the library's own sealing is
// compared with.
Bytes ossl_aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int len = 0;
    EXPECT_EQ(1,
              EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()));
    // A null output marks these bytes as additional data; they have to go in before any plaintext.
    if (!ad.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())));
    }
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size())));
    // Adds no bytes for this cipher, but it completes the tag, which can be fetched only
    // afterwards.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + len, &len));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The buffer is fixed at 32 bytes, so the digest must be no longer than that; SHA-256 and
// BLAKE2s-256 both fill it exactly.
Bytes ossl_digest(const EVP_MD* md, const Bytes& in) {
    Bytes out(32);
    unsigned len = 32;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr));
    return out;
}

Bytes ossl_poly1305(const Bytes& key, const Bytes& msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    Bytes out(16);
    size_t len = 0;
    EXPECT_EQ(1, EVP_MAC_init(ctx, key.data(), key.size(), nullptr));
    EXPECT_EQ(1, EVP_MAC_update(ctx, msg.data(), msg.size()));
    EXPECT_EQ(1, EVP_MAC_final(ctx, out.data(), &len, out.size()));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// Runs extract and expand in one go, the default mode of OpenSSL's HKDF. The length is taken by
// value because the derive call needs its address, for the size wanted and the size written.
Bytes ossl_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Bytes out(length);
    EXPECT_EQ(1, EVP_PKEY_derive_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size())));
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size())));
    EXPECT_EQ(1, EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), int(info.size())));
    EXPECT_EQ(1, EVP_PKEY_derive(ctx, out.data(), &length));
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Runs each test body once with the CPU features found and once with an empty set, so that the
// wide and the portable code both meet the reference. The two runs have different seeds and so see
// different inputs.
class AgainstOpenSsl : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        crypto::restrict_cpu_features_for_test(GetParam() ? crypto::detected_cpu_features()
                                                          : crypto::CpuFeatures{});
    }
    // Puts the detected features back, so that tests run later in this process are not left on the
    // restricted set.
    void TearDown() override {
        crypto::restrict_cpu_features_for_test(crypto::detected_cpu_features());
    }
    Random rnd{GetParam() ? 1u : 2u};
};

TEST_P(AgainstOpenSsl, X25519) {
    for (int i = 0; i < 64; ++i) {
        Bytes scalar = rnd.bytes(32), point = rnd.bytes(32), out(32);
        vell_curve25519_donna(out.data(), scalar.data(), point.data());
        EXPECT_EQ(to_hex(ossl_x25519(scalar, point)), to_hex(out));
        // The base point is 9 as a 32-byte little-endian number, so this multiplication must give
        // OpenSSL's public key for the same scalar.
        Bytes base(32, 0);
        base[0] = 9;
        vell_curve25519_donna(out.data(), scalar.data(), base.data());
        EXPECT_EQ(to_hex(ossl_x25519_public(scalar)), to_hex(out));
    }
}

TEST_P(AgainstOpenSsl, ChaCha20AndCounterCarry) {
    for (size_t n : kSizes) {
        Bytes key = rnd.bytes(32), iv = rnd.bytes(16), plain = rnd.bytes(n), out(n);
        // (All-SIMD runs use the widest kernel; the portable run none.)
        // Counters just below 2^32 make the 64-bit counter carry into its high word mid-message.
        iv[0] = 0xfd;
        // The low counter word is now 0xfffffffd: blocks 0 to 2 use it up and block 3, from byte
        // 192, is the first after the carry. Sizes of 255 and above therefore cross it, while 128
        // and below do not.
        iv[1] = iv[2] = iv[3] = 0xff;
        vell_chacha_ctx ctx;
        vell_chacha_keysetup(&ctx, key.data(), 256);
        // OpenSSL takes one 16-byte value, the counter in its first eight bytes and the nonce in
        // the last eight; here the two halves are passed separately, nonce first.
        vell_chacha_ivsetup(&ctx, iv.data() + 8, iv.data());
        vell_chacha_encrypt_bytes(&ctx, plain.data(), out.data(), uint32_t(n));
        EXPECT_EQ(to_hex(ossl_cipher(EVP_chacha20(), key, iv, plain)), to_hex(out)) << n;
    }
}

TEST_P(AgainstOpenSsl, Poly1305) {
    for (size_t n : kSizes) {
        Bytes key = rnd.bytes(32), msg = rnd.bytes(n), tag(16);
        vell_poly1305_auth(tag.data(), msg.data(), msg.size(), key.data());
        const std::string expected = to_hex(ossl_poly1305(key, msg));
        EXPECT_EQ(expected, to_hex(tag)) << n;
        // Uneven pieces move the accumulator between the one-block and the wide code.
        for (size_t piece : {33, 1000}) {
            // A piece of 33 is two 16-byte blocks and one byte over, so the part-filled block
            // grows by one with each call; a piece of 1000 leaves eight bytes over.
            vell_poly1305_ctx ctx;
            vell_poly1305_init(&ctx, key.data());
            // For 100 bytes in pieces of 33 the updates are 33, 33, 33 and 1. For an empty message
            // there is none, and finish directly follows init.
            for (size_t i = 0; i < n; i += piece)
                vell_poly1305_update(&ctx, msg.data() + i, std::min(piece, n - i));
            vell_poly1305_finish(&ctx, tag.data());
            EXPECT_EQ(expected, to_hex(tag)) << n << " in pieces of " << piece;
        }
    }
}

TEST_P(AgainstOpenSsl, ChaChaPolyWithEveryNonceByte) {
    for (size_t n : kSizes) {
        // All twelve nonce bytes are random, the first four included. The additional data is 0 to
        // 39 bytes long, so it may be empty or end part-way through a 16-byte block.
        Bytes key = rnd.bytes(32), nonce = rnd.bytes(12), ad = rnd.bytes(rnd.below(40)),
              plain = rnd.bytes(n);
        Bytes out(n + 16);
        // The return value counts the tag as well, hence n + 16.
        EXPECT_EQ(int64_t(n + 16), vell_chachapoly_encrypt(key.data(), nonce.data(), ad.data(),
                                                           ad.size(), plain.data(), n, out.data()));
        EXPECT_EQ(to_hex(ossl_aead_seal(key, nonce, ad, plain)), to_hex(out)) << n;
    }
}

TEST_P(AgainstOpenSsl, Sha256AndBlake2s) {
    for (size_t n : kSizes) {
        Bytes msg = rnd.bytes(n), digest(32);
        vell_sha256_hash(digest.data(), msg.data(), n);
        EXPECT_EQ(to_hex(ossl_digest(EVP_sha256(), msg)), to_hex(digest)) << n;
        vell_blake2s_ctx ctx;
        vell_blake2s_reset(&ctx);
        vell_blake2s_update(&ctx, msg.data(), n);
        vell_blake2s_finish(&ctx, digest.data());
        EXPECT_EQ(to_hex(ossl_digest(EVP_blake2s256(), msg)), to_hex(digest)) << n;
    }
}

TEST_P(AgainstOpenSsl, HmacAndHkdf) {
    for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
        // The key lengths lie around HMAC's 64-byte block: up to 64 the key is padded with zeros,
        // from 65 it is hashed first.
        Bytes key = rnd.bytes(key_len), data = rnd.bytes(rnd.below(300)), mac(32);
        vell_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac.data());
        unsigned len = 32;
        Bytes expected(32);
        HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), expected.data(),
             &len);
        EXPECT_EQ(to_hex(expected), to_hex(mac)) << key_len;
    }
    for (size_t length : {1, 31, 32, 33, 100, 8159, 8160}) {
        // The lengths run up to HKDF's limit: its block counter is one byte, so SHA-256 gives at
        // most 255 * 32 = 8160 bytes, and 8159 ends in a partial block. The salt has 1 to 80
        // bytes, so some are longer than HMAC's block; the other two inputs may be empty.
        Bytes salt = rnd.bytes(1 + rnd.below(80)), ikm = rnd.bytes(rnd.below(80)),
              info = rnd.bytes(rnd.below(80));
        Bytes out(length);
        EXPECT_EQ(0, vell_hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                      info.size(), out.data(), length));
        EXPECT_EQ(to_hex(ossl_hkdf(salt, ikm, info, length)), to_hex(out)) << length;
    }
}

// The parameter becomes the last part of the test's name, which tells which path failed.
INSTANTIATE_TEST_SUITE_P(Paths, AgainstOpenSsl, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Simd" : "Portable";
                         });

// Calls the kernels directly instead of through the cipher's interface, so each one that this CPU
// supports is tested, not just the one that would be picked.
TEST(ChaCha20Kernels, WideKernelsEqualBlockFunctionAcrossCounterWrap) {
    const auto features = crypto::detected_cpu_features();
    if (!features.avx2) GTEST_SKIP() << "no AVX2 here";
    using Kernel = size_t (*)(uint32_t*, const uint8_t*, uint8_t*, size_t, crypto::ChaChaCounter);
    std::vector<Kernel> kernels = {crypto::chacha20_xor_avx2};
    if (features.avx512vl) {
        kernels.push_back(crypto::chacha20_xor_avx512vl);
        kernels.push_back(crypto::chacha20_xor_avx512);
    }
    for (Kernel kernel : kernels)
        for (auto mode : {crypto::ChaChaCounter::Bits64, crypto::ChaChaCounter::Bits32}) {
            uint32_t a[16], b[16];
            // Both states start from the same arbitrary words. No real key setup is needed, as
            // only agreement between the two computations counts.
            for (int i = 0; i < 16; ++i) a[i] = b[i] = 0x01020304u * uint32_t(i + 1);
            a[12] = b[12] = 0xfffffff5;  // wraps inside the first group of every kernel
            Bytes in(1024, 0x5a), fast(1024), slow(1024);
            // The kernel must report all 1024 bytes as done. That is 16 blocks: eleven up to
            // counter 0xffffffff, then five with the low word at 0 to 4.
            EXPECT_EQ(1024u, kernel(a, in.data(), fast.data(), in.size(), mode));
            for (size_t off = 0; off < 1024; off += 64) {
                uint8_t block[64];
                // The block function leaves the counter alone, so the loop advances it.
                crypto::chacha20_block_portable(b, block);
                for (int i = 0; i < 64; ++i) slow[off + i] = in[off + i] ^ block[i];
                // Only the 64-bit mode carries into word 13; in the 32-bit mode the low word wraps
                // and its neighbour must stay as it was.
                if (++b[12] == 0 && mode == crypto::ChaChaCounter::Bits64) ++b[13];
            }
            EXPECT_EQ(to_hex(slow), to_hex(fast));
            // The state left behind must match too, as a following call goes on from its counter.
            // Here word 12 ends at 5.
            EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
        }
}

// The nonce's first four bytes are part of the nonce: two nonces that differ only there must
// give different keystreams and tags.
TEST(ChaChaPoly, FirstFourNonceBytesChangeTheOutput) {
    Bytes key(32, 7), plain(100, 1), a(116), b(116);
    uint8_t n1[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t n2[12] = {9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    vell_chachapoly_encrypt(key.data(), n1, nullptr, 0, plain.data(), plain.size(), a.data());
    vell_chachapoly_encrypt(key.data(), n2, nullptr, 0, plain.data(), plain.size(), b.data());
    // The plaintext is the same in both, so it cancels out and the XOR is that of the two
    // keystreams. Unrelated keystreams still agree in about one byte of 256; the inputs are fixed,
    // so the result is too, but another key or nonce could fail by chance.
    for (size_t i = 0; i < 100; ++i)
        EXPECT_NE(a[i] ^ b[i], 0) << "keystream byte " << i << " reused";
}

TEST(ChaChaPoly, LengthLimitsAndTampering) {
    Bytes key(32, 3), nonce(12, 0), ad = {1, 2, 3}, plain(37, 9);
    Bytes sealed(plain.size() + 16);
    vell_chachapoly_encrypt(key.data(), nonce.data(), ad.data(), ad.size(), plain.data(),
                            plain.size(), sealed.data());

    Bytes out(64, 0xee);
    // Fifteen bytes cannot even hold the 16-byte tag, so this must be refused whatever the
    // content.
    EXPECT_EQ(-1, vell_chachapoly_decrypt(key.data(), nonce.data(), ad.data(), ad.size(),
                                          sealed.data(), 15, out.data()));
    // An empty message seals to the tag alone. Opening it returns 0, the plaintext's length, so 0
    // means success and callers must test for -1. The one-byte buffer gives a pointer that is not
    // null.
    Bytes empty_sealed(16), nothing(1, 0xee);
    vell_chachapoly_encrypt(key.data(), nonce.data(), nullptr, 0, nullptr, 0, empty_sealed.data());
    EXPECT_EQ(0, vell_chachapoly_decrypt(key.data(), nonce.data(), nullptr, 0, empty_sealed.data(),
                                         16, nothing.data()));

    // Every bit of ciphertext, tag and additional data matters; the output stays untouched.
    for (size_t bit = 0; bit < (sealed.size() + ad.size()) * 8; ++bit) {
        // The sealed text has 53 bytes and the additional data 3, which makes 448 bits: 0 to 423
        // fall in the sealed text and 424 to 447 in the additional data. Bit 424, for one, gives
        // index 424 / 8 - 53 = 0.
        Bytes s = sealed, a = ad;
        if (bit < s.size() * 8)
            s[bit / 8] ^= uint8_t(1 << (bit % 8));
        else
            a[bit / 8 - s.size()] ^= uint8_t(1 << (bit % 8));
        Bytes o(64, 0xee);
        ASSERT_EQ(-1, vell_chachapoly_decrypt(key.data(), nonce.data(), a.data(), a.size(),
                                              s.data(), s.size(), o.data()))
            << "bit " << bit;
        ASSERT_EQ(Bytes(64, 0xee), o);
        // In place, untouched means still the ciphertext as it came in, so a refused message must
        // not leave decrypted bytes in the buffer.
        Bytes in_place = s;
        ASSERT_EQ(-1, vell_chachapoly_decrypt_inplace(key.data(), nonce.data(), a.data(), a.size(),
                                                      in_place.data(), in_place.size()));
        ASSERT_EQ(s, in_place);
    }
}

TEST(Poly1305, VerifyComparesAllSixteenBytes) {
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_EQ(1, vell_poly1305_verify(a, b));
    for (int i = 0; i < 16; ++i) {
        // One byte differs at a time, and only in its top bit; it is set back below so that the
        // next round again tests a single position.
        b[i] = 0x80;
        EXPECT_EQ(0, vell_poly1305_verify(a, b)) << i;
        b[i] = 0;
    }
}

TEST(Hkdf, RefusesOutputBeyondTheCounterRangeAndTreatsNullSaltAsZeros) {
    Bytes prk(32, 1), out(8161, 0xaa);
    // One byte more than the 255 * 32 = 8160 that the one-byte block counter can reach.
    EXPECT_EQ(-1, vell_hkdf_sha256_expand(prk.data(), nullptr, 0, out.data(), 8161));
    EXPECT_EQ(Bytes(8161, 0xaa), out) << "nothing written when refused";
    EXPECT_EQ(-1, vell_hkdf_sha256(nullptr, 0, prk.data(), 32, nullptr, 0, out.data(), 8161));
    EXPECT_EQ(0, vell_hkdf_sha256_expand(prk.data(), nullptr, 0, out.data(), 0));
    EXPECT_EQ(0xaa, out[0]) << "length 0 writes nothing";

    Bytes ikm = {1, 2, 3}, zeros(32, 0), a(32), b(32);
    vell_hkdf_sha256_extract(nullptr, 0, ikm.data(), ikm.size(), a.data());
    vell_hkdf_sha256_extract(zeros.data(), zeros.size(), ikm.data(), ikm.size(), b.data());
    EXPECT_EQ(a, b);
}

TEST(Hmac, KeyOfSixtyFourBytesIsUsedAsIsAndLongerIsHashed) {
    Bytes key65(65, 0x42), data = {1, 2, 3}, hashed(32), a(32), b(32);
    // A key above 64 bytes must act exactly like its own 32-byte digest used as the key.
    vell_sha256_hash(hashed.data(), key65.data(), key65.size());
    vell_hmac_sha256(key65.data(), 65, data.data(), data.size(), a.data());
    vell_hmac_sha256(hashed.data(), 32, data.data(), data.size(), b.data());
    EXPECT_EQ(a, b);
    Bytes key64(64, 0x42);
    vell_hmac_sha256(key64.data(), 64, data.data(), data.size(), a.data());
    // The same key without its last byte is padded with a zero where the full one has 0x42. Equal
    // results would mean that the 64th byte was ignored.
    vell_hmac_sha256(key64.data(), 63, data.data(), data.size(), b.data());
    EXPECT_NE(a, b);
}

TEST(NoiseHkdf, OutputMayBeTheChainingKey) {
    Bytes ck(32), ikm = {5, 6, 7}, o1(32), o2(32), o3(32);
    for (int i = 0; i < 32; ++i) ck[i] = uint8_t(i);
    vell_noise_hkdf_3(ck.data(), ikm.data(), ikm.size(), o1.data(), o2.data(), o3.data());
    // The Noise definition, spelled out with HMAC.
    Bytes temp(32), e1(32), e2(32), e3(32);
    uint8_t one = 1, two = 2, three = 3;
    vell_hmac_sha256(ck.data(), 32, ikm.data(), ikm.size(), temp.data());
    vell_hmac_sha256(temp.data(), 32, &one, 1, e1.data());
    // The two-part HMAC covers its parts joined together: the output before, then the counter
    // byte.
    vell_hmac_sha256_2(temp.data(), 32, e1.data(), 32, &two, 1, e2.data());
    vell_hmac_sha256_2(temp.data(), 32, e2.data(), 32, &three, 1, e3.data());
    EXPECT_EQ(e1, o1);
    EXPECT_EQ(e2, o2);
    EXPECT_EQ(e3, o3);
    Bytes aliased = ck, second(32);
    // The first output overwrites the chaining key, so the function must be done with the key
    // before it writes. The expected values are those of the three-output form, since both forms
    // build their first two outputs alike.
    vell_noise_hkdf_2(aliased.data(), ikm.data(), ikm.size(), aliased.data(), second.data());
    EXPECT_EQ(e1, aliased);
    EXPECT_EQ(e2, second);
    vell_noise_hkdf_2(ck.data(), nullptr, 0, o1.data(), o2.data());  // empty input (the split)
}

}  // namespace
}  // namespace libvell::testing
