// vell-test-labels: unit
#include "app/send/send_model.h"

#include "app/send/send_texts.h"
#include "app/store/library/recording_library.h"
#include "app/tests/send/fake_send_node.h"
#include "app/tests/store/store_test_support.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/settings_store.h"
#include "platform/system/system_log.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using test_support::TempDir;
using Kind = SendOutcome::Kind;
using Phase = SendPhase::Kind;

// Peer ids as the node reports them. kPhone is the receiver that listed() announces; kOther stands
// for any other peer that turns up.
const std::string kPhone(64, 'a');
const std::string kOther(64, 'b');

// Drives the model step by step: the clock moves through advance(), background work waits in jobs
// until runJobs(), and FakeSendNode records starts, dials, manifests, offers and cancels for the
// tests to inspect. A test plays the node's part itself by calling transferProgressed(),
// transferFinished(), peerConnected(), peerDisconnected() and dialFailed() on the model.
class SendModelTest : public ::testing::Test {
  public:
    // The library is a member and so was built before the folder existed; refresh() makes it list
    // the three files, and only then can rename() give them titles.
    void SetUp() override {
        fs::create_directories(folder);
        for (const char* name :
             {"combined-call-1.m4a", "combined-call-2.m4a", "combined-call-3.m4a"}) {
            // Each file holds its name and " audio", 19 + 6 = 25 bytes, the size that the tests of
            // stopped transfers count with.
            testing::writeFile(folder / name, std::string(name) + " audio");
        }
        library.refresh();
        const char* titles[] = {"Alpha", "Beta", "Gamma"};
        for (size_t i = 0; i < 3; ++i)
            library.rename(folder / ("combined-call-" + std::to_string(i + 1) + ".m4a"), titles[i]);
        ASSERT_EQ(library.items().size(), 3u);
        ASSERT_FALSE(settings.setString(kDeviceNameKey, "Studio"));
    }

    // The library's own background jobs run inside the call that asks for them, so after refresh()
    // the list is up to date without runJobs(). That queue belongs to the model alone.
    std::unique_ptr<RecordingLibrary> makeLibrary() {
        return std::make_unique<RecordingLibrary>(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            fs::path(dir.path()) / "ledger.json", main, keys.provider, probe,
            [](std::function<void()> job) { job(); });
    }
    SendModel::Options options() {
        SendModel::Options o;
        o.directories = [this] {
            filedrop::FileDropConfig::DirectoriesResult result;
            result.directories = {data, fs::path(dir.path()) / "downloads",
                                  fs::path(dir.path()) / "incoming"};
            return result;
        };
        // Holding the job back lets a test stop between staging, dial and offer; with a job that
        // ran at once, the preparing phase could not be observed.
        o.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        o.hooks.bringSendWindowToFront = [this] { ++broughtToFront; };
        o.hooks.openMainWindow = [this] { ++mainWindowOpened; };
        return o;
    }

