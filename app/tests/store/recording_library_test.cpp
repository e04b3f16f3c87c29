// vell-test-labels: unit threaded
#include "app/store/library/recording_library.h"
#include "app/store/library/library_sealing.h"
#include "app/tests/store/library_inside.h"

#include "app/store/container/recording_damage.h"
#include "app/store/library/recording_titles.h"
#include "app/store/library_membership.h"
#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using bv::Date;
using bv::DeliveryStatus;
using bv::RecordingLibrary;
using bv::testing::writeContainer;
using bv::testing::writeFile;
using test_support::read_whole_file;
using test_support::TempDir;

// Treats the fields as UTC civil time: sys_days counts whole days since the epoch and the rest is
// added on top, so utc(2025, 1, 9, 8, 5, 30) is 08:05:30 UTC on 9 January. SetUp() puts the
// process in UTC too, so the hour given here is the hour that shows up in default titles.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// Gives each test a temporary folder, a ledger path beside it, a clock moved by hand and fake key
// and audio sources. Tests hold their libraries in locals, so a library goes before the fixture
// members it was handed references to. Keep it that way: the folder callback captures this as
// well.
class RecordingLibraryTest : public ::testing::Test {
  protected:
    // Default titles hold a formatted local time, so both zone and locale are pinned before a
    // library exists. tzset() makes the C library take up the new TZ, which localtime_r() need not
    // do by itself.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Titles with a 24-hour clock, whatever the machine's locale.
        if (const char* all = std::getenv("LC_ALL")) oldLocale = all;
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        // Only the folder is made. No ledger file exists until a test or a library saves one, and
        // some tests check for exactly that.
        fs::create_directory(folder);
    }
    // Puts LC_ALL back for the tests that follow in this process. A variable that was not set is
    // removed again rather than left as an empty string.
    void TearDown() override {
        if (oldLocale)
            ::setenv("LC_ALL", oldLocale->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }

    std::unique_ptr<RecordingLibrary> makeLibrary() { return makeLibrary(provider); }
    // The runner calls the job on the spot, on the calling thread, so reading and measuring are
    // over when the constructor returns. Their results still travel through the scheduler: a test
    // must call settle() before it looks for lengths or for damage found by measuring. The keys
    // passed in must outlive the library.
    std::unique_ptr<RecordingLibrary> makeLibrary(bv::RecordingKeyProvider& keys) {
        return std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                  scheduler, keys, probe,
                                                  [](std::function<void()> job) { job(); });
    }
    // Asked through the library's callback, so a test can set failFolder between two libraries and
    // have the later one meet a folder that cannot be had. On failure the path is empty and only
    // the error code counts.
    platform::FolderResult folderResult() {
        if (failFolder) return {{}, std::make_error_code(std::errc::permission_denied)};
        return {folder, {}};
    }
    fs::path path(const std::string& name) const { return folder / name; }
    // Keeps the library's own order, so comparing the result with a literal vector checks the
    // sorting as well as the titles.
    std::vector<std::string> titles(const RecordingLibrary& library) const {
        std::vector<std::string> out;
        for (const auto& item : library.items()) out.push_back(item.title);
        return out;
    }
    std::vector<std::string> fileNames(const RecordingLibrary& library) const {
        std::vector<std::string> out;
        for (const auto& item : library.items()) out.push_back(item.fileName());
        return out;
    }
    // Hands the measurements made so far (the inline runner makes them at once) to the library.
    void settle() { scheduler.advance(seconds(1)); }
    // Returns a pointer into the library's list, or null if no row has that name. Look the row up
    // again after refresh(), settle() or an edit rather than keeping the pointer, since the list
    // may have been rebuilt.
    const bv::RecordingItem* itemNamed(const RecordingLibrary& library, const std::string& name) {
        for (const auto& item : library.items())
            if (item.fileName() == name) return &item;
        return nullptr;
    }
    // The ledger on disk once the library's saves are done.
    bv::RecordingLedger savedLedger(RecordingLibrary& library) const {
        // Without this wait the file read next could be older than the ledger in memory. A file
        // that does not decode comes back as an empty ledger, so the caller's checks fail on
        // absent entries instead of on a thrown exception.
        LibraryInside::waitForLedgerSaves(library);
        return bv::RecordingLedger::decode(read_whole_file(ledgerPath))
            .value_or(bv::RecordingLedger{});
    }

    // Declaration order matters from here on: the provider is built from the store, and folder and
    // ledgerPath are computed from dir, so store and dir have to come first.
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    bv::RecordingKey key;  // tests that write containers take the provider's key
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    // Lies beside the recordings folder, not in it. Tests can remove, move or replace the whole
    // folder without touching the ledger, and a listing never comes across it.
    fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    bool failFolder = false;
    // Empty when LC_ALL was not set at all, which TearDown() has to tell apart from a variable set
    // to an empty string.
    std::optional<std::string> oldLocale;
};

// The key the library will open containers with.
bv::RecordingKey providerKey(bv::RecordingKeyProvider& provider) {
    return provider.recordingKey().value();
}

TEST_F(RecordingLibraryTest, MembershipRules) {
    key = providerKey(provider);
    writeFile(path("combined-call-a.wav"), "a");
    writeFile(path("combined-call-b.WAV"), "b");
    writeFile(path("other.wav"), "c");
    writeFile(path("combined-call-c.m4a"), "d");
    writeFile(path(".combined-call-hidden.wav"), "e");
    writeFile(path("combined-call-f.txt"), "f");
    writeContainer(path("combined-call-d.bcrecording"), key, "combined-call-d.m4a",
                   utc(2025, 1, 1, 10, 0), "x");
    // Starts with BCLOCAL2 where the other damaged headers in these tests start with BCLOCAL1, so
    // it is turned down as no container at all. It must still get a row, since a recording that
    // vanished from the list would look deleted.
    writeFile(path("combined-call-e.bcrecording"), "BCLOCAL2\nnot a container at all........");
    fs::create_directory(path("combined-call-dir.wav"));

    auto library = makeLibrary();
    auto names = fileNames(*library);
    // Rows come ordered by date, and the plain files were all written within moments of each
    // other, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"combined-call-a.wav", "combined-call-c.m4a",
                                               "combined-call-d.bcrecording",
                                               "combined-call-e.bcrecording"}));
    for (const auto& item : library->items()) {
        if (item.fileName() == "combined-call-e.bcrecording") {
            EXPECT_EQ(item.damage, "Not a Brindlecast recording.");  // listed, and says why
            // A sealed recording's extension is that of the audio name kept in its header, not
            // .bcrecording. With no readable header there is nothing to take it from, so it is
            // empty.
            EXPECT_EQ(item.pathExtension, "");
        } else if (item.fileName() == "combined-call-d.bcrecording") {
            EXPECT_EQ(item.pathExtension, "m4a");
            // The size of the audio inside, here the single byte "x", and not the larger size of
            // the container file around it.
            EXPECT_EQ(item.size, 1u);
            EXPECT_EQ(item.created, utc(2025, 1, 1, 10, 0));
        } else {
            // substr(1) drops the dot: a plain recording's extension is simply the file's own,
            // ".wav" giving "wav".
            EXPECT_EQ(item.pathExtension, item.url.extension().string().substr(1));
        }
    }
    // Judged from the name alone, without a file of that name existing. The capital C in the next
    // check shows that the prefix is case-sensitive.
    EXPECT_EQ(bv::libraryMemberKind("combined-call-x.bcrecording"), bv::MemberKind::sealed);
    EXPECT_EQ(bv::libraryMemberKind("Combined-call-x.wav"), bv::MemberKind::none);
}

TEST_F(RecordingLibraryTest, EmptyMissingAndFailingFolders) {
    auto library = makeLibrary();
    EXPECT_TRUE(library->items().empty());
    EXPECT_FALSE(fs::exists(ledgerPath));  // nothing changed, nothing saved

    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("keep me"), "combined-call-x.wav");
    // save() returns an error code, which is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(ledger.save(ledgerPath));
    const std::string before = read_whole_file(ledgerPath);
    failFolder = true;
    // A folder that cannot be had must not be taken for an empty one. The ledger is still loaded,
    // its entry stays in memory, and the file on disk keeps the same bytes.
    auto failing = makeLibrary();
    EXPECT_TRUE(failing->items().empty());
    EXPECT_EQ(read_whole_file(ledgerPath), before);
    EXPECT_EQ(failing->ledgerKeeper().ledger().recordings.count("combined-call-x.wav"), 1u);
}

TEST_F(RecordingLibraryTest, FailedListingPrunesNothing) {
    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("keep me"), "combined-call-x.wav");
    ASSERT_FALSE(ledger.save(ledgerPath));
    const std::string before = read_whole_file(ledgerPath);
    // Works because the folder is still empty; fs::remove refuses a directory with something in
    // it. A regular file then takes its name, so folderResult() reports success and the error
    // turns up only when the library tries to list it.
    fs::remove(folder);
    writeFile(folder,
              "a file where the folder should be");  // the folder operation "works", listing fails
    auto library = makeLibrary();
    EXPECT_TRUE(library->items().empty());
    EXPECT_EQ(library->ledgerKeeper().ledger().recordings.count("combined-call-x.wav"), 1u);
    EXPECT_EQ(read_whole_file(ledgerPath), before);
}

