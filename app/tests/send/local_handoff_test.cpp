// vell-test-labels: unit
#include "app/send/local_brindlecast.h"
#include "app/send/local_handoffs.h"
#include "app/send/send_model.h"

#include "app/tests/send/fake_send_node.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "p2p/base/json.h"
#include "test_support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using test_support::read_whole_file;
using Kind = SendOutcome::Kind;
using Phase = SendPhase::Kind;

const char* kCompanion = "com.morvane.brindle-cast.desktop";

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Runs the hand-off with no desktop, thread or real waiting. Writer jobs queue up in `jobs` until
// a test runs them, time moves only through `main`, and launches are noted in `opened`. A test can
// so stop between any two steps: present, choose, write, deliver the result, check the inbox.
class LocalHandoffTest : public ::testing::Test, public testing::SendFixture {
  public:
    void SetUp() override {
        fs::create_directories(folder);
        for (const char* name :
             {"combined-call-1.m4a", "combined-call-2.m4a", "combined-call-3.m4a"}) {
            // The content carries the file's name, so a copy in a batch can be traced to its
            // source.
            testing::writeFile(folder / name, std::string(name) + " audio");
        }
        library.refresh();
        // The first and third share a title on purpose, so a title alone does not identify a
        // recording here.
        const char* titles[] = {"Alpha", "Beta", "Alpha"};
        for (size_t i = 0; i < 3; ++i)
            library.rename(folder / ("combined-call-" + std::to_string(i + 1) + ".m4a"), titles[i]);
        ASSERT_EQ(library.items().size(), 3u);
    }