    // Runs the digests that are due and what they hand back.
    void runJobs() {
        // Takes the queue before running it, so a job queued by a running job or by runPending()
        // waits for the next runJobs(). The moved-from vector has no promised content, hence the
        // clear().
        auto due = std::move(jobs);
        jobs.clear();
        for (auto& job : due) job();
        main.runPending();
    }
    void advance(std::chrono::milliseconds by) { main.advance(by); }
    // Chooses `target` and lets the staging finish.
    void choose(const SendTarget& target) {
        model.choose(target);
        runJobs();
    }
    // The index counts in the library's present list. After a removal the later recordings move
    // down, so item(0) may then be another recording.
    const RecordingItem& item(size_t i) const { return library.items()[i]; }
    std::vector<RecordingItem> items(std::initializer_list<size_t> which) const {
        std::vector<RecordingItem> out;
        for (size_t i : which) out.push_back(item(i));
        return out;
    }
    SendTarget listed(std::optional<std::string> peerId = kPhone) const {
        return SendTarget{"10.0.0.7", 9000, std::move(peerId), "Ana’s Pixel", DeviceKind::phone,
                          false,      false};
    }
    std::vector<std::string> outboxEntries() const {
        std::vector<std::string> out;
        // Iterating throws if the outbox does not exist, so a test that may not have one checks
        // first.
        for (const auto& e : fs::directory_iterator(data / "outbox"))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Presents `which`, chooses `target`, lets `peer` connect through our dial and runs the
    // digests: the offer is out. A receiver connected already is offered staged files at once.
    void offer(std::initializer_list<size_t> which, const SendTarget& target,
               const std::string& peer = kPhone) {
        model.present(items(which), SendModelContext::manual);
        choose(target);
        // A peer stays connected in the fake node until a test clears it, so a second offer() in
        // one test takes the short way without a dial.
        if (!node.isConnected(peer)) {
            ASSERT_EQ(model.phase().kind, Phase::connecting);
            node.connectPeer(peer, HostPort{target.host, target.port});
            // Gives the model's poll time to notice the connection; this helper does not call
            // peerConnected().
            advance(200ms);
            runJobs();
        }
        // A failed ASSERT in a helper returns from the helper only; the test goes on.
        ASSERT_EQ(model.phase().kind, Phase::awaitingAccept);
    }
    // Item 0 titled as its file is named, so that it is sent as it is: the one kind of batch
    // read again for its digest, beside the dial.
    size_t sentAsItIs() {
        // With the title equal to the file name, nothing has to be renamed for the receiver, so
        // the batch has no staging directory.
        library.rename(item(0).url, item(0).url.stem().string());
        return 0;
    }
    filedrop::Transfer progress(
        uint64_t bytes, filedrop::TransferStatus status = filedrop::TransferStatus::active) const {
        // Needs an offer, as back() on an empty vector is undefined. totalBytes stays 100 whatever
        // the batch holds; the file states expected below follow from `bytes` and the batch's own
        // sizes.
        filedrop::Transfer t;
        t.id = node.offers.back().id;
        t.peerId = node.offers.back().peer;
        t.bytesTransferred = bytes;
        t.totalBytes = 100;
        t.status = status;
        return t;
    }
    void finish(bool success) {
        model.transferFinished(node.offers.back().id, node.offers.back().peer, success);
    }
    bool browsing() const { return browser.isBrowsing(); }

    // Members are destroyed in reverse order, so the directory, declared first, is removed last.
    // The paths below are built from it and must follow it.
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::path data = fs::path(dir.path()) / "data";
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    testing::TestKeys keys;
    // makeLibrary() hands over folder, main, keys and probe, so all of them have to be declared
    // above this line.
    std::unique_ptr<RecordingLibrary> libraryOwner = makeLibrary();
    RecordingLibrary& library = *libraryOwner;
    platform::FakeSettingsStore settings;
    testing::FakeSendNode node;
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{"_zelphor._tcp", "local.", dnsSd, main};
    std::vector<std::function<void()>> jobs;
    int broughtToFront = 0;
    int mainWindowOpened = 0;
    // Declared last: options() and the constructor use the members above, and the model is gone
    // before the node, browser and library it works on.
    SendModel model{library, keys.provider, node, browser, main, settings, options()};
};

TEST_F(SendModelTest, FreshModelAndPresent) {
    EXPECT_EQ(model.phase().kind, Phase::discovering);
    EXPECT_FALSE(model.isPresented());
    EXPECT_EQ(model.context(), SendModelContext::manual);
    EXPECT_EQ(model.targetKind(), DeviceKind::unknown);
    EXPECT_TRUE(model.fileStates().empty());

    model.present({}, SendModelContext::afterRecording);  // empty: nothing at all
    EXPECT_FALSE(model.isPresented());
    EXPECT_TRUE(node.starts.empty());

    testing::writeFile(data / "outbox" / "stale", "plain copy of an earlier run");
    model.present(items({0}), SendModelContext::afterRecording);
    EXPECT_TRUE(model.isPresented());
    EXPECT_EQ(model.context(), SendModelContext::afterRecording);
    EXPECT_TRUE(browsing());
    ASSERT_EQ(node.starts.size(), 1u);
    EXPECT_EQ(node.starts[0].displayName, "Studio");
    EXPECT_EQ(node.starts[0].protocol, "zelphor/1.0");
    // The node only sends: it opens no listening port and takes no files.
    EXPECT_FALSE(node.starts[0].enableListen);
    EXPECT_FALSE(node.starts[0].receivesFiles) << "offers are refused as they come";
    EXPECT_EQ(node.starts[0].dataDir, data);
    EXPECT_TRUE(outboxEntries().empty()) << "a node start empties the outbox";
    EXPECT_EQ(broughtToFront, 0);

    model.present({}, SendModelContext::manual);  // shown: only to the front
    EXPECT_EQ(broughtToFront, 1);
    EXPECT_EQ(model.recordings().size(), 1u);
    // While the window still shows the list of devices, a new non-empty selection replaces the old
    // one; the empty one above left the recording in place.
    model.present(items({1, 2}), SendModelContext::manual);
    EXPECT_EQ(broughtToFront, 2);
    EXPECT_EQ(model.recordings().size(), 2u);
    EXPECT_EQ(node.starts.size(), 1u) << "a running node is not started again";
}

// What the composition hands the recorder opens the flow for the saved recordings in the
// after-recording context (the sheet then offers "Send later").
TEST_F(SendModelTest, RecorderOfferPresentsAfterRecording) {
    // The recorder only passes recordings; the returned function adds the context and calls
    // present() on this model.
    const std::function<void(const std::vector<RecordingItem>&)> offer = afterRecordingOffer(model);
    offer(items({1}));
    EXPECT_TRUE(model.isPresented());
    EXPECT_EQ(model.context(), SendModelContext::afterRecording);
    EXPECT_EQ(model.recordings(), items({1}));
}

// present() keeps the error as text and opens the flow all the same. As the node did not start,
// the next present() tries again, and a start that works clears the text.
TEST_F(SendModelTest, StartFailureIsShownAndTheFlowStillOpens) {
    node.startError = filedrop::FileDropError::bindFailed();
    model.present(items({0}), SendModelContext::manual);
    EXPECT_TRUE(model.isPresented());
    EXPECT_EQ(model.startError(), filedrop::FileDropError::bindFailed().description());
    node.startError.reset();
    model.close();
    model.present(items({0}), SendModelContext::manual);
    EXPECT_EQ(model.startError(), std::nullopt);
}

TEST_F(SendModelTest, SentIsBookedAndCleanedUp) {
    offer({0, 1}, listed());
    ASSERT_EQ(node.manifests.size(), 1u);
    const auto& manifest = node.manifests[0];
    EXPECT_EQ(manifest.peer, kPhone);
    EXPECT_EQ(manifest.displayName, "Studio");
    ASSERT_TRUE(manifest.hashes);
    EXPECT_EQ(manifest.hashes->size(), 2u);
    EXPECT_EQ(node.connects, (std::vector<HostPort>{{"10.0.0.7", 9000}}));
    ASSERT_TRUE(model.batch());
    EXPECT_EQ(node.offers[0].path, model.batch()->path);
    EXPECT_EQ(model.receiverPeerId(), kPhone);

    // duration() covers the time from here to finish(true), exactly 3.0 s; the 200 ms that offer()
    // let pass for the connection are not in it.
    model.transferProgressed(progress(0, filedrop::TransferStatus::active));
    EXPECT_EQ(model.phase().kind, Phase::sending);
    advance(3s);
    model.transferProgressed(progress(60));
    finish(true);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::sent)));
    EXPECT_EQ(model.sentCount(), 2);
    EXPECT_DOUBLE_EQ(model.duration(), 3.0);
    EXPECT_FALSE(browsing());
    EXPECT_TRUE(outboxEntries().empty());
    EXPECT_TRUE(model.batch()) << "the result view still lists the files";
    EXPECT_EQ(model.fileStates(), std::vector<FileState>(2, FileState::done()));
    for (size_t i = 0; i < 2; ++i) {
        const RecordingItem& booked = item(i);
        ASSERT_EQ(booked.deliveries.size(), 1u) << booked.title;
        EXPECT_EQ(booked.deliveries[0].device, "Ana’s Pixel");
        EXPECT_EQ(booked.deliveries[0].deviceType, "android-phone");
        EXPECT_EQ(booked.status, DeliveryStatus::sent);
    }
    EXPECT_EQ(item(2).status, DeliveryStatus::waiting);
    finish(false);  // late reports of the finished transfer change nothing
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::sent)));
}

TEST_F(SendModelTest, SentWithDeleteAfterSendRemovesTheRecordings) {
    ASSERT_FALSE(settings.setBool(kDeleteAfterSendKey, true));
    // The path is copied now, as after the deletion item(0) is another recording.
    const fs::path first = item(0).url;
    offer({0}, listed());
    finish(true);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(library.items().size(), 2u);
    EXPECT_EQ(model.batch()->files.size(), 1u);
}

