// vell-test-labels: unit
// Our containers against an independent AES-GCM (python3-cryptography): it opens what we seal,
// and we open what it seals.
#include "app/store/container/recording_container.h"

#include "app/tests/store/store_test_support.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
namespace RC = bv::RecordingContainer;
using test_support::python3_path;
using test_support::run_program;
using test_support::source_dir;
using test_support::TempDir;

// Cross-checks the container format in both directions by running a Python script as a second
// implementation: one test seals here and opens there, the other does the reverse. Binary data
// crosses the process boundary as lower-case hex, which this helper writes, because keys travel as
// arguments and audio comes back on standard output. Each test first probes for the Python package
// and is skipped without it.
std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out;
}

std::string script() {
    return source_dir() + "/app/tests/store/container_interop.py";
}

bool haveReference() {
    std::string out;
    // Importing the module is the whole probe: the exit code is 0 only if the import works.
    return run_program({python3_path(), "-c", "import cryptography.hazmat.primitives.ciphers.aead"},
                       "", out) == 0;
}

TEST(RecordingContainerInterop, ReferenceOpensOurContainer) {
    if (!haveReference()) GTEST_SKIP() << "python3-cryptography not installed";
    TempDir dir;
    bv::RecordingKey key = bv::testing::fixedKey(9);
    std::string audio(70000, '\0');
    // Since 31 is odd, each run of 256 bytes holds every byte value once, zero included.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31);
    bv::testing::writeFile(dir.file("combined-call-1.wav"), audio);
    auto sealed = RC::protect(dir.file("combined-call-1.wav"), key);
    ASSERT_TRUE(sealed);

    std::string out;
    ASSERT_EQ(run_program({python3_path(), script(), "open", sealed->string(), hex(key.data(), 32)},
                          "", out),
              0)
        << out;
    auto header = RC::readHeader(sealed.value()).value();
    // The script prints four lines: audio in hex, original name, content type and creation date.
    // The date is compared with our own reading of the header, as it depends on when the test ran.
    EXPECT_EQ(out, hex(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()) +
                       "\ncombined-call-1.wav\naudio/wav\n" +
                       bv::formatInternetDate(header.createdUtc) + "\n");
}

TEST(RecordingContainerInterop, WeOpenTheReferenceContainer) {
    if (!haveReference()) GTEST_SKIP() << "python3-cryptography not installed";
    TempDir dir;
    bv::RecordingKey key = bv::testing::fixedKey(200);
    bv::testing::writeFile(dir.file("from-python.m4a"), "bytes sealed elsewhere");
    std::string out;
    ASSERT_EQ(run_program({python3_path(), script(), "seal", dir.file("from-python.m4a"),
                           dir.file("x.bcrecording"), hex(key.data(), 32)},
                          "", out),
              0);
    auto opened = RC::open(dir.file("x.bcrecording"), key);
    ASSERT_TRUE(opened) << opened.error().description();
    EXPECT_EQ(std::string(opened->audio.begin(), opened->audio.end()), "bytes sealed elsewhere");
    EXPECT_EQ(opened->header.originalFileName, "from-python.m4a");
    // This date comes from the script, not from the file just written.
    EXPECT_EQ(bv::formatInternetDate(opened->header.createdUtc), "2024-12-24T17:30:00Z");
    // The plain text is 22 bytes long; the header and the 16-byte tag are not counted.
    EXPECT_EQ(RC::payloadSize(dir.file("x.bcrecording")).value(), 22u);
}

}  // namespace
