// vell-test-labels: unit
#include "filedrop/file_drop_node.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

namespace filedrop {
namespace {

const std::string kPeer(64, 'c');
const std::string kOther(64, 'd');

// Turns each call into one line of text, so a test can compare the whole sequence, order included,
// with a single vector. lastOffer keeps the fields that the text leaves out.
struct RecordingDelegate : FileDropNodeDelegate {
    void peerConnected(FileDropNode&, const Peer& peer) override {
        calls.push_back("connected " + peer.id);
    }
    void peerDisconnected(FileDropNode&, const std::string& id, const std::string& reason,
                          Disconnection how) override {
        // Indexed by the enumerator's value, so the words must follow the order of Disconnection,
        // and a new enumerator needs a word here.
        const char* words[] = {"closed", "silent", "other"};
        calls.push_back("disconnected " + id + " " + words[static_cast<int>(how)] + ": " + reason);
    }
    void offerReceived(FileDropNode&, const Offer& offer) override {
        calls.push_back("offer " + std::to_string(offer.id));
        lastOffer = offer;
    }
    void transferProgressed(FileDropNode&, const Transfer& transfer) override {
        calls.push_back("progress " + std::to_string(transfer.id) + " " +
                        std::to_string(transfer.bytesTransferred));
    }
    void transferFinished(FileDropNode&, uint64_t id, const std::string&, bool success,
                          const std::optional<std::string>& message) override {
        // Text is added only when a message came, so a bare "finished 3 ok" also proves that there
        // was none.
        calls.push_back("finished " + std::to_string(id) + (success ? " ok" : " failed") +
                        (message ? " " + *message : ""));
    }
    void selectionReceived(FileDropNode&, const Selection& selection,
                           const std::string& from) override {
        calls.push_back("selection " + std::to_string(selection.id) + " " + from);
    }
    std::vector<std::string> calls;
    Offer lastOffer;
};

// Drives a node that is never started, either through its static callbacks, whose work waits for
// main.runPending(), or through its handle methods, which act before they return.
class FileDropNodeEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        node->setDelegate(delegate);
        platform::SystemLog::setSinkForTest([this](const platform::SystemLog& channel,
                                                   platform::SystemLog::Level level,
                                                   const std::string& line) {
            // Other channels are skipped so that indexes such as lines[3] count the node's own
            // lines only.
            if (channel.category() != "FileDropNode") return;
            EXPECT_EQ(channel.subsystem(), "org.quenbrik.filedropkit");
            EXPECT_EQ(level, platform::SystemLog::Level::info);
            lines.push_back(line);
        });
    }
    // The sink captures this fixture; left in place, it would write into a destroyed object at the
    // next log line.
    void TearDown() override { platform::SystemLog::setSinkForTest(nullptr); }

    // Declared before node because node's initializer uses it; members go in reverse order, so the
    // fixture also lets go of node first.
    platform::ManualScheduler main;
    std::shared_ptr<FileDropNode> node = FileDropNode::create(main);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::string> lines;
};

TEST_F(FileDropNodeEvents, CallbacksReachTheMainThreadInOrderAndNeverAfterAStop) {
    void* user = node.get();
    FileDropNode::onPeerConnected(user, kPeer.c_str());
    FileDropNode::onFileOffer(user, kPeer.c_str(), 5, nullptr, 10, 0);  // no name: empty
    FileDropNode::onPeerConnected(user, nullptr);                       // dropped
    FileDropNode::onPeerConnected(nullptr, kPeer.c_str());              // dropped
    FileDropNode::onManifestJson(user, kPeer.c_str(), nullptr);         // dropped
    EXPECT_TRUE(node->peers().empty()) << "nothing changes on the library thread";
    main.runPending();
    // Five calls were made and two arrive: the ones with a null argument they cannot do without
    // leave no trace.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"connected " + kPeer, "offer 5"}));
    EXPECT_EQ(delegate->lastOffer.name, "");

    // Raised before a stop, run after it: the events of the old library node are dropped, even
    // once a new start has opened the bridge again.
    FileDropNode::onPeerConnected(user, kOther.c_str());
    FileDropNode::onFileProgress(user, 9, kOther.c_str(), 1, 2, 1);
    node->bridge().close();
    FileDropNode::onPeerConnected(user, kOther.c_str());  // closed gate
    // Opening again before the queue runs is the hard case: a plain open or closed flag would now
    // let the old jobs through, and only the generation they were admitted under tells them apart.
    node->bridge().open();
    main.runPending();
    // kOther was raised twice, once under the old generation and once at the closed gate, and
    // neither may add a peer.
    ASSERT_EQ(node->peers().size(), 1u);
    EXPECT_EQ(node->peers()[0].id, kPeer);
    EXPECT_TRUE(node->transfers().empty());
    EXPECT_EQ(delegate->calls.size(), 2u);
}

