// vell-test-labels: unit
#include "app/store/library/library_scan.h"

#include "app/tests/store/store_test_support.h"
#include "test_support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {
namespace fs = std::filesystem;
using bv::LibraryScan;
using bv::testing::writeContainer;
using bv::testing::writeFile;
using test_support::TempDir;

// A fixed moment, 5:00 UTC on 4 March 2025, sealed into each container. It is not the time the
// test runs, so reading it back shows that the date came from the container and not from the
// file's own times.
const bv::Date kCreated{std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) +
                        std::chrono::hours(5)};

// Each test works in a Recordings folder of its own. It is one level below the temporary
// directory, so a test can remove it and see how a scan answers.
class LibraryScanTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }
    LibraryScan::Listing list() {
        // The empty error says that the folder could be had, and nothing here checks that it
        // exists. A test that deletes it still gets past this step and fails only at the listing.
        return LibraryScan::list([this] { return platform::FolderResult{folder, {}}; });
    }
    // name -> sealed, of the members listed; and whether they come in the order of the names.
    std::map<std::string, bool> members(const LibraryScan::Listing& listing) {
        std::map<std::string, bool> out;
        auto name = listing.names.begin();
        for (const auto& found : listing.members) {
            // Each search starts at the last match, so it only moves forward. With names a, b, c
            // and members b, a, the search for a starts at b and runs to the end, which fails the
            // check below.
            name = std::find(name, listing.names.end(), found.name);
            EXPECT_NE(name, listing.names.end()) << found.name << " out of the names' order";
            EXPECT_TRUE(found.status.regular);
            out[found.name] = found.sealed;
        }
        return out;
    }
    // `name` is the file's name on disk and `original` the one kept inside the container. Tests
    // make them differ to see which of the two a result came from.
    void seal(const std::string& name, const std::string& original, const std::string& audio) {
        writeContainer(folder / name, key, original, kCreated, audio);
    }
    // Must stay declared before `folder`, whose initializer reads its path: members are
    // initialized in the order of their declaration.
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    bv::RecordingKey key = bv::testing::fixedKey();
};

// What is a recording of the folder, and what the listing passes over without opening it.
TEST_F(LibraryScanTest, ListsRegularMembersOnly) {
    writeFile(folder / "combined-call-a.m4a", "plain");
    seal("combined-call-b.bcrecording", "combined-call-b.wav", "audio");
    writeFile(folder / "combined-call-c.bcrecording", "not a container");  // listed all the same
    writeFile(folder / ".combined-call-hidden.m4a", "hidden");
    writeFile(folder / "combined-call-d.wav", "being mixed");
    // This folder shares its suffix with combined-call-d.wav and marks that file as still being
    // mixed, so the file is among the names but not the members.
    fs::create_directory(folder / ".capture-d");
    fs::create_directory(folder / "combined-call-folder.m4a");
    // Opening a FIFO to read blocks until something writes to it, so a scan that opened this one
    // would hang the test.
    ASSERT_EQ(::mkfifo((folder / "combined-call-fifo.wav").c_str(), 0600), 0);
    fs::create_symlink(folder / "gone.m4a", folder / "combined-call-dangling.m4a");
    writeFile(folder / "combined-call-case.M4A", "wrong case");
    writeFile(folder / "notes.txt", "not a recording");

    LibraryScan::Listing listing = list();
    EXPECT_TRUE(listing.folderOk);
    EXPECT_TRUE(listing.listed);
    EXPECT_EQ(listing.folder, folder);
    EXPECT_EQ(members(listing),
              (std::map<std::string, bool>{{"combined-call-a.m4a", false},
                                           {"combined-call-b.bcrecording", true},
                                           {"combined-call-c.bcrecording", true}}));
    // Exactly one match is asked for, so a name listed twice fails as a missing one does.
    auto named = [&](const std::string& name) {
        return std::count(listing.names.begin(), listing.names.end(), name) == 1;
    };
    // Every name of the folder but hidden ones and folders: a rescan tells by them which files
    // are still there.
    for (const char* name : {"combined-call-d.wav", "combined-call-fifo.wav", "notes.txt",
                             "combined-call-dangling.m4a", "combined-call-case.M4A"})
        EXPECT_TRUE(named(name)) << name;
    // combined-call-folder.m4a is not hidden and has a recording's name; it is left out only
    // because it is a directory.
    for (const char* name : {".combined-call-hidden.m4a", "combined-call-folder.m4a", ".capture-d"})
        EXPECT_FALSE(named(name)) << name;
}

TEST_F(LibraryScanTest, FolderThatCannotBeHadOrListed) {
    // Here the folder itself is refused, so both flags are false. Further down the folder is had
    // but cannot be read, and only `listed` is false.
    LibraryScan::Listing denied = LibraryScan::list([] {
        return platform::FolderResult{{}, std::make_error_code(std::errc::permission_denied)};
    });
    EXPECT_FALSE(denied.folderOk);
    EXPECT_FALSE(denied.listed);

    // fs::remove deletes a directory only when it is empty, which it is here because nothing was
    // written since SetUp.
    fs::remove(folder);
    LibraryScan::Listing missing = list();
    EXPECT_TRUE(missing.folderOk);
    EXPECT_FALSE(missing.listed);
    EXPECT_TRUE(missing.names.empty());
    EXPECT_TRUE(missing.members.empty());
}

