// vell-test-labels: threaded nosan needs-netns
// nosan: libdbus (inside the Avahi client) trips ThreadSanitizer's lock-order check, as in the
// file-drop module's Avahi tests.
// The send model against the real library: a receiver node announced through a real
// avahi-daemon, which runs on a private system bus inside network, mount and PID namespaces
// that this test creates and removes again. The announcement names a host record of
// 127.0.0.1, where the receiver listens, so both nodes stay on loopback.
#include "app/send/send_model.h"

#include "app/tests/send/send_fixture.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/tests/child_process.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/wire_contract.h"
#include "test_support/files.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using filedrop::testing::Child;
using filedrop::testing::fileExists;
using filedrop::testing::findProgram;
using test_support::read_whole_file;

// gtest builds a new object for each test, so the temporary directory, library and scheduler
// inherited from SendFixture are fresh and go away with the test.
class SendEndToEnd : public ::testing::Test, public testing::SendFixture {};

// The whole path runs on real pieces: two recordings are sealed and listed, the receiver is
// published over Avahi, the model finds and dials it, and both the receiver's files and the
// sender's books are checked. Missing root rights or tools skip the test instead of failing it.
TEST_F(SendEndToEnd, TwoSealedRecordingsOfferedTheReceiverTakesOne) {
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    std::map<std::string, std::string> tools;
    for (const char* name :
         {"unshare", "ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish"}) {
        tools[name] = findProgram(name);
        if (tools[name].empty()) GTEST_SKIP() << name << " is not installed";
    }
    const std::string script = test_support::source_dir() + "/filedrop/tests/avahi_netns.sh";
    // The shell becomes the first process of the new PID namespace. --kill-child kills it when
    // unshare dies, and the kernel then ends everything else in that namespace, so no daemon
    // outlives the test.
    Child namespaces({tools["unshare"], "--net", "--mount", "--pid", "--fork", "--kill-child",
                      "--mount-proc", "/bin/sh", script, dir.path()},
                     dir.file("namespace.log"));
    // The script reports through one of two marker files. If neither appears in 20 s the wait
    // simply ends, and the check for "ready" below turns that into a skip as well.
    test_support::wait_until(
        [&] { return fileExists(dir.file("ready")) || fileExists(dir.file("failed")); }, 20s);
    if (!fileExists(dir.file("ready"))) {
        GTEST_SKIP() << "cannot set up a network namespace with avahi-daemon: "
                     << read_whole_file(dir.file("failed"))
                     << read_whole_file(dir.file("namespace.log"));
    }
    const std::string bus = "unix:path=" + dir.file("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    // Unsets the variable on each way out, including the return that a failed ASSERT makes. As it
    // is declared before the backend, it is destroyed after it.
    struct RestoreBus {
        ~RestoreBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restoreBus;

    // The library: two sealed recordings.
    const RecordingKey key = keys.provider.recordingKey().value();
    fs::create_directories(folder);
    const std::string alphaAudio = testing::randomAudio(300'000, 1),
                      betaAudio = testing::randomAudio(700'000, 2);
    testing::writeContainer(folder / "combined-call-a.bcrecording", key, "combined-call-a.m4a",
                            currentDate(), alphaAudio);
    testing::writeContainer(folder / "combined-call-b.bcrecording", key, "combined-call-b.m4a",
                            currentDate(), betaAudio);
    // The library was built with the fixture, before the folder existed, so it has to list again
    // before the renames can find the files.
    library.refresh();
    // The title gives the offered file its name: the receiver below asks for "Beta.m4a", not for
    // the name inside the container.
    library.rename(folder / "combined-call-a.bcrecording", "Alpha");
    library.rename(folder / "combined-call-b.bcrecording", "Beta");
    ASSERT_EQ(library.items().size(), 2u);

    // The receiver: answers the folder offer with "select" of Beta, accepts the file offer.
    filedrop::testing::Companion receiver(dir.file("receiver"));
    receiver.selectFromFolders({"Beta.m4a"});
    receiver.acceptFiles();
    Child address({tools["avahi-publish"], "-a", "-R", "vezare-receiver.local", "127.0.0.1"},
                  dir.file("publish-address.log"));
    // The TXT entries come back in later checks: pid as the peer id, dn and dt as the device name
    // and type booked with the delivery.
    Child service({tools["avahi-publish"], "-s", "-H", "vezare-receiver.local", "Receiver",
                   "_zelphor._tcp", std::to_string(receiver.port()), "pid=" + receiver.id(),
                   "dn=Ana's Phone", "dt=iphone", "v=1"},
                  dir.file("publish-service.log"));

    // The sender.
    ASSERT_FALSE(settings.setString(kDeviceNameKey, "Studio"));
    // The objects from here on build on those above them. Locals are destroyed in reverse order,
    // so the model goes before the browser and the browser before its backend.
    auto fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node(fileDrop);
    filedrop::AvahiDnsSd backend;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, backend, main);
    SendModel model(library, keys.provider, node, browser, main, settings, options());

    model.present(library.items(), SendModelContext::manual);
    ASSERT_EQ(model.startError(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return !browser.devices().empty(); }))
        << read_whole_file(dir.file("avahi.log"))
        << read_whole_file(dir.file("publish-service.log"));
    const filedrop::DiscoveredDevice device = browser.devices()[0];
    EXPECT_EQ(device.host, "127.0.0.1");
    EXPECT_EQ(device.peerId, receiver.id());

    model.chooseDevice(device);
    // One wait covers staging, dial, first offer, the receiver's choice, the second offer and the
    // transfer, all within pumpUntil's default 15 s.
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == SendPhase::Kind::finished; }))
        << "phase " << static_cast<int>(model.phase().kind);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent)));
    EXPECT_EQ(model.receiverPeerId(), receiver.id());
    EXPECT_EQ(model.sentCount(), 1);

    // Two manifests: both files with their digests, then Beta alone with its digest.
    auto manifests = receiver.manifests();
    ASSERT_EQ(manifests.size(), 2u);
    auto first = filedrop::Manifest::decode(manifests[0]);
    auto second = filedrop::Manifest::decode(manifests[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->files.size(), 2u);
    ASSERT_EQ(second->files.size(), 1u);
    EXPECT_EQ(second->files[0].name, "Beta.m4a");
    // sha256Hex reads a file, so the plain audio is written out to get the digest expected for the
    // decrypted recording, not for its container.
    testing::writeFile(dir.file("beta-plain"), betaAudio);
    EXPECT_EQ(second->files[0].sha256, sha256Hex(dir.file("beta-plain")));

    EXPECT_EQ(read_whole_file(receiver.receivedPath("Beta.m4a")), betaAudio);
    EXPECT_FALSE(fileExists(receiver.receivedPath("Alpha.m4a")));
    for (const RecordingItem& item : library.items()) {
        if (item.title == "Beta") {
            EXPECT_EQ(item.status, DeliveryStatus::sent);
            ASSERT_EQ(item.deliveries.size(), 1u);
            EXPECT_EQ(item.deliveries[0].device, "Ana's Phone");
            EXPECT_EQ(item.deliveries[0].deviceType, "iphone");
        } else {
            EXPECT_EQ(item.status, DeliveryStatus::waiting) << item.title;
            EXPECT_TRUE(item.deliveries.empty());
        }
    }
    EXPECT_TRUE(fs::is_empty(fs::path(dir.path()) / "data" / "outbox"))
        << "no plain copy stays behind";
    // The node is stopped while the model, browser and backend, declared after it, still exist.
    fileDrop->stop();
}

}  // namespace
}  // namespace bv
