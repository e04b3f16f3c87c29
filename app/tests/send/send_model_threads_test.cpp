// vell-test-labels: threaded
// The send model with its default background runner: staging and digests on threads of their
// own, their results handed back through the scheduler.
#include "app/send/send_model.h"

#include "app/tests/send/fake_send_node.h"
#include "app/tests/store/store_test_support.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "platform/manual_scheduler.h"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

TEST(SendModelThreads, StagingAndDigestsComeBackToTheMainThread) {
    libvell::testing::TempDir dir;
    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider(secrets);
    RecordingKeyProvider::useShared(&provider);
    const RecordingKey key = provider.recordingKey().value();
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directories(folder);
    testing::writeContainer(folder / "combined-call-a.bcrecording", key, "a.m4a", currentDate(),
                            std::string(300'000, 'a'));
    testing::writeFile(folder / "combined-call-b.m4a", std::string(200'000, 'b'));

    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "ledger.json", main, probe,
        [](std::function<void()> job) { job(); });
    platform::FakeSettingsStore settings;
    testing::FakeSendNode node;
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser("_zelphor._tcp", "local.", dnsSd, main);
    SendModel::Options options;
    options.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "downloads",
                              fs::path(dir.path()) / "incoming"};
        return result;
    };
    {
        SendModel model(library, node, browser, main, settings, options);
        const std::string phone(64, 'a');
        node.connectPeer(phone);
        auto until = [&](auto done) {
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                main.runPending();
                std::this_thread::sleep_for(1ms);
            }
            return done();
        };
        // A first attempt cancelled while its threads run, then one that goes through.
        model.present(library.items(), SendModelContext::manual);
        model.choose({"10.0.0.7", 9, phone, "Phone", DeviceKind::iphone, false, false});
        model.cancel();
        model.present(library.items(), SendModelContext::manual);
        model.choose({"10.0.0.7", 9, phone, "Phone", DeviceKind::iphone, false, false});
        ASSERT_TRUE(until([&] { return model.phase().kind == SendPhase::Kind::awaitingAccept; }));
        ASSERT_EQ(node.manifests.size(), 1u);
        ASSERT_TRUE(node.manifests[0].hashes);
        EXPECT_EQ(node.manifests[0].hashes->size(), 2u);
        model.transferFinished(node.offers[0].id, phone, true);
        EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent)));
        // The cancelled attempt's late staging leaves nothing behind.
        EXPECT_TRUE(until([&] { return fs::is_empty(fs::path(dir.path()) / "data" / "outbox"); }));
    }
    main.runPending();
    RecordingKeyProvider::useShared(nullptr);
}

}  // namespace
}  // namespace bv
