// vell-test-labels: unit
// The export writes a recording's audio whole or not at all: a sealed recording decrypted, a
// plain one copied, into a temporary file that replaces the target only once complete. It never
// lands on the app's own files, and a crash while it writes leaves the destination as it was.
#include "app/store/library/recording_export.h"

#include "app/store/container/recording_container_error.h"
#include "app/store/internet_date.h"
#include "app/tests/store/export_test_fixture.h"
#include "app/tests/store/store_test_support.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/keyring/secret_store.h"
#include "test_support/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The user may pick, and confirm replacing, any file: one of the library's, the recording's own
// file, or a link to either. Each is refused before anything is written, saying why and where
// to export instead, and every file stays as it was.
TEST_F(RecordingExportTest, AnExportNeverLandsOnTheAppsOwnFiles) {
    const fs::path library = fs::path(dir.path()) / "library";
    const fs::path recordings = library / "Recordings";
    fs::create_directories(recordings / "deeper");
    const fs::path other = recordings / "combined-call-c.bcrecording";
    writeFile(other, "another recording's sealed bytes");
    const fs::path own = recordings / "combined-call-d.wav";  // a plain recording in the library
    writeFile(own, "audio:the library's own plain bytes");
    fs::create_hard_link(plain(), out() / "hard-link.wav");
    fs::create_symlink(other, out() / "link-to-other.m4a");
    fs::create_symlink(recordings, out() / "library-link");
    // The app's files outside its folders: the instance's lock and socket in the session's
    // runtime folder (the socket not there yet), the settings kept through a link elsewhere.
    const fs::path runtime = fs::path(dir.path()) / "run";
    fs::create_directories(runtime);
    const fs::path lock = runtime / "com.morvane.brindlecast.vezare.instance.lock";
    const fs::path socket = runtime / "com.morvane.brindlecast.vezare.instance";
    writeFile(lock, "4242\nrunning\n");
    const fs::path dotfiles = fs::path(dir.path()) / "dotfiles";
    fs::create_directories(dotfiles);
    writeFile(dotfiles / "vezare.conf", "BrindlecastDeleteAfterSend=false\n");
    fs::create_symlink(dotfiles / "vezare.conf", library / "settings.conf");
    fs::create_symlink(lock, out() / "link-to-lock");
    fs::create_symlink(socket, out() / "link-to-socket");
    fs::create_hard_link(lock, out() / "hard-link-to-lock");
    // The ledger, with a link and a hard link to it where the user exports (their Music).
    writeFile(library / "transfer-state.json", "{}");
    fs::create_symlink(library / "transfer-state.json", out() / "link-to-ledger.m4a");
    fs::create_hard_link(library / "transfer-state.json", out() / "hard-link-to-ledger.m4a");
    // The settings' own folder, which holds no recording.
    const fs::path config = fs::path(dir.path()) / "config";
    fs::create_directories(config);
    writeFile(config / "settings.conf", "BrindlecastDeleteAfterSend=false\n");
    bv::ExportPlaces places;
    places.appFolders = {library, recordings};
    places.keptFolders = {config};
    using Kind = bv::AppFile::Kind;
    places.appFiles = {{lock, Kind::instanceLock},
                       {socket, Kind::instanceLock},
                       {library / "settings.conf", Kind::settings},
                       {library / "transfer-state.json", Kind::ledger},
                       {config / "settings.conf", Kind::settings}};
    // Each refusal says what the file is; only one about a folder sends the user elsewhere.
    const std::string instanceFile = "is the file that keeps the app to one copy at a time";
    const std::string ledger = "is the app’s file of your recordings’ titles and delivery history";
    const std::string settings = "is the app’s settings file";
    const std::string inApp = "is in the app’s own folder, where your recordings";
    const std::string inKept = "is in a folder the app keeps for its settings";
    const std::string itself = "is the recording’s own file";
    struct Case {
        const char* name;
        fs::path source;
        fs::path target;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"another recording", plain(), other, inApp},
        {"a new name in the recordings folder", plain(), recordings / "new.wav", inApp},
        {"a folder below it", plain(), recordings / "deeper" / "new.wav", inApp},
        {"through a linked folder", plain(), out() / "library-link" / "new.wav", inApp},
        {"a link to another recording", plain(), out() / "link-to-other.m4a", inApp},
        {"the data folder", sealed(), library / "ledger-copy.json", inApp},
        {"the ledger", sealed(), library / "transfer-state.json", ledger},
        {"a link to the ledger", sealed(), out() / "link-to-ledger.m4a", ledger},
        {"a hard link to the ledger", sealed(), out() / "hard-link-to-ledger.m4a", ledger},
        {"the settings in their folder", plain(), config / "settings.conf", settings},
        {"a new name in the settings' folder", plain(), config / "new.wav", inKept},
        {"the recording itself", own, own, inApp},
        {"the source's own file outside", plain(), plain(), itself},
        {"a hard link to the source", plain(), out() / "hard-link.wav", itself},
        {"the instance's lock", plain(), lock, instanceFile},
        {"the instance's lock, by a detour", plain(), runtime / ".." / "run" / lock.filename(),
         instanceFile},
        {"the instance's socket, not made yet", plain(), socket, instanceFile},
        {"a link to the lock", plain(), out() / "link-to-lock", instanceFile},
        {"a link to the socket", plain(), out() / "link-to-socket", instanceFile},
        {"a hard link to the lock", plain(), out() / "hard-link-to-lock", instanceFile},
        {"the settings, where they are kept", plain(), dotfiles / "vezare.conf", settings},
    };
    auto everything = [&] {
        std::vector<std::pair<std::string, std::string>> files;
        for (auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file() && !entry.is_symlink())
                files.emplace_back(entry.path().string(), read_whole_file(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto before = everything();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> error =
            bv::exportRecording(itemAt(c.source), c.target, provider, {}, places);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.says), std::string::npos) << *error;
        // Sent to a folder of their own only when the folder was the app's: a refused name
        // needs another name, wherever the user is (their Music, here).
        const bool folder = c.says == inApp || c.says == inKept;
        EXPECT_EQ(error->find("such as Music or Documents") != std::string::npos, folder) << *error;
        EXPECT_EQ(everything(), before);
    }
    // Beside the library, not in it, the export goes ahead.
    EXPECT_EQ(
        bv::exportRecording(itemAt(own), fs::path(dir.path()) / "beside.wav", provider, {}, places),
        std::nullopt);
    EXPECT_EQ(read_whole_file(fs::path(dir.path()) / "beside.wav"),
              "audio:the library's own plain bytes");
}

