// vell-test-labels: threaded
// FileDropNode with a real library node, against a small receiver made from the library here
// that answers every "manifest" with a "select". Loopback only.
#include "filedrop/file_drop_node.h"
#include "filedrop/wire_contract.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/gtest/not_a_peer.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "vell/vell.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace filedrop {
namespace {

using namespace std::chrono_literals;

// The companion side: listens on 127.0.0.1 and answers manifests.
class Receiver {
  public:
    // The handler is registered before vell_start, so the first manifest to arrive already finds
    // it. The library keeps `this` as the user pointer, so a Receiver must stay at one address
    // while its node runs.
    explicit Receiver(const std::string& dataDir) {
        vell_config_t config;
        vell_config_default(&config);
        config.bind_address = "127.0.0.1";
        config.prefer_udp = 0;
        config.protocol = WireContract::protocolId;
        config.data_dir = dataDir.c_str();
        node_ = vell_create_config(&config);
        EXPECT_EQ(vell_enable_json(node_), VELL_OK);
        EXPECT_EQ(vell_on_json(node_, "manifest", &Receiver::onManifest, this), VELL_OK);
        EXPECT_EQ(vell_start(node_), VELL_OK);
        // The id text belongs to the library: it is copied into id_ and then given back through
        // vell_string_free, not free or delete.
        char* id = vell_local_id(node_);
        id_ = id;
        vell_string_free(id);
    }
    // Both calls run before the members are destroyed, so onManifest still has its lock and vector
    // while the node is being stopped.
    ~Receiver() {
        vell_stop(node_);
        vell_destroy(node_);
    }
    uint16_t port() const { return vell_listen_port(node_); }
    const std::string& id() const { return id_; }
    // Returns a copy made under the lock, so the caller can read it while onManifest appends on
    // another thread.
    std::vector<std::string> manifests() {
        std::lock_guard guard(lock_);
        return manifests_;
    }

  private:
    // Static because the C interface takes a plain function; `user` carries the Receiver. The text
    // is stored before the answer goes out, so a test that has heard the selection can rely on
    // manifests().at(0).
    static void onManifest(void* user, const char* peerId, const char* json) {
        auto* self = static_cast<Receiver*>(user);
        {
            std::lock_guard guard(self->lock_);
            self->manifests_.push_back(json);
        }
        // The answer is the same whatever the manifest says, which is why the test expects exactly
        // id 7 and b.m4a. It is sent after the lock is released, so the library is not called with
        // the lock held.
        vell_send_json(self->node_, peerId, "select", R"({"v":1,"id":7,"files":["b.m4a"]})");
    }

    vell_node_t* node_ = nullptr;
    std::string id_;
    std::mutex lock_;
    std::vector<std::string> manifests_;
};

// Records what the node reports for the tests to compare. The vectors have no lock, so callbacks
// must come on the test's own thread, out of main.runPending().
struct Delegate : FileDropNodeDelegate {
    void peerConnected(FileDropNode&, const Peer& peer) override {
        events.push_back("connected " + peer.id);
    }
    void peerDisconnected(FileDropNode&, const std::string& id, const std::string&,
                          Disconnection) override {
        events.push_back("disconnected " + id);
    }
    void offerReceived(FileDropNode&, const Offer&) override {}
    void transferProgressed(FileDropNode&, const Transfer&) override {}
    void transferFinished(FileDropNode&, uint64_t, const std::string&, bool,
                          const std::optional<std::string>&) override {}
    void selectionReceived(FileDropNode&, const Selection& selection,
                           const std::string& from) override {
        selections.push_back({selection, from});
    }
    void dialFailed(FileDropNode&, const std::string& host, uint16_t port,
                    DialFailure failure) override {
        dialFailures.push_back({host + ":" + std::to_string(port), failure});
    }
    std::vector<std::pair<std::string, DialFailure>> dialFailures;
    std::vector<std::string> events;
    std::vector<std::pair<Selection, std::string>> selections;
};

class FileDropNodeTest : public ::testing::Test {
  protected:
    void SetUp() override { node->setDelegate(delegate); }
    // Both hooks are static and would outlive the fixture. Clearing them here also covers a test
    // that ended early on a failed ASSERT.
    void TearDown() override {
        FileDropNode::setAbiSourceForTest(nullptr);
        FileDropNode::setLibraryStartForTest(nullptr);
    }