// The folder may be unmounted, covered by another file system or moved away for a while: the
// ledger keeps what it knows of recordings it cannot see.
TEST_F(RecordingLibraryTest, EntriesOfRecordingsOutOfSightStay) {
    key = providerKey(provider);
    writeContainer(path("combined-call-ok.bcrecording"), key, "combined-call-ok.m4a",
                   utc(2025, 1, 1, 10, 0), "x");
    writeFile(path("combined-call-bad.bcrecording"),
              "BCLOCAL1\n\x00\x00\x00\x00 damaged header........");
    writeFile(path("combined-call-plain.wav"), "p");
    // Four entries for three files: combined-call-elsewhere.wav never exists on disk, which makes
    // it a recording out of sight from the very first scan.
    bv::RecordingLedger ledger;
    for (const char* name : {"combined-call-ok.bcrecording", "combined-call-bad.bcrecording",
                             "combined-call-plain.wav", "combined-call-elsewhere.wav"})
        ledger.setTitle(std::string("T ") + name, name);
    ledger.markSent({"combined-call-ok.bcrecording"}, std::string("Phone"), std::string("iphone"),
                    utc(2025, 1, 2, 9, 0));
    // The audio "x" has no length in the fake probe, so the 12 seconds seen later can only come
    // from this stored value.
    ledger.setDuration(12, "combined-call-ok.bcrecording");
    ASSERT_FALSE(ledger.save(ledgerPath));

    auto library = makeLibrary();
    settle();
    // The damaged container keeps its row and the title the ledger gives it. The entry with no
    // file gets no row, yet stays in the ledger.
    EXPECT_EQ(library->items().size(), 3u);
    ASSERT_TRUE(itemNamed(*library, "combined-call-bad.bcrecording"));
    EXPECT_EQ(itemNamed(*library, "combined-call-bad.bcrecording")->title,
              "T combined-call-bad.bcrecording");
    EXPECT_TRUE(itemNamed(*library, "combined-call-bad.bcrecording")->damage);

    const fs::path away = fs::path(dir.path()) / "away";
    // Checks three things after each move: the file still has four entries, the entry with title,
    // delivery and length is equal in full to the one first saved, and the ledger in memory
    // matches the one on disk.
    auto expectLedgerWhole = [&](const char* when) {
        auto saved = savedLedger(*library);
        EXPECT_EQ(saved.recordings.size(), 4u) << when;
        EXPECT_TRUE(saved.recordings["combined-call-ok.bcrecording"] ==
                    ledger.recordings["combined-call-ok.bcrecording"])
            << when;
        EXPECT_TRUE(library->ledgerKeeper().ledger() == saved) << when;
    };
    fs::rename(folder, away);  // gone
    library->refresh();
    EXPECT_TRUE(library->items().empty());
    expectLedgerWhole("folder gone");
    // The harder case: the listing now succeeds and finds nothing. An empty result must not be
    // read as four deletions, or mounting something over the folder would wipe titles and delivery
    // history.
    fs::create_directory(folder);  // covered by an empty one
    library->refresh();
    settle();
    EXPECT_TRUE(library->items().empty());
    expectLedgerWhole("folder covered");
    fs::remove(folder);
    fs::rename(away, folder);  // back
    library->refresh();
    settle();
    expectLedgerWhole("folder back");
    const auto* ok = itemNamed(*library, "combined-call-ok.bcrecording");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->title, "T combined-call-ok.bcrecording");
    EXPECT_EQ(ok->duration, 12);
    ASSERT_EQ(ok->deliveries.size(), 1u);
    EXPECT_EQ(ok->deliveries[0].device, "Phone");
    EXPECT_EQ(ok->status, DeliveryStatus::sent);
    // byteCalls counts only audio taken out of containers. The plain .wav is measured through the
    // file path and does not show here.
    EXPECT_EQ(probe.byteCalls, 0);  // the stored length was used throughout
}

// Each way a recording can be unreadable is listed and says why; a keyring that cannot be
// reached damages nothing.
TEST_F(RecordingLibraryTest, UnreadableRecordingsAreListedAsDamaged) {
    key = providerKey(provider);
    // Writes a sound container and returns its bytes, so the caller can damage them and write them
    // back. The 12 is the length of ".bcrecording": "combined-call-cut.bcrecording" becomes
    // "combined-call-cut", and the audio name inside is "combined-call-cut.m4a".
    auto container = [&](const std::string& name, const std::string& audio) {
        writeContainer(path(name), key, name.substr(0, name.size() - 12) + ".m4a",
                       utc(2025, 1, 1, 10, 0), audio);
        return read_whole_file(path(name));
    };
    container("combined-call-good.bcrecording", "good audio");
    std::string truncated = container("combined-call-cut.bcrecording", bv::testing::mp4Like(2000));
    // Only the last five bytes go, so the header still reads and the loss shows only when the
    // audio is opened.
    writeFile(path("combined-call-cut.bcrecording"), truncated.substr(0, truncated.size() - 5));
    std::string altered =
        container("combined-call-altered.bcrecording", bv::testing::mp4Like(2000));
    // One bit flipped close to the end, with the length unchanged. That must be told apart from
    // the truncated file above: altered, not cut short.
    altered[altered.size() - 20] ^= 1;
    writeFile(path("combined-call-altered.bcrecording"), altered);
    // Written whole under a key the provider does not hold. The audio is the same "good audio" the
    // probe knows, so only the key can make this row fail.
    writeContainer(path("combined-call-other.bcrecording"), bv::testing::fixedKey(100),
                   "combined-call-other.m4a", utc(2025, 1, 1, 10, 0), "good audio");
    container("combined-call-noise.bcrecording", "not audio");
    writeFile(path("combined-call-empty.bcrecording"), "");
    // The explicit length of 18 is needed because the literal holds zero bytes, at which a plain C
    // string would end. It takes 9 bytes of "BCLOCAL1\n", 4 binary bytes and the 5 characters
    // {"a": of the text, so the JSON breaks off before its value, with 40 more bytes behind it.
    writeFile(path("combined-call-header.bcrecording"),
              std::string("BCLOCAL1\n\x05\x00\x00\x00{\"a\":1}", 18) + std::string(40, 'x'));
    writeFile(path("combined-call-empty.m4a"), "");
    probe.byContent["good audio"] = 5;

    auto library = makeLibrary();
    // Damage never costs a recording its row: all eight are listed before settle() has handed over
    // a single measurement.
    EXPECT_EQ(library->items().size(), 8u);
    settle();
    const std::map<std::string, std::optional<std::string>> expected = {
        {"combined-call-good.bcrecording", std::nullopt},
        {"combined-call-cut.bcrecording", bv::kCutShortText},
        {"combined-call-altered.bcrecording", bv::kAlteredText},
        {"combined-call-other.bcrecording", bv::kOtherKeyText},
        {"combined-call-noise.bcrecording", "Its audio can\u2019t be decoded."},
        {"combined-call-empty.bcrecording", "Not a Brindlecast recording."},
        {"combined-call-header.bcrecording", "Its header can\u2019t be read."},
        {"combined-call-empty.m4a", "Its audio can\u2019t be decoded."},
    };
    for (const auto& [name, damage] : expected) {
        const auto* item = itemNamed(*library, name);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(item->damage, damage) << name;
        // A row has a length exactly when it has no damage; after measuring, neither "both" nor
        // "neither" may occur.
        EXPECT_EQ(item->duration.has_value(), !damage) << name;
    }
    const int decrypted = probe.byteCalls;
    library->refresh();
    settle();
    EXPECT_EQ(probe.byteCalls, decrypted);  // known damage is not measured again
    EXPECT_EQ(LibraryInside::pendingMeasurements(*library), 0u);

    // Without the key nothing is known: no damage, and the next scan tries again. The next
    // start finds the keyring locked; the key is in it once unlocked.
    writeContainer(path("combined-call-later.bcrecording"), key, "combined-call-later.m4a",
                   utc(2025, 1, 2, 10, 0), "good audio");
    // A new store and provider play the next start of the program. The store holds the same key
    // bytes that sealed the container, so the file opens as soon as the lookup stops failing.
    platform::FakeSecretStore lockedStore;
    lockedStore.put(bv::RecordingKeyProvider::serviceName(), bv::RecordingKeyProvider::kAccount,
                    std::vector<uint8_t>(key.data(), key.data() + bv::RecordingKey::kSize));
    lockedStore.setFindFailure(-25308);  // the keyring is locked
    bv::RecordingKeyProvider locked{lockedStore};
    // Ends the first library before another opens the same ledger path, so that two of them do not
    // work on one file.
    library.reset();
    library = makeLibrary(locked);
    settle();
    // Neither damaged nor measured: a failed key lookup says nothing about the file. Recording it
    // as damage would keep the later refresh from trying again.
    EXPECT_FALSE(itemNamed(*library, "combined-call-later.bcrecording")->damage);
    EXPECT_FALSE(itemNamed(*library, "combined-call-later.bcrecording")->duration);
    // Zero takes the failure away. An ordinary refresh() is then enough to get the length; the
    // library need not be built anew.
    lockedStore.setFindFailure(0);
    library->refresh();
    settle();
    EXPECT_EQ(itemNamed(*library, "combined-call-later.bcrecording")->duration, 5);
    library.reset();  // before the provider it was given
}

