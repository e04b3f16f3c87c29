// vell-test-labels: unit
#include "BrindlecastVezareMac/store/recording_library.h"

#include "BrindlecastVezareMac/store/recording_library_listing.h"
#include "BrindlecastVezareMac/tests/store/store_test_support.h"
#include "platform/manual_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using bv::Date;
using bv::DeliveryStatus;
using bv::RecordingLibrary;
using bv::testing::writeContainer;
using bv::testing::writeFile;
using libvell::testing::read_whole_file;
using libvell::testing::TempDir;

// Runs RecordingLibrary against real files in a temporary folder and checks both what it shows and
// what it saves. A test usually lays out recordings and sometimes a ledger on disk first, since
// building the library already lists the folder, prunes the ledger, gives default titles and
// measures durations. It then compares items() in memory with the ledger read back from disk. The
// fixture supplies the folder callback, a manual scheduler, a counting probe and the key provider,
// which has to be shared before a container is sealed or opened.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

class RecordingLibraryTest : public ::testing::Test {
  protected:
    // Default titles carry a clock time such as 08.05, and the tests build their dates in UTC, so
    // the zone is pinned here; tzset() makes the C library take up the changed TZ.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // RecordingContainer::protect() is given no key, so code like it depends on this shared
        // provider; the tests take their own key from the same one.
        bv::RecordingKeyProvider::useShared(&provider);
        fs::create_directory(folder);
    }
    // The shared pointer refers to a member of this fixture, so it has to be cleared before the
    // fixture is destroyed.
    void TearDown() override { bv::RecordingKeyProvider::useShared(nullptr); }

    // The last argument runs a job at once on the calling thread, so the probe's call counts can
    // be checked straight after the constructor or refresh(). The folder is passed as a callback,
    // which means failFolder is read when the library asks, not when this is called.
    std::unique_ptr<RecordingLibrary> makeLibrary() {
        return std::make_unique<RecordingLibrary>([this] { return folderResult(); }, ledgerPath,
                                                  scheduler, probe,
                                                  [](std::function<void()> job) { job(); });
    }
    platform::FolderResult folderResult() {
        if (failFolder) return {{}, std::make_error_code(std::errc::permission_denied)};
        return {folder, {}};
    }
    fs::path path(const std::string& name) const { return folder / name; }
    std::vector<std::string> titles(const RecordingLibrary& library) const {
        std::vector<std::string> out;
        for (const auto& item : library.items()) out.push_back(item.title);
        return out;
    }
    // Keeps the library's own order, so tests of ordering can compare it directly; a test that
    // doesn't care about order sorts the result itself.
    std::vector<std::string> fileNames(const RecordingLibrary& library) const {
        std::vector<std::string> out;
        for (const auto& item : library.items()) out.push_back(item.fileName());
        return out;
    }
    // Reads the file anew, so a check sees what was really saved and not the library's copy in
    // memory. Text that doesn't decode counts as an empty ledger, so the absence of an entry says
    // most when another entry is found beside it.
    bv::RecordingLedger savedLedger() const {
        return bv::RecordingLedger::decode(read_whole_file(ledgerPath))
            .value_or(bv::RecordingLedger{});
    }

    // Declaration order matters from here on: the provider is built from the store, and both paths
    // from the temporary directory.
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    bv::RecordingKey key;  // tests that write containers take the provider's key
    TempDir dir;
    // The ledger lies beside this folder, not in it, so it never appears in a listing, and a test
    // can replace the folder without touching the ledger.
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    bool failFolder = false;
};

// The key the library will open containers with.
bv::RecordingKey providerKey(bv::RecordingKeyProvider& provider) {
    // value() needs the provider to have a key; a test that gets none cannot go on.
    return provider.recordingKey().value();
}

// Of the nine entries made here three are members. The name must start with the lower-case prefix
// and end in a known lower-case extension, which rules out .WAV, .txt, the other prefix and the
// hidden file; a directory is no recording whatever its name.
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
    // The name alone would pass as a sealed recording; it is the content that keeps it out of the
    // items.
    writeFile(path("combined-call-e.bcrecording"), "BCLOCAL2\nnot a container at all........");
    fs::create_directory(path("combined-call-dir.wav"));

    auto library = makeLibrary();
    auto names = fileNames(*library);
    // The plain files are written moments apart, so their order by date is not what this test is
    // about.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"combined-call-a.wav", "combined-call-c.m4a",
                                               "combined-call-d.bcrecording"}));
    for (const auto& item : library->items()) {
        if (item.fileName() == "combined-call-d.bcrecording") {
            // For a sealed recording these values come from inside the container: the extension of
            // the original name, the one byte of audio "x" and the stored date, not the size and
            // time of the file on disk.
            EXPECT_EQ(item.pathExtension, "m4a");
            EXPECT_EQ(item.size, 1u);
            EXPECT_EQ(item.created, utc(2025, 1, 1, 10, 0));
        } else {
            EXPECT_EQ(item.pathExtension, item.url.extension().string().substr(1));
        }
    }
    // This check goes by name only; no such file exists in the folder.
    EXPECT_EQ(bv::libraryMemberKind("combined-call-x.bcrecording"), bv::MemberKind::sealed);
    EXPECT_EQ(bv::libraryMemberKind("Combined-call-x.wav"), bv::MemberKind::none);
}