    // The three folders hang under `name`, so config("sender") uses sender/data, sender/downloads
    // and sender/incoming. Two starts with one name share their folders.
    FileDropConfig config(const std::string& name) const {
        return FileDropConfig("Mac", dir.file(name + "/data"), dir.file(name + "/downloads"),
                              dir.file(name + "/incoming"), WireContract::protocolId, 0, false,
                              FileDropTransport::tcp);
    }
    // Runs the main thread until `done` (10 s real time at most).
    template <typename Done>
    bool pumpUntil(Done done) {
        // The first check runs no scheduled work: a condition that already holds returns with the
        // queue untouched. Each later poll runs the queue, then checks.
        bool first = true;
        return test_support::wait_until(
            [&] {
                if (!first) main.runPending();
                first = false;
                return static_cast<bool>(done());
            },
            10s);
    }

    // Order matters: node is created from main, so main must be declared before it, and members
    // are destroyed in reverse, which lets the scheduler and the folder outlive the node.
    test_support::TempDir dir;
    platform::ManualScheduler main;
    std::shared_ptr<FileDropNode> node = FileDropNode::create(main);
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(FileDropNodeTest, ConnectsSendsTheManifestAndHearsTheSelection) {
    Receiver receiver(dir.file("receiver"));
    node->start(config("sender"));
    EXPECT_EQ(node->state(), NodeState::running());
    ASSERT_TRUE(node->peerId());
    // Ids are 64 characters long, so std::string(64, '0') below has the right length and still
    // names no connected peer.
    EXPECT_EQ(node->peerId()->size(), 64u);
    EXPECT_THROW(node->start(config("sender")), FileDropError);
    EXPECT_EQ(node->state(), NodeState::running()) << "a second start leaves the node running";

    node->connect("127.0.0.1", receiver.port());
    ASSERT_TRUE(pumpUntil([&] { return !node->peers().empty(); }));
    EXPECT_EQ(node->peers()[0].id, receiver.id());
    EXPECT_EQ(node->peers()[0].transport, FileDropTransport::tcp);
    EXPECT_EQ(node->dialedAddress(receiver.id()),
              std::make_optional(std::make_pair(std::string("127.0.0.1"), receiver.port())));
    EXPECT_EQ(node->dialedAddress(std::string(64, '0')), std::nullopt);

    const std::string hash(64, 'f');
    // Hashes pair with files by position, and the manifest's total is the sum of the sizes, 10 +
    // 20 = 30.
    node->sendManifest(receiver.id(), {{"a.m4a", 10}, {"b.m4a", 20}},
                       std::vector<std::string>{hash, hash}, "Mac");
    ASSERT_TRUE(pumpUntil([&] { return !delegate->selections.empty(); }));
    EXPECT_EQ(delegate->selections[0].first, Selection(7, {"b.m4a"}));
    EXPECT_EQ(delegate->selections[0].second, receiver.id());
    auto manifest = Manifest::decode(receiver.manifests().at(0));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->total, 30u);
    EXPECT_EQ(manifest->files[1].sha256, hash);

    try {
        // This overload takes finished JSON text. The node is running here, so the unknown peer is
        // what gets refused; a stopped node answers the same call with notStarted.
        node->sendManifest(std::string(64, '0'), "{}");
        FAIL();
    } catch (const FileDropError& error) {
        EXPECT_EQ(error, FileDropError::noSuchPeer());
    }

    // Stop: lists emptied without telling the delegate; nothing of the old node comes back.
    size_t eventsBefore = delegate->events.size();
    node->stop();
    EXPECT_EQ(node->state(), NodeState::stopped());
    EXPECT_TRUE(node->peers().empty());
    EXPECT_FALSE(node->peerId());
    // Work queued before stop() gets its chance to run here, and must change neither the peer list
    // nor the delegate's events.
    main.runPending();
    EXPECT_TRUE(node->peers().empty());
    EXPECT_EQ(delegate->events.size(), eventsBefore);