// Opens each FIFO for writing, again and again, once `limit` passes without done(), so a reader
// stuck in open() comes free and the test fails instead of hanging. Joined when it goes.
class FifoRescue {
  public:
    // The thread starts here and waits for done(). If that comes within the limit it ends with
    // stuck_ still false. Otherwise it notes that something hung and keeps freeing readers every
    // 20 ms until done() is called.
    FifoRescue(std::vector<fs::path> fifos, milliseconds limit)
        : fifos_(std::move(fifos)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
              stuck_ = true;
              do {  // each later open() the library makes is freed in turn
                  for (const auto& fifo : fifos_) {
                      // Opening a FIFO to write with O_NONBLOCK fails at once when nobody has it
                      // open for reading, so this thread cannot hang in turn. When a reader is
                      // waiting in open(), the call succeeds and wakes it, and the close() lets it
                      // read end of file. It runs with the mutex held, which is fine since it does
                      // not block.
                      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (fd >= 0) ::close(fd);
                  }
              } while (!wake_.wait_for(lock, milliseconds(20), [this] { return done_; }));
          }) {}
    // done() has to come before join(), or a test that leaves early would wait here for the full
    // limit, and then forever in the rescue loop.
    ~FifoRescue() {
        done();
        thread_.join();
    }
    // May be called more than once; the test calls it and the destructor does so again.
    void done() {
        std::lock_guard lock(mutex_);
        done_ = true;
        wake_.notify_all();
    }
    bool stuck() {
        std::lock_guard lock(mutex_);
        return stuck_;
    }

  private:
    std::vector<fs::path> fifos_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool stuck_ = false;
    // Declared last on purpose. The thread starts running during construction and uses the mutex,
    // the condition variable and both flags, so these must already be initialized.
    std::thread thread_;
};

// lstat() looks at the entry itself, so a symlink reports S_IFLNK whatever it points to. An entry
// that is gone gives 0, which matches none of the expected types.
mode_t typeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Only regular files are recordings. Whatever else bears a recording's name is neither listed,
// opened, measured nor sealed, and stays exactly as it was: the library never waits on it.
TEST_F(RecordingLibraryTest, OddEntriesNamedLikeRecordingsAreLeftAlone) {
    key = providerKey(provider);
    writeContainer(path("combined-call-good.bcrecording"), key, "combined-call-good.m4a",
                   utc(2025, 1, 1, 10, 0), "good audio");
    writeFile(path("combined-call-plain.wav"), "plain audio");
    // The plain recording is measured as a file first and later sealed, so the probe is told its
    // length both by file name and, below, by content.
    probe.byName["combined-call-plain.wav"] = 2;
    probe.byContent["good audio"] = 5;
    probe.byContent["plain audio"] = 2;

    std::vector<fs::path> fifos;
    for (const char* name :
         {"combined-call-fifo.bcrecording", "combined-call-fifo.m4a", "combined-call-fifo.wav"}) {
        // The risky kind: opening a FIFO for reading blocks until a writer appears, and none will.
        // A library that opened one of these would hang, which is why FifoRescue is needed.
        ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        fifos.push_back(path(name));
    }
    fs::create_directory(path("combined-call-folder.m4a"));
    // A link to itself cannot be resolved, while the next one leads to a device that does open.
    // Both must be passed over as links, without being followed.
    fs::create_symlink("combined-call-loop.bcrecording", path("combined-call-loop.bcrecording"));
    fs::create_symlink("/dev/null", path("combined-call-device.m4a"));
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("combined-call-socket.wav").string();
    // sun_path is a short fixed array. A temporary folder with a very long path stops the test
    // here instead of overrunning it; the strict comparison leaves room for the closing zero that
    // address{} already put there.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    // Binding is what creates the socket entry in the folder. Nothing listens on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::map<std::string, mode_t> odd = {
        {"combined-call-fifo.bcrecording", S_IFIFO}, {"combined-call-fifo.m4a", S_IFIFO},
        {"combined-call-fifo.wav", S_IFIFO},         {"combined-call-folder.m4a", S_IFDIR},
        {"combined-call-loop.bcrecording", S_IFLNK}, {"combined-call-device.m4a", S_IFLNK},
        {"combined-call-socket.wav", S_IFSOCK},
    };

    // Started before the library, so the ten seconds cover its construction, the sealing and the
    // rescan.
    FifoRescue rescue(fifos, seconds(10));
    auto library = makeLibrary();
    settle();
    bool sealed = false;
    // Sealing rewrites the plain recordings as containers and calls back when it is through. Its
    // search for files must pass over the odd entries just as the listing does.
    library->sealing().protectLegacyRecordings([&] { sealed = true; });
    settle();
    library->refresh();
    settle();
    rescue.done();
    // Asked after done(): once done_ is set the rescue thread can no longer turn stuck_ on, so the
    // answer is final.
    EXPECT_FALSE(rescue.stuck()) << "a FIFO held the library";
    EXPECT_TRUE(sealed);
    auto names = fileNames(*library);
    std::sort(names.begin(), names.end());
    // The plain .wav now goes by its sealed name. The three FIFOs, the directory, both links and
    // the socket never appear.
    EXPECT_EQ(names, (std::vector<std::string>{"combined-call-good.bcrecording",
                                               "combined-call-plain.bcrecording"}));
    for (const auto& item : library->items()) EXPECT_FALSE(item.damage) << item.fileName();
    for (const auto& [name, type] : odd) EXPECT_EQ(typeOf(path(name)), type) << name;
    EXPECT_EQ(probe.fileCalls, 1);  // the plain recording's, before it was sealed
    ::close(sock);
}

// A file this user may not read is listed with the reason, not called damaged: it may be fine.
TEST_F(RecordingLibraryTest, AFileThatCannotBeReadSaysWhy) {
    key = providerKey(provider);
    writeContainer(path("combined-call-locked.bcrecording"), key, "combined-call-locked.m4a",
                   utc(2025, 1, 1, 10, 0), "locked audio");
    writeFile(path("combined-call-locked.m4a"), "locked plain");
    probe.byContent["locked audio"] = 5;
    probe.byName["combined-call-locked.m4a"] = 5;
    // Taken away only after both files are written. Listing needs rights on the folder, not on the
    // file, so the rows can still be made.
    fs::permissions(path("combined-call-locked.bcrecording"), fs::perms::none);
    fs::permissions(path("combined-call-locked.m4a"), fs::perms::none);
    // Root reads whatever the mode says: the library then runs as nobody, in a child.
    const bool asRoot = ::geteuid() == 0;
    // The child will run without root's rights and has to pass through each directory above the
    // recordings. Others get execute permission wherever it is lacking, from the folder up to but
    // not including the root.
    if (asRoot) {
        for (fs::path up = folder; up != up.root_path(); up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
                fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        }
    }
    // Returns the failures as text instead of using EXPECT, because in the child a recorded
    // failure would never reach the parent's test run. An empty string means both rows are listed,
    // marked unreadable and give the permission as the reason.
    auto check = [&]() -> std::string {
        auto library = makeLibrary();
        settle();
        std::string failures;
        for (const char* name : {"combined-call-locked.bcrecording", "combined-call-locked.m4a"}) {
            const auto* item = itemNamed(*library, name);
            if (!item)
                failures += std::string(name) + " not listed; ";
            else if (item->damage != "Can\u2019t be read: permission denied." || !item->unreadable)
                failures += std::string(name) + ": " + item->damage.value_or("no damage") + "; ";
        }
        return failures;
    };
    if (!asRoot) {
        EXPECT_EQ(check(), "");
        return;
    }
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer ends a child forked from a process with threads once the child starts
    // one; the release and address-sanitizer builds run this case.
    GTEST_SKIP() << "a child forked from a threaded test cannot start threads under TSan";
#endif
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        // The group is changed first: once setuid() has given up root, setgid() would be refused.
        // If either call fails the check does not run and the parent receives "setuid" as the
        // failure.
        std::string failures = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? check() : "setuid";
        if (::write(pipe[1], failures.data(), failures.size()) < 0) _exit(2);
        // _exit() rather than return. Going on would run the fixture's cleanup in the child,
        // removing the temporary folder under the parent, and then the remaining tests a second
        // time.
        _exit(0);
    }
    ::close(pipe[1]);
    std::string failures;
    char buffer[512];
    // read() returns 0 only when no write end is left open, so the parent had to close its own
    // copy first. Draining the pipe before waitpid() also keeps a child with much to say from
    // blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, n);
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Needed next to the text: a child that crashed before writing would leave failures empty and
    // look like a pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "");
}

