// vell-test-labels: threaded
#include "app/send/piped_sha256.h"

#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv {
namespace {

std::string referenceHex(const std::vector<uint8_t>& bytes) {
    platform::Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finishHex();
}

// The digest of the whole stream, whatever the pieces: none, empty ones, one, or many more than
// the buffers the hashing thread holds (the feeder waits for a buffer and the order holds).
TEST(PipedSha256Test, DigestOfEveryPieceInOrder) {
    std::vector<size_t> many;
    for (size_t i = 0; i < 64; ++i) many.push_back((i * 7919) % 70000 + (i % 5 == 0));
    struct Case {
        const char* what;
        std::vector<size_t> pieces;
    };
    const std::vector<Case> cases = {
        {"nothing fed", {}},
        {"only empty pieces", {0, 0}},
        {"one byte", {1}},
        {"one large piece", {(1 << 20) + 3}},
        {"many more pieces than buffers, of every size", many},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> all;
        PipedSha256 piped;
        for (size_t size : c.pieces) {
            std::vector<uint8_t> piece(size);
            for (size_t i = 0; i < size; ++i)
                piece[i] = static_cast<uint8_t>(all.size() + i * 13 + (i >> 9));
            all.insert(all.end(), piece.begin(), piece.end());
            piped.feed(piece);
            piece.assign(piece.size(), 0xee);  // the pipeline holds its own copy
        }
        EXPECT_EQ(piped.finish(), referenceHex(all)) << c.what;
    }
    EXPECT_EQ(PipedSha256().finish(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A producer that fails mid-way drops the digest with pieces still queued: its thread ends and is
// joined at once, whether it had started hashing or not.
TEST(PipedSha256Test, DroppedUnfinishedWithPiecesQueued) {
    for (size_t fed : {size_t{0}, size_t{1}, size_t{3}, size_t{4}}) {
        PipedSha256 piped;
        const std::vector<uint8_t> piece(1 << 20, 0x5a);
        for (size_t i = 0; i < fed; ++i) piped.feed(piece);
    }
}

}  // namespace
}  // namespace bv