// The end report says only success or failure; the outcome of a failure is worked out from what
// came before it: an own cancel, a cancelled status, confirmed bytes, and the time since the
// offer. The cases run on one fixture, so the one that books deliveries has to come last.
TEST_F(SendModelTest, OutcomesOfAnEndedOffer) {
    struct Case {
        const char* name;
        std::function<void(SendModelTest&)> play;
        SendOutcome expected;
    } cases[] = {
        {"declined", [](SendModelTest& t) { t.finish(false); }, SendOutcome::of(Kind::declined)},
        {"289 s is still declined",
         [](SendModelTest& t) {
             // With no byte confirmed, the wait alone decides: a failure 289 s after the offer
             // counts as a refusal, one at 290 s as no answer.
             t.advance(289s);
             t.finish(false);
         },
         SendOutcome::of(Kind::declined)},
        {"no response at 290 s",
         [](SendModelTest& t) {
             t.advance(290s);
             t.finish(false);
         },
         SendOutcome::of(Kind::noResponse)},
        {"cancelled on the phone",
         [](SendModelTest& t) {
             t.model.transferProgressed(t.progress(10, filedrop::TransferStatus::cancelled));
             t.finish(false);
         },
         SendOutcome::of(Kind::cancelledOnPhone)},
        {"stopped with bytes",
         [](SendModelTest& t) {
             t.model.transferProgressed(t.progress(4'000'000));
             t.finish(false);
         },
         SendOutcome::stoppedAfter(4'000'000)},
        {"cancelled here although the node reports a failure",
         [](SendModelTest& t) {
             t.model.transferProgressed(t.progress(50));
             // cancel() only asks the node. The phase stays as it is until the end report arrives,
             // because the transfer may still succeed, as the last case shows.
             t.model.cancel();
             ASSERT_EQ(t.node.cancels.size(), 1u);
             EXPECT_EQ(t.model.phase().kind, Phase::sending) << "the end report decides";
             t.finish(false);
         },
         SendOutcome::of(Kind::cancelledHere)},
        {"a cancel the node refuses ends at once",
         [](SendModelTest& t) {
             // The node refuses, so the model does not wait for an end report and finishes inside
             // cancel() itself.
             t.node.failCancel = true;
             t.model.cancel();
         },
         SendOutcome::of(Kind::cancelledHere)},
        {"success beats a cancel (last: it books)",
         [](SendModelTest& t) {
             // The receiver has the files, so the recordings are booked as sent although cancel()
             // was called first.
             t.model.cancel();
             t.finish(true);
         },
         SendOutcome::of(Kind::sent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.offers.clear();
        node.failCancel = false;
        model.close();
        // From the second round on kPhone is already connected, so the offer goes out after the
        // staging, without a dial or a poll.
        offer({0, 1}, listed());
        c.play(*this);
        EXPECT_EQ(model.phase(), SendPhase::finished(c.expected));
        EXPECT_FALSE(browsing());
        EXPECT_TRUE(outboxEntries().empty());
        EXPECT_EQ(item(0).status,
                  c.expected.kind == Kind::sent ? DeliveryStatus::sent : DeliveryStatus::waiting);
    }
}

TEST_F(SendModelTest, RateIsSmoothedAndFileStatesFollowTheBytes) {
    offer({0, 1}, listed());
    // A pending report means that the receiver has not answered yet: the phase stays
    // awaitingAccept and there is no rate.
    model.transferProgressed(progress(0, filedrop::TransferStatus::pending));
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    EXPECT_EQ(model.bytesPerSecond(), 0);
    advance(500ms);
    // The first rate is taken as it is: 1'000'000 bytes in 0.5 s give 2'000'000 per second.
    model.transferProgressed(progress(1'000'000));
    EXPECT_EQ(model.phase().kind, Phase::sending);
    EXPECT_DOUBLE_EQ(model.bytesPerSecond(), 2'000'000);
    advance(500ms);
    // Later rates are smoothed, 0.3 new and 0.7 old: 500'000 bytes in 0.5 s are 1'000'000 per
    // second, so 0.3 * 1'000'000 + 0.7 * 2'000'000 = 1'700'000.
    model.transferProgressed(progress(1'500'000));
    EXPECT_DOUBLE_EQ(model.bytesPerSecond(), 1'700'000);
    advance(500ms);
    model.transferProgressed(progress(1'500'000));  // same count: rate kept, sample moved
    EXPECT_DOUBLE_EQ(model.bytesPerSecond(), 1'700'000);
    advance(100ms);
    // Measured from the moved sample, 100'000 bytes in 0.1 s are again 1'000'000 per second,
    // giving 1'490'000. From the older sample it would be 0.6 s and only about 166'667 per second.
    model.transferProgressed(progress(1'600'000));
    EXPECT_DOUBLE_EQ(model.bytesPerSecond(), 0.3 * 1'000'000 + 0.7 * 1'700'000);
    filedrop::Transfer other = progress(9'000'000);
    // The model follows the id of its own offer, so the 9'000'000 bytes of this transfer are not
    // counted.
    other.id += 1;
    model.transferProgressed(other);  // another transfer
    EXPECT_EQ(model.bytesSent(), 1'600'000u);
}

TEST_F(SendModelTest, FileStatesTable) {
    // Sizes 10, 0 and 20 in the order a directory offer runs through them (the folder's own
    // order, which the first staging shows).
    model.present(items({0, 1, 2}), SendModelContext::manual);
    choose(listed());
    const SendBatch first = *model.batch();
    model.cancel();
    const uint64_t sizes[] = {10, 0, 20};
    // The originals are resized in the order in which the batch lists them; sources leads from the
    // offered name back to the recording. The next staging then yields files of 10, 0 and 20
    // bytes.
    for (size_t i = 0; i < 3; ++i) fs::resize_file(first.sources.at(first.files[i].name), sizes[i]);
    model.tryAgain();
    offer({0, 1, 2}, listed());
    ASSERT_EQ(model.batch()->fileSizes(), (std::vector<uint64_t>{10, 0, 20}));
    // The count is laid over the files in turn. With 15 bytes the first 10 fill file one, the
    // empty file ends at 10 as well and is done, and 5 of 20 make the third 0.25. With 5 bytes the
    // empty file waits, because the one before it is not finished.
    struct Case {
        uint64_t sent;
        std::vector<FileState> expected;
    } cases[] = {
        {15, {FileState::done(), FileState::done(), FileState::active(0.25)}},
        {10, {FileState::done(), FileState::done(), FileState::waiting()}},
        {0, {FileState::waiting(), FileState::waiting(), FileState::waiting()}},
        {5, {FileState::active(0.5), FileState::waiting(), FileState::waiting()}},
        {30, {FileState::done(), FileState::done(), FileState::done()}},
    };
    for (const Case& c : cases) {
        // The counts go down as well as up: the states come from the latest count alone and not
        // from earlier states.
        model.transferProgressed(progress(c.sent));
        EXPECT_EQ(model.fileStates(), c.expected) << c.sent;
    }
    finish(true);
    // After the end a late count no longer matters; otherwise all three files would fall back to
    // waiting.
    model.transferProgressed(progress(0));
    EXPECT_EQ(model.fileStates(), std::vector<FileState>(3, FileState::done()));
}

TEST_F(SendModelTest, PinnedReceiverIgnoresAnImpostorThatConnectsFirst) {
    model.present(items({0}), SendModelContext::manual);
    choose(listed(kPhone));
    node.connectPeer(kOther, HostPort{"10.0.0.7", 9000});  // answers at the address, wrong id
    // The event reaches the model too, so both ways of learning about a peer, event and poll, have
    // to compare the id.
    model.peerConnected(kOther);
    advance(SendModel::kConnectDeadline - 200ms);
    EXPECT_EQ(model.phase().kind, Phase::connecting);
    runJobs();
    advance(200ms);  // the deadline: no fallback to the impostor
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::unreachable)));
    // Not even a manifest goes to the wrong peer, so it does not learn the names of the
    // recordings.
    EXPECT_TRUE(node.manifests.empty());
    EXPECT_TRUE(node.offers.empty());
    EXPECT_TRUE(outboxEntries().empty());
    EXPECT_FALSE(browsing());
}