TEST_F(RecordingLibraryTest, DefaultTitlesOldestFirstWithNumberedSuffixes) {
    key = providerKey(provider);
    // Three recordings in one minute and one in another; one already titled.
    writeContainer(path("combined-call-1.bcrecording"), key, "combined-call-1.m4a",
                   utc(2025, 1, 9, 8, 5, 1), "1");
    writeContainer(path("combined-call-2.bcrecording"), key, "combined-call-2.m4a",
                   utc(2025, 1, 9, 8, 5, 30), "2");
    writeContainer(path("combined-call-3.bcrecording"), key, "combined-call-3.m4a",
                   utc(2025, 1, 9, 8, 5, 59), "3");
    writeContainer(path("combined-call-4.bcrecording"), key, "combined-call-4.m4a",
                   utc(2025, 1, 9, 9, 0), "4");
    bv::RecordingLedger ledger;
    // Equal to the default title of the 08:05 recordings apart from the case of its letters,
    // though this recording is from 09:00. Titles are compared without regard to case, so it takes
    // up the unnumbered form.
    ledger.setTitle(std::string("recording 9 jan 2025 08.05"), "combined-call-4.bcrecording");
    ASSERT_FALSE(ledger.save(ledgerPath));

    int notified = 0;
    auto library = makeLibrary();
    // Subscribed after the first scan, so the single notification counted below belongs to the
    // refresh().
    auto subscription = library->changes().subscribe([&] { ++notified; });
    // Rows run newest first, numbers oldest first. The plain title is taken, so 08:05:01 gets (2),
    // 08:05:30 gets (3) and 08:05:59 gets (4); read from the top, that is the user's title, then
    // 4, 3, 2.
    EXPECT_EQ(titles(*library),
              (std::vector<std::string>{
                  "recording 9 jan 2025 08.05", "Recording 9 Jan 2025 08.05 (4)",
                  "Recording 9 Jan 2025 08.05 (3)", "Recording 9 Jan 2025 08.05 (2)"}));
    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings["combined-call-1.bcrecording"].defaultTitle,
              "Recording 9 Jan 2025 08.05 (2)");
    library->refresh();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(titles(*library)[1], "Recording 9 Jan 2025 08.05 (4)");  // stable once stored
}

TEST_F(RecordingLibraryTest, EqualDatesKeepTheListingOrderAndDeliveriesAreNewestFirst) {
    key = providerKey(provider);
    for (const char* name :
         {"combined-call-a", "combined-call-b", "combined-call-c", "combined-call-d"})
        writeContainer(path(std::string(name) + ".bcrecording"), key, std::string(name) + ".wav",
                       utc(2025, 2, 1, 12, 0), "x");
    std::vector<std::string> listed;
    // Takes the directory's own order, which need not be alphabetical. With four equal dates the
    // library has to keep it, so the sort by date must be stable.
    ASSERT_TRUE(bv::listFolder(folder, listed));
    auto library = makeLibrary();
    EXPECT_EQ(fileNames(*library), listed);

    const fs::path a = path("combined-call-a.bcrecording");
    library->markSent({a}, std::string("Phone"), std::string("iphone"), false);
    library->markSent({a}, std::string("Mac"), std::string("mac"), false);
    for (const auto& item : library->items()) {
        if (item.url != a) continue;
        ASSERT_EQ(item.deliveries.size(), 2u);
        // Greater or equal, because the two sends may fall on the same clock reading.
        EXPECT_GE(item.deliveries[0].sentAt, item.deliveries[1].sentAt);
        EXPECT_EQ(item.status, DeliveryStatus::sent);
    }
    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings[a.filename().string()].deliveries->front().device,
              "Phone");  // oldest first on disk
    // Only the first of the four was marked sent, however often.
    EXPECT_EQ(library->unsentItems().size(), 3u);
}

TEST_F(RecordingLibraryTest, PlainDurationsAreMeasuredOncePerSize) {
    writeFile(path("combined-call-a.wav"), "aaaa");
    // Has no entry in the probe, so measuring it fails. A failed result has to be remembered per
    // size just like a good one.
    writeFile(path("combined-call-bad.wav"), "bbbb");
    probe.byName["combined-call-a.wav"] = 12.5;
    auto library = makeLibrary();
    EXPECT_FALSE(library->items()[0].duration);  // listed first, measured in the background
    // Still two, although the inline runner has already called the probe: a measurement counts as
    // pending until the scheduler hands its result over.
    EXPECT_EQ(LibraryInside::pendingMeasurements(*library), 2u);
    settle();
    EXPECT_EQ(probe.fileCalls, 2);
    library->refresh();
    library->refresh();
    settle();
    EXPECT_EQ(probe.fileCalls, 2);  // unchanged sizes: not measured again, not even the failed one
    for (const auto& item : library->items()) {
        const bool good = item.fileName() == "combined-call-a.wav";
        EXPECT_EQ(item.duration, good ? std::optional<double>(12.5) : std::nullopt);
        EXPECT_EQ(item.damage.has_value(), !good);
    }

    // From four bytes to eight. The change in size is what makes the earlier length out of date;
    // the other file keeps its size and is left alone, so the count goes from 2 to 3.
    writeFile(path("combined-call-a.wav"), "aaaaaaaa");  // grew
    probe.byName["combined-call-a.wav"] = 20;
    library->refresh();
    settle();
    EXPECT_EQ(probe.fileCalls, 3);
    EXPECT_EQ(itemNamed(*library, "combined-call-a.wav")->duration, 20);
    EXPECT_FALSE(savedLedger(*library)
                     .recordings["combined-call-a.wav"]
                     .duration);  // plain durations are not stored
}

TEST_F(RecordingLibraryTest, SealedDurationsAreMeasuredOnceAndStored) {
    key = providerKey(provider);
    writeContainer(path("combined-call-s.bcrecording"), key, "combined-call-s.m4a",
                   utc(2025, 1, 1, 1, 1), "audio-s");
    writeContainer(path("combined-call-t.bcrecording"), key, "combined-call-t.m4a",
                   utc(2025, 1, 1, 1, 2), "audio-t");
    probe.byContent["audio-s"] = 3600.25;  // "audio-t" cannot be measured
    auto library = makeLibrary();
    // Both containers were opened and measured during construction. The next check shows that no
    // length reaches the ledger before settle() delivers it.
    EXPECT_EQ(probe.byteCalls, 2);
    EXPECT_FALSE(savedLedger(*library).recordings["combined-call-s.bcrecording"].duration);
    settle();
    EXPECT_EQ(savedLedger(*library).recordings["combined-call-s.bcrecording"].duration, 3600.25);
    library->refresh();
    settle();
    EXPECT_EQ(probe.byteCalls, 2);  // the failed one is known damaged until its file changes
    // Opens the same ledger again. The length of one recording is stored there and is not measured
    // twice. The failure of the other is not, since this library was given no settings store, so
    // that one costs the third call.
    auto reopened = makeLibrary();
    settle();
    EXPECT_EQ(probe.byteCalls, 3);  // a new run tries the failed one again, only that one
    // Newest first puts the 1:02 recording ahead, so the last row is the 1:01 one with the stored
    // length.
    EXPECT_EQ(reopened->items().back().duration, 3600.25);
}