    // The callbacks read the fixture's fields when they are called, so a test can change `handler`
    // or `containerLocated` after `local` has been built.
    LocalBrindlecast::Environment environment() {
        LocalBrindlecast::Environment e;
        e.container = [this]() -> std::optional<fs::path> {
            if (!containerLocated) return std::nullopt;
            return container;
        };
        e.schemeHandler = [this] { return handler; };
        // Only notes the launch, as the handler's id, a space and the link.
        e.open = [this](const std::string& id, const std::string& url) {
            opened.push_back(id + " " + url);
        };
        return e;
    }
    // A model made later shares the library, settings and inbox with the one before it, which is
    // how a restart of the program is played.
    std::unique_ptr<SendModel> makeModel() {
        SendModel::Options o = options();
        o.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        o.local = local;
        return std::make_unique<SendModel>(library, keys.provider, node, browser, main, settings,
                                           o);
    }
    void runJobs() {
        // The queue is emptied before the jobs run, so a job that queues another does not disturb
        // this loop; the new one waits for the next call.
        auto due = std::move(jobs);
        jobs.clear();
        for (auto& job : due) job();
        // Jobs post their results to the main loop, so the model learns of them only here.
        main.runPending();
    }
    // Recording `i` is "combined-call-<i+1>.m4a", whatever order the library lists them in: files
    // written within one clock tick share a creation time.
    const RecordingItem& recording(size_t i) const {
        const std::string name = "combined-call-" + std::to_string(i + 1) + ".m4a";
        for (const RecordingItem& item : library.items())
            if (item.url.filename() == name) return item;
        // A reference has to be returned even after the failure is noted, so the library must not
        // be empty.
        ADD_FAILURE() << name << " is not in the library";
        return library.items().front();
    }
    // Keeps the order asked for, which decides the order of files in a batch.
    std::vector<RecordingItem> items(std::initializer_list<size_t> which) const {
        std::vector<RecordingItem> out;
        for (size_t i : which) out.push_back(recording(i));
        return out;
    }
    // Presents `which`, hands them over and lets the writer finish: the model waits.
    std::string handOver(std::initializer_list<size_t> which) {
        model->present(items(which), SendModelContext::manual);
        model->chooseLocal();
        EXPECT_EQ(model->phase().kind, Phase::preparing);
        runJobs();
        EXPECT_EQ(model->phase().kind, Phase::awaitingAccept);
        // With no launch there is no link to read; callers check for the empty id.
        if (opened.empty()) return {};
        const std::string& url = opened.back();  // the batch id ends the import link
        // A batch id is a UUID in text form: 32 hex digits and 4 hyphens, so 36 characters.
        return url.substr(url.size() - 36);
    }
    // The companion takes the batch: it removes the folder.
    void take(const std::string& id) { fs::remove_all(inbox() / id); }
    fs::path inbox() const { return container / "Inbox"; }
    std::vector<std::string> inboxEntries() const {
        std::vector<std::string> out;
        // The inbox does not exist until a first batch is written, and iterating over a missing
        // folder would throw.
        if (!fs::exists(inbox())) return out;
        for (const auto& e : fs::directory_iterator(inbox()))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Also checks the device name and type of each delivery it counts, so a wrongly labelled one
    // fails the test too.
    size_t deliveriesTo(size_t item) const {
        size_t n = 0;
        for (const Delivery& d : recording(item).deliveries) {
            EXPECT_EQ(d.device, "Brindlecast on this computer");
            EXPECT_EQ(d.deviceType, std::optional<std::string>("mac"));
            ++n;
        }
        return n;
    }

    // Not created by the fixture: the writer has to make it, and its mode is checked below.
    fs::path container = fs::path(dir.path()) / "group.com.morvane.brindlecast";
    bool containerLocated = true;
    std::optional<std::string> handler = kCompanion;
    std::vector<std::string> opened;
    testing::FakeSendNode node;
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{"_zelphor._tcp", "local.", dnsSd, main};
    std::vector<std::function<void()>> jobs;
    // Members are built in this order and destroyed in reverse. `local` must therefore come before
    // `model`, and `model` must stay last, since it holds references to the node, the browser and
    // others above.
    std::shared_ptr<LocalBrindlecast> local = std::make_shared<LocalBrindlecast>(environment());
    std::unique_ptr<SendModel> model = makeModel();
};

TEST_F(LocalHandoffTest, TheCompanionIsTheSchemesHandlerAmongItsOwnIds) {
    EXPECT_TRUE(local->isAvailable());
    handler = "com.morvane.brindle-cast.dev.desktop";
    EXPECT_TRUE(local->isAvailable());
    handler = "firefox.desktop";  // another program claims the scheme: never handed our files
    EXPECT_FALSE(local->isAvailable());
    handler.reset();
    EXPECT_FALSE(local->isAvailable());
    handler = kCompanion;
    // The right handler alone is not enough: without the shared container there is nowhere to put
    // a batch.
    containerLocated = false;
    EXPECT_FALSE(local->isAvailable());
    model->present(items({0}), SendModelContext::manual);
    EXPECT_FALSE(model->localAvailable());
}

TEST_F(LocalHandoffTest, BatchHoldsPlainCopiesAndItsListInOrder) {
    const RecordingKey key = keys.provider.recordingKey().value();
    // Only the extension of the name stored in the container reaches the batch. The rest, path
    // parts included, is replaced by the title, giving "Alpha (2).WAV".
    testing::writeContainer(folder / "sealed.bcrecording", key, "x/../call.WAV", currentDate(),
                            "sealed audio");
    // Three equal titles with two different extensions: the numbering runs on across extensions,
    // in the order given.
    auto written = local->writeBatch({{folder / "combined-call-1.m4a", "Alpha"},
                                      {folder / "sealed.bcrecording", "Alpha"},
                                      {folder / "combined-call-2.m4a", "Alpha"}},
                                     keys.provider);
    ASSERT_TRUE(written.id) << written.error;
    EXPECT_TRUE(isBatchId(*written.id));
    const fs::path batch = inbox() / *written.id;
    EXPECT_EQ(read_whole_file(batch / "Alpha.m4a"), "combined-call-1.m4a audio");
    EXPECT_EQ(read_whole_file(batch / "Alpha (2).WAV"), "sealed audio");
    EXPECT_EQ(read_whole_file(batch / "Alpha (3).m4a"), "combined-call-2.m4a audio");
    const libvell::Json json = libvell::Json::parse(read_whole_file(batch / "batch.json"));
    // Compared as parsed values, so spacing does not matter, but the order of the files does.
    EXPECT_EQ(json, libvell::Json::parse(R"({"senderName": "Brindlecast Vezare on this Mac",
        "files": ["Alpha.m4a", "Alpha (2).WAV", "Alpha (3).m4a"]})"));
    // The folders are open to their owner only, and the files inside can be read and written by
    // the owner only.
    EXPECT_EQ(modeOf(container), 0700u);
    EXPECT_EQ(modeOf(inbox()), 0700u);
    EXPECT_EQ(modeOf(batch), 0700u);
    for (const char* name : {"Alpha.m4a", "Alpha (2).WAV", "batch.json"})
        EXPECT_EQ(modeOf(batch / name), 0600u) << name;
    // Delivery is read from the folder alone: while it exists the batch is waiting, and once it is
    // gone the batch counts as taken.
    EXPECT_FALSE(local->isDelivered(*written.id));
    take(*written.id);
    EXPECT_TRUE(local->isDelivered(*written.id));
    EXPECT_FALSE(local->isDelivered("../Inbox"));  // stored ids never reach a path unchecked
}

TEST_F(LocalHandoffTest, AFailedOrCancelledWriteLeavesNothing) {
    testing::writeFile(folder / "broken.bcrecording", "not a container");
    // The first file is fine and the second fails, so a batch already begun has to be removed
    // again.
    auto broken = local->writeBatch(
        {{folder / "combined-call-1.m4a", "Alpha"}, {folder / "broken.bcrecording", "B"}},
        keys.provider);
    EXPECT_FALSE(broken.id);
    EXPECT_FALSE(broken.error.empty());
    auto missing = local->writeBatch(
        {{folder / "combined-call-1.m4a", "Alpha"}, {folder / "gone.m4a", "Gone"}}, keys.provider);
    EXPECT_FALSE(missing.id);
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(
        local->writeBatch({{folder / "combined-call-1.m4a", "A"}}, keys.provider, &cancelled).id);
    EXPECT_TRUE(inboxEntries().empty());
    containerLocated = false;
    EXPECT_FALSE(local->writeBatch({{folder / "combined-call-1.m4a", "A"}}, keys.provider).id);

    // Through the model: a failed write ends as prepareFailed with nothing stored.
    containerLocated = true;
    // The library is not refreshed after this, so it still lists the recording and the failure
    // shows up only while writing.
    fs::remove(folder / "combined-call-2.m4a");
    model->present(items({0, 1}), SendModelContext::manual);
    model->chooseLocal();
    runJobs();
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::prepareFailed)));
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
    EXPECT_TRUE(inboxEntries().empty());
}