TEST_F(FileDropNodeEvents, LateProgressNeverReopensAFinishedTransfer) {
    // Stops at 40 of 100, so the 100 expected below can only come from the completion.
    node->handleProgress(3, kPeer, 40, 100, TransferStatus::active);
    node->handleCompletion(3, kPeer, true, std::nullopt);
    ASSERT_EQ(node->transfers().size(), 1u);
    EXPECT_EQ(node->transfers()[0].bytesTransferred, 100u)
        << "completion fills in a thinned last report";
    EXPECT_EQ(node->transfers()[0].status, TransferStatus::completed);

    // The bridge forgot the transfer, so the library's late report passes the throttle.
    EXPECT_TRUE(node->bridge().shouldPublish(3, 90, 100, 1));
    // With the throttle letting the report through, the node itself has to refuse it because the
    // transfer has ended.
    node->handleProgress(3, kPeer, 90, 100, TransferStatus::active);
    EXPECT_EQ(node->transfers()[0].status, TransferStatus::completed);
    EXPECT_EQ(node->transfers()[0].bytesTransferred, 100u);

    // No progress came before this one, so the completion alone has to create the entry.
    node->handleCompletion(4, kPeer, false, std::string("peer went away"));
    // Failed is as final as completed, and a report with another status than active cannot undo it
    // either.
    node->handleProgress(4, kPeer, 1, 2, TransferStatus::paused);
    EXPECT_EQ(node->transfers()[1].status, TransferStatus::failed);
    // The single progress line shows that the late reports were kept from the delegate as well as
    // from the list.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"progress 3 40", "finished 3 ok",
                                                         "finished 4 failed peer went away"}));
    EXPECT_EQ(lines.back(), "transfer 4 with " + kPeer + " failed \xE2\x86\x92 peer went away");
}

TEST_F(FileDropNodeEvents, PeersConnectAndDisconnect) {
    node->handlePeerConnected(kPeer);
    node->handlePeerConnected(kOther);
    auto firstTime = node->peers()[0].connectedAt;
    // The delegate is told again although the list does not grow, which is why the count of
    // "connected" calls further down is 2.
    node->handlePeerConnected(kPeer);  // keeps its place
    ASSERT_EQ(node->peers().size(), 2u);
    EXPECT_EQ(node->peers()[0].id, kPeer);
    // Not strictly greater, since both calls may read the same clock value.
    EXPECT_GE(node->peers()[0].connectedAt, firstTime);
    EXPECT_FALSE(node->peers()[0].transport) << "no library node: no transport";

    node->handleManifest(kPeer, R"({"v":1,"files":[],"total":0})");
    node->handlePeerDisconnected(kPeer, 4);
    // A peer that was never listed is still logged, and a reason without a text of its own falls
    // back to the unknown one.
    node->handlePeerDisconnected("unknown", 12);
    ASSERT_EQ(node->peers().size(), 1u);
    // The offer is listed even though its peer has gone; had the manifest survived, it would have
    // given the offer a file count.
    node->handleOffer(kPeer, 1, "x", 1, false);
    EXPECT_FALSE(node->offers()[0].fileCount) << "the manifest went with the peer";
    EXPECT_EQ(std::count(delegate->calls.begin(), delegate->calls.end(), "connected " + kPeer), 2);
    EXPECT_EQ(lines[3], "peer disconnected: " + kPeer +
                            " \xE2\x80\x94 secure handshake failed (check that both ends use the "
                            "same protocol id)");
    EXPECT_EQ(lines[4], "peer disconnected: unknown \xE2\x80\x94 VELL_CLOSE_UNKNOWN");
    EXPECT_EQ(lines[0], "peer connected: " + kPeer + " over unknown");

    // How each connection ended, as sending tells it: closed by the peer, gone quiet, or ended
    // here.
    delegate->calls.clear();
    // The first reason already removes kOther, yet the delegate hears of all seven. Reasons 1 and
    // 2 count as closed, 10 and 6 as silent, and 0, 7 and 5 as other.
    for (int32_t reason : {1, 2, 10, 6, 0, 7, 5}) node->handlePeerDisconnected(kOther, reason);
    std::vector<std::string> hows;
    // Cuts off the reason text, leaving the id and the word; the id holds no colon, so the first
    // one found is the one after the word.
    for (const std::string& call : delegate->calls) hows.push_back(call.substr(0, call.find(':')));
    const std::string gone = "disconnected " + kOther + " ";
    EXPECT_EQ(hows, (std::vector<std::string>{gone + "closed", gone + "closed", gone + "silent",
                                              gone + "silent", gone + "other", gone + "other",
                                              gone + "other"}));
}

