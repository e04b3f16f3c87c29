// vell-test-labels: unit
// SHA-1: the published vectors and Python's hashlib on the lengths around the padding
// boundary, on every implementation path, fed whole and in random pieces; and what the
// object does around finalisation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/sha1.h"
#include "p2p/tests/support/vector_file.h"

namespace libvell::testing {
namespace {

using crypto::CpuFeatures;

// Checks the SHA1 class against reference digests from a vector file and from a Python process.
// The boolean parameter works through SetUp and TearDown: true keeps the detected processor
// features, false clears them for the length of one test. The parameterised tests pass each
// message whole to the static helpers and again through hash_in_pieces, which drives an object
// with update and finalize. The last test uses no parameter and runs short call sequences on a
// fresh object to pin down what finalize, finalize_bytes, update and reset do after one another.
class Sha1Paths : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        CpuFeatures allowed = crypto::detected_cpu_features();
        if (!GetParam()) allowed = CpuFeatures{};
        crypto::restrict_cpu_features_for_test(allowed);
    }
    void TearDown() override {
        crypto::restrict_cpu_features_for_test(crypto::detected_cpu_features());
    }
};

// Feeds the data in pieces of random sizes (single bytes, part blocks, several blocks).
std::string hash_in_pieces(const std::vector<uint8_t>& data, std::mt19937& rng) {
    // Both ends are included, so a piece may be empty. That calls update with length 0, which must
    // change nothing, and the loop simply draws again.
    std::uniform_int_distribution<size_t> piece(0, 200);
    SHA1 sha;
    size_t at = 0;
    while (at < data.size()) {
        // The last piece is cut to what is left: for 130 bytes, draws of 70 and 100 give pieces of
        // 70 and 60.
        size_t n = std::min(piece(rng), data.size() - at);
        // A one-byte piece goes through the overload that takes a single byte, so both forms of
        // update are mixed within one message.
        if (n == 1)
            sha.update(data[at]);
        else
            sha.update(data.data() + at, n);
        at += n;
    }
    return sha.finalize();
}

TEST_P(Sha1Paths, PublishedVectors) {
    // A fixed seed makes a failing run repeatable. The generator is passed by reference, so each
    // record continues the sequence and is cut differently.
    std::mt19937 rng(7);
    for (const auto& r : read_vectors("sha1_fips180_4.txt")) {
        std::vector<uint8_t> unit = r.bytes("text"), msg;
        for (uint64_t i = 0; i < r.number("repeat"); ++i)
            msg.insert(msg.end(), unit.begin(), unit.end());
        const std::string want = r.str("digest");
        EXPECT_EQ(SHA1::hash_bytes(msg), want) << r.name();
        EXPECT_EQ(SHA1::hash(std::string(msg.begin(), msg.end())), want) << r.name();
        // hash_raw returns the digest as bytes, so it needs to_hex; the other forms already return
        // hex text.
        EXPECT_EQ(to_hex(SHA1::hash_raw(msg.data(), msg.size())), want) << r.name();
        EXPECT_EQ(hash_in_pieces(msg, rng), want) << r.name();
    }
}

// Lengths on both sides of the 56-byte padding limit and the block size, random bytes, one
// Python process computing the reference digests.
TEST_P(Sha1Paths, MatchesHashlibAroundThePaddingBoundary) {
    // The two paths hash different random bytes. That is fine because each is compared with
    // Python's digests and not with the other path.
    std::mt19937 rng(GetParam() ? 11 : 12);
    std::vector<std::vector<uint8_t>> inputs;
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 just fills one block, while
    // 56 spills into a second. 119 and 120 are the same edge one block further on.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        std::vector<uint8_t> m(len);
        for (auto& b : m) b = uint8_t(rng());
        inputs.push_back(m);
    }
    inputs.push_back(std::vector<uint8_t>(1000000, 'a'));
    std::string stdin_text;
    // One line of hex per message. The empty message becomes a blank line, which Python strips and
    // decodes to zero bytes, so the output lines stay in step with the inputs.
    for (const auto& m : inputs) stdin_text += to_hex(m) + "\n";
    std::string out;
    ASSERT_EQ(test_support::run_program(
                  {test_support::python3_path(), "-c",
                   "import sys, hashlib\n"
                   "for line in sys.stdin:\n"
                   "    print(hashlib.sha1(bytes.fromhex(line.strip())).hexdigest())\n"},
                  stdin_text, out),
              0);
    size_t at = 0;
    for (const auto& m : inputs) {
        // Reads the output one line per input, in the same order. A SHA-1 digest is 40 hex digits,
        // so the first newline is at 40 and the next line starts at 41.
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string want = out.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(SHA1::hash_bytes(m), want) << m.size() << " bytes";
        EXPECT_EQ(hash_in_pieces(m, rng), want) << m.size() << " bytes";
    }
}

// The empty prefix leaves plain names such as Sha1Paths.PublishedVectors/fast.
INSTANTIATE_TEST_SUITE_P(, Sha1Paths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "fast" : "portable"; });

TEST(Sha1, FinalisationRepeatAndReset) {
    const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    // The digest of a message of zero bytes, not to be confused with the empty string that a
    // repeated finalize returns.
    const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    // Each case appends what it reads from the object to a list, which must equal want in length
    // and order. run is a plain function pointer, so the lambdas in the table cannot capture
    // anything.
    struct Case {
        const char* name;
        void (*run)(SHA1&, std::vector<std::string>&);
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"second finalize is empty",
         [](SHA1& s, auto& got) {
             s.update(std::string("abc"));
             got.push_back(s.finalize());
             // finalize hands out its text once; a second call gives an empty string instead of
             // hashing the finished state again.
             got.push_back(s.finalize());
         },
         {abc, ""}},
        {"finalize_bytes after finalize gives the same digest",
         [](SHA1& s, auto& got) {
             s.update(std::string("abc"));
             got.push_back(s.finalize());
             // finalize_bytes, in contrast, may be repeated and keeps returning the finished
             // digest, whichever of the two calls finished it.
             got.push_back(to_hex(s.finalize_bytes()));
             got.push_back(to_hex(s.finalize_bytes()));
         },
         {abc, abc, abc}},
        {"finalize after finalize_bytes is empty",
         [](SHA1& s, auto& got) {
             s.update(std::string("abc"));
             got.push_back(to_hex(s.finalize_bytes()));
             got.push_back(s.finalize());
         },
         {abc, ""}},
        {"update after finalize changes nothing",
         [](SHA1& s, auto& got) {
             s.update(std::string("abc"));
             s.finalize();
             // Both overloads must ignore data once the digest is final; otherwise the digest read
             // below would no longer be that of abc.
             s.update(std::string("more"));
             s.update(uint8_t('x'));
             got.push_back(to_hex(s.finalize_bytes()));
         },
         {abc}},
        {"reset hashes a new message",
         [](SHA1& s, auto& got) {
             s.update(std::string("something else entirely, longer than one block of sixty-four"));
             s.finalize();
             // reset makes a finished object usable again. Finalizing straight away must give the
             // digest of no data, which shows that nothing of the earlier message remains.
             s.reset();
             got.push_back(s.finalize());
             s.reset();
             s.update(std::string("ab"));
             s.update(uint8_t('c'));
             got.push_back(s.finalize());
         },
         {empty, abc}},
    };
    for (const auto& c : cases) {
        SHA1 s;
        std::vector<std::string> got;
        c.run(s, got);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace libvell::testing
