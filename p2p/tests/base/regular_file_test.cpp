// vell-test-labels: unit
#include "p2p/base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "p2p/base/file_helpers.h"
#include "test_support/files.h"
#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

namespace libvell {
namespace {

using test_support::kEverySpecialFile;
using test_support::SpecialFile;

// What stands where a file is read: each is refused at once, with its own error, and left as it
// was; a regular file (also through a symbolic link) opens and reads in blocking mode.
TEST(RegularFile, OpensOnlyRegularFilesAndNeverWaits) {
    test_support::TempDir dir;
    for (SpecialFile kind : kEverySpecialFile) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        const std::string path = dir.file(test_support::special_file_name(kind));
        ASSERT_TRUE(test_support::make_special_file(kind, path));
        int fd = -2, error = 0;
        EXPECT_TRUE(test_support::returns_within(
            [&] {
                fd = open_regular_file(path.c_str());
                error = errno;
            },
            test_support::fifos_of(kind, path)));
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(error, kind == SpecialFile::directory ? EISDIR : ENOTSUP);
        EXPECT_TRUE(test_support::file_exists(path));

        // The library's own readers fail the same way instead of waiting.
        size_t size = 0;
        char buffer[4];
        FileStream stream;
        bool opened = true, read_any = true;
        EXPECT_TRUE(test_support::returns_within(
            [&] {
                read_any = read_file_text(path.c_str(), &size) != nullptr ||
                           read_file_binary(path.c_str(), &size) != nullptr ||
                           read_file_chunk(path.c_str(), 0, buffer, 0);
                opened = stream.open_read(path.c_str());
            },
            test_support::fifos_of(kind, path)));
        EXPECT_FALSE(read_any);
        EXPECT_FALSE(opened);
    }

    const std::string file = dir.file("plain");
    ASSERT_TRUE(create_file(file, "settings"));
    ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
    for (const std::string& path : {file, dir.file("link")}) {
        const int fd = open_regular_file(path.c_str());
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        char text[16] = {};
        EXPECT_EQ(::read(fd, text, sizeof text), 8);
        EXPECT_STREQ(text, "settings");
        ::close(fd);
    }
    errno = 0;
    EXPECT_EQ(open_regular_file(dir.file("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace libvell
