// vell-test-labels: unit
#include "platform/files/regular_file_text.h"

#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using test_support::SpecialFile;

// What the small files read at start (update.conf, desktop entries) come through: a special file
// in their place is refused at once, each kind with its own error, and left as it was.
TEST(RegularFileText, ReadsRegularFilesOnlyAndNeverWaits) {
    test_support::TempDir dir;
    for (SpecialFile kind : test_support::kEverySpecialFile) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        const std::string path = dir.file(test_support::special_file_name(kind));
        ASSERT_TRUE(test_support::make_special_file(kind, path));
        std::string text = "stale";
        std::error_code ec;
        EXPECT_TRUE(test_support::returns_within(
            [&] { ec = platform::readRegularFile(path, text, 1 << 20); },
            test_support::fifos_of(kind, path)));
        EXPECT_EQ(ec, kind == SpecialFile::directory ? std::errc::is_a_directory
                                                     : std::errc::not_supported);
        EXPECT_EQ(text, "");
    }

    std::ofstream(dir.file("update.conf")) << "SUFeedURL = https://example.org/feed\n";
    std::string text;
    EXPECT_FALSE(platform::readRegularFile(dir.file("update.conf"), text, 1 << 20));
    EXPECT_EQ(text, "SUFeedURL = https://example.org/feed\n");
    EXPECT_EQ(platform::readRegularFile(dir.file("update.conf"), text, 10),
              std::errc::file_too_large);
    EXPECT_EQ(text, "");
    EXPECT_EQ(platform::readRegularFile(dir.file("missing"), text, 10),
              std::errc::no_such_file_or_directory);
}

}  // namespace
