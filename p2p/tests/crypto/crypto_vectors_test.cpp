// vell-test-labels: unit
// Published test vectors for every primitive, run once per implementation path (the SIMD
// paths where this processor has them, and the portable code with them turned off).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/crypto/cpu_features.h"
#include "p2p/tests/support/vector_file.h"
#include "vell/vell_crypto.h"

namespace libvell::testing {
namespace {

using crypto::CpuFeatures;

// Reads published records from text files, feeds their inputs to the vell_ C functions and
// compares the results, as hex, with the values the records give. The boolean parameter picks the
// path: true leaves the detected processor features on, false clears them. SetUp makes that choice
// through state held outside the fixture, so TearDown has to put the detected set back. Where a
// file holds two shapes of record, has() on a field name decides which check runs. The last test
// stands outside the fixture and compares feature detection itself with what the kernel lists.
class CryptoVectors : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        CpuFeatures allowed = crypto::detected_cpu_features();
        if (!GetParam()) allowed = CpuFeatures{};
        crypto::restrict_cpu_features_for_test(allowed);
    }
    // GoogleTest calls this even when an ASSERT has ended the body early, so a failed portable run
    // does not leave later tests without their fast paths.
    void TearDown() override {
        crypto::restrict_cpu_features_for_test(crypto::detected_cpu_features());
    }
};

// Builds a long message from a short record: a 3-byte text with a repeat of 4 gives 12 bytes, and
// a repeat of 0 gives an empty message.
std::vector<uint8_t> repeated_text(const VectorRecord& r) {
    std::vector<uint8_t> unit = r.bytes("text"), all;
    for (uint64_t i = 0; i < r.number("repeat"); ++i)
        all.insert(all.end(), unit.begin(), unit.end());
    return all;
}

TEST_P(CryptoVectors, X25519) {
    for (const auto& r : read_vectors("x25519_rfc7748.txt")) {
        uint8_t out[32];
        if (r.has("iterations")) {
            // The iterated test starts with scalar and point both equal to 9, stored
            // little-endian: a 9 followed by 31 zero bytes.
            uint8_t k[32] = {9}, u[32] = {9};
            for (uint64_t i = 0; i < r.number("iterations"); ++i) {
                EXPECT_EQ(0, vell_curve25519_donna(out, k, u));
                // The old scalar becomes the next point and the output becomes the next scalar.
                // The point must be copied first, because the line after it overwrites k.
                std::memcpy(u, k, 32);
                std::memcpy(k, out, 32);
            }
            // After the last round k holds the newest output, so it is k that is compared.
            EXPECT_EQ(r.str("result"), to_hex(k, 32)) << r.name();
            continue;
        }
        auto scalar = r.bytes("scalar"), point = r.bytes("point");
        EXPECT_EQ(0, vell_curve25519_donna(out, scalar.data(), point.data()));
        EXPECT_EQ(r.str("result"), to_hex(out, 32)) << r.name();
    }
}

TEST_P(CryptoVectors, ChaCha20WithSixtyFourBitNonceAndCounter) {
    for (const auto& r : read_vectors("chacha20_rfc8439.txt")) {
        auto key = r.bytes("key"), nonce = r.bytes("nonce"), expected = r.bytes("output");
        // A record without plaintext gives a length instead. Zeros of that length are encrypted,
        // and since the cipher XORs its keystream into the input, the output is the keystream
        // itself.
        std::vector<uint8_t> plain =
            r.has("plaintext") ? r.bytes("plaintext") : std::vector<uint8_t>(r.number("length"));
        // RFC 8439 has a 32-bit counter and a 12-byte nonce, while this interface takes a 64-bit
        // counter and an 8-byte nonce. The first four nonce bytes fall where the counter's high
        // half sits, so the two layouts agree only while those bytes are zero.
        ASSERT_EQ(0, nonce[0] | nonce[1] | nonce[2] | nonce[3]);
        uint8_t counter[8] = {};
        uint64_t c = r.number("counter");
        // The counter is handed over as little-endian bytes: 1 becomes 01 followed by seven zero
        // bytes.
        for (int i = 0; i < 8; ++i) counter[i] = uint8_t(c >> (8 * i));
        // Whole, and split after the first block: the counter must carry across calls.
        for (size_t split : {plain.size(), std::min<size_t>(64, plain.size())}) {
            vell_chacha_ctx ctx;
            vell_chacha_keysetup(&ctx, key.data(), 256);
            // Skips the four nonce bytes checked to be zero above; the other eight are the nonce
            // this interface takes.
            vell_chacha_ivsetup(&ctx, nonce.data() + 4, counter);
            std::vector<uint8_t> out(plain.size());
            vell_chacha_encrypt_bytes(&ctx, plain.data(), out.data(), uint32_t(split));
            // With 114 bytes split at 64, this call encrypts the remaining 50 and must carry on at
            // the next block. When the split is the full size it gets length 0 and must change
            // nothing.
            vell_chacha_encrypt_bytes(&ctx, plain.data() + split, out.data() + split,
                                      uint32_t(plain.size() - split));
            EXPECT_EQ(to_hex(expected), to_hex(out)) << r.name() << " split at " << split;
        }
    }
}

