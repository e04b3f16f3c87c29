// vell-test-labels: unit
// The journal of edits a run could not write: what is written is read back whole, in the first
// folder that takes it; a journal damaged in any way is set aside, never read as fewer edits; a
// marker left when nothing could be kept is found by the next start; removal clears all.
#include "platform/files/edit_journal.h"

#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {
namespace fs = std::filesystem;
using platform::EditJournal;
using test_support::read_whole_file;
using test_support::TempDir;

const std::vector<EditJournal::Record> kRecords = {
    {"title", "combined-call-1.bcrecording", "+Budget\ncall"},
    {"delete", "/home/u/Recordings/a b.m4a"},
    {"sent", "x", "", std::string("bin\0ary", 7), "1700000000123456"},
    {},
};

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A user other than the tests' (they run as root on CI): "nobody".
constexpr uid_t kOtherUser = 65534;

class EditJournalTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path run = fs::path(dir.path()) / "run" / "app";
    fs::path state = fs::path(dir.path()) / "state" / "app";
    EditJournal journal{"transfer-state", {run, state}};
};

TEST_F(EditJournalTest, WrittenInTheFirstFolderPrivatelyAndReadBackWhole) {
    EditJournal::Written written = journal.write(kRecords, "unused");
    ASSERT_EQ(written.file, run / "transfer-state.journal") << written.error.message();
    EXPECT_EQ(modeOf(run), 0700u);
    EXPECT_EQ(modeOf(written.file), 0600u);
    EditJournal::Found found = journal.read();
    EXPECT_EQ(found.records, kRecords);
    EXPECT_EQ(found.files, std::vector<fs::path>{written.file});
    EXPECT_TRUE(found.lost.empty());
    EXPECT_TRUE(found.setAside.empty());

    EXPECT_FALSE(journal.remove());
    EXPECT_FALSE(fs::exists(written.file));
    EXPECT_TRUE(journal.read().records.empty());
}

// The runtime folder cannot be made (a file in its place): the state folder takes the journal;
// a later write that the runtime folder takes again leaves no older journal behind.
TEST_F(EditJournalTest, TheStateFolderTakesItWhenTheFirstDoesNot) {
    fs::create_directories(run.parent_path());
    writeBytes(run, "not a folder");
    EditJournal::Written written = journal.write(kRecords, "unused");
    ASSERT_EQ(written.file, state / "transfer-state.journal");
    EXPECT_EQ(journal.read().records, kRecords);

    fs::remove(run);
    ASSERT_EQ(journal.write({kRecords[0]}, "unused").file, run / "transfer-state.journal");
    EXPECT_FALSE(fs::exists(state / "transfer-state.journal"));
    EXPECT_EQ(journal.read().records, std::vector<EditJournal::Record>{kRecords[0]});
}

// Cut short, changed, grown or not a file at all: set aside as it is and told, no record read;
// a FIFO in its place does not hold the read.
TEST_F(EditJournalTest, ADamagedJournalIsSetAsideNotReadInPart) {
    const std::string whole = EditJournal::encode(kRecords);
    std::string changed = whole;
    changed[changed.find("Budget")] = 'b';
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"cut short", [&](const fs::path& p) { writeBytes(p, whole.substr(0, whole.size() / 2)); }},
        {"cut at its end",
         [&](const fs::path& p) { writeBytes(p, whole.substr(0, whole.size() - 3)); }},
        {"a byte changed", [&](const fs::path& p) { writeBytes(p, changed); }},
        {"bytes added", [&](const fs::path& p) { writeBytes(p, whole + "title\n"); }},
        {"empty", [&](const fs::path& p) { writeBytes(p, ""); }},
        {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [&](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a whole journal",
         [&](const fs::path& p) {
             writeBytes(fs::path(dir.path()) / "elsewhere", whole);
             fs::create_symlink(fs::path(dir.path()) / "elsewhere", p);
         }},
    };
    std::vector<Case> all = cases;
    if (::geteuid() == 0) {  // only root can give a file away
        all.push_back({"another user's whole journal", [&](const fs::path& p) {
                           writeBytes(p, whole);
                           ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
                       }});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::path(dir.path()) / "run");
        fs::create_directories(run);
        const fs::path file = run / "transfer-state.journal";
        c.make(file);
        EditJournal::Found found = journal.read();
        EXPECT_TRUE(found.records.empty());
        EXPECT_TRUE(found.files.empty());
        ASSERT_EQ(found.setAside.size(), 1u);
        EXPECT_EQ(found.setAside[0].parent_path(), run);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(journal.read().setAside.empty()) << "set aside twice";
    }
    std::vector<EditJournal::Record> back;
    EXPECT_TRUE(EditJournal::decode(whole, back));
    EXPECT_EQ(back, kRecords);
}

