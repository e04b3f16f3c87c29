// vell-test-labels: threaded
// FileDropNode's file side with a real library node against a companion made from the library:
// sending (manifest, selection, the chosen subset), receiving (accept, reject, unsafe names),
// cancel, pause and resume while a transfer is under way, and a stop in the middle of one.
// Loopback only; the files are small.
#include "filedrop/file_drop_node.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/wire_contract.h"
#include "platform/system/system_log.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace filedrop {
namespace {

using namespace std::chrono_literals;
using filedrop::testing::Companion;
using test_support::read_whole_file;
namespace fs = std::filesystem;

struct Finished {
    std::string peerId;
    bool success = false;
    std::optional<std::string> message;
};

struct Delegate : FileDropNodeDelegate {
    void peerConnected(FileDropNode&, const Peer&) override {}
    void peerDisconnected(FileDropNode&, const std::string&, const std::string&,
                          Disconnection) override {}
    void offerReceived(FileDropNode&, const Offer& offer) override { offers.push_back(offer); }
    void transferProgressed(FileDropNode&, const Transfer& transfer) override {
        progressed.push_back(transfer);
    }
    void transferFinished(FileDropNode&, uint64_t id, const std::string& peerId, bool success,
                          const std::optional<std::string>& message) override {
        finished[id] = {peerId, success, message};
        ++finishedCount;
    }
    void selectionReceived(FileDropNode&, const Selection& selection,
                           const std::string& from) override {
        selections.push_back({selection, from});
    }
    std::vector<Offer> offers;
    std::vector<Transfer> progressed;
    std::map<uint64_t, Finished> finished;
    size_t finishedCount = 0;
    std::vector<std::pair<Selection, std::string>> selections;
};

// Bytes that differ from file to file and position to position.
std::string writeFile(const fs::path& path, size_t size, uint32_t seed) {
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

void expectError(const std::function<void()>& operation, const FileDropError& expected) {
    try {
        operation();
        ADD_FAILURE() << "no error, expected " << expected.what();
    } catch (const FileDropError& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

class FileDropTransferTest : public ::testing::Test {
  protected:
    void SetUp() override { node->setDelegate(delegate); }
    void TearDown() override {
        companion.release();
        node->stop();
    }

    FileDropConfig config() const {
        return FileDropConfig("Mac", dir.file("node/data"), dir.file("node/downloads"),
                              dir.file("node/incoming"), WireContract::protocolId, 0, false,
                              FileDropTransport::tcp);
    }
    // Runs the main thread until `done` (10 s real time at most).
    template <typename Done>
    bool pumpUntil(Done done) {
        bool first = true;
        return test_support::wait_until(
            [&] {
                if (!first) main.runPending();
                first = false;
                return static_cast<bool>(done());
            },
            10s);
    }
    void pumpFor(std::chrono::milliseconds span) {
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            main.runPending();
        }
    }
    void startAndConnect(const FileDropConfig& given) {
        node->start(given);
        node->connect("127.0.0.1", companion.port());
        // Both ends: the companion, which answers the handshake, registers us a moment later.
        ASSERT_TRUE(pumpUntil(
            [&] { return !node->peers().empty() && vell_peer_count(companion.handle()) > 0; }));
    }
    void startAndConnect() { startAndConnect(config()); }
    std::optional<Transfer> transfer(uint64_t id) const {
        for (const Transfer& t : node->transfers())
            if (t.id == id) return t;
        return std::nullopt;
    }
    bool finished(uint64_t id) const { return delegate->finished.count(id) != 0; }
    bool companionFinished(uint64_t id, bool ok) {
        return companion.waitFor([&](Companion& c) { return c.hasCompletion(id, ok); });
    }

    test_support::TempDir dir;
    Companion companion{dir.file("companion")};
    platform::ManualScheduler main;
    std::shared_ptr<FileDropNode> node = FileDropNode::create(main);
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(FileDropTransferTest, OffersABatchHearsTheSelectionAndSendsTheChosenSubset) {
    companion.selectFromFolders({"b.m4a"});
    companion.acceptFiles();
    startAndConnect();
    const std::string peer = companion.id();
    const fs::path batch = dir.file("batch");
    writeFile(batch / "a.m4a", 1000, 1);
    const std::string chosenBytes = writeFile(batch / "b.m4a", 200 * 1024 + 7, 2);

    node->sendManifest(peer, {{"a.m4a", 1000}, {"b.m4a", chosenBytes.size()}}, std::nullopt, "Mac");
    const uint64_t offered = node->send(batch, peer);
    EXPECT_EQ(transfer(offered),
              Transfer(offered, peer, "batch", Direction::send, 0, 0, TransferStatus::pending))
        << "a folder is listed at once, its total unknown until the library reports it";

    ASSERT_TRUE(pumpUntil([&] { return !delegate->selections.empty(); }));
    EXPECT_EQ(delegate->selections[0].first, Selection(offered, {"b.m4a"}));
    EXPECT_EQ(delegate->selections[0].second, peer);
    ASSERT_EQ(companion.offers().size(), 1u);
    EXPECT_TRUE(companion.offers()[0].isDirectory);
    EXPECT_EQ(companion.offers()[0].manifestsBefore, 1u) << "the manifest came before the offer";

    // The narrowed selection replaces the offer: cancel it, then offer the chosen file.
    node->cancel(offered, peer);
    ASSERT_TRUE(pumpUntil([&] { return finished(offered); }));
    EXPECT_FALSE(delegate->finished[offered].success);
    EXPECT_EQ(transfer(offered)->status, TransferStatus::failed);
    EXPECT_TRUE(companionFinished(offered, false));

    node->sendManifest(peer, {{"b.m4a", chosenBytes.size()}}, std::nullopt, "Mac");
    const uint64_t chosen = node->send(batch / "b.m4a", peer);
    EXPECT_EQ(transfer(chosen), Transfer(chosen, peer, "b.m4a", Direction::send, 0,
                                         chosenBytes.size(), TransferStatus::pending));
    ASSERT_TRUE(pumpUntil([&] { return finished(chosen); }));
    EXPECT_TRUE(delegate->finished[chosen].success);
    EXPECT_EQ(transfer(chosen), Transfer(chosen, peer, "b.m4a", Direction::send, chosenBytes.size(),
                                         chosenBytes.size(), TransferStatus::completed));
    EXPECT_TRUE(std::any_of(delegate->progressed.begin(), delegate->progressed.end(),
                            [&](const Transfer& t) { return t.id == chosen; }));
    EXPECT_TRUE(companionFinished(chosen, true));
    EXPECT_EQ(read_whole_file(companion.receivedPath("b.m4a")), chosenBytes);
    EXPECT_EQ(companion.offers().at(1).manifestsBefore, 2u);

    // Refusals before anything is offered.
    const fs::path missing = dir.file("missing.m4a");
    expectError([&] { node->send(missing, peer); },
                FileDropError::sendFailed("nothing at " + missing.string()));
    expectError([&] { node->send(batch / "b.m4a", "not-a-peer"); },
                FileDropError::sendFailed("libvell refused b.m4a for peer not-a-peer (transfer "
                                          "id 0)"));
    const auto listed = node->transfers();
    expectError([&] { node->cancel(9999, peer); }, FileDropError::noSuchPeer());
    expectError([&] { node->pause(chosen, peer); }, FileDropError::noSuchPeer());
    EXPECT_EQ(node->transfers(), listed);
}

TEST_F(FileDropTransferTest, AcceptedOfferIsPlacedRejectedAndUnsafeOnesAreRefused) {
    startAndConnect();
    // A receiving node makes its folders for received files, private to the user.
    for (const fs::path& folder : {config().downloadDir, config().tempDir}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    const std::string me = *node->peerId();
    const std::string sender = companion.id();
    const fs::path take = dir.file("phone/take 1.m4a");
    const std::string bytes = writeFile(take, 300 * 1024 + 3, 3);
    const std::string hash(64, 'a');
    const std::string manifest =
        Manifest({{"take 1.m4a", bytes.size()}}, std::vector<std::string>{hash}, "Phone")
            .jsonText();
    ASSERT_EQ(vell_send_json(companion.handle(), me.c_str(), "manifest", manifest.c_str()),
              VELL_OK);
    const uint64_t id = vell_send_file(companion.handle(), me.c_str(), take.c_str());
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(pumpUntil([&] { return !node->offers().empty(); }));
    const Offer offer = node->offers()[0];
    EXPECT_EQ(offer.id, id);
    EXPECT_EQ(offer.name, "take 1.m4a");
    EXPECT_EQ(offer.size, bytes.size());
    EXPECT_EQ(offer.fileNames, std::vector<std::string>{"take 1.m4a"});
    EXPECT_EQ(offer.fileHashes, std::vector<std::string>{hash});
    EXPECT_EQ(offer.senderName, "Phone");
    EXPECT_EQ(delegate->offers.size(), 1u);

    const fs::path destination = fs::path(config().downloadDir) / offer.name;
    node->accept(offer, destination);
    EXPECT_TRUE(node->offers().empty());
    EXPECT_EQ(transfer(id), Transfer(id, sender, "take 1.m4a", Direction::receive, 0, bytes.size(),
                                     TransferStatus::pending));
    ASSERT_TRUE(pumpUntil([&] { return finished(id); }));
    EXPECT_TRUE(delegate->finished[id].success);
    EXPECT_EQ(delegate->finished[id].message, destination.string());
    EXPECT_EQ(transfer(id)->status, TransferStatus::completed);
    EXPECT_EQ(transfer(id)->bytesTransferred, bytes.size());
    EXPECT_EQ(read_whole_file(destination), bytes);
    EXPECT_TRUE(companionFinished(id, true));

    // Rejected: the offer goes at once; the library's completion follows as a failed transfer.
    const uint64_t second = vell_send_file(companion.handle(), me.c_str(), take.c_str());
    ASSERT_TRUE(pumpUntil([&] { return !node->offers().empty(); }));
    node->reject(node->offers()[0]);
    EXPECT_TRUE(node->offers().empty());
    EXPECT_FALSE(transfer(second)) << "reject itself adds no transfer";
    ASSERT_TRUE(pumpUntil([&] { return finished(second); }));
    EXPECT_EQ(transfer(second),
              Transfer(second, sender, "", Direction::receive, 0, 0, TransferStatus::failed));
    EXPECT_EQ(delegate->finished[second].message, "");
    EXPECT_TRUE(companionFinished(second, false));

    // Names that a receiving side could turn into a path outside its folder are answered no and
    // never listed (a Linux file name may hold a backslash or a control character).
    for (const char* name : {"a\\..\\b.m4a", "tab\there.m4a"}) {
        const fs::path evil = dir.file(std::string("phone/") + name);
        writeFile(evil, 10, 4);
        const uint64_t refused = vell_send_file(companion.handle(), me.c_str(), evil.c_str());
        ASSERT_NE(refused, 0u) << name;
        EXPECT_TRUE(pumpUntil([&] { return finished(refused); })) << name;
        EXPECT_TRUE(companionFinished(refused, false)) << name;
        EXPECT_TRUE(node->offers().empty()) << name;
    }
    EXPECT_EQ(delegate->offers.size(), 2u) << "only the two safe offers reached the delegate";
}

// A node that receives no files, as the application's: a peer's offers are refused as they
// arrive (not left waiting for the answer time-out), nothing of them is listed or told, and no
// folder for received files is made.
TEST_F(FileDropTransferTest, ANodeThatReceivesNoFilesRefusesOffersAtOnce) {
    FileDropConfig sendOnly = config();
    sendOnly.receivesFiles = false;
    startAndConnect(sendOnly);
    const std::string me = *node->peerId();
    const fs::path take = dir.file("phone/take.m4a");
    writeFile(take, 1000, 5);
    const uint64_t first = vell_send_file(companion.handle(), me.c_str(), take.c_str());
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(companionFinished(first, false));
    // The library handles a peer's messages in order: once the second offer is refused, any
    // event of the first has been queued.
    const uint64_t second = vell_send_file(companion.handle(), me.c_str(), take.c_str());
    EXPECT_TRUE(companionFinished(second, false));
    main.runPending();
    EXPECT_TRUE(node->offers().empty());
    EXPECT_FALSE(transfer(first));
    EXPECT_TRUE(delegate->offers.empty());
    EXPECT_EQ(delegate->finished.count(first), 0u);
    EXPECT_FALSE(fs::exists(sendOnly.downloadDir));
    EXPECT_FALSE(fs::exists(sendOnly.tempDir));
}

// The same node has no use for a peer's manifests either: the library drops them unread and
// nothing of them reaches the node, let alone stays there.
TEST_F(FileDropTransferTest, ANodeThatReceivesNoFilesTakesNoManifest) {
    std::mutex toldLock;
    std::vector<std::string> told;
    struct SinkGuard {
        ~SinkGuard() { platform::SystemLog::setSinkForTest(nullptr); }
    } guard;
    platform::SystemLog::setSinkForTest(
        [&](const platform::SystemLog&, platform::SystemLog::Level, const std::string& line) {
            std::lock_guard lock(toldLock);
            if (line.find("manifest") != std::string::npos) told.push_back(line);
        });
    FileDropConfig sendOnly = config();
    sendOnly.receivesFiles = false;
    startAndConnect(sendOnly);
    const std::string me = *node->peerId();
    std::string files;
    for (int i = 0; i < 6000; ++i)
        files += (i ? ",{\"name\":\"call-" : "{\"name\":\"call-") + std::to_string(i) +
                 ".m4a\",\"size\":48213}";
    const std::string large = "{\"v\":1,\"files\":[" + files + "]}";
    // A receiving node would tell of this one and drop it.
    const std::string unknownVersion = "{\"v\":2,\"files\":[]}";
    for (const std::string* text : {&large, &large, &unknownVersion})
        ASSERT_EQ(vell_send_json(companion.handle(), me.c_str(), WireContract::manifestMessageType,
                                 text->c_str()),
                  VELL_OK);
    // Messages of one peer arrive in order: once the selection is heard, the manifests before it
    // have been dealt with.
    const std::string select = Selection(7, {"call-1.m4a"}).jsonText();
    ASSERT_EQ(vell_send_json(companion.handle(), me.c_str(), WireContract::selectMessageType,
                             select.c_str()),
              VELL_OK);
    ASSERT_TRUE(pumpUntil([&] { return delegate->selections.size() == 1; }));
    std::lock_guard lock(toldLock);
    EXPECT_TRUE(told.empty()) << told.front();
}

TEST_F(FileDropTransferTest, CancelWhileReceivingEndsTheTransferAndLeavesNoFile) {
    // The companion's sender hears no acknowledgement after the first: it stops once its window
    // is full, short of the whole file.
    companion.holdFirstChunk();
    startAndConnect();
    const std::string me = *node->peerId();
    const fs::path source = dir.file("phone/long.m4a");
    writeFile(source, 6 * 1024 * 1024, 5);
    const uint64_t id = vell_send_file(companion.handle(), me.c_str(), source.c_str());
    ASSERT_TRUE(pumpUntil([&] { return !node->offers().empty(); }));
    const fs::path destination = fs::path(config().downloadDir) / "long.m4a";
    node->accept(node->offers()[0], destination);
    ASSERT_TRUE(pumpUntil([&] {
        auto t = transfer(id);
        return t && t->status == TransferStatus::active && t->bytesTransferred > 0;
    }));

    node->cancel(id, companion.id());
    EXPECT_EQ(transfer(id)->status, TransferStatus::active)
        << "the completion raised inside cancel is handled after it returns";
    ASSERT_TRUE(pumpUntil([&] { return finished(id); }));
    EXPECT_FALSE(delegate->finished[id].success);
    EXPECT_EQ(transfer(id)->status, TransferStatus::failed);
    companion.release();
    EXPECT_TRUE(companionFinished(id, false));
    EXPECT_FALSE(fs::exists(destination));
    const fs::path staging = config().tempDir;
    EXPECT_TRUE(pumpUntil([&] { return fs::is_empty(staging); })) << "the staged part is removed";
}

TEST_F(FileDropTransferTest, PausedSendStopsUntilResumed) {
    companion.acceptFiles();
    companion.holdFirstChunk();  // the companion's writer stops after the first chunk
    startAndConnect();
    const std::string peer = companion.id();
    // Larger than the library's send window, so a paused sender holds back part of it.
    const fs::path source = dir.file("long.m4a");
    const std::string bytes = writeFile(source, 6 * 1024 * 1024, 6);
    const uint64_t id = node->send(source, peer);
    ASSERT_TRUE(companion.waitFor([](Companion& c) { return c.holding(); }));
    ASSERT_TRUE(pumpUntil([&] { return transfer(id)->status == TransferStatus::active; }));
    pumpFor(200ms);  // the sender has filled its window and waits for acknowledgements

    node->pause(id, peer);
    EXPECT_EQ(transfer(id)->status, TransferStatus::paused);
    companion.release();
    pumpFor(300ms);
    EXPECT_TRUE(companion.completions().empty()) << "a paused sender sends nothing more";
    EXPECT_EQ(transfer(id)->status, TransferStatus::paused);
    EXPECT_LT(transfer(id)->bytesTransferred, bytes.size());
    expectError([&] { node->pause(id, peer); }, FileDropError::noSuchPeer());

    node->resume(id, peer);
    EXPECT_EQ(transfer(id)->status, TransferStatus::active);
    ASSERT_TRUE(pumpUntil([&] { return finished(id); }));
    EXPECT_TRUE(delegate->finished[id].success);
    EXPECT_EQ(transfer(id)->status, TransferStatus::completed);
    EXPECT_TRUE(companionFinished(id, true));
    EXPECT_EQ(read_whole_file(companion.receivedPath("long.m4a")), bytes);
    expectError([&] { node->resume(id, peer); }, FileDropError::noSuchPeer());
}

TEST_F(FileDropTransferTest, StopMidTransferLeavesNoPhantomAfterARestart) {
    companion.acceptFiles();
    companion.holdFirstChunk();
    startAndConnect();
    const std::string peer = companion.id();
    // Larger than the library's send window: with the companion's writer held after the first
    // chunk, the sender can never have sent the whole file by the stop. A file within the window
    // could be all at the companion already, and its writer, released, could then finish it
    // before the companion heard of the stop: a success, not a lost peer.
    const fs::path source = dir.file("first.m4a");
    writeFile(source, 6 * 1024 * 1024, 7);
    const uint64_t id = node->send(source, peer);
    ASSERT_TRUE(companion.waitFor([](Companion& c) { return c.holding(); }));
    ASSERT_TRUE(pumpUntil([&] { return transfer(id)->status == TransferStatus::active; }));

    node->stop();
    EXPECT_TRUE(node->transfers().empty());
    companion.release();
    EXPECT_TRUE(companionFinished(id, false)) << "the companion lost its peer";

    // The new library node numbers its transfers from 1 again: nothing of the old one may mix
    // with them.
    startAndConnect();
    pumpFor(100ms);
    EXPECT_TRUE(node->transfers().empty());
    EXPECT_EQ(delegate->finishedCount, 0u);
    const fs::path next = dir.file("second.m4a");
    const std::string bytes = writeFile(next, 1000, 8);
    const uint64_t again = node->send(next, peer);
    ASSERT_TRUE(pumpUntil([&] { return finished(again); }));
    ASSERT_EQ(node->transfers().size(), 1u);
    EXPECT_EQ(node->transfers()[0], Transfer(again, peer, "second.m4a", Direction::send, 1000, 1000,
                                             TransferStatus::completed));
    EXPECT_EQ(delegate->finishedCount, 1u);
}

}  // namespace
}  // namespace filedrop