// What stays true of a file while it stays as it is (cut short, audio that cannot be decoded) is
// remembered across runs, so a long recording is not read whole at every start; a recording
// that does not open with this key is tried again (the key may come back), and so is a file
// that changed.
TEST_F(RecordingLibraryTest, LengthsThatCannotBeLearntAreRememberedAcrossRuns) {
    key = providerKey(provider);
    writeContainer(path("combined-call-good.bcrecording"), key, "combined-call-good.m4a",
                   utc(2025, 1, 1, 1, 1), "audio-s");
    writeContainer(path("combined-call-noise.bcrecording"), key, "combined-call-noise.m4a",
                   utc(2025, 1, 1, 1, 2), "audio-t");
    writeContainer(path("combined-call-cut.bcrecording"), key, "combined-call-cut.m4a",
                   utc(2025, 1, 1, 1, 3), bv::testing::mp4Like(2000));
    std::string cut = read_whole_file(path("combined-call-cut.bcrecording"));
    // The last hundred bytes are dropped, so the container opens with the right key but its audio
    // ends early.
    writeFile(path("combined-call-cut.bcrecording"), cut.substr(0, cut.size() - 100));
    writeContainer(path("combined-call-other.bcrecording"), bv::testing::fixedKey(100),
                   "combined-call-other.m4a", utc(2025, 1, 1, 1, 4), "audio-s");
    probe.byContent["audio-s"] = 3;
    // Lives outside the runs, as the settings do between two starts of the program. Each library
    // made by open() gets the same store, and through it learns which files could not be measured
    // before.
    platform::FakeSettingsStore settings;
    auto open = [&] {
        return std::make_unique<RecordingLibrary>(
            [this] { return folderResult(); }, ledgerPath, scheduler, provider, probe,
            [](std::function<void()> job) { job(); }, RecordingLibrary::FirstScan::now, &settings);
    };
    const std::map<std::string, std::optional<std::string>> expected = {
        {"combined-call-good.bcrecording", std::nullopt},
        {"combined-call-noise.bcrecording", bv::kUndecodableAudioText},
        {"combined-call-cut.bcrecording", bv::kCutShortText},
        {"combined-call-other.bcrecording", bv::kOtherKeyText},
    };
    // In the first run four are pending but the probe is asked only twice, for the good recording
    // and the noise: the cut one and the one under another key never get as far as audio. In the
    // second run the good length comes from the ledger, noise and cut are remembered, and the
    // foreign one is tried again without reaching the probe. The count stays at 2.
    for (int run = 0; run < 2; ++run) {
        auto library = open();
        // The first run measures all four; the next only the one under another key.
        EXPECT_EQ(LibraryInside::pendingMeasurements(*library), run == 0 ? 4u : 1u) << run;
        settle();
        EXPECT_EQ(probe.byteCalls, 2) << run;  // the good one, then its stored length
        for (const auto& [name, damage] : expected)
            EXPECT_EQ(itemNamed(*library, name)->damage, damage) << name << " in run " << run;
    }
    // Same name, same date in the header and, with "audio-s" for "audio-t", the same number of
    // audio bytes. The remembered failure must still give way, because the file itself has been
    // written anew.
    writeContainer(path("combined-call-noise.bcrecording"), key, "combined-call-noise.m4a",
                   utc(2025, 1, 1, 1, 2), "audio-s");  // replaced: measured anew
    auto library = open();
    settle();
    EXPECT_EQ(probe.byteCalls, 3);
    EXPECT_EQ(itemNamed(*library, "combined-call-noise.bcrecording")->duration, 3);
}

TEST_F(RecordingLibraryTest, RealAudioIsMeasuredFromFileAndFromTheContainer) {
    if (!bv::testing::makeAudio(path("combined-call-real.m4a"), 1.5) ||
        !bv::testing::makeAudio(path("combined-call-pcm.wav"), 0.75))
        GTEST_SKIP() << "the ffmpeg command line is not available";
    // Seals one of the two, so the real probe measures the .m4a from decrypted bytes and the .wav
    // straight from its file.
    ASSERT_TRUE(bv::RecordingContainer::protect(path("combined-call-real.m4a"), provider));
    RecordingLibrary library([this] { return folderResult(); }, ledgerPath, scheduler, provider,
                             platform::AudioProbe::standard());
    // The default runner uses worker threads, so real time has to pass for the work while the
    // manual clock has to be moved for the results to arrive. Both happen on each turn.
    ASSERT_TRUE(test_support::wait_until([&] {
        scheduler.advance(milliseconds(50));
        return !library.isListing() && LibraryInside::pendingMeasurements(library) == 0;
    }));
    ASSERT_EQ(library.items().size(), 2u);
    for (const auto& item : library.items()) {
        ASSERT_TRUE(item.duration) << item.fileName();
        // The sealed recording still reports m4a, from the name in its header, which is how the
        // two lengths are told apart. An encoder may pad the audio a little, hence the tolerance.
        EXPECT_NEAR(*item.duration, item.pathExtension == "m4a" ? 1.5 : 0.75, 0.05)
            << item.fileName();
    }
}

TEST_F(RecordingLibraryTest, AddRecordingRenameAndDelete) {
    writeFile(path("combined-call-1.wav"), "1");
    writeFile(path("combined-call-2.wav"), "2");
    auto library = makeLibrary();
    const Date start = utc(2025, 3, 5, 14, 7);
    library->addRecording(path("combined-call-1.wav"), std::string("Zoom"), start);
    // Differs from the first only in its capital and has the same start. It keeps its own spelling
    // but counts as the same title, so it becomes "zoom 5 Mar 2025 14.07 (2)".
    library->addRecording(path("combined-call-2.wav"), std::string("zoom"), start);
    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings["combined-call-1.wav"].defaultTitle, "Zoom 5 Mar 2025 14.07");
    EXPECT_EQ(saved.recordings["combined-call-2.wav"].defaultTitle, "zoom 5 Mar 2025 14.07 (2)");

    // White space around the name is trimmed, line breaks included, while the space within "Weekly
    // sync" stays.
    library->rename(path("combined-call-1.wav"), "  \n Weekly sync \t\n");
    EXPECT_EQ(savedLedger(*library).recordings["combined-call-1.wav"].title, "Weekly sync");
    // A name with nothing left after trimming takes the user's title away rather than storing an
    // empty one, and the row falls back to its default title.
    library->rename(path("combined-call-1.wav"), " \n\t ");
    EXPECT_FALSE(savedLedger(*library).recordings["combined-call-1.wav"].title);
    for (const auto& item : library->items()) {
        if (item.fileName() == "combined-call-1.wav") {
            EXPECT_EQ(item.title, "Zoom 5 Mar 2025 14.07");
        }
    }

    // The second path has no file and no row. It must not keep the first from being removed.
    library->remove({path("combined-call-2.wav"), path("combined-call-missing.wav")});
    EXPECT_EQ(fileNames(*library), std::vector<std::string>{"combined-call-1.wav"});
    EXPECT_EQ(savedLedger(*library).recordings.count("combined-call-2.wav"), 0u);
}

// A new recording is listed on its own; the folder is not scanned again for it.
TEST_F(RecordingLibraryTest, AddRecordingInsertsByDateWithoutAScan) {
    key = providerKey(provider);
    writeContainer(path("combined-call-old.bcrecording"), key, "combined-call-old.m4a",
                   utc(2025, 1, 1, 10, 0), "old");
    writeContainer(path("combined-call-new.bcrecording"), key, "combined-call-new.m4a",
                   utc(2025, 3, 1, 10, 0), "new");
    probe.byContent = {{"old", 1}, {"new", 2}, {"mid", 3}};
    auto library = makeLibrary();
    settle();
    // Put into the folder after the scan and never announced. If addRecording() listed the folder
    // again this file would show up, so its absence from the names below proves that it does not.
    writeFile(path("combined-call-stray.wav"), "not added by anyone");
    writeContainer(path("combined-call-mid.bcrecording"), key, "combined-call-mid.m4a",
                   utc(2025, 2, 1, 10, 0), "mid");
    int notified = 0;
    auto subscription = library->changes().subscribe([&] { ++notified; });
    library->addRecording(path("combined-call-mid.bcrecording"), std::string("Zoom"),
                          utc(2025, 2, 1, 10, 0));
    // The new row goes in by its date, between March and January, and not at either end.
    EXPECT_EQ(fileNames(*library), (std::vector<std::string>{"combined-call-new.bcrecording",
                                                             "combined-call-mid.bcrecording",
                                                             "combined-call-old.bcrecording"}));
    EXPECT_EQ(library->items()[1].title, "Zoom 1 Feb 2025 10.00");
    // Inserting the row and titling it make one change for the listeners, not two.
    EXPECT_EQ(notified, 1);
    settle();
    EXPECT_EQ(library->items()[1].duration, 3);
    EXPECT_EQ(savedLedger(*library).recordings["combined-call-mid.bcrecording"].duration, 3);

    // Adding it again renames it in place; a file outside the folder is not listed.
    library->addRecording(path("combined-call-mid.bcrecording"), std::string("Zoom"),
                          utc(2025, 2, 1, 10, 0));
    // No " (2)" is added: the recording's own earlier title does not count as taken when the same
    // recording is added again.
    EXPECT_EQ(library->items()[1].title, "Zoom 1 Feb 2025 10.00");
    EXPECT_EQ(library->items().size(), 3u);
    writeFile(dir.file("combined-call-outside.wav"), "x");
    library->addRecording(dir.file("combined-call-outside.wav"), std::nullopt,
                          utc(2025, 2, 1, 10, 0));
    EXPECT_EQ(library->items().size(), 3u);
}

// Destroying the library while its workers still measure: they stop, and late results go
// nowhere.
TEST_F(RecordingLibraryTest, DestroyedWhileMeasuring) {
    key = providerKey(provider);
    for (int i = 0; i < 40; ++i)
        writeContainer(path("combined-call-" + std::to_string(i) + ".bcrecording"), key,
                       "combined-call-" + std::to_string(i) + ".m4a", utc(2025, 1, 1, 10, i),
                       "audio");
    probe.byContent["audio"] = 1;
    // No runner is passed, so the work goes to real threads, which may be in the middle of a
    // container when the library is destroyed.
    auto library = std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                      scheduler, provider, probe);
    // Listed from headers read on workers.
    ASSERT_TRUE(scheduler.runInRealTimeUntil([&] { return !library->isListing(); }, seconds(20)));
    EXPECT_EQ(library->items().size(), 40u);
    library.reset();
    // Runs whatever the workers had posted by the time they stopped. Such a callback must find
    // that the library is gone and leave it alone; under a sanitizer a stray access would show
    // here.
    scheduler.advance(seconds(1));
    // An upper bound only, since how many recordings were measured before the end depends on
    // timing. No recording may be measured twice.
    EXPECT_LE(probe.byteCalls, 40);
}

