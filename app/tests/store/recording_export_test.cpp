// vell-test-labels: unit
// The export writes a recording's audio whole or not at all: a sealed recording decrypted, a
// plain one copied, into a temporary file that replaces the target only once complete.
#include "app/store/recording_export.h"

#include "app/store/internet_date.h"
#include "app/store/recording_container_error.h"
#include "app/tests/store/export_test_fixture.h"
#include "app/tests/store/store_test_support.h"
#include "platform/aes_gcm.h"
#include "platform/secret_store.h"
#include "test_support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

namespace {
namespace fs = std::filesystem;
using bv::testing::itemAt;
using bv::testing::listing;
using bv::testing::writeFile;
using test_support::read_whole_file;

class RecordingExportTest : public bv::testing::ExportFolderTest {
  protected:
    RecordingExportTest() : ExportFolderTest("audio:plain bytes") {}
};

TEST_F(RecordingExportTest, WritesTheAudioAndReplacesAnEarlierFileWhole) {
    std::string sealedBefore = read_whole_file(sealed());
    writeFile(out() / "weekly.m4a", "an older export");

    EXPECT_EQ(bv::exportRecording(itemAt(plain()), out() / "copy.wav", provider), std::nullopt);
    EXPECT_EQ(bv::exportRecording(itemAt(sealed()), out() / "weekly.m4a", provider), std::nullopt);

    EXPECT_EQ(read_whole_file(out() / "copy.wav"), "audio:plain bytes");
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "audio:sealed bytes");
    EXPECT_EQ(listing(out()), (std::vector<std::string>{"copy.wav", "weekly.m4a"}));
    // A name as long as the file system allows is written too.
    const std::string longest = std::string(251, 'n') + ".wav";
    EXPECT_EQ(bv::exportRecording(itemAt(plain()), out() / longest, provider), std::nullopt);
    EXPECT_EQ(read_whole_file(out() / longest), "audio:plain bytes");
    fs::remove(out() / longest);
    // The recordings themselves are left as they were.
    EXPECT_EQ(read_whole_file(plain()), "audio:plain bytes");
    EXPECT_EQ(read_whole_file(sealed()), sealedBefore);
}

// Whatever fails, the error's text comes back, a file already at the target keeps its bytes
// and no partial file is left beside it: not even the decrypted bytes of a recording whose
// seal turns out broken only at its end.
TEST_F(RecordingExportTest, AFailureLeavesTheTargetAsItWas) {
    bv::RecordingKeyProvider locked(store, "another.service");
    bv::RecordingKeyProvider* keys = &provider;
    const std::string noSuchFile = std::error_code(ENOENT, std::generic_category()).message();
    struct Case {
        const char* name;
        std::function<fs::path()> source;  // prepares the failure, gives the recording
        std::string target = "weekly.m4a";
        std::string error;
    };
    const std::vector<Case> cases = {
        {"key unavailable",
         [&] {
             store.setFindFailure(-25308);
             keys = &locked;
             return sealed();
         },
         "weekly.m4a", bv::RecordingContainerError::keyUnavailable(-25308).description()},
        {"seal broken at the end",
         [&] {
             std::string bytes = read_whole_file(sealed());
             bytes.back() = static_cast<char>(bytes.back() ^ 1);  // the tag's last byte
             writeFile(sealed(), bytes);
             return sealed();
         },
         "weekly.m4a",
         bv::RecordingContainerError::cipher(
             platform::describe(platform::CipherStatus::authenticationFailed))
             .description()},
        {"plain recording gone",
         [&] {
             fs::remove(plain());
             return plain();
         },
         "weekly.m4a", noSuchFile},
        {"target folder gone", [&] { return plain(); }, "missing/copy.wav", noSuchFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeFile(out() / "weekly.m4a", "an older export");

        const fs::path source = c.source();
        std::optional<std::string> error =
            bv::exportRecording(itemAt(source), out() / c.target, *keys);

        keys = &provider;
        store.setFindFailure(0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
        EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");
    }
}

}  // namespace