TEST_F(RecordingLibraryTest, EmptyMissingAndFailingFolders) {
    auto library = makeLibrary();
    EXPECT_TRUE(library->items().empty());
    EXPECT_FALSE(fs::exists(ledgerPath));  // nothing changed, nothing saved

    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("keep me"), "combined-call-x.wav");
    // save() gives back an error, so false means that it worked.
    ASSERT_FALSE(ledger.save(ledgerPath));
    const std::string before = read_whole_file(ledgerPath);
    // A folder that can't be had says nothing about which recordings are gone. The entry has no
    // file behind it, yet it must survive, and the ledger must stay the same byte for byte.
    failFolder = true;
    auto failing = makeLibrary();
    EXPECT_TRUE(failing->items().empty());
    EXPECT_EQ(read_whole_file(ledgerPath), before);
    EXPECT_EQ(failing->ledger().recordings.count("combined-call-x.wav"), 1u);
}

TEST_F(RecordingLibraryTest, FailedListingPrunesNothing) {
    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("keep me"), "combined-call-x.wav");
    ASSERT_FALSE(ledger.save(ledgerPath));
    const std::string before = read_whole_file(ledgerPath);
    // fs::remove() takes only an empty directory, which holds here because nothing has been
    // written into it yet.
    fs::remove(folder);
    writeFile(folder,
              "a file where the folder should be");  // the folder operation "works", listing fails
    auto library = makeLibrary();
    EXPECT_TRUE(library->items().empty());
    EXPECT_EQ(library->ledger().recordings.count("combined-call-x.wav"), 1u);
    EXPECT_EQ(read_whole_file(ledgerPath), before);
}

// Pruning goes by whether the file is there, not by whether it can be read. The damaged container
// gives no item but keeps its entry, while the entry without a file is dropped.
TEST_F(RecordingLibraryTest, PruningKeepsEntriesOfFilesThatStillExist) {
    key = providerKey(provider);
    writeContainer(path("combined-call-ok.bcrecording"), key, "combined-call-ok.m4a",
                   utc(2025, 1, 1, 10, 0), "x");
    writeFile(path("combined-call-bad.bcrecording"),
              "BCLOCAL1\n\x00\x00\x00\x00 damaged header........");
    bv::RecordingLedger ledger;
    for (const char* name : {"combined-call-ok.bcrecording", "combined-call-bad.bcrecording",
                             "combined-call-gone.wav"})
        ledger.setTitle(std::string("T ") + name, name);
    ASSERT_FALSE(ledger.save(ledgerPath));

    auto library = makeLibrary();
    EXPECT_EQ(fileNames(*library), std::vector<std::string>{"combined-call-ok.bcrecording"});
    auto saved = savedLedger();
    EXPECT_EQ(saved.recordings.count("combined-call-ok.bcrecording"), 1u);
    EXPECT_EQ(saved.recordings.count("combined-call-bad.bcrecording"),
              1u);  // unreadable this time, still there
    EXPECT_EQ(saved.recordings.count("combined-call-gone.wav"), 0u);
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
    // This custom title differs from the default one only in case, yet it takes the name. The
    // untitled three are then numbered from the oldest: 08:05:01 gets (2), 08:05:30 gets (3) and
    // 08:05:59 gets (4).
    ledger.setTitle(std::string("recording 9 jan 2025 08.05"), "combined-call-4.bcrecording");
    ASSERT_FALSE(ledger.save(ledgerPath));

    int notified = 0;
    auto library = makeLibrary();
    // Subscribed after the constructor has done its work, so only the refresh() below is counted;
    // it notifies once even though nothing has changed.
    auto subscription = library->changes().subscribe([&] { ++notified; });
    // Items come newest first, so the 09:00 recording leads and the numbers run down from (4) to
    // (2).
    EXPECT_EQ(titles(*library),
              (std::vector<std::string>{
                  "recording 9 jan 2025 08.05", "Recording 9 Jan 2025 08.05 (4)",
                  "Recording 9 Jan 2025 08.05 (3)", "Recording 9 Jan 2025 08.05 (2)"}));
    auto saved = savedLedger();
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
    // The expected order is taken from listFolder() itself and not written out, so the test holds
    // whatever order the listing gives to equal dates.
    std::vector<std::string> listed;
    ASSERT_TRUE(bv::listFolder(folder, false, listed));
    auto library = makeLibrary();
    EXPECT_EQ(fileNames(*library), listed);

    const fs::path a = path("combined-call-a.bcrecording");
    library->markSent({a}, std::string("Phone"), std::string("iphone"), false);
    library->markSent({a}, std::string("Mac"), std::string("mac"), false);
    for (const auto& item : library->items()) {
        if (item.url != a) continue;
        ASSERT_EQ(item.deliveries.size(), 2u);
        // Two calls in quick succession may get the same time, so equality has to pass.
        EXPECT_GE(item.deliveries[0].sentAt, item.deliveries[1].sentAt);
        EXPECT_EQ(item.status, DeliveryStatus::sent);
    }
    auto saved = savedLedger();
    EXPECT_EQ(saved.recordings[a.filename().string()].deliveries->front().device,
              "Phone");  // oldest first on disk
    // Four recordings less the one sent; sending it twice does not count twice.
    EXPECT_EQ(library->unsentItems().size(), 3u);
}