TEST_F(LocalHandoffTest, CancelWhilePreparingLeavesNoBatch) {
    model->present(items({0, 1}), SendModelContext::manual);
    model->chooseLocal();
    model->cancel();
    // The cancel shows at once, although the writer's job is still in the queue.
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::cancelledHere)));
    runJobs();  // the writer saw the cancel before its first file
    EXPECT_TRUE(inboxEntries().empty());
    EXPECT_FALSE(settings.stringForKey(kLocalHandoffsKey));
    EXPECT_TRUE(opened.empty());

    // A writer that finished before it could see the cancel: its batch goes too.
    model->present(items({0}), SendModelContext::manual);
    model->chooseLocal();
    auto job = std::move(jobs.back());
    jobs.clear();
    // Run without the main loop, so the batch is on disk but the model has not heard of it. The
    // cancel below falls into exactly that gap.
    job();  // written, the result posted
    model->cancel();
    main.runPending();
    EXPECT_TRUE(inboxEntries().empty());
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
}

TEST_F(LocalHandoffTest, TakenWithinTheWaitIsSentAndBookedOnce) {
    const std::string id = handOver({0, 1});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kCompanion) +
                                               " brindlecast://import?batch=" + id});
    EXPECT_TRUE(model->isLocalTarget());
    EXPECT_EQ(model->targetName(), "Brindlecast on this computer");
    // The stored entry maps the batch id to the source paths, in the order they were presented;
    // later booking works from these.
    EXPECT_EQ(readLocalHandoffs(settings).at(id),
              (std::vector<std::string>{items({0})[0].url.string(), items({1})[0].url.string()}));
    main.advance(3000ms);
    // The inbox is checked every 500 ms. Taken just after the check at 3.0 s, the batch is noticed
    // at 3.5 s, which is also the duration reported below.
    take(id);
    EXPECT_EQ(model->phase().kind, Phase::awaitingAccept);
    main.advance(499ms);
    EXPECT_EQ(model->phase().kind, Phase::awaitingAccept);
    main.advance(1ms);  // the next check
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::sent)));
    EXPECT_EQ(model->sentCount(), 2);
    EXPECT_NEAR(model->duration(), 3.5, 1e-9);
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
    main.advance(10s);  // the reconciliation finds nothing more to book
    EXPECT_EQ(deliveriesTo(0), 1u);
    EXPECT_EQ(deliveriesTo(1), 1u);
    EXPECT_EQ(deliveriesTo(2), 0u);
}

