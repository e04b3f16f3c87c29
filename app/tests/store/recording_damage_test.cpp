// vell-test-labels: unit
#include "app/store/container/recording_damage.h"

#include "app/store/container/recording_container.h"
#include "app/tests/store/store_test_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

namespace {
namespace RC = bv::RecordingContainer;
using bv::testing::fixedKey;
using bv::testing::writeFile;
using test_support::read_whole_file;
using test_support::TempDir;

// A damaged recording says what was found, whether it is opened whole (the player) or in
// pieces (measuring its length).
TEST(RecordingDamage, EachDamageSaysWhatWasFound) {
    TempDir dir;
    const bv::RecordingKey key = fixedKey();
    const bv::Date created{std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)};
    // Each call overwrites the same file, so the bytes are read back at once; the cases below are
    // cut and altered from these copies in memory.
    auto sealed = [&](const std::string& original, const std::string& audio,
                      const bv::RecordingKey& with) {
        bv::testing::writeContainer(dir.file("made.bcrecording"), with, original, created, audio);
        return read_whole_file(dir.file("made.bcrecording"));
    };
    const std::string m4a = sealed("combined-call-a.m4a", bv::testing::mp4Like(3000), key);
    const std::string wav = sealed("combined-call-b.wav", bv::testing::wavLike(3000), key);
    // Sealed whole under a different key and left undamaged, so the key alone must account for its
    // message, which differs from the one for altered bytes.
    const std::string other =
        sealed("combined-call-c.m4a", bv::testing::mp4Like(3000), fixedKey(100));
    // The header's length sits little-endian in bytes 9 to 12 and the header starts at 13. Only
    // the two low bytes are read, which holds for headers under 65536 bytes: 0x2C and 0x01 give
    // 300, so the header ends at 313. The uint8_t casts keep a byte above 127 from turning
    // negative.
    const size_t headerEnd = 13 + (uint8_t(m4a[9]) | uint8_t(m4a[10]) << 8);
    auto flip = [](std::string bytes, size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    // Rewrites all four length bytes, lowest first, and leaves the header itself in place, so the
    // length no longer matches what follows.
    auto withLength = [](std::string bytes, uint32_t length) {
        for (int i = 0; i < 4; ++i) bytes[9 + i] = static_cast<char>(length >> (8 * i));
        return bytes;
    };
    const std::string cut = bv::kCutShortText;
    const std::string header = bv::kHeaderUnreadableText;
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Offsets count from headerEnd to choose which part is hit. A cut at 11 leaves two of the four
    // length bytes, so the length itself is incomplete.
    const Case cases[] = {
        {"m4a cut in its audio", m4a.substr(0, headerEnd + 1500), cut},
        {"m4a cut in its tag", m4a.substr(0, m4a.size() - 5), cut},
        {"m4a cut near its end", m4a.substr(0, headerEnd + 24 + 8 + 3000 + 4), cut},
        {"wav cut short", wav.substr(0, wav.size() - 700), cut},
        {"cut inside the header", m4a.substr(0, headerEnd - 20), cut},
        {"cut after the magic", m4a.substr(0, 11), cut},
        {"header not JSON", flip(m4a, headerEnd - 1), header},
        {"header length 0", withLength(m4a, 0), header},
        {"another key", other, bv::kOtherKeyText},
        {"m4a altered", flip(m4a, headerEnd + 1000), bv::kAlteredText},
        {"wav altered", flip(wav, wav.size() - 20), bv::kAlteredText},
        {"tag altered", flip(m4a, m4a.size() - 1), bv::kAlteredText},
        {"not a recording", "RIFF and something else entirely", "Not a Brindlecast recording."},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("case.bcrecording"), c.bytes);
        auto whole = RC::open(dir.file("case.bcrecording"), key);
        // Stops the test if a damaged file opens, since there would be no error to read below.
        ASSERT_FALSE(whole) << c.name;
        EXPECT_EQ(bv::unreadableRecordingText(whole.error()), c.text) << c.name;
        // The refusal must come from opening, before any audio is asked for, even when only the
        // tag's last byte differs.
        auto pieces = RC::openAudio(dir.file("case.bcrecording"), key);
        ASSERT_FALSE(pieces) << c.name;
        EXPECT_EQ(bv::unreadableRecordingText(pieces.error()), c.text) << c.name;
    }
    // The unaltered bytes open with the same key, which ties the refusals above to the damage
    // rather than to the setup.
    writeFile(dir.file("case.bcrecording"), m4a);
    EXPECT_TRUE(RC::openAudio(dir.file("case.bcrecording"), key));
}

}  // namespace