TEST_F(FileDropNodeEvents, OffersCarryThePeersPendingManifest) {
    const std::string hash(64, 'e');
    // Without a manifest the list fields stay unset rather than empty, and the log says "unknown"
    // instead of a count.
    node->handleOffer(kPeer, 1, "a.m4a", 10, false);
    EXPECT_EQ(lines.back(), "offer 1 from " + kPeer + ": a.m4a, 10 bytes, unknown file(s)");
    EXPECT_FALSE(node->offers()[0].fileNames);

    node->handleManifest(kPeer, R"({"v":1,"dn":"Mac","files":[{"name":"a","size":1,"sha256":")" +
                                    hash + R"("},{"name":"b","size":2,"sha256":")" + hash +
                                    R"("}],"total":3})");
    node->handleManifest(kPeer, R"({"v":2,"files":[],"total":0})");  // ignored; v1 stays pending
    node->handleManifest(kPeer, "not json");
    // Takes the manifest that is still pending, which shows that neither the newer version nor the
    // broken text displaced it.
    node->handleOffer(kPeer, 2, "batch", 3, true);
    const Offer& offer = node->offers().back();
    EXPECT_EQ(offer.fileCount, 2);
    EXPECT_EQ(offer.fileNames, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(offer.fileSizes, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(offer.fileHashes, (std::vector<std::string>{hash, hash}));
    EXPECT_EQ(offer.senderName, "Mac");
    EXPECT_EQ(lines[1], "manifest v2 from " + kPeer + ", expected v1; ignoring");
    EXPECT_EQ(lines[2],
              "unparseable manifest from " + kPeer + "; its next offer will show no file list");

    // One digest missing and an empty name: no hashes, no sender name.
    node->handleManifest(kPeer, R"({"v":1,"dn":"","files":[{"name":"a","size":1,"sha256":")" +
                                    hash + R"("},{"name":"b","size":2}],"total":3})");
    node->handleOffer(kPeer, 1, "again", 3, true);  // same id and peer: replaces, moves to the end
    ASSERT_EQ(node->offers().size(), 2u);
    // Offers 1 and 2 have become 2 and 1: the old entry was removed and the new one appended, not
    // overwritten in place.
    EXPECT_EQ(node->offers()[0].id, 2u);
    EXPECT_EQ(node->offers()[1].name, "again");
    // Hashes are all or nothing: the one digest that did come is dropped too, so a list of hashes
    // has an entry for each file.
    EXPECT_FALSE(node->offers()[1].fileHashes);
    EXPECT_FALSE(node->offers()[1].senderName);

    // The offer ends: gone from offers, its transfer named from the offer.
    node->handleCompletion(1, kPeer, false, std::nullopt);
    ASSERT_EQ(node->offers().size(), 1u);
    // The completion carries no name, so it has to be taken from the offer before that is removed.
    EXPECT_EQ(node->transfers()[0].name, "again");
    EXPECT_EQ(node->transfers()[0].direction, Direction::receive);
    node->handleCompletion(77, kPeer, true, std::nullopt);  // never seen: 0 of 0, empty name
    EXPECT_EQ(node->transfers()[1],
              (Transfer{77, kPeer, "", Direction::receive, 0, 0, TransferStatus::completed}));
}