// A process killed while it writes the export (a crash, a power cut) leaves the destination as
// it was: with an unnamed temporary, at once; with a named one, from the next start's sweep,
// which removes only what the record names. Either way the next start says where it was going.
TEST_F(RecordingExportTest, AKillWhileWritingLeavesTheDestinationAsItWas) {
    const fs::path record = fs::path(dir.path()) / "pending-exports";
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        fs::remove_all(out());
        SetUp();
        writeFile(out() / "weekly.m4a", "an older export");
        // A temporary of our shape that no record names (another program's, or an old one).
        const std::string stranger = ".weekly.m4a.0123456789abcdef.tmp";
        writeFile(out() / stranger, "not ours to remove");
        fs::last_write_time(out() / stranger,
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        bv::ExportPlaces places;
        places.pendingRecord = record;
        places.unnamedTemporaries = unnamed;

        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stops for good once the first piece is written: killed there.
            bv::ExportControl control;
            control.progress = [&](uint64_t, uint64_t) {
                (void)!::write(ready[1], "w", 1);
                for (;;) ::pause();
            };
            bv::exportRecording(itemAt(plain()), out() / "weekly.m4a", provider, control, places);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");

        // The next start: it says where the export was going.
        const bv::PendingExportsSweep swept = bv::sweepPendingExports(
            record, std::chrono::system_clock::now() + std::chrono::seconds(1));
        EXPECT_EQ(swept.removed, unnamed ? 0u : 1u);
        EXPECT_EQ(swept.unmade, std::vector<fs::path>{out() / "weekly.m4a"});
        EXPECT_EQ(bv::unmadeExportsNotice(swept),
                  "The export to “" + (out() / "weekly.m4a").string() +
                      "” was cut short when the app last ended, so the recording was not saved "
                      "there. Export it again.");
        EXPECT_EQ(listing(out()), (std::vector<std::string>{stranger, "weekly.m4a"}));
        EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");
        EXPECT_FALSE(fs::exists(record));  // nothing more is pending
    }
    // A named export that ends, replacing a file, forgets its temporary.
    bv::ExportPlaces places;
    places.pendingRecord = record;
    places.unnamedTemporaries = false;
    EXPECT_EQ(bv::exportRecording(itemAt(plain()), out() / "weekly.m4a", provider, {}, places),
              std::nullopt);
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "audio:plain bytes");
    EXPECT_FALSE(fs::exists(record));
}