TEST_F(SendModelTest, PinnedReceiverArrivingBeforeTheDeadlineGetsTheOffer) {
    // A batch sent as it is needs a digest job after staging, which leaves a moment where the peer
    // is connected but the offer has to wait.
    model.present(items({sentAsItIs()}), SendModelContext::manual);
    choose(listed(kPhone));
    ASSERT_FALSE(model.batch()->stagingDirectory);
    node.connectPeer(kOther, HostPort{"10.0.0.7", 9000});
    advance(5s);
    node.connectPeer(kPhone, HostPort{"10.0.0.99", 1});  // the announced id, wherever it came from
    advance(200ms);
    EXPECT_EQ(model.phase().kind, Phase::connecting) << "the offer waits for the digests";
    runJobs();
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    ASSERT_EQ(node.offers.size(), 1u);
    EXPECT_EQ(node.offers[0].peer, kPhone);
}

TEST_F(SendModelTest, ConnectionEventOfTheReceiverSparesThePoll) {
    model.present(items({0}), SendModelContext::manual);
    choose(listed(kPhone));
    runJobs();
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    // The clock has not moved since the connection, so the offer can only come from this event.
    model.peerConnected(kPhone);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    // If that poll did not see that the attempt had moved on, the receiver would be offered the
    // files twice.
    advance(12s);  // the poll that was still due finds the attempt done
    EXPECT_EQ(node.offers.size(), 1u);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
}

TEST_F(SendModelTest, AlreadyConnectedReceiverNeedsNoDial) {
    node.connectPeer(kPhone);
    model.present(items({0}), SendModelContext::manual);
    choose(listed(kPhone));
    runJobs();
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    // The model looks for the pinned id among the connected peers before it dials, so no dial is
    // recorded.
    EXPECT_TRUE(node.connects.empty());
}

TEST_F(SendModelTest, WithoutAPeerIdOnlyTheConnectionWeDialledThereCounts) {
    model.present(items({0}), SendModelContext::manual);
    choose(listed(std::nullopt));
    node.connectPeer(kOther, HostPort{"10.0.0.8", 9000});  // a late dial to somewhere else
    node.connectPeer(kOther + "x");                        // not dialled by us at all
    advance(1s);
    runJobs();
    EXPECT_EQ(model.phase().kind, Phase::connecting);
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    EXPECT_EQ(node.offers.at(0).peer, kPhone);
    EXPECT_EQ(model.receiverPeerId(), kPhone);
}

TEST_F(SendModelTest, ManualTargetsAndTheirTexts) {
    model.present(items({0}), SendModelContext::manual);
    // This code differs from the accepted one below in its last character alone, and it is turned
    // down before anything is dialled.
    model.setManualCode("R2M02ANVZE");
    model.connectWithCode();
    EXPECT_EQ(model.manualError(), "Check the code shown on the other device.");
    EXPECT_EQ(model.phase().kind, Phase::discovering);
    model.setManualAddress("192.168.1.42");
    model.connectToAddress();
    EXPECT_EQ(model.manualError(),
              "Enter the address and port shown on the other device, like 192.168.1.42:48123.");
    EXPECT_TRUE(node.connects.empty());

    model.setManualCode("r2m02-anvzd");
    model.connectWithCode();
    runJobs();
    EXPECT_EQ(model.manualError(), std::nullopt);
    EXPECT_EQ(node.connects, (std::vector<HostPort>{{"192.168.1.42", 48123}}));
    EXPECT_EQ(model.targetName(), "192.168.1.42:48123");
    runJobs();
    // The test stops 1 ms short of the deadline, so the two steps show the exact moment at which
    // the wait ends.
    advance(SendModel::kConnectDeadline - 1ms);
    EXPECT_EQ(model.phase().kind, Phase::connecting) << "the node has not given the dial up";
    advance(1ms);
    // A target entered by hand that does not answer leads back to the list with a text in
    // manualError(), not to a finished phase as a listed device does; the batch and its plain
    // copies are dropped.
    EXPECT_EQ(model.phase().kind, Phase::discovering);
    EXPECT_EQ(model.manualError(),
              "No device answered to this code within 20 seconds. Check the code shown on the "
              "other device, and that "
              "both devices are on the same network.");
    EXPECT_FALSE(model.batch());
    EXPECT_TRUE(outboxEntries().empty());
    EXPECT_TRUE(browsing());

    // Blanks around the address are dropped, and the brackets set the IPv6 address off from the
    // port.
    model.setManualAddress(" [fe80::1]:8080 ");
    model.connectToAddress();
    runJobs();  // staging
    runJobs();  // digests
    advance(SendModel::kConnectDeadline);
    EXPECT_EQ(model.manualError(),
              "[fe80::1]:8080 didn\u2019t answer within 20 seconds. The device may be on a "
              "different network, or this "
              "network may keep devices from reaching each other.");
}

// A dial the node gives up ends the wait at once, and what the window says follows how it
// ended: each of the node's four ends, for a code, a typed address and a listed device.
// Failures of other dials change nothing.
TEST_F(SendModelTest, AGivenUpDialEndsTheWaitAndSaysHowItEnded) {
    // Both manual targets have no peer id and set the first flag, isManual; the second flag tells
    // a code from a typed address, which get different texts.
    const SendTarget code{"192.168.1.42",      48123, std::nullopt, "192.168.1.42:48123",
                          DeviceKind::unknown, true,  true};
    const SendTarget address{"fe80::1",           8080, std::nullopt, "[fe80::1]:8080",
                             DeviceKind::unknown, true, false};
    for (DialEnd end :
         {DialEnd::nothingAccepted, DialEnd::silent, DialEnd::notUnderstood, DialEnd::closed}) {
        for (const SendTarget& target : {code, address, listed()}) {
            model.present(items({0}), SendModelContext::manual);
            choose(target);
            // A failure belongs to the attempt only if host and port both match: the first has
            // another host, the second another port, and the model goes on connecting after both.
            model.dialFailed("10.9.9.9", target.port, DialEnd::closed);  // another dial's end
            model.dialFailed(target.host, target.port + 1, DialEnd::closed);
            runJobs();
            advance(1s);
            EXPECT_EQ(model.phase().kind, Phase::connecting);
            model.dialFailed(target.host, target.port, end);
            // A manual target goes back to the list with its text; a listed device has no input to
            // correct, so the flow finishes with the reason.
            if (target.isManual) {
                EXPECT_EQ(model.phase().kind, Phase::discovering);
                EXPECT_EQ(model.manualError(), manualDialErrorText(target, end));
            } else {
                EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::unreachableBecause(end)));
            }
            EXPECT_FALSE(model.batch());
            EXPECT_TRUE(outboxEntries().empty());
            model.close();
        }
    }

    // Cancelled while dialling: the late failure finds nothing to end.
    model.present(items({0}), SendModelContext::manual);
    choose(listed());
    model.cancel();
    const SendPhase cancelled = model.phase();
    // Matching host and port are not enough: the attempt has ended, and its outcome stays
    // cancelledHere.
    model.dialFailed("10.0.0.7", 9000, DialEnd::closed);
    runJobs();
    EXPECT_EQ(model.phase(), cancelled);
}