TEST_F(FileDropNodeEvents, Selections) {
    node->handleSelection(kPeer, R"({"v":1,"id":9,"files":["a","b"]})");
    // A wrong version, and below it an id sent as a string instead of a number, make a selection
    // unusable: each is logged, and the delegate hears nothing.
    node->handleSelection(kPeer, R"({"v":0,"id":9,"files":[]})");
    node->handleSelection(kPeer, R"({"v":1,"id":"9","files":[]})");
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"selection 9 " + kPeer}));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"file selection from " + kPeer + " for offer 9: 2 file(s)",
                                        "unusable file selection from " + kPeer + "; ignoring",
                                        "unusable file selection from " + kPeer + "; ignoring"}));
}

TEST_F(FileDropNodeEvents, TotalsKeptWhenAReportHasNone) {
    node->handleProgress(6, kPeer, 0, 500, TransferStatus::pending);
    // A total of 0 means that none was given: the 500 from the first report has to stay while the
    // byte count moves on to 200.
    node->handleProgress(6, kPeer, 200, 0, TransferStatus::active);
    EXPECT_EQ(node->transfers()[0].totalBytes, 500u);
    EXPECT_EQ(node->transfers()[0].bytesTransferred, 200u);
    node->handleProgress(6, kPeer, 250, 0, TransferStatus::paused);
    EXPECT_EQ(node->transfers()[0].status, TransferStatus::paused) << "paused is not final";
}

TEST_F(FileDropNodeEvents, DelegateIsHeldWeakly) {
    // The fixture held the only strong reference, so this destroys the delegate; the node must
    // notice that and still update its own list.
    delegate.reset();
    node->handlePeerConnected(kPeer);
    EXPECT_EQ(node->peers().size(), 1u);
}

TEST(PeerNames, OnlyNamesThatStayBeneathTheirFolderAreSafe) {
    struct Case {
        std::string name;
        bool safe;
    };
    // What counts is a whole ".." component, not leading dots: "..m4a" and "..." pass, while
    // "a/.." is refused. Bytes above 0x7f have to pass, as in the accented name, although they are
    // negative where char is signed and a plain comparison with the space character would take
    // them for control characters. The name with a NUL needs its length given, or the string would
    // end at "a".
    const Case cases[] = {
        {"take 1.m4a", true},   {"", true},           {"..m4a", true},
        {"a/b.m4a", true},      {"...", true},        {"caf\xC3\xA9.m4a", true},
        {"..", false},          {"a/../../b", false}, {"a/..", false},
        {"/etc/passwd", false}, {"a\\b", false},      {std::string("a\0b", 3), false},
        {"line\nbreak", false}, {"bell\x07", false},  {"del\x7f", false},
        {"tab\t", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isSafePeerName(c.name), c.safe) << c.name;
}

TEST_F(FileDropNodeEvents, OfferWithAnUnsafeNameIsRefusedAndTakesItsManifest) {
    // Describes a file named like the later, harmless offer, so a manifest left pending would fit
    // that offer without looking wrong.
    node->handleManifest(kPeer, R"({"v":1,"files":[{"name":"x","size":1}],"total":1})");
    node->handleOffer(kPeer, 6, "../../.bashrc", 1, false);
    // A refused offer reaches neither the list nor the delegate; the log line is its only trace.
    EXPECT_TRUE(node->offers().empty());
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(lines.back(), "offer 6 from " + kPeer + " refused: unsafe name");

    // Comes from the same peer, so it would pick up the manifest if the refusal had not used it
    // up.
    node->handleOffer(kPeer, 7, "x", 1, false);
    ASSERT_EQ(node->offers().size(), 1u);
    EXPECT_FALSE(node->offers()[0].fileCount) << "the refused offer's manifest describes no other";
}

}  // namespace
}  // namespace filedrop