TEST_F(RecordingLibraryTest, PlainDurationsAreMeasuredOncePerSize) {
    writeFile(path("combined-call-a.wav"), "aaaa");
    writeFile(path("combined-call-bad.wav"), "bbbb");
    probe.byName["combined-call-a.wav"] = 12.5;
    auto library = makeLibrary();
    // The probe knows no duration for the second file, so its measurement fails, but it still
    // counts as a call.
    EXPECT_EQ(probe.fileCalls, 2);
    library->refresh();
    library->refresh();
    EXPECT_EQ(probe.fileCalls, 2);  // unchanged sizes: not measured again, not even the failed one
    for (const auto& item : library->items())
        EXPECT_EQ(item.duration, item.fileName() == "combined-call-a.wav"
                                     ? std::optional<double>(12.5)
                                     : std::nullopt);

    // The size goes from four bytes to eight, which makes the remembered duration stale; only this
    // file is measured again, so the count goes from 2 to 3.
    writeFile(path("combined-call-a.wav"), "aaaaaaaa");  // grew
    probe.byName["combined-call-a.wav"] = 20;
    library->refresh();
    EXPECT_EQ(probe.fileCalls, 3);
    EXPECT_FALSE(savedLedger()
                     .recordings["combined-call-a.wav"]
                     .duration);  // plain durations are not stored
}

// Unlike a plain file, a sealed one that couldn't be measured is tried again at each refresh. The
// calls add up as 2 for the first pass, 3 after refresh() and 4 after reopening, where the first
// duration comes from the ledger.
TEST_F(RecordingLibraryTest, SealedDurationsAreMeasuredOnceAndStored) {
    key = providerKey(provider);
    writeContainer(path("combined-call-s.bcrecording"), key, "combined-call-s.m4a",
                   utc(2025, 1, 1, 1, 1), "audio-s");
    writeContainer(path("combined-call-t.bcrecording"), key, "combined-call-t.m4a",
                   utc(2025, 1, 1, 1, 2), "audio-t");
    probe.byContent["audio-s"] = 3600.25;  // "audio-t" cannot be measured
    auto library = makeLibrary();
    EXPECT_EQ(probe.byteCalls, 2);
    EXPECT_EQ(savedLedger().recordings["combined-call-s.bcrecording"].duration, 3600.25);
    library->refresh();
    EXPECT_EQ(probe.byteCalls, 3);  // only the one that failed is tried again
    auto reopened = makeLibrary();
    EXPECT_EQ(probe.byteCalls, 4);
    // Newest first puts the recording of 01:01 behind that of 01:02, so back() is the measured
    // one.
    EXPECT_EQ(reopened->items().back().duration, 3600.25);
}

TEST_F(RecordingLibraryTest, RealAudioIsMeasuredFromFileAndFromTheContainer) {
    if (!bv::testing::makeAudio(path("combined-call-real.m4a"), 1.5) ||
        !bv::testing::makeAudio(path("combined-call-pcm.wav"), 0.75))
        GTEST_SKIP() << "the ffmpeg command line is not available";
    // Sealing takes the place of the plain file in the library: there are two items afterwards,
    // not three, and the sealed one still reports m4a as its extension.
    ASSERT_TRUE(bv::RecordingContainer::protect(path("combined-call-real.m4a")));
    RecordingLibrary library([this] { return folderResult(); }, ledgerPath, scheduler,
                             platform::AudioProbe::standard());
    ASSERT_EQ(library.items().size(), 2u);
    for (const auto& item : library.items()) {
        ASSERT_TRUE(item.duration) << item.fileName();
        // AAC is coded in whole frames, so the measured length may differ slightly from the one
        // asked for.
        EXPECT_NEAR(*item.duration, item.pathExtension == "m4a" ? 1.5 : 0.75, 0.05)
            << item.fileName();
    }
}