TEST_F(SendModelTest, ManualPeerMatchedToAListedDeviceIsRemembered) {
    // A device is listed in two steps: results() announces it and answer() resolves its address.
    // The browser takes each in on the main thread, hence a runPending() after both.
    browser.start();
    dnsSd.results({filedrop::testing::service(
        "pixel", {{"dn", "Ana’s Pixel"}, {"pid", kPhone}, {"dt", "android-phone"}})});
    main.runPending();
    ASSERT_TRUE(dnsSd.answer("pixel", "10.0.0.7", 9000));
    main.runPending();
    ASSERT_EQ(browser.devices().size(), 1u);

    model.present(items({0}), SendModelContext::manual);
    model.setManualAddress("10.0.0.7:9000");
    model.connectToAddress();
    runJobs();
    // The peer that answers has the id of the listed device, so the target takes over its name and
    // kind, and the pair of address and id is remembered in manualPeers().
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    runJobs();
    EXPECT_EQ(model.targetName(), "Ana’s Pixel");
    EXPECT_EQ(model.targetKind(), DeviceKind::phone);
    EXPECT_EQ(model.manualPeers().at(HostPort{"10.0.0.7", 9000}), kPhone);
    finish(true);
    EXPECT_EQ(item(0).deliveries.at(0).device, "Ana’s Pixel");

    // The next manual attempt to that address knows its peer and needs no dial.
    model.tryAgain();
    model.connectToAddress();
    runJobs();  // staging
    runJobs();  // digests
    // Still the one dial of the first attempt: the remembered id is connected, so it is offered
    // the files directly.
    EXPECT_EQ(node.connects.size(), 1u);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);

    // The peer leaves: its entries go, and the transfer ends after the grace period.
    model.peerDisconnected(kOther, filedrop::Disconnection::closed);
    EXPECT_EQ(model.manualPeers().size(), 1u);
    // Only the entries of the peer that left go. Keeping them would pin a later attempt at this
    // address to an absent receiver.
    model.peerDisconnected(kPhone, filedrop::Disconnection::closed);
    EXPECT_TRUE(model.manualPeers().empty());
}

TEST_F(SendModelTest, PeerLossIsRecheckedAfterTwoSeconds) {
    offer({0}, listed());
    model.transferProgressed(progress(4'000'000));
    // A lost connection does not end the transfer at once; the model checks again after 2 s, so an
    // end report that is under way can still decide.
    model.peerDisconnected(kPhone, filedrop::Disconnection::silent);
    advance(1999ms);
    EXPECT_EQ(model.phase().kind, Phase::sending);
    advance(1ms);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::stoppedAfter(4'000'000)));
    EXPECT_FALSE(browsing());
    EXPECT_TRUE(outboxEntries().empty());

    // An end report within the 2 s decides; the delayed check then finds nothing.
    model.tryAgain();
    offer({0}, listed());
    // No progress is reported in this attempt, so the failure at 11 s counts as a decline, well
    // below the 290 s.
    advance(10s);
    model.peerDisconnected(kPhone, filedrop::Disconnection::closed);
    advance(1s);
    finish(false);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::declined)));
    advance(2s);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::declined)));
}

// A send that stops after the receiver accepted: the rows and the figure are what the receiver
// confirmed, and the words say whether it closed the connection or went quiet. The library ends
// a transfer whose connection went before that loss reaches the model: the model waits for the
// loss, which says how the connection ended.
TEST_F(SendModelTest, AStoppedSendTellsAClosedConnectionFromASilentOne) {
    using filedrop::Disconnection;
    // Each case plays one order of end report and connection loss, starting from 25 confirmed
    // bytes of 50.
    struct Case {
        const char* name;
        std::function<void(SendModelTest&)> play;
        SendOutcome expected;
        const char* title;
    } cases[] = {
        {"closed: the end, then the loss",
         [](SendModelTest& t) {
             // With the peer gone from the node, a failure report may be the effect of a lost
             // connection, so the model holds the outcome back. While the peer is still listed, as
             // in the last case, the failure counts at once.
             t.node.peers.clear();
             t.finish(false);
             EXPECT_EQ(t.model.phase().kind, Phase::sending) << "waits for how it ended";
             t.model.peerDisconnected(kPhone, Disconnection::closed);
         },
         SendOutcome::closedAfter(25), "Ana’s Pixel closed the connection"},
        {"closed: the loss, then the end",
         [](SendModelTest& t) {
             t.node.peers.clear();
             t.model.peerDisconnected(kPhone, Disconnection::closed);
             t.finish(false);
         },
         SendOutcome::closedAfter(25), "Ana’s Pixel closed the connection"},
        {"closed: the loss is never told",
         [](SendModelTest& t) {
             t.node.peers.clear();
             t.finish(false);
             // The wait for the loss is limited to 2 s; after that a vanished peer counts as
             // having closed the connection.
             t.advance(1999ms);
             EXPECT_EQ(t.model.phase().kind, Phase::sending);
             t.advance(1ms);
         },
         SendOutcome::closedAfter(25), "Ana’s Pixel closed the connection"},
        {"gone quiet: the connection timed out",
         [](SendModelTest& t) {
             t.node.peers.clear();
             t.finish(false);
             t.model.peerDisconnected(kPhone, Disconnection::silent);
         },
         SendOutcome::stoppedAfter(25), "Ana’s Pixel stopped responding"},
        {"gone quiet: the transfer timed out, still connected",
         [](SendModelTest& t) { t.finish(false); }, SendOutcome::stoppedAfter(25),
         "Ana’s Pixel stopped responding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.close();
        offer({0, 1}, listed());
        model.transferProgressed(progress(0));
        // The receiver confirmed the first recording whole (25 bytes), nothing of the second.
        model.transferProgressed(progress(25));
        EXPECT_EQ(model.fileStates(),
                  (std::vector<FileState>{FileState::done(), FileState::waiting()}));
        c.play(*this);
        ASSERT_EQ(model.phase(), SendPhase::finished(c.expected));
        EXPECT_EQ(model.fileStates(),
                  (std::vector<FileState>{FileState::done(), FileState::waiting()}));
        const OutcomeTexts texts =
            sendOutcomeTexts(model.phase().outcome, model.targetName(), "phone", 50, 2);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.message,
                  "The transfer stopped after 25 bytes of 50 bytes. The recordings are still "
                  "waiting, so you can send them again.");
        EXPECT_EQ(item(0).status, DeliveryStatus::waiting);
        advance(3s);  // nothing left to fire
        EXPECT_EQ(model.phase(), SendPhase::finished(c.expected));
        // Most cases took the receiver off the node. It is put back so that the next offer() finds
        // it connected and needs no dial.
        node.peers = {kPhone};
    }

    // Accepted, nothing confirmed: it stopped after nothing; it was not declined.
    model.close();
    offer({0, 1}, listed());
    model.transferProgressed(progress(0));
    finish(false);
    // progress(0) was active, and that is the sign of acceptance; the same failure without it
    // would have been a decline.
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::stoppedAfter(0)));
    EXPECT_EQ(model.fileStates(),
              (std::vector<FileState>{FileState::waiting(), FileState::waiting()}));
}