// The record of exports under way names files of the temporaries' shape the export never made:
// an earlier record, or one that came with a copied data folder, naming the user's documents.
// None of them goes, and the record forgets them; a record that cannot be read as written is
// kept aside, nothing it names touched, and the user told.
TEST_F(RecordingExportTest, TheSweepRemovesOnlyTheExportsOwnTemporaries) {
    const fs::path record = fs::path(dir.path()) / "pending-exports";
    const fs::path documents = fs::path(dir.path()) / "Documents";
    fs::create_directories(documents);
    const fs::path thesis = documents / ".thesis.odt.0123456789abcdef.tmp";
    const fs::path bashrc = fs::path(dir.path()) / ".bashrc.fedcba9876543210.tmp";
    const fs::path swapped = documents / ".song.m4a.00112233aabbccdd.tmp";
    for (const fs::path& file : {thesis, bashrc, swapped}) {
        writeFile(file, "the user's own");
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const auto later = std::chrono::system_clock::now() + std::chrono::seconds(1);
    auto recordOf = [](const std::vector<std::string>& entries) {
        std::string text;
        for (const std::string& entry : entries) text += entry + '\0';
        return text;
    };
    auto idOf = [](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st;
    };
    // As the export once noted it, a path alone, and through a detour.
    writeFile(record, recordOf({thesis.string(),
                                (documents / ".." / "Documents" / thesis.filename()).string(),
                                bashrc.string()}));
    (void)bv::sweepPendingExports(record, later);
    for (const fs::path& file : {thesis, bashrc}) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(record));

    // Named with the file the export made, since replaced by another at the same name.
    {
        const struct stat made = idOf(swapped);
        const fs::path replaced = swapped.string() + "~";
        fs::rename(swapped, replaced);
        writeFile(swapped, "the user's own");
        fs::last_write_time(swapped, fs::file_time_type::clock::now() - std::chrono::hours(1));
        writeFile(record, recordOf({swapped.string(), "#" + std::to_string(made.st_dev) + " " +
                                                          std::to_string(made.st_ino)}));
        fs::remove(replaced);
    }
    (void)bv::sweepPendingExports(record, later);
    EXPECT_TRUE(fs::exists(swapped));
    EXPECT_FALSE(fs::exists(record));

    // The same file, but not marked on a file system that takes the mark: not provably ours.
    const struct stat bashrcId = idOf(bashrc);
    const std::string bashrcIdText =
        "#" + std::to_string(bashrcId.st_dev) + " " + std::to_string(bashrcId.st_ino);
    writeFile(record, recordOf({bashrc.string(), bashrcIdText}));
    (void)bv::sweepPendingExports(record, later);
    EXPECT_TRUE(fs::exists(bashrc));

    // Damaged: cut short, or not as the export writes it. Set aside whole and told.
    for (const std::string& damaged :
         {recordOf({thesis.string()}) + "/cut", recordOf({"relative/path.tmp"}),
          recordOf({bashrcIdText}), recordOf({bashrc.string(), "#12 x"})}) {
        SCOPED_TRACE(damaged);
        writeFile(record, damaged);
        const bv::PendingExportsSweep swept = bv::sweepPendingExports(record, later);
        EXPECT_EQ(swept.removed, 0u);
        ASSERT_TRUE(swept.setAside.has_value());
        EXPECT_EQ(read_whole_file(*swept.setAside), damaged);
        EXPECT_FALSE(fs::exists(record));
        const std::optional<std::string> notice = bv::pendingExportsNotice(swept);
        ASSERT_TRUE(notice.has_value());
        EXPECT_NE(notice->find(swept.setAside->string()), std::string::npos) << *notice;
        fs::remove(*swept.setAside);
        for (const fs::path& file : {thesis, bashrc}) EXPECT_TRUE(fs::exists(file)) << file;
    }
    EXPECT_EQ(bv::pendingExportsNotice({}), std::nullopt);
}

