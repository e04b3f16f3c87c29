// vell-test-labels: unit
#include "platform/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "platform/base/bytes.h"

namespace {
using ByteView = std::span<const uint8_t>;
using platform::asBytes;

// Takes the digits two at a time, so "530f" gives the bytes 0x53 and 0x0f. The loop needs a full
// pair: an odd last digit is dropped and an empty string gives no bytes.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Test cases 13 and 14 of McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)".
TEST(AesGcm, KnownVectors) {
    std::vector<uint8_t> key(32, 0), nonce(12, 0), plain(16, 0), out(16);
    uint8_t tag[16];
    // With no plaintext and no header there is nothing to put out, so the output pointer is null
    // and the tag is the whole result.
    ASSERT_EQ(platform::aesGcmSeal(key, nonce, {}, {}, nullptr, tag), platform::CipherStatus::ok);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), fromHex("530f8afbc74536b9a963b4f1c4cb738b"));
    // Same key and nonce, now with one 16-byte block of zeros: the ciphertext is compared as well,
    // and the tag differs from the one above because it covers the ciphertext too.
    ASSERT_EQ(platform::aesGcmSeal(key, nonce, {}, plain, out.data(), tag),
              platform::CipherStatus::ok);
    EXPECT_EQ(out, fromHex("cea7403d4d606b6e074ec5d3baf39d18"));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), fromHex("d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST(AesGcm, RoundTripInPlaceAndEveryFlippedBitIsRejected) {
    std::vector<uint8_t> key(32), nonce(12);
    ASSERT_TRUE(platform::secureRandom({key.data(), key.size()}));
    ASSERT_TRUE(platform::secureRandom({nonce.data(), nonce.size()}));
    const std::string aadText = "header bytes";
    ByteView aad = asBytes(aadText);
    std::vector<uint8_t> buffer(1000);
    // The cast wraps modulo 256: index 36 gives 252 and index 37 gives 259 - 256 = 3.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> original = buffer;
    uint8_t tag[16];
    // The buffer is both input and output here, which is why the plaintext was copied to
    // `original` first.
    ASSERT_EQ(platform::aesGcmSeal(key, nonce, aad, buffer, buffer.data(), tag),
              platform::CipherStatus::ok);
    EXPECT_NE(buffer, original);
    const std::vector<uint8_t> sealed = buffer;

    // Opening writes to a second buffer, so `sealed` stays intact for the rejected cases below.
    std::vector<uint8_t> plain(sealed.size());
    ASSERT_EQ(platform::aesGcmOpen(key, nonce, aad, sealed, ByteView(tag, 16), plain.data()),
              platform::CipherStatus::ok);
    EXPECT_EQ(plain, original);

    // One flipped bit anywhere (aad, ciphertext, tag, key, nonce) fails and leaves no plaintext.
    auto expectRejected = [&](std::vector<uint8_t> k, std::vector<uint8_t> n, std::string a,
                              std::vector<uint8_t> c, std::vector<uint8_t> t) {
        // Filled with 0xAA beforehand, so the zeros expected after the failed call must have been
        // written by that call and cannot be what the buffer held at the start.
        std::vector<uint8_t> outBytes(c.size(), 0xAA);
        EXPECT_EQ(platform::aesGcmOpen(k, n, asBytes(a), c, t, outBytes.data()),
                  platform::CipherStatus::authenticationFailed);
        EXPECT_EQ(outBytes, std::vector<uint8_t>(c.size(), 0));
    };
    std::vector<uint8_t> tagVec(tag, tag + 16);
    // Takes its argument by value and returns the changed copy, so the caller's bytes stay good
    // for the next case. It works on the vectors and on the header string alike; index 0 of the
    // header turns 'h' (0x68) into 'i' (0x69).
    auto flip = [](auto v, size_t i) {
        v[i] ^= 1;
        return v;
    };
    // Each call changes one input and leaves the other four as they were sealed, so a rejection
    // can be put down to that input alone.
    expectRejected(key, nonce, aadText, flip(sealed, 500), tagVec);
    expectRejected(key, nonce, aadText, sealed, flip(tagVec, 15));
    expectRejected(key, nonce, flip(aadText, 0), sealed, tagVec);
    expectRejected(flip(key, 31), nonce, aadText, sealed, tagVec);
    expectRejected(key, flip(nonce, 0), aadText, sealed, tagVec);
}