TEST_P(CryptoVectors, ChaCha20WithSixteenByteKey) {
    for (const auto& r : read_vectors("chacha20_128bit_key.txt")) {
        auto key = r.bytes("key"), iv = r.bytes("iv"), expected = r.bytes("keystream");
        vell_chacha_ctx ctx;
        // The key size is given in bits, so sixteen bytes are 128.
        vell_chacha_keysetup(&ctx, key.data(), 128);
        vell_chacha_ivsetup(&ctx, iv.data(), nullptr);
        // Encrypting zeros yields the bare keystream, which is what the record lists.
        std::vector<uint8_t> zeros(expected.size()), out(expected.size());
        vell_chacha_encrypt_bytes(&ctx, zeros.data(), out.data(), uint32_t(out.size()));
        EXPECT_EQ(to_hex(expected), to_hex(out)) << r.name();
    }
}

TEST_P(CryptoVectors, Poly1305OneShotAndStreaming) {
    for (const auto& r : read_vectors("poly1305_rfc8439.txt")) {
        auto key = r.bytes("key"), msg = r.bytes("message");
        uint8_t tag[16];
        vell_poly1305_auth(tag, msg.data(), msg.size(), key.data());
        EXPECT_EQ(r.str("tag"), to_hex(tag, 16)) << r.name();
        vell_poly1305_ctx ctx;
        vell_poly1305_init(&ctx, key.data());
        // Seven does not divide Poly1305's 16-byte block, so pieces straddle block edges: the
        // third covers bytes 14 to 20. A 34-byte message goes in as four pieces of 7 and one of 6.
        // An empty message gets no update at all, just init and finish.
        for (size_t i = 0; i < msg.size(); i += 7)
            vell_poly1305_update(&ctx, msg.data() + i, std::min<size_t>(7, msg.size() - i));
        vell_poly1305_finish(&ctx, tag);
        EXPECT_EQ(r.str("tag"), to_hex(tag, 16)) << r.name() << " streamed";
    }
    // The self-test reports success as 1, unlike the calls in this file that return 0 for success.
    EXPECT_EQ(1, vell_poly1305_power_on_self_test());
}