TEST_F(LibraryScanTest, ReadsHeadersAndNamesWhatCannotBeRead) {
    seal("combined-call-good.bcrecording", "combined-call-2025.m4a", std::string(100, 'x'));
    writeFile(folder / "combined-call-bad.bcrecording", "not a container");
    // A readable header gives the title from the original name without its extension:
    // combined-call-good.bcrecording is titled combined-call-2025. Without one, the title falls
    // back to the file's own name, the original name stays empty and the damage is set, whether
    // the file is unreadable or gone.
    struct Case {
        const char* name;
        bool stated;
        std::string title, originalName;
        bool damaged;
    } cases[] = {
        {"combined-call-good.bcrecording", true, "combined-call-2025", "combined-call-2025.m4a",
         false},
        {"combined-call-bad.bcrecording", true, "combined-call-bad", "", true},
        {"combined-call-gone.bcrecording", false, "combined-call-gone", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryScan::Header header = LibraryScan::readHeader(folder / c.name);
        EXPECT_EQ(header.stated, c.stated);
        const bv::RecordingItem& item = header.seen.item;
        EXPECT_EQ(item.url, folder / c.name);
        EXPECT_EQ(item.title, c.title);
        EXPECT_EQ(item.defaultTitle, c.title);
        EXPECT_EQ(header.seen.originalName, c.originalName);
        EXPECT_EQ(item.damage.has_value(), c.damaged);
        // These come from inside the container: the extension is the original's m4a, not
        // bcrecording, and the size is the 100 bytes of audio, not that of the file on disk.
        if (!c.damaged) {
            EXPECT_EQ(item.created, kCreated);
            EXPECT_EQ(item.pathExtension, "m4a");
            EXPECT_EQ(item.size, 100u);
        }
        // Guards the comparison as well: fs::file_size throws for a file that is not there.
        if (c.stated) {
            EXPECT_EQ(header.seen.fileSize, fs::file_size(folder / c.name));
        }
    }
}

// A header read before is trusted only while the file is the one it was read from: a rescan
// that finds it changed, or another file in its place, reads it again; one that finds it gone
// does not list it.
TEST_F(LibraryScanTest, RescanSeesChangedReplacedAndRemovedFiles) {
    const std::string changed = "combined-call-changed.bcrecording";
    const std::string replaced = "combined-call-replaced.bcrecording";
    const std::string removed = "combined-call-removed.bcrecording";
    const std::string same = "combined-call-same.bcrecording";
    for (const auto& name : {changed, replaced, removed, same})
        seal(name, "combined-call-1.wav", "first");
    std::map<std::string, LibraryScan::HeaderSeen> seen;
    for (const auto& found : list().members) {
        LibraryScan::Header header = LibraryScan::readHeader(folder / found.name);
        ASSERT_TRUE(header.stated);
        // The starting point: every header holds while nothing has changed, so a false further
        // down is due to the changes made in between.
        EXPECT_TRUE(LibraryScan::stillHolds(header.seen, found.status)) << found.name;
        seen[found.name] = header.seen;
    }
    ASSERT_EQ(seen.size(), 4u);

    seal(changed, "combined-call-22.wav", "second, longer");  // in place: same inode
    // Another file of the same size and modification time, put in place by a rename: its
    // inode and birth time tell.
    const fs::path other = folder / "other";
    // The original name is as long as the first one and the audio is the same, so the size does
    // not give the swap away. The digit 2 in the name shows at the end which file was read.
    seal("other", "combined-call-2.wav", "first");
    struct stat before {};
    ASSERT_EQ(::stat((folder / replaced).c_str(), &before), 0);
    // utimensat takes the access time first and the modification time second. Both are copied
    // before the rename, while the file to be replaced can still be asked for them.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, folder / replaced);
    fs::remove(folder / removed);

    std::map<std::string, bool> holds;
    // `at` throws for a name not seen in the first listing. The removed file is not listed, so it
    // has no entry in `holds` at all, rather than a false one.
    for (const auto& found : list().members)
        holds[found.name] = LibraryScan::stillHolds(seen.at(found.name), found.status);
    EXPECT_EQ(holds,
              (std::map<std::string, bool>{{changed, false}, {replaced, false}, {same, true}}));
    EXPECT_EQ(LibraryScan::readHeader(folder / changed).seen.originalName, "combined-call-22.wav");
    EXPECT_EQ(LibraryScan::readHeader(folder / replaced).seen.originalName, "combined-call-2.wav");
}

TEST_F(LibraryScanTest, PlainItemFromItsStatus) {
    writeFile(folder / "combined-call-a.m4a", "12345");
    LibraryScan::Listing listing = list();
    ASSERT_EQ(listing.members.size(), 1u);
    const fs::path url = folder / "combined-call-a.m4a";
    // The same item is expected with the status from the listing and with none, so without one the
    // size has to be found from the file itself.
    for (const auto& status : {std::optional<platform::FileStatus>(listing.members[0].status),
                               std::optional<platform::FileStatus>()}) {
        bv::RecordingItem item = LibraryScan::plainItem(url, status);
        EXPECT_EQ(item.url, url);
        EXPECT_EQ(item.size, 5u);
        EXPECT_EQ(item.title, "combined-call-a");
        EXPECT_EQ(item.pathExtension, "m4a");
        // A plain file has no header to hold a date, so its creation time on disk stands in.
        EXPECT_EQ(item.created, platform::creationTime(url).value());
        EXPECT_FALSE(item.damage);
    }
}

}  // namespace
