// vell-test-labels: unit
#include "p2p/base/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using test_support::read_whole_file;
using test_support::TempDir;

// Sends the console's error stream (where ERROR lines go) to a file for one test.
class ErrorLog {
  public:
    // Descriptor 1 stays the normal output stream; just the error stream is pointed at the file.
    // Append mode keeps earlier lines when new ones are written.
    ErrorLog() {
        fd_ = ::open(dir_.file("err").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        Logger::getInstance().set_console_fds_for_test(1, fd_, false);
    }
    ~ErrorLog() {
        // The logger goes back to descriptor 2 before the file is closed; otherwise a later error
        // line would go to a closed or reused descriptor.
        Logger::getInstance().set_console_fds_for_test(1, 2, false);
        ::close(fd_);
    }
    std::string text() const { return read_whole_file(dir_.file("err")); }
    // How many lines carry exactly "[FS] " + message.
    int count(const std::string& message) const {
        // The newline in the needle ties the message to the end of its line, so a longer path that
        // merely starts the same way is not counted. Whatever the logger puts before "[FS] " is
        // ignored.
        const std::string all = text(), needle = "[FS] " + message + "\n";
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    TempDir dir_;
    int fd_ = -1;
};

// Lets writes in this process fail beyond `limit` bytes per file, as on a full disk.
class FileSizeLimit {
  public:
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring the
    // signal first makes the write fail with an error instead.
    explicit FileSizeLimit(rlim_t limit) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        // Lowers the soft limit only. The hard limit stays in place, so the destructor can raise
        // the soft one again without privileges.
        lowered.rlim_cur = limit;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
};

// Gives letters only, so the text has no zero byte and can also be passed as a C string. The i /
// 251 term shifts the sequence now and then, so misplaced blocks are more likely to show: index
// 251 gives (1757 + 1) % 26 = 16, a 'q', where the plain sequence would give 'p'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(FileHelpers, PathTexts) {
    // Joining turns backslashes into slashes, drops one separator from each side of the seam and
    // puts one slash between. "a//" and "//b" thus become "a/", "/" and "/b", which is "a///b". If
    // either part is empty, the other comes back unchanged, backslash included.
    struct Join {
        const char *a, *b, *joined;
    } joins[] = {{"dir/", "/file", "dir/file"},
                 {"a\\b", "c\\d", "a/b/c/d"},
                 {"", "x", "x"},
                 {"x\\", "", "x\\"},
                 {"a//", "//b", "a///b"},
                 {"a", "\\b", "a/b"}};
    for (const Join& j : joins) EXPECT_EQ(combine_paths(j.a, j.b), j.joined) << j.a << " + " << j.b;

    // Unlike joining, splitting cuts at forward slashes only, so "a\b/c" has the parent "a\b". A
    // bare name and a file directly under the root both give an empty parent, and a leading dot,
    // as in ".profile", starts no extension.
    struct Split {
        const char *path, *name, *parent, *extension;
    } splits[] = {
        {"a\\b/c", "c", "a\\b", ""},
        {"a/b\\c", "b\\c", "a/b", ""},
        {"name", "name", "", ""},
        {"/file", "file", "", ""},
        {"a/b/", "", "a/b", ""},
        {"/x/y.txt", "y.txt", "/x", ".txt"},
        {".profile", ".profile", "", ""},
        {"archive.tar.gz", "archive.tar.gz", "", ".gz"},
        {"dir.d/file", "file", "dir.d", ".d/file"},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(get_filename_from_path(s.path), s.name) << s.path;
        EXPECT_EQ(get_parent_directory(s.path), s.parent) << s.path;
        EXPECT_EQ(get_file_extension(s.path), s.extension) << s.path;
    }
    const char* none = nullptr;
    EXPECT_EQ(get_filename_from_path(none), "");
    EXPECT_EQ(get_parent_directory(none), "");
    EXPECT_EQ(get_file_extension(none), "");
}

TEST(FileHelpers, QueriesTellFilesFromEverythingElse) {
    TempDir dir;
    const std::string file = dir.file("f.txt"), sub = dir.file("sub"), sock = dir.file("sock");
    ASSERT_TRUE(create_file(file.c_str(), "12345"));
    ASSERT_TRUE(create_directory(sub.c_str()));
    // A socket's type bits overlap both the directory and the regular-file bit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy leaves out the last byte of sun_path. As sa was zeroed, the path is terminated even
    // if it had to be cut.
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    // Binding is what creates the socket node in the folder; the case table below relies on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    // A size of -2 means that the size is not compared, since what a directory reports depends on
    // the file system. A size of -1 is the real answer for a missing path.
    struct Case {
        std::string path;
        bool exists, file, directory;
        int64_t size;
    } cases[] = {{file, true, true, false, 5},
                 {sub, true, false, true, -2},
                 {sock, true, false, false, 0},
                 {dir.file("missing"), false, false, false, -1}};
    for (const Case& c : cases) {
        const char* p = c.path.c_str();
        EXPECT_EQ(file_or_directory_exists(p), c.exists) << p;
        EXPECT_EQ(file_exists(p), c.file) << p;
        EXPECT_EQ(is_file(p), c.file) << p;
        EXPECT_EQ(is_directory(p), c.directory) << p;
        EXPECT_EQ(directory_exists(p), c.directory) << p;
        EXPECT_EQ(validate_path(p, false), c.file) << p;
        if (c.size != -2) {
            EXPECT_EQ(get_file_size(p), c.size) << p;
        }
    }
    ::close(fd);
    // The minute of tolerance allows for a slow run and for a file system clock that differs a
    // little from time().
    EXPECT_NEAR(static_cast<double>(get_file_modified_time(file.c_str())),
                static_cast<double>(std::time(nullptr)), 60.0);
    EXPECT_EQ(get_file_modified_time(dir.file("missing").c_str()), 0);

    // With true as the second argument the file itself may be missing, but its folder must exist.
    // A bare name such as "relative" has no folder to check and passes.
    EXPECT_TRUE(validate_path(dir.file("new.txt").c_str(), true));
    EXPECT_TRUE(validate_path("relative", true));
    EXPECT_FALSE(validate_path(dir.file("missing/new.txt").c_str(), true));

    const char* null_path = nullptr;
    EXPECT_FALSE(file_or_directory_exists(null_path));
    EXPECT_FALSE(file_exists(null_path));
    EXPECT_FALSE(is_directory(null_path));
    EXPECT_EQ(get_file_size(null_path), -1);
    EXPECT_FALSE(validate_path(null_path, true));
    EXPECT_TRUE(supports_unicode());
}

TEST(FileHelpers, CurrentDirectory) {
    TempDir dir;
    // Keeps the starting directory so that it can be restored; the working directory belongs to
    // the whole process, not to this test.
    char before[4096];
    ASSERT_TRUE(get_current_directory(before, sizeof before));
    EXPECT_FALSE(get_current_directory(nullptr, 10));
    EXPECT_FALSE(get_current_directory(before, 0));
    ASSERT_TRUE(set_current_directory(dir.path().c_str()));
    ASSERT_TRUE(create_file("here.txt", "x"));  // relative paths follow the working directory
    EXPECT_TRUE(is_file(dir.file("here.txt").c_str()));
    // Must happen before dir is destroyed, or the process would be left in a folder that no longer
    // exists.
    EXPECT_TRUE(set_current_directory(before));
    EXPECT_FALSE(set_current_directory(dir.file("missing").c_str()));
}

TEST(FileHelpers, WholeFilesRoundTrip) {
    TempDir dir;
    ErrorLog log;
    const std::string text = dir.file("t.txt"), bin = dir.file("b.bin"), empty = dir.file("e");

    const std::string big = pattern(100000);
    ASSERT_TRUE(create_file(text.c_str(), big.c_str()));
    size_t size = 0;
    char* t = read_file_text(text.c_str(), &size);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(size, big.size());
    // The reported size leaves out the terminator that read_file_text adds behind the contents.
    EXPECT_EQ(t[size], '\0');
    EXPECT_EQ(std::string(t, size), big);
    // The caller owns the returned buffer and hands it back through free_file_buffer, for text and
    // binary reads alike.
    free_file_buffer(t);

    ASSERT_TRUE(append_to_file(text.c_str(), "tail"));
    EXPECT_EQ(read_whole_file(text), big + "tail");
    EXPECT_FALSE(append_to_file(text.c_str(), nullptr));

    // Zeros at the start, middle and end show that the length comes from the size argument and not
    // from a search for a terminator.
    const uint8_t bytes[] = {0, 1, 0, 255, 0};
    ASSERT_TRUE(create_file_binary(bin.c_str(), bytes, sizeof bytes));
    uint8_t* b = read_file_binary(bin.c_str(), &size);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(std::memcmp(b, bytes, sizeof bytes), 0);
    free_file_buffer(b);
    // Without a place for the size a binary read is refused, since nothing in the data marks its
    // end. A text read accepts null there, as shown further down.
    EXPECT_EQ(read_file_binary(bin.c_str(), nullptr), nullptr);

    // Null contents and size 0 leave empty files, which still read as buffers.
    ASSERT_TRUE(create_file(text.c_str(), nullptr));
    ASSERT_TRUE(create_file_binary(bin.c_str(), nullptr, 10));
    ASSERT_TRUE(create_file_with_size(empty.c_str(), 0));
    for (const std::string& p : {text, bin, empty}) EXPECT_EQ(get_file_size(p.c_str()), 0) << p;
    // Starts at a wrong value, so the 0 below proves that the call set it.
    size = 99;
    b = read_file_binary(empty.c_str(), &size);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(size, 0u);
    free_file_buffer(b);
    t = read_file_text(empty.c_str(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], '\0');
    free_file_buffer(t);
    free_file_buffer(nullptr);

    ASSERT_TRUE(create_file_with_size(bin.c_str(), 5000000));
    EXPECT_EQ(get_file_size(bin.c_str()), 5000000);
    struct stat st {};
    // st_blocks counts units of 512 bytes actually allocated, so a file with a hole stays far
    // below its stated size.
    ASSERT_EQ(::stat(bin.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1000000);  // one byte written; the rest is a hole

    // Nothing so far may have logged an error, not even the refused append of null or the binary
    // read without a size.
    EXPECT_EQ(log.text(), "");
    // The folder "nope" does not exist, and these whole-file writers do not create it.
    const std::string missing = dir.file("nope/x");
    EXPECT_EQ(read_file_text(missing.c_str(), &size), nullptr);
    EXPECT_EQ(read_file_binary(missing.c_str(), &size), nullptr);
    EXPECT_FALSE(create_file(missing.c_str(), "x"));
    EXPECT_FALSE(create_file_binary(missing.c_str(), bytes, 1));
    EXPECT_FALSE(append_to_file(missing.c_str(), "x"));
    EXPECT_FALSE(create_file_with_size(missing.c_str(), 1));
    // Each failed call logs its own message with the path, exactly once, so no failure is silent
    // or reported twice.
    for (const char* what :
         {"Failed to stat file: ", "Failed to open binary file for reading: ",
          "Failed to create file: ", "Failed to create binary file: ",
          "Failed to open file for appending: ", "Failed to create file with size: "})
        EXPECT_EQ(log.count(what + missing), 1) << what;

    const char* null_path = nullptr;
    EXPECT_FALSE(create_file(null_path, "x"));
    EXPECT_EQ(read_file_text(null_path, &size), nullptr);
    EXPECT_FALSE(create_file_with_size(null_path, 1));
}

// A full device: every byte the writers flush is refused with ENOSPC.
TEST(FileHelpers, WritersReportAFullDevice) {
    if (!file_or_directory_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ErrorLog log;
    EXPECT_FALSE(create_file("/dev/full", "hello"));
    EXPECT_FALSE(create_file_binary("/dev/full", "abc", 3));
    EXPECT_FALSE(append_to_file("/dev/full", "hello"));
    EXPECT_FALSE(create_file_with_size("/dev/full", 10));
    EXPECT_TRUE(create_file_with_size("/dev/full", 0));  // nothing to write, nothing fails
    EXPECT_FALSE(write_file_chunk("/dev/full", 0, "abc", 3));
    // The count for create_file_with_size is 1 although it ran twice, because the call with size 0
    // succeeded and logged nothing.
    for (const char* what :
         {"Failed to write complete content to file: ",
          "Failed to write complete binary data to file: ",
          "Failed to append complete content to file: ", "Failed to create file with size: ",
          "Failed to write complete chunk to file: "})
        EXPECT_EQ(log.count(std::string(what) + "/dev/full"), 1) << what;

    FileStream stream;
    // Opening the device works; only writing to it fails.
    ASSERT_TRUE(stream.open_write("/dev/full"));
    // The refusal has to show in the result of this very call, not first when the stream is
    // closed.
    EXPECT_FALSE(stream.write_at(0, "abc", 3));

    // A failed copy removes what it wrote, but never a device node.
    TempDir dir;
    ASSERT_TRUE(create_file(dir.file("src").c_str(), "payload"));
    EXPECT_FALSE(copy_file(dir.file("src").c_str(), "/dev/full"));
    EXPECT_EQ(log.count("Failed to write to destination file: /dev/full"), 1);
    // The node must outlive the failed copy, even though a failed copy to a regular file is
    // deleted.
    EXPECT_TRUE(file_or_directory_exists("/dev/full"));
}

// Writes past a file-size limit fail part-way, on regular files in a real folder.
TEST(FileHelpers, WritersReportShortWritesOnRegularFiles) {
    TempDir dir;
    const std::string src = dir.file("src");
    const std::string payload = pattern(200000);
    // Written before the limit is lowered, because 200000 bytes would not fit under it.
    ASSERT_TRUE(create_file(src.c_str(), payload.c_str()));
    ErrorLog log;
    // The limit of 65536 bytes holds for the whole process until this object goes out of scope, so
    // it covers the error log's own file as well.
    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.ok());

    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c"), d = dir.file("d");
    EXPECT_FALSE(create_file(a.c_str(), payload.c_str()));
    EXPECT_EQ(log.count("Failed to write complete content to file: " + a), 1);
    EXPECT_FALSE(create_file_binary(b.c_str(), payload.data(), 70000));
    EXPECT_EQ(log.count("Failed to write complete binary data to file: " + b), 1);
    EXPECT_TRUE(create_file_with_size(c.c_str(), 1000));
    EXPECT_FALSE(create_file_with_size(c.c_str(), 1 << 20));
    EXPECT_EQ(log.count("Failed to create file with size: " + c), 1);
    // The chunk would end at 60000 + 10000 = 70000. It starts below the limit and crosses it, so
    // the write fails part-way and not at the seek.
    EXPECT_FALSE(write_file_chunk(d.c_str(), 60000, payload.data(), 10000));
    EXPECT_EQ(log.count("Failed to write complete chunk to file: " + d), 1);
    // The file already reaches at least to 60000, so the 200000 bytes appended cannot fit.
    EXPECT_FALSE(append_to_file(d.c_str(), payload.c_str()));
    EXPECT_EQ(log.count("Failed to append complete content to file: " + d), 1);

    const std::string copy = dir.file("copy");
    EXPECT_FALSE(copy_file(src.c_str(), copy.c_str()));
    EXPECT_EQ(log.count("Failed to write to destination file: " + copy), 1);
    EXPECT_FALSE(file_or_directory_exists(copy.c_str()));  // no half copy left behind

    FileStream stream;
    ASSERT_TRUE(stream.open_write(dir.file("stream").c_str()));
    EXPECT_TRUE(stream.write_at(0, payload.data(), 1000));
    // Same range as the chunk above: the start at 60000 is allowed, the end at 70000 is not.
    EXPECT_FALSE(stream.write_at(60000, payload.data(), 10000));
}

TEST(FileHelpers, CopyAndMove) {
    TempDir dir;
    ErrorLog log;
    const std::string src = dir.file("src"), dst = dir.file("dst"), empty = dir.file("empty");
    // 12305 bytes is not a multiple of 4096, so a copy made in blocks has to handle a short last
    // one.
    const std::string payload = pattern(4096 * 3 + 17);
    ASSERT_TRUE(create_file(src.c_str(), payload.c_str()));
    ASSERT_TRUE(create_file(dst.c_str(), "old and longer than nothing"));
    ASSERT_TRUE(copy_file(src.c_str(), dst.c_str()));
    EXPECT_EQ(read_whole_file(dst), payload);

    ASSERT_TRUE(create_file(empty.c_str(), ""));
    // dst holds 12305 bytes at this point. Ending at 0 proves that copying replaces the old
    // contents even when there is nothing to write.
    ASSERT_TRUE(copy_file(empty.c_str(), dst.c_str()));
    EXPECT_EQ(get_file_size(dst.c_str()), 0);

    // Copying a file onto itself must not truncate it (and then delete it as a failed copy).
    EXPECT_FALSE(copy_file(src.c_str(), src.c_str()));
    EXPECT_EQ(read_whole_file(src), payload);
    // The copy onto itself is turned down when the destination is opened, before anything could be
    // truncated.
    EXPECT_EQ(log.count("Failed to open destination file for copying: " + src), 1);

    EXPECT_FALSE(copy_file(dir.file("missing").c_str(), dst.c_str()));
    EXPECT_EQ(log.count("Failed to open source file for copying: " + dir.file("missing")), 1);
    EXPECT_FALSE(copy_file(src.c_str(), dir.file("no/such/dir").c_str()));
    EXPECT_EQ(log.count("Failed to open destination file for copying: " + dir.file("no/such/dir")),
              1);
    // A directory opens but cannot be read.
    EXPECT_FALSE(copy_file(dir.path().c_str(), dir.file("fromdir").c_str()));
    EXPECT_EQ(log.count("Error reading from source file: " + dir.path()), 1);
    // The destination had been created by the time the read failed, so the copy has to remove it
    // again.
    EXPECT_FALSE(file_or_directory_exists(dir.file("fromdir").c_str()));

    const std::string moved = dir.file("moved");
    ASSERT_TRUE(move_file(src.c_str(), moved.c_str()));
    EXPECT_FALSE(file_or_directory_exists(src.c_str()));
    EXPECT_EQ(read_whole_file(moved), payload);
    EXPECT_TRUE(rename_file(moved.c_str(), src.c_str()));
    // The rename before this one took the file away from this name, so a second attempt finds no
    // source.
    EXPECT_FALSE(rename_file(moved.c_str(), src.c_str()));
    EXPECT_FALSE(move_file(moved.c_str(), dst.c_str()));

    // That this succeeds also shows that the failed move above left its destination in place.
    EXPECT_TRUE(delete_file(dst.c_str()));
    EXPECT_FALSE(delete_file(dst.c_str()));
}

TEST(FileHelpers, MoveAcrossFileSystemsCopiesThenRemoves) {
    TempDir dir;
    struct stat a {
    }, b{};
    // Files with different st_dev values lie on different file systems, which is what forces a
    // move to copy. Without such a pair the test would prove nothing, so it is skipped.
    if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    char tmpl[] = "/dev/shm/vell-fs-test.XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the real folder name can be read from
    // it afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    const std::string src = other + "/src", dst = dir.file("dst");
    const std::string payload = pattern(10000);
    ASSERT_TRUE(create_file(src.c_str(), payload.c_str()));
    // A plain rename cannot cross file systems. Its failure confirms that the move below has to
    // take the copying route.
    EXPECT_FALSE(rename_file(src.c_str(), dst.c_str()));
    EXPECT_TRUE(move_file(src.c_str(), dst.c_str()));
    EXPECT_FALSE(file_or_directory_exists(src.c_str()));
    EXPECT_EQ(read_whole_file(dst), payload);
    std::error_code ec;
    // This folder lies outside dir, so nothing else removes it. The error_code form reports
    // failure without throwing.
    std::filesystem::remove_all(other, ec);
}

TEST(FileHelpers, Directories) {
    TempDir dir;
    // The trailing slash is part of the case: it must not be taken for another, nameless folder.
    const std::string deep = dir.file("a/b/c/");
    EXPECT_TRUE(create_directories(deep.c_str()));
    for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_TRUE(is_directory(dir.file(p).c_str())) << p;
    // Creating a path that is already there counts as success, so callers need not check first.
    EXPECT_TRUE(create_directories(deep.c_str()));
    EXPECT_TRUE(create_directories(dir.file("p\\q").c_str()));  // backslashes split too
    EXPECT_TRUE(is_directory(dir.file("p/q").c_str()));

    ASSERT_TRUE(create_file(dir.file("plain").c_str(), "x"));
    // "plain" is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(create_directories(dir.file("plain/sub").c_str()));
    EXPECT_FALSE(create_directories(""));
    EXPECT_FALSE(create_directories(nullptr));

    EXPECT_TRUE(create_directory(dir.file("a").c_str()));  // exists already
    // create_directory makes one level only; with the parent "x" missing it fails, where
    // create_directories would build both.
    EXPECT_FALSE(create_directory(dir.file("x/y").c_str()));
    EXPECT_FALSE(delete_directory(dir.file("a").c_str()));  // not empty
    EXPECT_TRUE(delete_directory(dir.file("a/b/c").c_str()));
    EXPECT_TRUE(delete_file(dir.file("a/b").c_str()));  // remove takes an empty folder too
    EXPECT_FALSE(is_directory(dir.file("a/b").c_str()));
}

TEST(FileHelpers, ListDirectory) {
    TempDir dir;
    // Starts with one entry so that the failing calls can be seen to leave the vector alone.
    std::vector<DirectoryEntry> entries(1);
    ASSERT_TRUE(create_file(dir.file("file").c_str(), "x"));
    EXPECT_FALSE(list_directory(dir.file("file").c_str(), entries));
    EXPECT_EQ(entries.size(), 1u);  // untouched
    EXPECT_FALSE(list_directory(dir.file("missing").c_str(), entries));
    EXPECT_FALSE(list_directory(nullptr, entries));
    ASSERT_TRUE(create_directory(dir.file("empty").c_str()));
    EXPECT_TRUE(list_directory(dir.file("empty").c_str(), entries));
    // A successful listing replaces what the vector held, so the initial entry is gone.
    EXPECT_TRUE(entries.empty());

    ASSERT_TRUE(create_file(dir.file(".hidden").c_str(), "12345"));
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    // The trailing slash tests how paths are joined: the entries below must have a single slash
    // before the name.
    ASSERT_TRUE(list_directory((dir.path() + "/").c_str(), entries));
    // The four are the file, the folder, the hidden file and the link. "." and ".." are left out.
    ASSERT_EQ(entries.size(), 4u);
    // A directory is read in no particular order, so the entries are sorted by name to match the
    // table.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& x, const DirectoryEntry& y) { return x.name < y.name; });
    // The dangling link is listed although its target does not exist; its size and time are then
    // 0. The empty folder is listed with size 0 as well, not with what the file system reports for
    // it.
    struct Expect {
        const char* name;
        bool directory;
        uint64_t size;
        bool has_time;
    } expected[] = {{".hidden", false, 5, true},
                    {"dangling", false, 0, false},
                    {"empty", true, 0, true},
                    {"file", false, 1, true}};
    for (size_t i = 0; i < 4; ++i) {
        const DirectoryEntry& e = entries[i];
        EXPECT_EQ(e.name, expected[i].name);
        EXPECT_EQ(e.path, dir.path() + "/" + expected[i].name);
        EXPECT_EQ(e.is_directory, expected[i].directory) << e.name;
        EXPECT_EQ(e.size, expected[i].size) << e.name;
        EXPECT_EQ(e.modified_time != 0, expected[i].has_time) << e.name;
    }
}

TEST(FileHelpers, ChunksAtOffsets) {
    TempDir dir;
    ErrorLog log;
    // None of these folders exist yet. Unlike create_file, write_file_chunk creates them on the
    // way.
    const std::string path = dir.file("in/a/missing/dir/file.bin");
    const std::string chunk = pattern(300);
    ASSERT_TRUE(write_file_chunk(path.c_str(), 1000, chunk.data(), chunk.size()));
    EXPECT_EQ(get_file_size(path.c_str()), 1300);
    std::string contents = read_whole_file(path);
    // The 1000 bytes before the chunk were never written and read as zeros, which brings the size
    // to 1300.
    EXPECT_EQ(contents, std::string(1000, '\0') + chunk);

    // Chunks arrive in any order; an existing file is never truncated.
    ASSERT_TRUE(write_file_chunk(path.c_str(), 0, "HEAD", 4));
    ASSERT_TRUE(write_file_chunk(path.c_str(), 500, "", 0));
    contents = read_whole_file(path);
    EXPECT_EQ(contents.size(), 1300u);
    EXPECT_EQ(contents.substr(0, 4), "HEAD");

    char buffer[16] = {};
    ASSERT_TRUE(read_file_chunk(path.c_str(), 1000, buffer, 10));
    EXPECT_EQ(std::string(buffer, 10), chunk.substr(0, 10));
    // Reading nothing at the very end is a success, not a short read.
    EXPECT_TRUE(read_file_chunk(path.c_str(), 1300, buffer, 0));
    // Just 5 bytes remain from 1295 to 1300, so a request for 10 fails as a whole.
    EXPECT_FALSE(read_file_chunk(path.c_str(), 1295, buffer, 10));
    EXPECT_EQ(log.count("Failed to read complete chunk from file: " + path), 1);
    EXPECT_FALSE(read_file_chunk(path.c_str(), 0, nullptr, 10));
    EXPECT_FALSE(write_file_chunk(path.c_str(), 0, nullptr, 10));

    const std::string missing = dir.file("missing");
    EXPECT_FALSE(read_file_chunk(missing.c_str(), 0, buffer, 1));
    EXPECT_EQ(log.count("Failed to open file for chunk reading: " + missing), 1);
    // The largest 64-bit value does not fit a signed file offset, so the seek must be refused and
    // not wrap to another position.
    EXPECT_FALSE(write_file_chunk(path.c_str(), UINT64_MAX, "x", 1));
    EXPECT_EQ(log.count("Failed to seek to offset 18446744073709551615 in file: " + path), 1);
    EXPECT_FALSE(read_file_chunk(path.c_str(), UINT64_MAX, buffer, 1));
    // Reading and writing log the same text for a failed seek, so this second failure raises the
    // count to 2.
    EXPECT_EQ(log.count("Failed to seek to offset 18446744073709551615 in file: " + path), 2);

    ASSERT_TRUE(create_file(dir.file("blocker").c_str(), "x"));
    const std::string blocked = dir.file("blocker/sub/file");
    // "blocker" is a file, so its subfolder cannot be made, and the failure is logged for the
    // folder and not for the chunk.
    EXPECT_FALSE(write_file_chunk(blocked.c_str(), 0, "x", 1));
    EXPECT_EQ(log.count("Failed to create directory: " + dir.file("blocker/sub")), 1);
    EXPECT_FALSE(write_file_chunk(dir.path().c_str(), 0, "x", 1));
    EXPECT_EQ(log.count("Failed to create file for chunk writing: " + dir.path()), 1);
}

TEST(FileHelpers, FileStream) {
    TempDir dir;
    ErrorLog log;
    const std::string path = dir.file("s.bin");
    ASSERT_TRUE(create_file(path.c_str(), "0123456789"));

    FileStream s;
    // A stream that was never opened refuses each operation through its result, yet closing it
    // succeeds, so close may be called in any state.
    EXPECT_FALSE(s.seek(0));
    char buffer[32] = {};
    EXPECT_EQ(s.read(buffer, 4), 0u);
    EXPECT_FALSE(s.write_at(0, "x", 1));
    EXPECT_TRUE(s.close());

    ASSERT_TRUE(s.open_write(path.c_str()));  // keeps the contents
    ASSERT_TRUE(s.write_at(12, "AB", 2));     // beyond the end: extends with a zero gap
    ASSERT_TRUE(s.seek(8));
    // From offset 8 to the end at 14 there are 6 bytes, so a request for 32 returns a short count
    // and not an error.
    ASSERT_EQ(s.read(buffer, sizeof buffer), 6u);
    // The explicit length matters: without it the string would stop at the first zero of the gap.
    EXPECT_EQ(std::string(buffer, 6), std::string("89\0\0AB", 6));
    EXPECT_FALSE(s.write_at(0, nullptr, 1));
    EXPECT_EQ(s.read(nullptr, 1), 0u);
    EXPECT_TRUE(s.close());
    EXPECT_TRUE(s.close());
    EXPECT_EQ(read_whole_file(path), std::string("0123456789\0\0AB", 14));

    ASSERT_TRUE(s.open_read(path.c_str()));
    // The failed write must leave the stream usable, since the seek and the read that follow still
    // have to work.
    EXPECT_FALSE(s.write_at(0, "x", 1));  // read-only handle
    ASSERT_TRUE(s.seek(10));
    EXPECT_EQ(s.read(buffer, 2), 2u);
    FileStream moved(std::move(s));
    // The move passes the open file on and leaves s closed but usable; it is opened again below.
    EXPECT_FALSE(s.is_open());
    EXPECT_TRUE(moved.is_open());

    const std::string fresh = dir.file("new/folder/f");
    // moved still has the first file open, so this call also has to replace one open file with
    // another. It creates the missing folders as well.
    ASSERT_TRUE(moved.open_write(fresh.c_str()));
    ASSERT_TRUE(moved.write_at(0, "hi", 2));
    moved.close();
    EXPECT_EQ(read_whole_file(fresh), "hi");

    const std::string missing = dir.file("missing");
    EXPECT_FALSE(s.open_read(missing.c_str()));
    EXPECT_EQ(log.count("FileStream: cannot open for reading: " + missing), 1);
    // The folder itself exists but cannot be opened for writing as a file.
    EXPECT_FALSE(s.open_write(dir.path().c_str()));
    EXPECT_EQ(log.count("FileStream: cannot open for writing: " + dir.path()), 1);
    ASSERT_TRUE(create_file(dir.file("blocker").c_str(), "x"));
    // Here the parent is a regular file, so creating the missing folders fails before the target
    // can be opened.
    EXPECT_FALSE(s.open_write(dir.file("blocker/f").c_str()));
}

}  // namespace
}  // namespace libvell