TEST_F(SendModelTest, StaleContinuationOnlyRemovesItsOwnFolder) {
    model.present(items({0, 1}), SendModelContext::manual);
    choose(listed());
    model.cancel();
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::cancelledHere)));
    EXPECT_TRUE(browsing()) << "a cancel before the offer keeps browsing";
    EXPECT_TRUE(outboxEntries().empty());

    // A new attempt while the old digests and dial are still out.
    model.present(items({0, 1}), SendModelContext::manual);
    choose(listed());
    // The entry is the new attempt's own folder; cancel() had already removed the first one's.
    ASSERT_EQ(outboxEntries().size(), 1u);
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    runJobs();  // both attempts' digests come back; only the current one offers
    EXPECT_EQ(node.offers.size(), 1u);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    EXPECT_EQ(outboxEntries().size(), 1u);
    advance(12s);
    EXPECT_EQ(node.offers.size(), 1u);
}

TEST_F(SendModelTest, CancelWhileStagingDropsTheLateBatch) {
    model.present(items({0, 1}), SendModelContext::manual);
    // model.choose() without the helper leaves the staging job in the queue, which keeps the phase
    // at preparing.
    model.choose(listed());
    EXPECT_EQ(model.phase().kind, Phase::preparing);
    model.close();  // busy: ignored
    EXPECT_TRUE(model.isPresented());
    model.cancel();
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::cancelledHere)));
    runJobs();  // the staging finishes late and removes its own folder
    EXPECT_TRUE(outboxEntries().empty());
    EXPECT_FALSE(model.batch());
    EXPECT_TRUE(node.connects.empty());
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::cancelledHere)));
}

TEST_F(SendModelTest, StagingAndOfferFailures) {
    model.present(items({0}), SendModelContext::manual);
    // The library still lists the recording, since it was not refreshed; the missing file shows up
    // when the staging job reads it.
    fs::remove(item(0).url);
    choose(listed());
    // The recording that cannot be staged is named.
    ASSERT_EQ(model.phase().kind, Phase::finished);
    EXPECT_EQ(model.phase().outcome.kind, Kind::prepareFailed);
    EXPECT_EQ(model.phase().outcome.recording, item(0).title);
    EXPECT_FALSE(model.phase().outcome.reason.empty());
    EXPECT_TRUE(node.connects.empty());

    // Drops the removed file from the list, so items 0 and 1 are the two recordings that are left.
    library.refresh();
    model.present(items({0, 1}), SendModelContext::manual);
    node.failManifest = true;
    choose(listed());
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    runJobs();
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::offerFailed)));
    EXPECT_TRUE(outboxEntries().empty());

    node.failManifest = false;
    node.failConnect = true;
    // With kPhone still connected no dial would be tried, and failConnect would have no effect.
    node.peers.clear();
    model.tryAgain();
    choose(listed());
    runJobs();
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::unreachable)));
}