TEST_F(RecordingLibraryTest, MarkSentWithAndWithoutDelete) {
    writeFile(path("combined-call-1.wav"), "1");
    writeFile(path("combined-call-2.wav"), "2");
    auto library = makeLibrary();
    // With no device named, the recording counts as sent but gets no delivery entry, and with the
    // last argument false its file stays.
    library->markSent({path("combined-call-1.wav")}, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(fs::exists(path("combined-call-1.wav")));
    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings["combined-call-1.wav"].status, DeliveryStatus::sent);
    EXPECT_FALSE(saved.recordings["combined-call-1.wav"].deliveries);

    // Deleting covers the recording already marked sent as well as the new one. Files, rows and
    // ledger entries all go together.
    library->markSent({path("combined-call-1.wav"), path("combined-call-2.wav")},
                      std::string("Pixel"), std::string("android-phone"), true);
    EXPECT_FALSE(fs::exists(path("combined-call-1.wav")));
    EXPECT_FALSE(fs::exists(path("combined-call-2.wav")));
    EXPECT_TRUE(library->items().empty());
    EXPECT_TRUE(savedLedger(*library).recordings.empty());
}

TEST_F(RecordingLibraryTest, DefaultLedgerLivesInTheApplicationFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the setenv() that follows may invalidate the pointer getenv()
    // returned.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    writeFile(path("combined-call-1.wav"), "1");
    // Without a ledger path the library works out its own from XDG_DATA_HOME. That happens during
    // construction, so the variable can be put back straight afterwards, before a failing
    // assertion could leave the test with it changed.
    RecordingLibrary library([this] { return folderResult(); }, std::nullopt, scheduler, provider,
                             probe);
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    fs::path expected =
        fs::path(dir.file("data")) / "com.morvane.brindlecast.vezare" / "transfer-state.json";
    EXPECT_EQ(library.ledgerKeeper().url(), expected);
    ASSERT_TRUE(scheduler.runInRealTimeUntil([&] { return !library.isListing(); }, seconds(10)));
    // The save runs in the background after the listing is done, so the file may not be there yet
    // when isListing() turns false.
    LibraryInside::waitForLedgerSaves(library);
    EXPECT_TRUE(fs::exists(expected));  // the new default title was saved there
}

TEST_F(RecordingLibraryTest, LedgerOfAnotherFormIsKeptAsideNotLost) {
    writeFile(ledgerPath, "{ this is not the ledger }");
    writeFile(path("combined-call-1.wav"), "1");
    auto library = makeLibrary();  // gives a default title, so it saves
    bool found = false;
    // The rest of the file name is not fixed, so the folder is searched for the prefix;
    // rfind(prefix, 0) == 0 means "starts with". The contents must be the same text as before,
    // kept for someone to look at.
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("transfer-state.json.unreadable-", 0) == 0)
            found = read_whole_file(e.path()) == "{ this is not the ledger }";
    EXPECT_TRUE(found);
    // The library went on with an empty ledger, so the only entry is the one for the recording it
    // has just titled.
    EXPECT_EQ(savedLedger(*library).recordings.size(), 1u);
}

}  // namespace

namespace {

// Jobs handed to the background wait until the test runs them: what the main thread does
// without them shows.
class HeldRunner {
  public:
    // The returned callable keeps a pointer to this object, so the HeldRunner has to be declared
    // before the library that uses it.
    platform::BackgroundRunner runner() {
        return [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
    }
    // Runs the jobs held, then what they posted; jobs handed on meanwhile are held.
    void runHeld(platform::ManualScheduler& scheduler) {
        std::vector<std::function<void()>> jobs;
        // The jobs are swapped out before any of them runs. A job may hand over another one, which
        // then lands in jobs_ for the next round instead of growing the vector being walked.
        jobs.swap(jobs_);
        for (auto& job : jobs) job();
        // Delivers what the jobs posted, and with that the library may hand out its next batch of
        // jobs. That is why runAll() has to loop until nothing is held.
        scheduler.advance(seconds(1));
    }
    // ... until none is left.
    void runAll(platform::ManualScheduler& scheduler) {
        while (!jobs_.empty()) runHeld(scheduler);
    }

  private:
    // Needs no lock as long as jobs are handed over and run on the test's own thread, as they are
    // here.
    std::vector<std::function<void()>> jobs_;
};

// A first scan reads its headers in the background and lists them as they come in; once all
// are in, the list and its titles are those of a scan read at once (same-minute recordings
// numbered oldest first), and a recording deleted while its header was on the way does not come
// back. The folder is listed while the ledger is read.
TEST_F(RecordingLibraryTest, AFirstScanFillsInAsHeadersAreRead) {
    key = providerKey(provider);
    // One per second from 08:00:00 to 08:03:19: sixty in each of the first three minutes and
    // twenty in the fourth, so titles collide often.
    const int count = 200;
    for (int i = 0; i < count; ++i)  // one every second: three and a bit minutes
        writeContainer(path("combined-call-" + std::to_string(i) + ".bcrecording"), key,
                       "combined-call-" + std::to_string(i) + ".m4a",
                       utc(2025, 1, 9, 8, 0, 0) + seconds(i), "audio");
    probe.byContent["audio"] = 2.5;
    HeldRunner held;
    auto library = std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                      scheduler, provider, probe, held.runner());
    EXPECT_TRUE(library->isListing());  // the ledger is on its way
    EXPECT_FALSE(library->ledgerKeeper().isLoaded());
    // Moving the clock alone gets nowhere, because the ledger's read sits in the held runner until
    // the next line runs it.
    scheduler.advance(seconds(1));
    held.runHeld(scheduler);  // the ledger is read, the folder listed: the scan hands out headers
    EXPECT_TRUE(library->ledgerKeeper().isLoaded());
    EXPECT_TRUE(library->items().empty());  // nothing waits for the headers
    EXPECT_TRUE(library->isListing());
    EXPECT_EQ(LibraryInside::pendingMeasurements(*library), size_t(count));
    const fs::path pending = path("combined-call-7.bcrecording");
    // Removed while it has no row yet, only a header still to be read. When that header comes in
    // later it must be dropped instead of bringing the recording back.
    library->remove({pending});  // its header is read later

    held.runAll(scheduler);
    EXPECT_FALSE(library->isListing());
    ASSERT_EQ(library->items().size(), size_t(count - 1));
    EXPECT_FALSE(itemNamed(*library, pending.filename().string()));

    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings.size(), size_t(count - 1));
    std::map<int, int> inMinute;  // recordings of each minute so far, oldest first
    for (int i = 0; i < count; ++i) {
        const std::string name = "combined-call-" + std::to_string(i) + ".bcrecording";
        if (path(name) == pending) continue;
        // Counts the recordings of the same minute seen before this one. Number 65 is the sixth of
        // minute 1, so before is 5 and its title ends in "08.01 (6)". The removed number 7 is
        // skipped without leaving a gap: number 8 finds seven before it and gets (8).
        const int before = inMinute[i / 60]++;
        std::string title = "Recording 9 Jan 2025 08.0" + std::to_string(i / 60);
        if (before > 0) title += " (" + std::to_string(before + 1) + ")";
        EXPECT_EQ(itemNamed(*library, name)->title, title);
        EXPECT_EQ(saved.recordings[name].defaultTitle, title);
        EXPECT_EQ(saved.recordings[name].duration, 2.5) << name;
    }
    // The dates are all different, so newest first has to hold strictly, whatever order the
    // headers came in.
    for (size_t i = 1; i < library->items().size(); ++i)
        EXPECT_GT(library->items()[i - 1].created, library->items()[i].created);
}

// Runs every job at once but the first, the ledger's read, which waits until released.
class LedgerReadHeld {
  public:
    platform::BackgroundRunner runner() {
        return [this](std::function<void()> job) {
            // Only the first job handed over is kept back; this counts on the library asking for
            // the ledger before anything else. Later jobs run at once, so listing and header reads
            // go ahead while the ledger is out.
            if (!asked_) {
                asked_ = true;
                read_ = std::move(job);
            } else {
                job();
            }
        };
    }
    void release(platform::ManualScheduler& scheduler) {
        // Empties read_ before calling it, so a second release() runs nothing, and then lets the
        // scheduler deliver the ledger.
        if (read_) std::exchange(read_, {})();
        scheduler.advance(seconds(1));
    }

  private:
    bool asked_ = false;
    std::function<void()> read_;
};