TEST_F(RecordingLibraryTest, AddRecordingRenameAndDelete) {
    writeFile(path("combined-call-1.wav"), "1");
    writeFile(path("combined-call-2.wav"), "2");
    auto library = makeLibrary();
    const Date start = utc(2025, 3, 5, 14, 7);
    // The library has already given both files a default title when it was built; addRecording()
    // replaces it with one made from the source name and start time. Names that differ only in
    // case collide, so the second gets (2) but keeps its own spelling.
    library->addRecording(path("combined-call-1.wav"), std::string("Zoom"), start);
    library->addRecording(path("combined-call-2.wav"), std::string("zoom"), start);
    auto saved = savedLedger();
    EXPECT_EQ(saved.recordings["combined-call-1.wav"].defaultTitle, "Zoom 5 Mar 2025 14.07");
    EXPECT_EQ(saved.recordings["combined-call-2.wav"].defaultTitle, "zoom 5 Mar 2025 14.07 (2)");

    library->rename(path("combined-call-1.wav"), "  \n Weekly sync \t\n");
    EXPECT_EQ(savedLedger().recordings["combined-call-1.wav"].title, "Weekly sync");
    // A title of nothing but white space clears the custom title, and the default one shows again.
    library->rename(path("combined-call-1.wav"), " \n\t ");
    EXPECT_FALSE(savedLedger().recordings["combined-call-1.wav"].title);
    for (const auto& item : library->items()) {
        if (item.fileName() == "combined-call-1.wav") {
            EXPECT_EQ(item.title, "Zoom 5 Mar 2025 14.07");
        }
    }

    // A path without a file does not stop the others from being removed.
    library->remove({path("combined-call-2.wav"), path("combined-call-missing.wav")});
    EXPECT_EQ(fileNames(*library), std::vector<std::string>{"combined-call-1.wav"});
    EXPECT_EQ(savedLedger().recordings.count("combined-call-2.wav"), 0u);
}

TEST_F(RecordingLibraryTest, MarkSentWithAndWithoutDelete) {
    writeFile(path("combined-call-1.wav"), "1");
    writeFile(path("combined-call-2.wav"), "2");
    auto library = makeLibrary();
    // Without a device name the recording counts as sent, but no delivery is noted.
    library->markSent({path("combined-call-1.wav")}, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(fs::exists(path("combined-call-1.wav")));
    auto saved = savedLedger();
    EXPECT_EQ(saved.recordings["combined-call-1.wav"].status, DeliveryStatus::sent);
    EXPECT_FALSE(saved.recordings["combined-call-1.wav"].deliveries);

    // With the last argument true the files, their items and their ledger entries all go, also for
    // the second recording, which had not been sent before.
    library->markSent({path("combined-call-1.wav"), path("combined-call-2.wav")},
                      std::string("Pixel"), std::string("android-phone"), true);
    EXPECT_FALSE(fs::exists(path("combined-call-1.wav")));
    EXPECT_FALSE(fs::exists(path("combined-call-2.wav")));
    EXPECT_TRUE(library->items().empty());
    EXPECT_TRUE(savedLedger().recordings.empty());
}

TEST_F(RecordingLibraryTest, DefaultLedgerLivesInTheApplicationFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv() may invalidate what getenv() returned; after that the old pointer
    // serves only to tell whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    writeFile(path("combined-call-1.wav"), "1");
    // Without a ledger path the library works out its own from XDG_DATA_HOME. It does so while
    // being built, so the variable can be put back before the checks.
    RecordingLibrary library([this] { return folderResult(); }, std::nullopt, scheduler, probe);
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    fs::path expected =
        fs::path(dir.file("data")) / "com.morvane.brindlecast.vezare" / "transfer-state.json";
    EXPECT_EQ(library.ledgerURL(), expected);
    EXPECT_TRUE(fs::exists(expected));  // the new default title was saved there
}

TEST_F(RecordingLibraryTest, LedgerOfAnotherFormIsKeptAsideNotLost) {
    writeFile(ledgerPath, "{ this is not the ledger }");
    writeFile(path("combined-call-1.wav"), "1");
    auto library = makeLibrary();  // gives a default title, so it saves
    bool found = false;
    // rfind() with position 0 tests for a prefix; what follows it in the name is left open.
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("transfer-state.json.unreadable-", 0) == 0)
            found = read_whole_file(e.path()) == "{ this is not the ledger }";
    EXPECT_TRUE(found);
    // The new ledger starts afresh and holds just the one recording in the folder.
    EXPECT_EQ(savedLedger().recordings.size(), 1u);
}

}  // namespace