TEST_F(LocalHandoffTest, TakenLaterIsBookedByTheReconciliation) {
    // The setting must also hold for a batch booked after the model has finished.
    settings.setBool(kDeleteAfterSendKey, true);
    const std::string id = handOver({0, 1});
    // The wait is over by now: the outcome is handed over, not failed, and the stored entry stays
    // for later checks.
    main.advance(20s);
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::handedOver)));
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_EQ(readLocalHandoffs(settings).count(id), 1u);
    main.advance(10s);
    EXPECT_EQ(readLocalHandoffs(settings).count(id), 1u);  // not taken yet
    // One recording is deleted meanwhile, and someone adds a foreign path to the stored list.
    const fs::path second = items({1})[0].url;
    library.remove({second});
    const fs::path outside = fs::path(dir.path()) / "outside.m4a";
    testing::writeFile(outside, "not ours");
    LocalHandoffs stored = readLocalHandoffs(settings);
    // Three paths are now stored under one id: a recording still in the library, one that was
    // removed, and a file that was never in it. Only the first may be booked and deleted.
    stored[id].push_back(outside.string());
    ASSERT_FALSE(writeLocalHandoffs(settings, stored));
    take(id);
    main.advance(5s);
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
    ASSERT_EQ(library.items().size(), 1u);  // the first went with delete-after-send
    // The third recording has this title as well, so the file check on the next line is what shows
    // that the first one went.
    EXPECT_EQ(library.items()[0].title, "Alpha");
    EXPECT_FALSE(fs::exists(folder / "combined-call-1.m4a"));
    EXPECT_TRUE(fs::exists(outside));  // a stored path outside the library is never touched
}

TEST_F(LocalHandoffTest, CancelWhileWaitingHandsOverAndTheTimerBooks) {
    const std::string id = handOver({0});
    main.advance(1s);
    model->cancel();
    // Once the link has been opened, a cancel only ends the wait. The batch stays in the inbox and
    // its entry in the settings, so the outcome is not cancelledHere.
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::handedOver)));
    take(id);
    main.advance(5s);
    // Booking the batch later does not turn the finished outcome into sent.
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::handedOver)));
    EXPECT_EQ(deliveriesTo(0), 1u);
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
}

TEST_F(LocalHandoffTest, OtherBatchesTakenDuringAWaitAreBookedOnce) {
    const std::string older = handOver({2});
    main.advance(20s);
    ASSERT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::handedOver)));
    const std::string awaited = handOver({0});
    ASSERT_NE(awaited, older);
    take(older);
    // Both folders are gone before any check runs, so the reconciliation meets the awaited batch
    // as well and has to leave it to the wait, or it would be booked twice.
    take(awaited);
    main.advance(5s);  // the reconciliation runs first; then the wait's own check
    EXPECT_EQ(model->phase(), SendPhase::finished(SendOutcome::of(Kind::sent)));
    main.advance(20s);
    EXPECT_EQ(deliveriesTo(2), 1u);  // the older batch
    EXPECT_EQ(deliveriesTo(0), 1u);  // the awaited one, booked by the wait only
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
}