// While the ledger is read, the folder is listed, but nothing is said that the ledger could
// contradict: no recording is unsent (it may have been sent) or sendable, none is titled or
// measured from what it may store, and nothing is saved; edits asked meanwhile wait for it. Once
// it is in, the same rows carry its titles, deliveries and lengths, untitled recordings get their
// titles for good, an entry a cut seal left behind joins its recording, and the edits are made.
TEST_F(RecordingLibraryTest, RowsListedBeforeTheLedgerIsReadClaimNothingItKnows) {
    key = providerKey(provider);
    const Date sentAt = utc(2025, 1, 3, 10, 5);
    // Each entry stands for one thing the rows must not claim too early: a has a title and a
    // delivery, b a stored default title, c a sent mark and a length, and e an entry still under
    // its .wav name. Recording d is left out on purpose.
    bv::RecordingLedger ledger;
    ledger.setTitle("Board call", "combined-call-a.wav");
    ledger.markSent({"combined-call-a.wav"}, std::string("Pixel"), std::string("android-phone"),
                    sentAt);
    ledger.setDefaultTitle("Zoom 2 Jan 2025 09.00", "combined-call-b.wav");
    ledger.markSent({"combined-call-c.bcrecording"}, std::nullopt, std::nullopt, sentAt);
    ledger.setDuration(99, "combined-call-c.bcrecording");
    ledger.setTitle("Sealed before a kill", "combined-call-e.wav");  // its file is sealed, gone
    ASSERT_FALSE(ledger.save(ledgerPath));
    // Kept for two uses: each case starts from these bytes again, and the file must still equal
    // them just before the ledger is released.
    const std::string onDisk = read_whole_file(ledgerPath);
    writeFile(path("combined-call-a.wav"), "a");
    writeFile(path("combined-call-b.wav"), "b");
    writeContainer(path("combined-call-c.bcrecording"), key, "combined-call-c.m4a",
                   utc(2025, 1, 4, 9, 0), "c");
    writeFile(path("combined-call-d.wav"), "d");  // the ledger does not know it
    writeContainer(path("combined-call-e.bcrecording"), key, "combined-call-e.wav",
                   utc(2025, 1, 5, 9, 0), "e");
    probe.byName = {
        {"combined-call-a.wav", 1}, {"combined-call-b.wav", 2}, {"combined-call-d.wav", 4}};
    probe.byContent = {{"c", 3}, {"e", 5}};
    const std::vector<std::string> all = {"combined-call-a.wav", "combined-call-b.wav",
                                          "combined-call-c.bcrecording", "combined-call-d.wav",
                                          "combined-call-e.bcrecording"};

    enum class Meanwhile { nothing, rename, send, remove };
    // One edit made while the ledger is out, and what it changes once the ledger is in. Only the
    // named edit may make a difference; the other columns stay as in the first case.
    const struct {
        Meanwhile meanwhile;
        std::string titleOfA;
        DeliveryStatus statusOfB;
        size_t deliveriesOfB;
        bool dListed;
    } cases[] = {
        {Meanwhile::nothing, "Board call", DeliveryStatus::waiting, 0, true},
        {Meanwhile::rename, "Renamed meanwhile", DeliveryStatus::waiting, 0, true},
        {Meanwhile::send, "Board call", DeliveryStatus::sent, 1, true},
        {Meanwhile::remove, "Board call", DeliveryStatus::waiting, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.meanwhile));
        // The cases share one folder, ledger path and probe. A run saves the ledger and the last
        // one deletes d, so all of it is put back before each library is made.
        writeFile(ledgerPath, onDisk);
        writeFile(path("combined-call-d.wav"), "d");
        probe.byteCalls = 0;
        LedgerReadHeld held;
        auto library =
            std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                               scheduler, provider, probe, held.runner());
        settle();
        auto names = fileNames(*library);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names, all);
        EXPECT_TRUE(library->isListing());
        // A wrong "unsent" here could offer a recording for sending that has already gone out, so
        // the list stays empty until the ledger can tell.
        EXPECT_TRUE(library->unsentItems().empty());
        for (const auto& item : library->items()) {
            SCOPED_TRACE(item.fileName());
            EXPECT_EQ(item.status, DeliveryStatus::unknown);
            EXPECT_FALSE(item.sendable());
            EXPECT_TRUE(item.deliveries.empty());
            // The title made from the date alone, with no number and no app name, though the
            // ledger already holds others for a, b and e.
            EXPECT_EQ(item.title, bv::defaultRecordingTitle(std::nullopt, item.created));
        }
        EXPECT_FALSE(itemNamed(*library, "combined-call-c.bcrecording")->duration);
        EXPECT_EQ(probe.byteCalls, 0) << "a sealed recording was measured before its stored length "
                                         "could be known";
        switch (c.meanwhile) {
            case Meanwhile::nothing:
                break;
            case Meanwhile::rename:
                library->rename(path("combined-call-a.wav"), c.titleOfA);
                break;
            case Meanwhile::send:
                library->markSent({path("combined-call-b.wav")}, std::string("iPad"),
                                  std::string("ipad"), false);
                break;
            case Meanwhile::remove:
                library->remove({path("combined-call-d.wav")});
                break;
        }
        settle();
        // A save at this point would put a ledger without the stored entries over the real one.
        EXPECT_EQ(read_whole_file(ledgerPath), onDisk) << "saved before the ledger was read";
        // Even the deletion waits: d keeps its row until the ledger has arrived.
        EXPECT_TRUE(itemNamed(*library, "combined-call-d.wav")) << "removed before the ledger";

        held.release(scheduler);
        EXPECT_FALSE(library->isListing());
        const auto* a = itemNamed(*library, "combined-call-a.wav");
        const auto* b = itemNamed(*library, "combined-call-b.wav");
        const auto* cItem = itemNamed(*library, "combined-call-c.bcrecording");
        const auto* d = itemNamed(*library, "combined-call-d.wav");
        const auto* e = itemNamed(*library, "combined-call-e.bcrecording");
        // d is left out of this check because it is rightly absent in the remove case.
        ASSERT_TRUE(a && b && cItem && e);
        EXPECT_EQ(a->title, c.titleOfA);
        EXPECT_EQ(a->status, DeliveryStatus::sent);
        ASSERT_EQ(a->deliveries.size(), 1u);
        EXPECT_EQ(a->deliveries[0].device, "Pixel");
        EXPECT_EQ(b->title, "Zoom 2 Jan 2025 09.00");
        EXPECT_EQ(b->status, c.statusOfB);
        EXPECT_EQ(b->deliveries.size(), c.deliveriesOfB);
        EXPECT_EQ(cItem->status, DeliveryStatus::sent);
        // The probe would answer 3 for this audio, so 99 can only be the length the ledger had
        // stored.
        EXPECT_EQ(cItem->duration, 99);
        EXPECT_EQ(e->title, "Sealed before a kill");
        EXPECT_EQ(d != nullptr, c.dListed);
        if (d) {
            EXPECT_EQ(d->status, DeliveryStatus::waiting);
            EXPECT_TRUE(d->sendable());
        }
        // a and c were sent before, so they never belong here. b drops out when it is sent
        // meanwhile and d when it is removed, while e is waiting in all four cases. The expected
        // names are added in sorted order, so only the actual list needs sorting.
        std::vector<std::string> unsent;
        for (const auto& item : library->unsentItems()) unsent.push_back(item.fileName());
        std::sort(unsent.begin(), unsent.end());
        std::vector<std::string> expectedUnsent;
        if (c.statusOfB == DeliveryStatus::waiting) expectedUnsent.push_back("combined-call-b.wav");
        if (c.dListed) expectedUnsent.push_back("combined-call-d.wav");
        expectedUnsent.push_back("combined-call-e.bcrecording");
        EXPECT_EQ(unsent, expectedUnsent);

        // The ledger's own entries are kept, with what was asked meanwhile and what the arrival
        // settled: d's title for good, e's entry joined to its sealed recording.
        auto saved = savedLedger(*library);
        EXPECT_EQ(saved.recordings["combined-call-a.wav"].title, c.titleOfA);
        // An entry without deliveries counts as zero here instead of failing on an empty optional.
        EXPECT_EQ(saved.recordings["combined-call-a.wav"]
                      .deliveries.value_or(std::vector<bv::Delivery>{})
                      .size(),
                  1u);
        EXPECT_EQ(saved.recordings["combined-call-b.wav"].defaultTitle, "Zoom 2 Jan 2025 09.00");
        EXPECT_EQ(saved.recordings["combined-call-b.wav"].status, c.statusOfB);
        EXPECT_EQ(saved.recordings["combined-call-c.bcrecording"].duration, 99);
        EXPECT_EQ(saved.recordings["combined-call-e.bcrecording"].title, "Sealed before a kill");
        EXPECT_EQ(saved.recordings.count("combined-call-e.wav"), 0u);
        EXPECT_EQ(saved.recordings.count("combined-call-d.wav"), size_t(c.dListed));
        if (d) {
            // The title shown before the ledger came was provisional; now it is written down, so
            // later scans keep it even if other recordings of the same minute turn up.
            EXPECT_EQ(saved.recordings["combined-call-d.wav"].defaultTitle, d->title);
            EXPECT_EQ(d->title, bv::defaultRecordingTitle(std::nullopt, d->created));
        }
        EXPECT_EQ(probe.byteCalls, 1) << "only e, whose length the ledger did not store";
    }
}

