// vell-test-labels: unit
#include "p2p/node/node_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/special_files.h"

namespace libvell {
namespace {

using libvell::testing::LogCapture;

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with values such as 0600. If `stat` fails, the test is marked
// failed and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The search resumes one character past the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(NodeIdentityTest, CreatedOncePrivatelyAndLoadedAgain) {
    test_support::TempDir tmp;
    // None of the three nested folders exists yet, so creating the identity must also create the
    // parents.
    const std::string dir = tmp.file("a/b/data");
    LoadedIdentity first = load_or_create_identity(dir);
    EXPECT_EQ(first.source, IdentitySource::Created);
    const std::string key = dir + "/identity.key";
    EXPECT_EQ(get_file_size(key), 32);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // The id has to come back from the 32 stored bytes alone, since nothing else is kept in the
    // folder.
    LoadedIdentity second = load_or_create_identity(dir);
    EXPECT_EQ(second.source, IdentitySource::Loaded);
    EXPECT_EQ(second.identity.id, first.identity.id);
    EXPECT_TRUE(second.identity.keypair.valid);
    // No temporary file is left beside the key.
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(list_directory(dir, entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST(NodeIdentityTest, EmptyFolderGivesAFreshIdentityEachTime) {
    LoadedIdentity a = load_or_create_identity("");
    // With no folder there is nowhere to keep a key, so a second call cannot find the first one's
    // identity.
    LoadedIdentity b = load_or_create_identity("");
    EXPECT_EQ(a.source, IdentitySource::Ephemeral);
    EXPECT_NE(a.identity.id, b.identity.id);
    EXPECT_FALSE(a.identity.id.is_zero());
}

TEST(NodeIdentityTest, WrongLengthFileIsReplacedWithOneWarning) {
    // An empty file, one byte short and one byte over: lengths on both sides of the 32 a key must
    // have.
    for (size_t length : {0u, 31u, 33u}) {
        test_support::TempDir tmp;
        const std::string key = tmp.file("identity.key");
        std::vector<uint8_t> bytes(length, 0x5a);
        ASSERT_TRUE(create_file_binary(key, bytes.data(), bytes.size()));
        // Starts after the bad file is written and is read before the second load, so the counts
        // below cover a single call.
        LogCapture capture;
        LoadedIdentity loaded = load_or_create_identity(tmp.path());
        const std::string log = capture.text();
        EXPECT_EQ(loaded.source, IdentitySource::Created) << length;
        EXPECT_EQ(get_file_size(key), 32) << length;
        EXPECT_EQ(count_of(log, "Ignoring malformed identity key at " + key), 1u) << log;
        // Together with the line above, this shows that the malformed-key message is the one
        // warning given.
        EXPECT_EQ(count_of(log, "WARN"), 1u) << log;
        // Loading again gives the same id, so the replacement key was really saved.
        EXPECT_EQ(load_or_create_identity(tmp.path()).identity.id, loaded.identity.id);
    }
}

TEST(NodeIdentityTest, UnreadableKeyIsKeptAndATemporaryIdentityUsed) {
    test_support::TempDir tmp;
    // A folder where the key should be cannot be read as a file (as root, permissions would not
    // stop the read, so this stands in for any read failure other than a missing file).
    const std::string key = tmp.file("identity.key");
    ASSERT_TRUE(create_directory(key));
    LoadedIdentity a = load_or_create_identity(tmp.path());
    EXPECT_EQ(a.source, IdentitySource::Temporary);
    EXPECT_TRUE(is_directory(key));
    EXPECT_TRUE(a.identity.keypair.valid);
    LoadedIdentity b = load_or_create_identity(tmp.path());
    // Two different ids show that a temporary identity is not written anywhere, which leaves the
    // unreadable entry untouched for its owner to repair.
    EXPECT_NE(a.identity.id, b.identity.id);
}

// A FIFO where the key belongs once held the start for good: every file that is not a regular
// one is unreadable at once, left as it is, and told.
TEST(NodeIdentityTest, SpecialFileInPlaceOfTheKeyIsUnreadableAtOnce) {
    for (test_support::SpecialFile kind : test_support::kEverySpecialFile) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        test_support::TempDir tmp;
        const std::string key = tmp.file("identity.key");
        ASSERT_TRUE(test_support::make_special_file(kind, key));
        LogCapture capture;
        LoadedIdentity loaded;
        EXPECT_TRUE(
            test_support::returns_within([&] { loaded = load_or_create_identity(tmp.path()); },
                                         test_support::fifos_of(kind, key)));
        EXPECT_EQ(loaded.source, IdentitySource::Temporary);
        EXPECT_TRUE(loaded.identity.keypair.valid);
        EXPECT_TRUE(file_or_directory_exists(key));
        // The message names the path once, so an operator can tell which file forced the temporary
        // identity.
        EXPECT_EQ(count_of(capture.text(), "Could not read identity key at " + key), 1u)
            << capture.text();
    }
}

TEST(NodeIdentityTest, UnreadableByPermissionKeepsTheGoodKey) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    test_support::TempDir tmp;
    LoadedIdentity good = load_or_create_identity(tmp.path());
    const std::string key = tmp.file("identity.key");
    ASSERT_EQ(::chmod(key.c_str(), 0000), 0);
    LoadedIdentity during = load_or_create_identity(tmp.path());
    // `Temporary` and not `Created`: creating a key here would have replaced one that is merely
    // unreadable for now.
    EXPECT_EQ(during.source, IdentitySource::Temporary);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    // With the permissions restored, the old id returns, which proves that the load in between did
    // not overwrite the key.
    EXPECT_EQ(load_or_create_identity(tmp.path()).identity.id, good.identity.id);
}

TEST(NodeIdentityTest, UnwritableFolderKeepsTheFreshKeyUnsaved) {
    test_support::TempDir tmp;
    const std::string blocker = tmp.file("file");
    ASSERT_TRUE(create_file(blocker, "x"));
    // A path below a regular file cannot be created even by root, so unlike the permission test
    // this one needs no skip. There was no key to protect either, hence `Unsaved` rather than
    // `Temporary`.
    LoadedIdentity a = load_or_create_identity(blocker + "/data");  // parent is a file
    EXPECT_EQ(a.source, IdentitySource::Unsaved);
    EXPECT_TRUE(a.identity.keypair.valid);
}

TEST(NodeIdentityTest, AtomicWriteReplacesWholeFiles) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("f");
    // The second content is shorter on purpose: writing over the old file in place without
    // truncating it would leave the bytes 2 and 3 behind.
    const uint8_t one[3] = {1, 2, 3}, two[1] = {9};
    ASSERT_TRUE(write_file_atomically(path, one, sizeof one));
    ASSERT_TRUE(write_file_atomically(path, two, sizeof two));
    EXPECT_EQ(test_support::read_whole_file(path), std::string("\x09", 1));
    EXPECT_EQ(mode_of(path), 0600u);
    // The write does not create a missing parent folder; the caller has to do that first.
    EXPECT_FALSE(write_file_atomically(tmp.file("missing/f"), one, sizeof one));
}

}  // namespace
}  // namespace libvell