// An export that meets a damaged record reads it as the start does: the record is set aside
// whole, never rewritten over what it held, and a note starts a new one the sweep can read.
TEST_F(RecordingExportTest, ADamagedRecordMetByAnExportIsKeptAside) {
    const fs::path data = fs::path(dir.path()) / "data";
    fs::create_directories(data);
    const fs::path record = data / "pending-exports";
    const fs::path temporary = out() / ".weekly.m4a.0123456789abcdef.tmp";
    writeFile(temporary, "being written");
    struct stat st {};
    ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
    const bv::TemporaryId id{st.st_dev, st.st_ino};
    const std::string damaged = temporary.string() + '\0' + "/cut short";
    const struct {
        const char* name;
        std::function<void()> run;
        bool notes;
    } calls[] = {
        {"note", [&] { EXPECT_FALSE(bv::notePendingExport(record, temporary, id)); }, true},
        {"forget", [&] { bv::forgetPendingExport(record, temporary); }, false},
        {"note a destination",
         [&] { EXPECT_FALSE(bv::noteExportDestination(record, out() / "weekly.m4a", 42)); }, true},
        {"forget a destination", [&] { bv::forgetExportDestination(record, out() / "weekly.m4a"); },
         false},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        fs::remove_all(data);
        fs::create_directories(data);
        writeFile(record, damaged);
        call.run();
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename().string().starts_with("pending-exports.unreadable-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_whole_file(aside[0]), damaged);
        EXPECT_EQ(fs::exists(record), call.notes);
        // What a note wrote is a record the next start reads as its own.
        if (call.notes) {
            EXPECT_EQ(bv::sweepPendingExports(record, std::chrono::system_clock::now()).setAside,
                      std::nullopt);
        }
    }
}

// While an export writes a named temporary, the record names it as an earlier version reads a
// record (its path, whole) and with the file it is: a sweep in the middle leaves it.
TEST_F(RecordingExportTest, ARecordUnderWayNamesTheFileAsEarlierVersionsReadIt) {
    const fs::path record = fs::path(dir.path()) / "pending-exports";
    bv::ExportPlaces places;
    places.pendingRecord = record;
    places.unnamedTemporaries = false;
    std::string seen;
    bv::ExportControl control;
    control.progress = [&](uint64_t, uint64_t) {
        if (!seen.empty()) return;
        seen = read_whole_file(record);
        const bv::PendingExportsSweep swept = bv::sweepPendingExports(
            record, std::chrono::system_clock::now() + std::chrono::hours(1));
        EXPECT_EQ(swept.removed, 0u);
        EXPECT_TRUE(swept.unmade.empty());  // this run's export is under way
        EXPECT_EQ(read_whole_file(record), seen);
    };
    ASSERT_EQ(bv::exportRecording(itemAt(plain()), out() / "weekly.m4a", provider, control, places),
              std::nullopt);
    std::vector<std::string> entries;
    for (size_t at = 0; at < seen.size();) {
        const size_t end = seen.find('\0', at);
        ASSERT_NE(end, std::string::npos);
        entries.push_back(seen.substr(at, end - at));
        at = end + 1;
    }
    // The temporary, then where it goes: device 0, which no file has, and the temporary's inode.
    ASSERT_EQ(entries.size(), 4u) << seen;
    EXPECT_EQ(fs::path(entries[0]).parent_path(), out());
    EXPECT_TRUE(bv::isOwnTemporaryName(fs::path(entries[0]).filename()));
    EXPECT_EQ(entries[1].front(), '#');
    EXPECT_EQ(entries[2], (out() / "weekly.m4a").string());
    EXPECT_EQ(entries[3].rfind("#0 ", 0), 0u) << entries[3];
    struct stat exported {};
    ASSERT_EQ(::stat((out() / "weekly.m4a").c_str(), &exported), 0);
    EXPECT_EQ(entries[3], "#0 " + std::to_string(exported.st_ino));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
}

// The next start tells each destination an earlier run's export did not reach, and only those:
// one whose file is there (its end came between the rename and the record's update) is not told.
TEST_F(RecordingExportTest, TheNextStartTellsWhereAnExportWasNotMade) {
    const fs::path record = fs::path(dir.path()) / "pending-exports";
    const fs::path made = out() / "made.m4a";
    const fs::path older = out() / "older.m4a";
    writeFile(made, "the export's");
    writeFile(older, "a file the export was to replace");
    auto inode = [](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::to_string(st.st_ino);
    };
    std::string text;
    for (const std::string& entry :
         {made.string(), "#0 " + inode(made), older.string(), "#0 " + inode(older) + "0",
          (out() / "gone.m4a").string(), std::string("#0 12")})
        text += entry + '\0';
    writeFile(record, text);
    const bv::PendingExportsSweep swept =
        bv::sweepPendingExports(record, std::chrono::system_clock::now());
    EXPECT_EQ(swept.unmade, (std::vector<fs::path>{older, out() / "gone.m4a"}));
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(read_whole_file(older), "a file the export was to replace");
    EXPECT_EQ(bv::unmadeExportsNotice(swept),
              "The exports to “" + older.string() + "” and “" + (out() / "gone.m4a").string() +
                  "” were cut short when the app last ended, so the recordings were not saved "
                  "there. Export them again.");
    EXPECT_EQ(bv::unmadeExportsNotice({}), std::nullopt);
}

}  // namespace