TEST_P(CryptoVectors, ChaChaPolyAead) {
    for (const auto& r : read_vectors("chachapoly_rfc8439.txt")) {
        auto key = r.bytes("key"), nonce = r.bytes("nonce");
        if (r.has("onetime_key")) {
            // The one-time key is the first 32 bytes of block 0: sealing nothing exposes its
            // effect only through the tag, so check it against Poly1305 with that key.
            auto otk = r.bytes("onetime_key");
            uint8_t sealed[16], tag[16];
            // The return value is the number of bytes written: no ciphertext, just the 16-byte
            // tag.
            EXPECT_EQ(16, vell_chachapoly_encrypt(key.data(), nonce.data(), nullptr, 0, nullptr, 0,
                                                  sealed));
            // With no associated data and no ciphertext, the authenticated input shrinks to the
            // two 8-byte lengths, both zero. That is why sixteen zero bytes are hashed here.
            vell_poly1305_auth(tag, std::vector<uint8_t>(16, 0).data(), 16, otk.data());
            EXPECT_EQ(to_hex(tag, 16), to_hex(sealed, 16)) << r.name();
            continue;
        }
        auto ad = r.bytes("ad"), plain = r.bytes("plaintext"), cipher = r.bytes("ciphertext"),
             tag = r.bytes("tag");
        std::vector<uint8_t> expected = cipher;
        // The sealed form is the ciphertext with the tag straight after it, so a 114-byte
        // plaintext gives 130 bytes. Decryption below takes the same joined form.
        expected.insert(expected.end(), tag.begin(), tag.end());
        std::vector<uint8_t> out(plain.size() + 16);
        EXPECT_EQ(int64_t(out.size()),
                  vell_chachapoly_encrypt(key.data(), nonce.data(), ad.data(), ad.size(),
                                          plain.data(), plain.size(), out.data()));
        EXPECT_EQ(to_hex(expected), to_hex(out)) << r.name();
        std::vector<uint8_t> back(plain.size());
        EXPECT_EQ(int64_t(plain.size()),
                  vell_chachapoly_decrypt(key.data(), nonce.data(), ad.data(), ad.size(),
                                          expected.data(), expected.size(), back.data()));
        EXPECT_EQ(to_hex(plain), to_hex(back)) << r.name();

        std::vector<uint8_t> buffer = plain;
        // Sealing in place writes the tag behind the text, so the buffer needs 16 spare bytes. The
        // length passed to the call is still that of the plaintext alone.
        buffer.resize(plain.size() + 16);
        EXPECT_EQ(int64_t(buffer.size()),
                  vell_chachapoly_encrypt_inplace(key.data(), nonce.data(), ad.data(), ad.size(),
                                                  buffer.data(), plain.size()));
        EXPECT_EQ(to_hex(expected), to_hex(buffer)) << r.name() << " in place";
        EXPECT_EQ(int64_t(plain.size()),
                  vell_chachapoly_decrypt_inplace(key.data(), nonce.data(), ad.data(), ad.size(),
                                                  buffer.data(), buffer.size()));
        // Opening in place leaves the plaintext at the front of the buffer; the 16 bytes behind it
        // are cut off before comparing.
        buffer.resize(plain.size());
        EXPECT_EQ(to_hex(plain), to_hex(buffer)) << r.name() << " in place";
    }
}

TEST_P(CryptoVectors, Sha256OneShotAndByteByByte) {
    for (const auto& r : read_vectors("sha256_fips180_4.txt")) {
        auto msg = repeated_text(r);
        uint8_t digest[32];
        vell_sha256_hash(digest, msg.data(), msg.size());
        EXPECT_EQ(r.str("digest"), to_hex(digest, 32)) << r.name();
        // A longer message gets the one-shot check alone, since the loop below makes one call per
        // byte. A message of exactly 4096 bytes still gets both.
        if (msg.size() > 4096) continue;
        vell_sha256_ctx ctx;
        vell_sha256_reset(&ctx);
        // Single bytes make the context stop at each possible fill level of its 64-byte block
        // between calls.
        for (uint8_t b : msg) vell_sha256_update(&ctx, &b, 1);
        vell_sha256_finish(&ctx, digest);
        EXPECT_EQ(r.str("digest"), to_hex(digest, 32)) << r.name() << " byte by byte";
    }
}

TEST_P(CryptoVectors, HmacSha256) {
    for (const auto& r : read_vectors("hmac_sha256_rfc4231.txt")) {
        auto key = r.bytes("key"), data = r.bytes("data");
        uint8_t mac[32];
        vell_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac);
        EXPECT_EQ(r.str("mac"), to_hex(mac, 32)) << r.name();
        // The two parts are authenticated as if joined, so the cut must not affect the MAC. Seven
        // bytes split into 3 and 4; empty data gives two empty parts.
        size_t half = data.size() / 2;
        vell_hmac_sha256_2(key.data(), key.size(), data.data(), half, data.data() + half,
                           data.size() - half, mac);
        EXPECT_EQ(r.str("mac"), to_hex(mac, 32)) << r.name() << " in two parts";
    }
}

TEST_P(CryptoVectors, HkdfSha256) {
    for (const auto& r : read_vectors("hkdf_sha256_rfc5869.txt")) {
        auto ikm = r.bytes("ikm"), salt = r.bytes("salt"), info = r.bytes("info");
        uint8_t prk[32];
        vell_hkdf_sha256_extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
        EXPECT_EQ(r.str("prk"), to_hex(prk, 32)) << r.name();
        // The output length need not be a multiple of the 32-byte hash: 42 bytes take one whole
        // block and 10 bytes of a second.
        std::vector<uint8_t> okm(r.number("length"));
        EXPECT_EQ(0,
                  vell_hkdf_sha256_expand(prk, info.data(), info.size(), okm.data(), okm.size()));
        EXPECT_EQ(r.str("okm"), to_hex(okm)) << r.name();
        // Clears the output so that the one-call check cannot pass on bytes left by the expand
        // step.
        std::fill(okm.begin(), okm.end(), 0);
        EXPECT_EQ(0, vell_hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                      info.size(), okm.data(), okm.size()));
        EXPECT_EQ(r.str("okm"), to_hex(okm)) << r.name() << " one call";
    }
}