TEST_F(SendModelTest, WhatTheNodeRefusesIsLoggedWithItsReason) {
    std::vector<std::string> lines;
    platform::SystemLog::setSinkForTest([&](const platform::SystemLog& channel,
                                            platform::SystemLog::Level, const std::string& line) {
        // The sink is set for the log as a whole, so lines from other channels are left out.
        if (channel.category() == "send") lines.push_back(line);
    });
    struct Case {
        const char* name;
        std::function<void(SendModelTest&)> play;
        std::string expected;
    };
    const std::string refused = filedrop::FileDropError::noSuchPeer().what();
    const std::vector<Case> cases = {
        {"the dial",
         [](SendModelTest& t) {
             t.node.failConnect = true;
             t.model.present(t.items({0, 1}), SendModelContext::manual);
             t.choose(t.listed());
         },
         std::string("The dial to the receiver did not start: ") +
             filedrop::FileDropError::notStarted().what()},
        {"the offer",
         [](SendModelTest& t) {
             t.node.failManifest = true;
             t.node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
             t.model.present(t.items({0, 1}), SendModelContext::manual);
             t.choose(t.listed());
         },
         "The recordings could not be offered: " + refused},
        {"the withdrawal before the receiver's choice",
         [](SendModelTest& t) {
             t.offer({0, 1, 2}, t.listed());
             t.node.failCancel = true;
             // The choice of one file out of three makes the model withdraw the first offer, which
             // is the cancel that the node refuses here.
             t.model.selectionReceived(
                 filedrop::Selection(t.node.offers.back().id, {t.model.batch()->files[0].name}),
                 kPhone);
         },
         "The offer before the receiver's choice was not withdrawn: " + refused},
        {"a cancel",
         [](SendModelTest& t) {
             t.offer({0, 1}, t.listed());
             t.node.failCancel = true;
             t.model.cancel();
         },
         "The transfer could not be cancelled: " + refused},
        {"a cancel at quit",
         [](SendModelTest& t) {
             t.offer({0, 1}, t.listed());
             t.node.failCancel = true;
             t.model.endForQuit();
         },
         "The transfer could not be cancelled at quit: " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        node.failConnect = node.failManifest = node.failCancel = false;
        model.close();
        c.play(*this);
        EXPECT_EQ(lines, std::vector<std::string>{c.expected});
    }
    // The sink refers to `lines`, a local, so it has to be taken out before the test returns.
    platform::SystemLog::setSinkForTest(nullptr);
}

TEST_F(SendModelTest, DigestFailureSendsTheManifestWithoutDigests) {
    model.present(items({sentAsItIs()}), SendModelContext::manual);
    choose(listed());
    ASSERT_FALSE(model.batch()->stagingDirectory);
    // A batch without a staging directory points at the recording itself. With that file gone the
    // digest job fails, and the offer goes out without digests instead of being given up.
    fs::remove(model.batch()->path);
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    runJobs();
    ASSERT_EQ(node.manifests.size(), 1u);
    EXPECT_EQ(node.manifests[0].hashes, std::nullopt);
}

TEST_F(SendModelTest, StagedFilesAreOfferedWithTheDigestsTakenAsTheyWereWritten) {
    model.present(items({0, 1}), SendModelContext::manual);
    model.choose(listed());
    ASSERT_EQ(jobs.size(), 1u);
    runJobs();
    EXPECT_TRUE(jobs.empty()) << "nothing reads the staged files again for their digests";
    node.connectPeer(kPhone, HostPort{"10.0.0.7", 9000});
    advance(200ms);
    ASSERT_EQ(model.phase().kind, Phase::awaitingAccept);
    std::vector<std::string> digests;
    for (const SendFile& file : model.batch()->files)
        digests.push_back(*sha256Hex(model.batch()->path / file.name));
    ASSERT_EQ(node.manifests.size(), 1u);
    EXPECT_EQ(node.manifests[0].hashes, digests);
}

TEST_F(SendModelTest, ReceiverSelectionReoffersTheSubset) {
    offer({0, 1, 2}, listed());
    // Copies, since the second offer adds to the node's vectors and could move their elements.
    const auto first = node.offers[0];
    const auto digests = *node.manifests[0].hashes;
    const auto names = node.manifests[0].files;

    // Ignored: another transfer, another peer, every name, no known name.
    model.selectionReceived(filedrop::Selection(first.id + 1, {names[0].first}), kPhone);
    model.selectionReceived(filedrop::Selection(first.id, {names[0].first}), kOther);
    model.selectionReceived(
        filedrop::Selection(first.id, {names[0].first, names[1].first, names[2].first}), kPhone);
    model.selectionReceived(filedrop::Selection(first.id, {"../Alpha.m4a", "x"}), kPhone);
    EXPECT_EQ(node.offers.size(), 1u);
    EXPECT_TRUE(node.cancels.empty());

    // The names are given as third, first; the new manifest keeps the batch's order, and each
    // digest stays with its file: digests 0 and 2, not 1.
    model.selectionReceived(filedrop::Selection(first.id, {names[2].first, names[0].first}),
                            kPhone);
    EXPECT_EQ(node.cancels, (std::vector<std::pair<uint64_t, std::string>>{{first.id, kPhone}}));
    ASSERT_EQ(node.manifests.size(), 2u);
    EXPECT_EQ(node.manifests[1].files,
              (std::vector<std::pair<std::string, uint64_t>>{names[0], names[2]}));
    EXPECT_EQ(node.manifests[1].hashes, (std::vector<std::string>{digests[0], digests[2]}));
    ASSERT_EQ(node.offers.size(), 2u);
    EXPECT_EQ(node.offers[1].path, node.offers[0].path) << "a folder offer again";
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    EXPECT_EQ(model.batch()->files.size(), 2u);

    model.transferFinished(first.id, kPhone, false);  // the cancelled first offer: ignored
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    const SendBatch staged = *model.batch();
    finish(true);
    EXPECT_EQ(model.sentCount(), 2);
    // Goes from the offered name to the recording's url, because the batch's order need not be the
    // library's. sources still has the name that was not chosen, else at() would throw.
    auto statusOf = [&](const std::string& name) {
        for (const RecordingItem& listed : library.items()) {
            if (listed.url == staged.sources.at(name)) return listed.status;
        }
        return DeliveryStatus::waiting;
    };
    EXPECT_EQ(statusOf(names[0].first), DeliveryStatus::sent);
    EXPECT_EQ(statusOf(names[1].first), DeliveryStatus::waiting);
    EXPECT_EQ(statusOf(names[2].first), DeliveryStatus::sent);
}

// An open window names the recordings as the library does now; what was staged keeps the
// names it was staged under.
TEST_F(SendModelTest, RenamesShowInTheOpenFlowButNotInTheStagedBatch) {
    model.present(items({0, 1}), SendModelContext::manual);
    const RecordingItem first = item(0), second = item(1);
    int notified = 0;
    auto watching = model.changes().subscribe([&] { ++notified; });
    library.rename(second.url, "Standup");
    ASSERT_EQ(model.recordings().size(), 2u);
    EXPECT_EQ(model.recordings()[0].url, first.url);
    EXPECT_EQ(model.recordings()[0].title, first.title);
    EXPECT_EQ(model.recordings()[1].title, "Standup");
    // One rename gives one change, and the order of the recordings stays that of present().
    EXPECT_EQ(notified, 1);
    library.refresh();  // nothing renamed: no change to tell
    EXPECT_EQ(notified, 1);

    model.close();
    offer({0, 1}, listed());
    ASSERT_TRUE(model.batch());
    std::vector<SendFile> staged = model.batch()->files;
    library.rename(first.url, "Retro");
    EXPECT_EQ(model.recordings()[0].title, "Retro");
    EXPECT_EQ(model.batch()->files, staged);
}

TEST_F(SendModelTest, PresentCloseTryAgainAndSendMoreByPhase) {
    offer({0, 1}, listed());
    model.transferProgressed(progress(10));
    model.present(items({2}), SendModelContext::afterRecording);  // while sending: kept
    EXPECT_EQ(model.recordings().size(), 2u);
    EXPECT_EQ(model.phase().kind, Phase::sending);
    model.close();
    EXPECT_TRUE(model.isPresented());
    finish(false);
    ASSERT_EQ(model.phase().outcome, SendOutcome::stoppedAfter(10));

    // What was typed survives close() and the next present(), unlike the target, the byte count
    // and the batch, which start afresh.
    model.setManualCode("code");
    model.close();  // finished: hides, stops browsing, keeps the outcome
    EXPECT_FALSE(model.isPresented());
    EXPECT_EQ(model.phase().outcome, SendOutcome::stoppedAfter(10));

    model.present(items({2}), SendModelContext::afterRecording);
    EXPECT_EQ(model.phase().kind, Phase::discovering);
    EXPECT_EQ(model.targetName(), "");
    EXPECT_EQ(model.bytesSent(), 0u);
    EXPECT_FALSE(model.batch());
    EXPECT_EQ(model.manualCode(), "code");

    // Try again drops a deleted recording and picks up a new title.
    model.close();
    offer({0, 1}, listed());
    finish(false);
    library.remove({item(0).url});
    // After the removal item(0) is the recording that was second, the one left for the retry.
    library.rename(item(0).url, "Renamed");
    model.tryAgain();
    ASSERT_EQ(model.recordings().size(), 1u);
    EXPECT_EQ(model.recordings()[0].title, "Renamed");
    EXPECT_EQ(model.phase().kind, Phase::preparing) << "the same device again";
    EXPECT_TRUE(browsing());
    model.cancel();
    library.remove({item(0).url});
    model.tryAgain();  // nothing left: closes
    EXPECT_FALSE(model.isPresented());

    model.sendMore();
    EXPECT_EQ(mainWindowOpened, 1);
    model.cancel();  // idle: acts as close
    EXPECT_FALSE(model.isPresented());
}

// "Try again" repeats what was tried, whatever ended it: the listed device, the code or the
// typed address is dialled again with the same name, and nothing goes back to the list.
TEST_F(SendModelTest, TryAgainRepeatsTheDeviceTheCodeOrTheAddress) {
    const HostPort code{"192.168.1.42", 48123}, typed{"10.0.0.9", 7000};
    const struct {
        const char* name;
        std::function<void(SendModelTest&)> start;
        HostPort dialled;
        std::string targetName;
    } cases[] = {
        {"device",
         [](SendModelTest& t) { t.model.choose(t.listed()); },
         {"10.0.0.7", 9000},
         "Ana\u2019s Pixel"},
        {"code",
         [](SendModelTest& t) {
             t.model.setManualCode("R2M02ANVZD");
             t.model.connectWithCode();
         },
         code, "192.168.1.42:48123"},
        {"address",
         [](SendModelTest& t) {
             t.model.setManualAddress("10.0.0.9:7000");
             t.model.connectToAddress();
         },
         typed, "10.0.0.9:7000"},
    };
    for (const auto& c : cases) {
        model.present(items({0, 1}), SendModelContext::manual);
        c.start(*this);
        runJobs();
        ASSERT_EQ(model.phase().kind, Phase::connecting) << c.name;
        model.cancel();
        ASSERT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::cancelledHere)));
        // The first round follows a cancel, the second a failed dial. Only the listed device gets
        // to the second: after a failed dial a manual target is back at discovering, which ends
        // its loop.
        for (int round = 0; round < 2; ++round) {
            // Emptied so that the check finds exactly the retry's own dial.
            node.connects.clear();
            model.tryAgain();
            runJobs();
            EXPECT_EQ(model.phase().kind, Phase::connecting) << c.name;
            EXPECT_EQ(node.connects, std::vector<HostPort>{c.dialled}) << c.name;
            EXPECT_EQ(model.targetName(), c.targetName) << c.name;
            EXPECT_EQ(model.recordings().size(), 2u);
            // The second round follows an unreachable device or a failed code instead.
            runJobs();
            model.dialFailed(c.dialled.host, c.dialled.port, DialEnd::nothingAccepted);
            if (model.phase().kind == Phase::discovering) break;  // manual: Connect again
            ASSERT_EQ(
                model.phase(),
                SendPhase::finished(SendOutcome::unreachableBecause(DialEnd::nothingAccepted)));
        }
        model.close();
    }

    // The retry of a code asks for the receiver met there as a new Connect would: once that
    // one has left, whoever answers our dial there.
    model.present(items({0}), SendModelContext::manual);
    model.setManualCode("R2M02ANVZD");
    model.connectWithCode();
    runJobs();
    node.connectPeer(kPhone, code);
    advance(200ms);
    runJobs();
    ASSERT_EQ(model.phase().kind, Phase::awaitingAccept);
    finish(false);
    model.close();
    model.present(items({0}), SendModelContext::manual);
    model.connectWithCode();  // pinned to kPhone, which is still connected
    runJobs();
    runJobs();
    ASSERT_EQ(model.phase().kind, Phase::awaitingAccept);
    finish(false);
    // Both are needed: the event makes the model forget the id it had tied to this address, and
    // clearing peers takes the connection off the fake node.
    model.peerDisconnected(kPhone, filedrop::Disconnection::closed);
    node.peers.clear();
    model.tryAgain();
    runJobs();
    runJobs();
    node.connectPeer(kOther, code);  // another receiver now shows this code
    advance(200ms);
    EXPECT_EQ(model.phase().kind, Phase::awaitingAccept);
    EXPECT_EQ(node.offers.back().peer, kOther);
}