// A rescan reads a sealed file's header again only when the file's size, times or inode have
// changed since it was read; a file gone leaves the list. Each change is made at the same size,
// so only the times or the inode can tell.
TEST_F(RecordingLibraryTest, ARescanReadsAgainOnlyWhatChanged) {
    key = providerKey(provider);
    probe.byContent["audio"] = 2.5;
    const Date before = utc(2025, 1, 9, 8, 0), after = utc(2025, 1, 9, 9, 30);
    const std::string name = "combined-call-1.bcrecording";
    // Returns the time with its nanoseconds. Whole seconds would not be enough to put it back
    // exactly as it was.
    auto modifiedOf = [&](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mtim;
    };
    auto setModified = [&](const fs::path& file, timespec when) {
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // Builds the new container under a name the library does not list, then writes its bytes over
    // the old file from the start. Opening without O_TRUNC and writing to the same file keeps the
    // inode; the size stays because only the date in the header differs.
    auto rewrite = [&](const fs::path& file, Date created) {  // in place: same inode
        const fs::path other = path("other");
        writeContainer(other, key, "combined-call-1.m4a", created, "audio");
        const std::string bytes = read_whole_file(other);
        fs::remove(other);
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ::close(fd);
    };
    // Set by hand, so the new time differs from the old one however quickly the two writes follow
    // each other.
    const timespec later{1900000000, 0};
    // listed is the creation date the row should show after the rescan, or nothing when the row
    // should be gone. For a damaged row only its presence counts; the date is not compared.
    struct Case {
        const char* change;
        std::function<void(const fs::path&)> make;
        std::optional<Date> listed;  // none: not listed
        bool damaged = false;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, before},
        {"rewritten, its time put back",  // what a stat sees is unchanged: the header read stays
         [&](const fs::path& file) {
             // The header on disk now says 09:30, yet 08:00 is expected. This pins down that the
             // rescan trusts the file's stat and does not read the header again when that looks
             // the same.
             const timespec was = modifiedOf(file);
             rewrite(file, after);
             setModified(file, was);
         },
         before},
        {"rewritten, a new time",
         [&](const fs::path& file) {
             rewrite(file, after);
             setModified(file, later);
         },
         after},
        {"replaced by a rename, the same time",
         [&](const fs::path& file) {
             const fs::path other = path("replacement");
             writeContainer(other, key, "combined-call-1.m4a", after, "audio");
             // Size and time both match the old file, so only the new inode that comes with the
             // rename can give the change away.
             setModified(other, modifiedOf(file));
             fs::rename(other, file);
         },
         after},
        {"overwritten with what is no container, a new time",
         [&](const fs::path& file) {
             // As many bytes as before, none of them a container's. The row stays and turns
             // damaged, so a header read earlier must not hide what the file has become.
             writeFile(file, std::string(fs::file_size(file), 'x'));
             setModified(file, later);
         },
         before, true},
        {"removed", [](const fs::path& file) { fs::remove(file); }, std::nullopt},
    };
    // Folder and ledger are rebuilt for each case, so no title, length or header from the last one
    // can help. The second recording is never touched and shows that the rescan leaves its
    // neighbours alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::remove(ledgerPath);
        writeContainer(path(name), key, "combined-call-1.m4a", before, "audio");
        writeContainer(path("combined-call-2.bcrecording"), key, "combined-call-2.m4a", before,
                       "audio");
        const auto size = fs::file_size(path(name));
        auto library = makeLibrary();
        settle();
        ASSERT_TRUE(itemNamed(*library, name));
        ASSERT_EQ(itemNamed(*library, name)->created, before);
        c.make(path(name));
        if (fs::exists(path(name))) {
            // Guards the test itself: if a change altered the size, the size alone would give it
            // away and the case would prove nothing about times or inodes.
            ASSERT_EQ(fs::file_size(path(name)), size);
        }
        library->refresh();
        settle();
        EXPECT_FALSE(library->isListing());
        EXPECT_TRUE(itemNamed(*library, "combined-call-2.bcrecording"));
        const bv::RecordingItem* item = itemNamed(*library, name);
        ASSERT_EQ(item != nullptr, c.listed.has_value());
        if (!item) continue;
        EXPECT_EQ(item->damage.has_value(), c.damaged);
        if (!c.damaged) {
            EXPECT_EQ(item->created, *c.listed);
        }
    }
}

// Answers at once except for the recording whose bytes are "slow", which waits until released.
class HeldProbe final : public platform::AudioProbe {
  public:
    std::optional<double> durationOfFile(const fs::path&) override { return std::nullopt; }
    std::optional<double> durationOfBytes(std::span<const uint8_t> bytes) override {
        if (std::string(bytes.begin(), bytes.end()) != "slow") return 7.0;
        std::unique_lock lock(mutex_);
        // Blocks the library's worker thread, not the test. The library joins its workers when it
        // is destroyed, so release() has to be called before that or the destructor waits forever.
        released_.wait(lock, [&] { return released; });
        return 9.0;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released = true;
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
};

// Lengths reach the ledger on disk as they are measured, not once all are: a run that ends
// while one recording is still being measured leaves the others measured for the next.
TEST_F(RecordingLibraryTest, MeasuredLengthsAreSavedAsTheyCome) {
    key = providerKey(provider);
    for (int i = 0; i < 6; ++i)
        writeContainer(path("combined-call-" + std::to_string(i) + ".bcrecording"), key,
                       "combined-call-" + std::to_string(i) + ".m4a", utc(2025, 1, 9, 8, i),
                       i == 3 ? "slow" : "fast");
    HeldProbe held;
    auto first = std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                    scheduler, provider, held);
    // Frees the worker on each way out of the test. Being declared after the library it is
    // destroyed before it, so a failed assertion further down ends the test instead of hanging it.
    struct Release {
        HeldProbe& probe;
        ~Release() { probe.release(); }  // before the library joins its workers
    } release{held};
    // Counts the lengths in the file on disk, not those in memory; each has_value() adds 0 or 1.
    auto savedLengths = [&] {
        int n = 0;
        for (const auto& [name, entry] : savedLedger(*first).recordings)
            n += entry.duration.has_value();
        return n;
    };
    // Five of the six, while the slow one is still in the probe. If saving waited for the whole
    // batch, this would run into the timeout.
    ASSERT_TRUE(test_support::wait_until([&] {
        scheduler.advance(milliseconds(100));
        return savedLengths() == 5;
    }));
    EXPECT_EQ(LibraryInside::pendingMeasurements(*first), 1u);

    // Uses the fixture's probe and the inline runner, so the calls it makes can be counted. Five
    // lengths come from the ledger, which leaves one recording to open.
    auto next = makeLibrary();  // the next run, reading that ledger
    settle();
    EXPECT_EQ(probe.byteCalls, 1);  // only the one that was cut short
    held.release();
    first.reset();
}

// A quit between two saves loses no length: the library's end saves what came since the last.
TEST_F(RecordingLibraryTest, LengthsMeasuredSinceTheLastSaveAreSavedAtTheEnd) {
    key = providerKey(provider);
    for (int i = 0; i < 3; ++i)
        writeContainer(path("combined-call-" + std::to_string(i) + ".bcrecording"), key,
                       "combined-call-" + std::to_string(i) + ".m4a", utc(2025, 1, 9, 8, i),
                       i == 2 ? "slow" : "fast");
    HeldProbe held;
    auto library = std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                      scheduler, provider, held);
    struct Release {
        HeldProbe& probe;
        ~Release() { probe.release(); }  // before the library joins its workers
    } release{held};
    // The clock moves in small steps: the second length comes within the interval between saves.
    ASSERT_TRUE(test_support::wait_until([&] {
        // One millisecond a turn, so little time passes between the two results on the clock that
        // sets the pace of saving. A larger step could let an ordinary save write both and leave
        // nothing for the destructor to prove.
        scheduler.advance(milliseconds(1));
        int measured = 0;
        for (const auto& item : library->items()) measured += item.duration.has_value();
        return measured == 2;
    }));
    // Released first, because reset() joins the worker that is still waiting in the probe.
    held.release();
    library.reset();

    // Read directly, since savedLedger() needs a living library to wait on. The destructor must
    // have finished its save by now.
    const auto saved =
        bv::RecordingLedger::decode(read_whole_file(ledgerPath)).value_or(bv::RecordingLedger{});
    int lengths = 0;
    for (const auto& [name, entry] : saved.recordings) lengths += entry.duration.has_value();
    // The two fast ones must be there. The slow one was let go just before the end, so its length
    // may or may not have made it.
    EXPECT_GE(lengths, 2);
}

}  // namespace