// A folder in the journal's list that another user made first (in a runtime folder shared with
// others), or a link in a folder's place: its journals are never read, and nothing is written
// or removed there; the state folder takes the journal.
TEST_F(EditJournalTest, AFolderNotTheUsersOwnIsPassedOver) {
    const std::string whole = EditJournal::encode(kRecords);
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool needsOtherUser = false;
    };
    const std::vector<Case> cases = {
        {"another user's, open to all",
         [&] {
             fs::create_directories(run);
             writeBytes(run / "transfer-state.journal", whole);
             writeBytes(run / "transfer-state.journal-lost", "words");
             for (const fs::path& p :
                  {run, run / "transfer-state.journal", run / "transfer-state.journal-lost"})
                 ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
             ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
         },
         true},
        {"a link to a folder of the user's",
         [&] {
             fs::create_directories(elsewhere);
             writeBytes(elsewhere / "transfer-state.journal", whole);
             writeBytes(elsewhere / "transfer-state.journal-lost", "words");
             fs::create_directories(run.parent_path());
             fs::create_directory_symlink(elsewhere, run);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOtherUser && ::geteuid() != 0) continue;  // only root can give a folder away
        for (const fs::path& p :
             {fs::path(dir.path()) / "run", fs::path(dir.path()) / "state", elsewhere})
            fs::remove_all(p);
        c.make();
        const fs::path planted = fs::canonical(run) / "transfer-state.journal";
        EditJournal::Found found = journal.read();
        EXPECT_TRUE(found.records.empty());
        EXPECT_TRUE(found.lost.empty());
        EXPECT_TRUE(found.setAside.empty());
        EditJournal::Written written = journal.write({kRecords[0]}, "unused");
        EXPECT_EQ(written.file, state / "transfer-state.journal");
        EXPECT_FALSE(journal.remove());
        EXPECT_EQ(read_whole_file(planted.string()), whole);  // neither replaced nor removed
        EXPECT_TRUE(fs::exists(planted.parent_path() / "transfer-state.journal-lost"));
    }
}

// Nothing could be kept: the marker (its words when they fitted, else empty) tells the next
// start; removal clears it with the journals.
TEST_F(EditJournalTest, AMarkerOfEditsNotKeptIsFoundAndRemoved) {
    fs::create_directories(state);
    writeBytes(state / "transfer-state.journal-lost", "2 changes to your recordings: 2 titles");
    fs::create_directories(run);
    writeBytes(run / "transfer-state.journal-lost", "");
    EditJournal::Found found = journal.read();
    EXPECT_EQ(found.lost, (std::vector<std::string>{"", "2 changes to your recordings: 2 titles"}));
    EXPECT_FALSE(journal.remove());
    EXPECT_TRUE(journal.read().lost.empty());

    // The journal cannot be written in either folder (a folder in its place) but a marker can:
    // the next start reads the marker's words.
    for (const fs::path& folder : {run, state})
        fs::create_directories(folder / "transfer-state.journal" / "in-the-way");
    EditJournal::Written marked = journal.write(kRecords, "3 changes: 1 title, 2 deletions");
    EXPECT_TRUE(marked.file.empty());
    EXPECT_TRUE(marked.error);
    EXPECT_TRUE(marked.markerLeft);
    fs::remove_all(run / "transfer-state.journal");
    fs::remove_all(state / "transfer-state.journal");
    EXPECT_EQ(journal.read().lost, std::vector<std::string>{"3 changes: 1 title, 2 deletions"});
    EXPECT_FALSE(journal.remove());

    // No folder takes anything: neither a journal nor a marker, and the write says so.
    EditJournal nowhere("transfer-state", {fs::path(dir.path()) / "file" / "x"});
    writeBytes(fs::path(dir.path()) / "file", "");
    EditJournal::Written written = nowhere.write(kRecords, "lost");
    EXPECT_TRUE(written.file.empty());
    EXPECT_TRUE(written.error);
    EXPECT_FALSE(written.markerLeft);
}

}  // namespace