// Quitting ends any attempt at once, without waiting for the node's report: the recordings
// stay unsent, no plain copy stays in the outbox, and the flow is closed.
TEST_F(SendModelTest, QuitEndsTheSendInEveryPhase) {
    // The order matters: once a case has offered, kPhone stays connected, and the "connecting"
    // case could no longer stop before the offer.
    struct Case {
        const char* name;
        std::function<void(SendModelTest&)> reach;
        size_t cancels;  // transfers the node is asked to cancel
    } cases[] = {
        {"discovering",
         [](SendModelTest& t) {
             t.model.present(t.items({0, 1}), SendModelContext::manual);
         },
         0},
        {"preparing",
         [](SendModelTest& t) {
             t.model.present(t.items({0, 1}), SendModelContext::manual);
             t.model.choose(t.listed());
         },
         0},
        {"connecting",
         [](SendModelTest& t) {
             t.model.present(t.items({0, 1}), SendModelContext::manual);
             t.choose(t.listed());
         },
         0},
        {"awaiting the receiver's answer",
         [](SendModelTest& t) {
             t.offer({0, 1}, t.listed());
         },
         1},
        {"sending",
         [](SendModelTest& t) {
             t.offer({0, 1}, t.listed());
             t.model.transferProgressed(t.progress(50));
         },
         1},
        {"a cancel the node refuses",
         [](SendModelTest& t) {
             // The fake does not record a refused cancel, so the expected count is 0 although the
             // model asks.
             t.offer({0, 1}, t.listed());
             t.node.failCancel = true;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.offers.clear();
        node.cancels.clear();
        node.failCancel = false;
        model.close();
        c.reach(*this);
        ASSERT_TRUE(model.isPresented());
        model.endForQuit();
        EXPECT_FALSE(model.isPresented());
        EXPECT_TRUE(model.phase().isIdle());
        EXPECT_FALSE(browsing());
        EXPECT_EQ(node.cancels.size(), c.cancels);
        runJobs();                               // staging or digests that were still out
        // finish() reads the last offer, which the first three cases do not have.
        if (!node.offers.empty()) finish(true);  // a late report changes nothing
        EXPECT_FALSE(model.isPresented());
        EXPECT_TRUE(model.phase().isIdle());
        EXPECT_TRUE(!fs::exists(data / "outbox") || outboxEntries().empty());
        for (size_t i = 0; i < 2; ++i) {
            // The late success report must not book anything either, so both recordings stay
            // waiting through all the cases.
            EXPECT_EQ(item(i).status, DeliveryStatus::waiting) << i;
            EXPECT_TRUE(item(i).deliveries.empty()) << i;
        }
    }
}

}  // namespace
}  // namespace bv