TEST_P(CryptoVectors, Blake2s) {
    for (const auto& r : read_vectors("blake2s_rfc7693.txt")) {
        auto msg = repeated_text(r);
        // The first size exceeds the message, so everything goes in with one update. 64 is the
        // BLAKE2s block size and 65 shifts the block edge by one byte per piece. A 64-byte message
        // in 64-byte pieces shows that a full block is held back until finish, because the last
        // block is compressed with a final flag.
        for (size_t piece : {msg.size() + 1, size_t(1), size_t(64), size_t(65)}) {
            vell_blake2s_ctx ctx;
            vell_blake2s_reset(&ctx);
            for (size_t i = 0; i < msg.size(); i += piece)
                vell_blake2s_update(&ctx, msg.data() + i, std::min(piece, msg.size() - i));
            uint8_t digest[32];
            vell_blake2s_finish(&ctx, digest);
            EXPECT_EQ(r.str("digest"), to_hex(digest, 32)) << r.name() << " pieces of " << piece;
        }
    }
}

// Each test appears twice, for example as Paths/CryptoVectors.X25519/Simd and the same name ending
// in Portable. On a processor with none of the features, both runs take the portable code.
INSTANTIATE_TEST_SUITE_P(Paths, CryptoVectors, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Simd" : "Portable";
                         });

// The fast paths chosen are the ones the kernel reports for this processor (its flags already
// leave out what the operating system does not save), and a path turned off stays off.
TEST(CryptoPaths, ChosenPathsMatchTheProcessorsFlags) {
    const std::string cpuinfo = test_support::read_whole_file("/proc/cpuinfo");
    // The leading newline ties the match to the start of a line, so another line that merely
    // contains the word is passed over. The first processor listed stands for the whole machine.
    const size_t flags_at = cpuinfo.find("\nflags");
    if (flags_at == std::string::npos) GTEST_SKIP() << "no processor flags in /proc/cpuinfo";
    // The search for the line's end starts one character later, because flags_at itself points at
    // a newline. The added spaces give the last flag a space on both sides too.
    const std::string flags =
        " " + cpuinfo.substr(flags_at, cpuinfo.find('\n', flags_at + 1) - flags_at) + " ";
    auto has = [&](const char* flag) {
        // Matching with the surrounding spaces finds whole names, so a longer flag that merely
        // begins with the same letters does not count.
        return flags.find(std::string(" ") + flag + " ") != std::string::npos;
    };
    const CpuFeatures f = crypto::detected_cpu_features();
    EXPECT_EQ(f.avx2, has("avx2"));
    // The SHA path also needs SSSE3 and SSE4.1, so the SHA flag alone must not switch it on.
    EXPECT_EQ(f.sha_ni, has("sha_ni") && has("ssse3") && has("sse4_1"));
    // AVX-512VL is reported only together with AVX2 and the AVX-512 foundation.
    EXPECT_EQ(f.avx512vl, has("avx2") && has("avx512f") && has("avx512vl"));
    std::printf("fast paths here: avx2=%d avx512vl=%d sha_ni=%d\n", f.avx2, f.avx512vl, f.sha_ni);

    crypto::restrict_cpu_features_for_test(CpuFeatures{});
    const CpuFeatures off = crypto::cpu_features();
    // EXPECT rather than ASSERT lets the test go on after a failure, so the restore on the next
    // line still runs. There is no TearDown here to do it.
    EXPECT_FALSE(off.avx2 || off.sha_ni || off.avx512vl);
    crypto::restrict_cpu_features_for_test(f);
    const CpuFeatures back = crypto::cpu_features();
    EXPECT_EQ(back.avx2, f.avx2);
    EXPECT_EQ(back.sha_ni, f.sha_ni);
    EXPECT_EQ(back.avx512vl, f.avx512vl);
}

}  // namespace
}  // namespace libvell::testing