TEST(AesGcm, WrongSizesAreRefused) {
    // A 32-byte key, a 12-byte nonce and a 16-byte tag are the sizes accepted. A 16-byte key is
    // refused although AES itself has that size, and so are a 16-byte nonce and, below, a 15-byte
    // tag.
    std::vector<uint8_t> key(32), shortKey(16), nonce(12), longNonce(16), out(4);
    uint8_t tag[16] = {};
    EXPECT_EQ(platform::aesGcmSeal(shortKey, nonce, {}, {}, nullptr, tag),
              platform::CipherStatus::invalidParameters);
    EXPECT_EQ(platform::aesGcmSeal(key, longNonce, {}, {}, nullptr, tag),
              platform::CipherStatus::invalidParameters);
    EXPECT_EQ(platform::aesGcmOpen(key, nonce, {}, out, ByteView(tag, 15), out.data()),
              platform::CipherStatus::invalidParameters);
}

}  // namespace

// Sealing in pieces of any size gives the one-shot ciphertext and tag; any stretch of a
// ciphertext decrypts alone to the same bytes as the whole.
TEST(AesGcm, PiecesAndStretchesMatchTheOneShotPass) {
    // 5000 bytes are 312 blocks of 16 and 8 bytes more, so the last block is a partial one.
    std::vector<uint8_t> key(32), nonce(12), plain(5000);
    ASSERT_TRUE(platform::secureRandom({key.data(), key.size()}));
    ASSERT_TRUE(platform::secureRandom({nonce.data(), nonce.size()}));
    ASSERT_TRUE(platform::secureRandom({plain.data(), plain.size()}));
    const std::string aadText = "BCLOCAL1\n header";
    std::vector<uint8_t> whole(plain.size());
    uint8_t tag[16];
    ASSERT_EQ(platform::aesGcmSeal(key, nonce, asBytes(aadText), plain, whole.data(), tag),
              platform::CipherStatus::ok);

    // Sizes around the 16-byte block: 15 and 17 make the piece borders drift through the blocks, 1
    // splits each block fully, and 5000 passes everything in a single update.
    for (size_t piece :
         {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{5000}}) {
        platform::AesGcmStreamSealer sealer(key, nonce, asBytes(aadText));
        std::vector<uint8_t> out(plain.size());
        for (size_t at = 0; at < plain.size(); at += piece) {
            // The last piece may be shorter: pieces of 17 bytes cover 294 * 17 = 4998 bytes and
            // leave 2.
            const size_t n = std::min(piece, plain.size() - at);
            ASSERT_TRUE(sealer.update({plain.data() + at, n}, out.data() + at));
        }
        uint8_t pieceTag[16];
        // The tag covers the whole ciphertext, so finish comes after the last update.
        ASSERT_EQ(sealer.finish(pieceTag), platform::CipherStatus::ok);
        EXPECT_EQ(out, whole) << piece;
        EXPECT_EQ(std::vector<uint8_t>(pieceTag, pieceTag + 16),
                  std::vector<uint8_t>(tag, tag + 16))
            << piece;
    }

    struct Stretch {
        size_t offset, size;
    };
    // {5, 30} starts and ends inside a block and touches three of them, {31, 2} takes the last
    // byte of one block and the first of the next, and {4999, 1} is the end of the partial block.
    for (Stretch s : {Stretch{0, 1}, Stretch{0, 16}, Stretch{5, 30}, Stretch{16, 16},
                      Stretch{31, 2}, Stretch{4000, 1000}, Stretch{4999, 1}}) {
        std::vector<uint8_t> out(s.size);
        // The call takes neither tag nor header, so it reports no tampering; a match shows that
        // the key stream was started at the right byte.
        ASSERT_EQ(platform::aesGcmDecryptAt(key, nonce, s.offset, {whole.data() + s.offset, s.size},
                                            out.data()),
                  platform::CipherStatus::ok);
        EXPECT_EQ(out,
                  std::vector<uint8_t>(plain.begin() + s.offset, plain.begin() + s.offset + s.size))
            << s.offset;
    }
    std::vector<uint8_t> out(16);
    EXPECT_EQ(platform::aesGcmDecryptAt(key, {nonce.data(), 8}, 0, {whole.data(), 16}, out.data()),
              platform::CipherStatus::invalidParameters);
}