    // A new start is a fresh node that connects again.
    node->start(config("sender"));
    // The data folder is the same as before, yet the earlier peer does not return by itself: the
    // list stays empty until connect() is called again.
    main.runPending();
    EXPECT_TRUE(node->peers().empty());
    node->connect("127.0.0.1", receiver.port());
    ASSERT_TRUE(pumpUntil([&] { return node->peers().size() == 1; }));
    node->stop();
}

// With both transports on, as the application runs it: a refusing port and one that answers
// nonsense are each reported once, long before the send flow's 12 s, and told apart.
TEST_F(FileDropNodeTest, AGivenUpDialSaysWhetherAnythingAnswered) {
    node->start(config("sender"));
    // One running node makes both dials: first the refusing port, expected as nothingAccepted,
    // then the port that answers garbage, expected as notUnderstood.
    for (bool answers : {false, true}) {
        test_support::NotAPeer target(answers ? test_support::NotAPeer::Mode::garbage
                                              : test_support::NotAPeer::Mode::refuse);
        // Without this the second round's wait would end at once on the first round's failure, and
        // the count of one per dial would not hold.
        delegate->dialFailures.clear();
        const auto started = std::chrono::steady_clock::now();
        node->connect("127.0.0.1", target.port);
        ASSERT_TRUE(pumpUntil([&] { return !delegate->dialFailures.empty(); })) << answers;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
        ASSERT_EQ(delegate->dialFailures.size(), 1u);
        EXPECT_EQ(delegate->dialFailures[0].first, "127.0.0.1:" + std::to_string(target.port));
        EXPECT_EQ(delegate->dialFailures[0].second,
                  answers ? DialFailure::notUnderstood : DialFailure::nothingAccepted);
    }
    node->stop();
}

TEST_F(FileDropNodeTest, StartRemovesWhatAStoppedRunLeftInStaging) {
    // The same path that config("sender") passes as its incoming folder, so start() meets these
    // files as leftovers.
    const std::string staging = dir.file("sender/incoming");
    std::filesystem::create_directories(staging);
    for (const char* name : {"ab12.3.0.part", ".vell-77-1.part", "notes.txt"}) {
        // Opening for writing creates an empty file; the test looks only at whether each name
        // still exists.
        std::FILE* f = std::fopen((staging + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    node->start(config("sender"));
    EXPECT_FALSE(std::filesystem::exists(staging + "/ab12.3.0.part"));
    EXPECT_FALSE(std::filesystem::exists(staging + "/.vell-77-1.part"));
    EXPECT_TRUE(std::filesystem::exists(staging + "/notes.txt")) << "only staged parts go";
    node->stop();
}

TEST_F(FileDropNodeTest, StoppedNodeRefusesOperations) {
    // A missing error is recorded without ending the test, so the remaining operations are still
    // checked. Only FileDropError is caught; any other exception fails the whole test.
    auto expectError = [](auto operation, const FileDropError& expected) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const FileDropError& error) {
            EXPECT_EQ(error, expected) << error.what();
        }
    };
    // Long enough to be a real id but connected to nothing. Getting notStarted rather than
    // noSuchPeer shows that the state is checked before the peer.
    const std::string peer(64, 'a');
    expectError([&] { node->connect("127.0.0.1", 1); }, FileDropError::notStarted());
    expectError([&] { node->sendManifest(peer, "{}"); }, FileDropError::notStarted());
    expectError(
        [&] {
            node->sendManifest(peer, {{"a", 1}}, std::nullopt, std::nullopt);
        },
        FileDropError::notStarted());
    // The manifest is encoded first: its error wins over the stopped node.
    expectError(
        [&] {
            // UINT64_MAX + 1 does not fit in 64 bits and would wrap to 0, so no total can be
            // written for this list.
            node->sendManifest(peer, {{"a", UINT64_MAX}, {"b", 1}}, std::nullopt, std::nullopt);
        },
        FileDropError::invalidArgument());
    // Text that is not UTF-8 is refused before anything else, in either form of message.
    expectError([&] { node->sendSelection(peer, 1, {"\xFF"}); }, FileDropError::invalidArgument());
    // The same call with valid text gets past the encoding check and fails on the state instead.
    expectError([&] { node->sendSelection(peer, 1, {"a"}); }, FileDropError::notStarted());
    // 0xC3 opens a two-byte UTF-8 sequence, but the next byte is the closing quote, not a
    // continuation byte.
    expectError([&] { node->sendManifest(peer, "{\"dn\": \"\xC3\"}"); },
                FileDropError::invalidArgument());
    expectError(
        [&] {
            // These three bytes have the shape of a normal sequence but encode the surrogate
            // U+D800, which UTF-8 forbids.
            node->sendManifest(peer, {{"\xED\xA0\x80", 1}}, std::nullopt, std::nullopt);
        },
        FileDropError::invalidArgument());
    const Offer offer{3, peer, "a.m4a", 1, false, {}, {}, {}, {}, {}};
    // dir.path() exists, so the error cannot come from a missing source.
    expectError([&] { node->send(dir.path(), peer); }, FileDropError::notStarted());
    expectError([&] { node->accept(offer, dir.file("a.m4a")); }, FileDropError::notStarted());
    expectError([&] { node->reject(offer); }, FileDropError::notStarted());
    expectError([&] { node->cancel(3, peer); }, FileDropError::notStarted());
    expectError([&] { node->pause(3, peer); }, FileDropError::notStarted());
    expectError([&] { node->resume(3, peer); }, FileDropError::notStarted());
    EXPECT_TRUE(node->transfers().empty());
    // The exception among these calls: it reports unsupported even on a stopped node, not
    // notStarted.
    expectError([&] { node->disconnect(peer); },
                FileDropError::unsupported(
                    "libvell exposes no per-peer disconnect; use stop() to drop all peers"));
    node->stop();  // nothing to stop
    EXPECT_EQ(node->state(), NodeState::stopped());
}

TEST_F(FileDropNodeTest, LibraryOfAnotherAbiMajorIsRefused) {
    // The major number sits above the low 16 bits: 0x030000 >> 16 = 3, while the node expects 2.
    FileDropNode::setAbiSourceForTest([]() -> uint32_t { return 0x030000; });
    try {
        node->start(config("abi"));
        FAIL();
    } catch (const FileDropError& error) {
        EXPECT_EQ(error, FileDropError::abiMismatch(2, 3));
    }
    EXPECT_EQ(node->state(), NodeState::failed("libvell ABI major 3, expected 2"));
    // 0x020307 >> 16 = 2, so the major matches and the differing lower bytes are accepted. The
    // node also shows that a failed state does not block another start.
    FileDropNode::setAbiSourceForTest([]() -> uint32_t { return 0x020307; });
    node->start(config("abi"));
    EXPECT_EQ(node->state(), NodeState::running());
    node->stop();
}

TEST_F(FileDropNodeTest, FailedStartDestroysTheLibraryNodeAndCanBeRetried) {
    // The library reports every failed start (a listen port it cannot bind) as VELL_ERR_BIND.
    FileDropNode::setLibraryStartForTest([](vell_node*) -> int32_t { return VELL_ERR_BIND; });
    try {
        node->start(config("bind"));
        FAIL();
    } catch (const FileDropError& error) {
        EXPECT_EQ(error, FileDropError::bindFailed());
    }
    EXPECT_EQ(node->state(), NodeState::failed("bindFailed"));
    // A closed bridge shows that the failed attempt kept no library node open.
    EXPECT_FALSE(node->bridge().isOpen());
    // A running node goes to stopped here, but a failed one keeps its reason, so the cause can
    // still be read afterwards.
    node->stop();
    EXPECT_EQ(node->state(), NodeState::failed("bindFailed"))
        << "stop of a failed node changes nothing";
    FileDropNode::setLibraryStartForTest(nullptr);

    // Same node and same folders as the failed attempt, now with the library's real start back in
    // place.
    node->start(config("bind"));
    EXPECT_EQ(node->state(), NodeState::running());
    EXPECT_TRUE(node->bridge().isOpen());
    node->stop();
}

}  // namespace
}  // namespace filedrop
