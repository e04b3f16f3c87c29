// vell-test-labels: threaded
// The hand-off with the model's default background runner: the batch is written on a thread of
// its own and its result handed back through the scheduler; a cancelled write leaves nothing.
#include "app/send/send_model.h"
#include "app/store/local_handoffs.h"

#include "app/tests/send/fake_send_node.h"
#include "app/tests/store/store_test_support.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "platform/manual_scheduler.h"

#include <gtest/gtest.h>

#include "test_support/wait.h"

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

TEST(LocalHandoffThreads, TheWriterComesBackToTheMainThread) {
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
    const fs::path inbox = fs::path(dir.path()) / "group" / "Inbox";
    SendModel::Options options;
    options.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "downloads",
                              fs::path(dir.path()) / "incoming"};
        return result;
    };
    LocalBrindlecast::Environment environment;
    environment.container = [&]() -> std::optional<fs::path> { return inbox.parent_path(); };
    environment.schemeHandler = [] {
        return std::optional<std::string>(LocalBrindlecast::companionIds()[0]);
    };
    environment.open = [](const std::string&, const std::string&) {};
    options.local = std::make_shared<LocalBrindlecast>(environment);
    {
        SendModel model(library, node, browser, main, settings, options);
        auto until = [&](auto done) {
            return test_support::wait_until(
                [&] {
                    main.runPending();
                    return done();
                },
                20s);
        };
        auto batches = [&] {
            size_t n = 0;
            if (fs::exists(inbox))
                for ([[maybe_unused]] const auto& e : fs::directory_iterator(inbox)) ++n;
            return n;
        };
        // A first hand-off cancelled while its writer runs, then one that goes through.
        model.present(library.items(), SendModelContext::manual);
        model.chooseLocal();
        model.cancel();
        model.present(library.items(), SendModelContext::manual);
        model.chooseLocal();
        ASSERT_TRUE(until([&] { return model.phase().kind == SendPhase::Kind::awaitingAccept; }));
        const auto stored = readLocalHandoffs(settings);
        ASSERT_EQ(stored.size(), 1u);
        // The cancelled write leaves nothing behind; the awaited batch stays until taken.
        EXPECT_TRUE(until([&] { return batches() == 1; }));
        fs::remove_all(inbox / stored.begin()->first);
        main.advance(500ms);
        EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent)));
    }
    main.runPending();
    RecordingKeyProvider::useShared(nullptr);
}

}  // namespace
}  // namespace bv