TEST_F(LocalHandoffTest, UntakenBatchesExpireAtStart) {
    const std::string old = handOver({0});
    main.advance(20s);
    // The old model goes first, so that building the next one acts as a fresh start with a batch
    // left over.
    model.reset();
    auto fresh = local->writeBatch({{folder / "combined-call-2.m4a", "Beta"}}, keys.provider);
    ASSERT_TRUE(fresh.id);
    LocalHandoffs stored = readLocalHandoffs(settings);
    // Written directly and not through the model, so its entry has to be stored by hand.
    stored[*fresh.id] = {(folder / "combined-call-2.m4a").string()};
    ASSERT_FALSE(writeLocalHandoffs(settings, stored));
    const time_t eightDaysAgo = ::time(nullptr) - 8 * 24 * 3600;
    const utimbuf times{eightDaysAgo, eightDaysAgo};
    // A batch's age is taken from its folder's modification time. This is set after the files were
    // written, as adding one would bring the time up to date again.
    ASSERT_EQ(::utime((inbox() / old).c_str(), &times), 0);

    model = makeModel();
    // Time has not moved since the model was built, so the constructor itself does the clearing.
    EXPECT_EQ(inboxEntries(), std::vector<std::string>{*fresh.id});
    EXPECT_EQ(readLocalHandoffs(settings).size(), 1u);
    EXPECT_EQ(readLocalHandoffs(settings).count(*fresh.id), 1u);
    // A missing folder normally means taken. The expired batch's entry must go along with its
    // folder, or this pass would book a delivery that never happened.
    main.advance(5s);
    EXPECT_EQ(deliveriesTo(0), 0u);  // an expired batch is not a taken one
}

TEST_F(LocalHandoffTest, StoredListOfAnotherShapeReadsAsEmpty) {
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // The list is read as a whole or not at all: one value of the wrong type drops the well-formed
    // entries beside it too.
    struct Case {
        const char* text;
        size_t entries;
    } cases[] = {
        {R"({"0F8FAD5B-D9CB-469F-A165-70867728950E": ["/a", "/b"]})", 1},
        {R"({"0F8FAD5B-D9CB-469F-A165-70867728950E": ["/a"], "x": "/b"})", 0},
        {R"({"0F8FAD5B-D9CB-469F-A165-70867728950E": ["/a", 3]})", 0},
        {R"(["/a"])", 0},
        {"not json", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(settings.setString(kLocalHandoffsKey, c.text));
        EXPECT_EQ(readLocalHandoffs(settings).size(), c.entries) << c.text;
    }
    EXPECT_EQ(readLocalHandoffs(settings).count(id), 0u);
    // The next hand-off overwrites what could not be read.
    handOver({0});
    EXPECT_EQ(readLocalHandoffs(settings).size(), 1u);
    // An id has to match in full and in upper case; the first text differs from the valid id above
    // only in its case.
    for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950e", "../../etc", "",
                            "0F8FAD5B-D9CB-469F-A165-70867728950E/x"})
        EXPECT_FALSE(isBatchId(bad)) << bad;
}

// Both address and type decide. Loopback and the computer's own addresses are hidden when the type
// is mac, absent or unknown text, but a phone or tablet type stays visible. "1270.0.0.1" shows
// that loopback is not matched by the bare digits 127.
TEST_F(LocalHandoffTest, ThisComputersOwnCompanionIsRecognised) {
    const std::set<std::string> mine = {"192.168.1.5", "fe80::1"};
    struct Case {
        const char* host;
        std::optional<std::string> type;
        bool hidden;
    } cases[] = {
        {"127.0.0.1", "mac", true},     {"127.1.2.3", std::nullopt, true},
        {"::1", std::nullopt, true},    {"192.168.1.5", "mac", true},
        {"fe80::1", "something", true}, {"192.168.1.6", "mac", false},
        {"127.0.0.1", "iphone", false}, {"192.168.1.5", "android-phone", false},
        {"::1", "ipad", false},         {"1270.0.0.1", "mac", false},
    };
    for (const Case& c : cases) {
        filedrop::DiscoveredDevice device("id", "name", c.host, 1, std::nullopt, std::nullopt,
                                          c.type, {});
        EXPECT_EQ(isThisComputer(device, mine), c.hidden) << c.host;
    }
    const auto addresses = thisComputerAddresses();
    EXPECT_TRUE(addresses.count("127.0.0.1"));
    // Link-local IPv6 addresses can carry a scope such as "%eth0". It has to be cut off, or they
    // would not equal a host written without one, like "fe80::1" above.
    for (const std::string& a : addresses) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

}  // namespace
}  // namespace bv
