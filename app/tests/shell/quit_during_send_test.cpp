// vell-test-labels: integration threaded
// The application's windows, quit rule and termination signals around the real library, send
// model and file-drop node, in a process of their own: a send to a receiver on loopback that
// never answers the offer is under way, with its window open, when the process gets SIGTERM.
// The process must end soon, and leave the recording and the ledger as they were.
#include "app/ports/send_model_port.h"
#include "app/send/send_model.h"
#include "app/send/send_node.h"
#include "app/shell/qt_scheduler.h"
#include "app/shell/send_window.h"
#include "app/shell/termination_signals.h"
#include "app/shell/updater.h"
#include "app/shell/vezare_app.h"
#include "app/store/library/recording_library.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/views/main/main_view.h"
#include "filedrop/file_drop_node.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "filedrop/wire_contract.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

// Two tests act as child and parent. The parent starts this same executable again with a filter
// that picks the disabled test, and passes the folder and the receiver's address in BV_QUIT_ROOT
// and BV_QUIT_RECEIVER. The child answers through a file named offered, its exit status and its
// log; the parent waits for the file, sends SIGTERM, times the exit and then inspects the folder.
// The path helpers below are used on both sides, so the two processes agree on where things lie.
// POSIX leaves it to the program to declare environ, which the parent copies for the child.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using test_support::read_whole_file;

constexpr const char* kRecording = "combined-call-2026-01-05-10-00-00.m4a";

fs::path recordingsFolder(const fs::path& root) {
    return root / "Recordings";
}
fs::path ledgerFile(const fs::path& root) {
    return root / "transfer-state.json";
}
fs::path dataFolder(const fs::path& root) {
    return root / "data";
}

// The application, composed as it is at launch but with a fake recorder (idle), no DNS-SD and
// throw-away folders; it sends the recording to BV_QUIT_RECEIVER and says "offered" in
// <root>/offered once the offer is out and the send window shows. Run by the test below.
TEST(QuitDuringSend, DISABLED_Application) {
    const char* rootText = std::getenv("BV_QUIT_ROOT");
    const char* receiver = std::getenv("BV_QUIT_RECEIVER");
    // Without both variables the test fails here, so it cannot run usefully by itself even when
    // disabled tests are enabled.
    ASSERT_TRUE(rootText && receiver);
    const fs::path root(rootText);
    // New threads inherit the signal mask of the thread that creates them. One created earlier
    // could still take SIGTERM with its default action, which would kill the process before the
    // quit rule had a say.
    TerminationSignals::blockInThisThread();  // before any thread exists
    test::qtApplication();

    QtScheduler scheduler;
    testing::TestKeys keys;
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{recordingsFolder(root), {}};
        },
        ledgerFile(root), scheduler, keys.provider);
    ASSERT_TRUE(test::waitUntil([&] { return !library.isListing(); }));  // read on workers
    ASSERT_EQ(library.items().size(), 1u);
    // The new title also gives the parent something to look for: it must still read "Weekly call"
    // after the process has ended.
    library.rename(library.items()[0].url, "Weekly call");  // the ledger has an entry
    auto fileDrop = filedrop::FileDropNode::create(scheduler);
    FileDropSendNode sendNode(fileDrop);
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, dnsSd, scheduler);
    SendModel::Options sendOptions;
    // All three folders lie under root, so the parent can look into the outbox once this process
    // is gone.
    sendOptions.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {dataFolder(root), root / "downloads", root / "incoming"};
        return result;
    };
    platform::FakeSettingsStore settings;
    ASSERT_FALSE(settings.setString(kDeviceNameKey, "Studio"));
    SendModel sendModel(library, keys.provider, sendNode, browser, scheduler, settings,
                        sendOptions);
    SendModelPort send(sendModel, library);
    test::FakeRecorder recorder;
    test::FakeDialogs dialogs;
    Updater updater(UpdateConfig{}, settings, dialogs);
    VezareApp app(recorder, send, updater, dialogs, VezareApp::Options{});
    // The handler holds app by reference. Being declared after app, the object is destroyed before
    // it.
    TerminationSignals termination([&app](int) { app.quitCoordinator().requestTermination(); });
    ASSERT_TRUE(termination.isActive());
    app.start();

    bool said = false;
    // Runs on each change of the send model but writes the file once, at the first change that
    // finds the offer waiting for an answer and the window visible. The parent sends its signal on
    // the strength of this file, so writing it earlier would test a quit with no send under way.
    auto subscription = sendModel.changes().subscribe([&] {
        if (said || sendModel.phase().kind != SendPhase::Kind::awaitingAccept ||
            !app.sendWindow().isVisible())
            return;
        said = true;
        std::ofstream(root / "offered") << "offered\n";
    });
    sendModel.present(library.items(), SendModelContext::manual);
    sendModel.setManualAddress(receiver);
    sendModel.connectToAddress();
    // The event loop is expected to run until the parent's SIGTERM leads to a quit. A failed check
    // here or above turns into a nonzero exit status, which the parent tests.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(said);
}

TEST(QuitDuringSend, TerminationWhileTheReceiverNeverAnswersEndsTheProcessSoon) {
    test_support::TempDir dir;
    const fs::path root(dir.path());
    fs::create_directories(recordingsFolder(root));
    std::string audio(400'000, '\0');
    // Fills the file with varied, repeatable bytes, so that a changed or shifted part would show
    // in the comparison at the end. The cast keeps bits 24 to 31 of the product: i = 1 gives
    // 0x9E3779B1 and so the byte 0x9E, i = 2 gives 0x3C.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 2654435761u >> 24);
    testing::writeFile(recordingsFolder(root) / kRecording, audio);
    filedrop::testing::Companion receiver(dir.file("receiver"));  // answers no offer

    char self[4096];
    // readlink() adds no terminator, hence the one byte kept free for the zero written at self[n].
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=QuitDuringSend.DISABLED_Application"};
    std::vector<std::string> env = {
        "BV_QUIT_ROOT=" + root.string(),
        "BV_QUIT_RECEIVER=127.0.0.1:" + std::to_string(receiver.port()),
        "HOME=" + root.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "share").string(),
    };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The child gets its own values for these three, so the inherited ones are left out; with
        // two entries of one name, which one counts would be unclear. rfind(name, 0) == 0 tests
        // for a prefix.
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="})
            replaced = replaced || entry.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    // These pointers lead into the strings of args and env, so neither vector may change between
    // here and the spawn.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir.file("application.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open action, since actions run in the order added: standard error then joins
    // the log instead of the parent's output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn() returns the error number itself, so 0 is the success value.
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    // A status of -1 means the child has not been reaped. Once waitpid() has stored its status,
    // the first half answers, because a second waitpid() for the same pid would fail and look like
    // a process still running.
    auto ended = [&] { return status >= 0 || ::waitpid(pid, &status, WNOHANG) == pid; };
    // A failed ASSERT leaves the test early; the destructor then kills and reaps the child so that
    // it does not outlive the test.
    struct Reaper {
        pid_t pid;
        std::function<bool()> ended;
        ~Reaper() {
            if (ended()) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid, ended};

    // Both sides must agree: the child has reported the offer with its window open, and the
    // receiver has really got it.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return fs::exists(root / "offered") && !receiver.offers().empty(); }, 30s))
        << read_whole_file(log);
    // Read after the child's rename has reached the ledger and before the signal, so any later
    // difference comes from the quit.
    const std::string ledgerBefore = read_whole_file(ledgerFile(root).string());

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The wait allows far more than the 5 s demanded below, so a slow exit is reported with its
    // measured time.
    ASSERT_TRUE(test_support::wait_until(ended, 30s)) << read_whole_file(log);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    // Death by the signal itself would make WIFEXITED false, so this asks for an orderly quit as
    // well as for passed checks in the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_whole_file(log);

    // The recording and the ledger are as they were; nothing was booked, no plain copy stays.
    EXPECT_EQ(read_whole_file((recordingsFolder(root) / kRecording).string()), audio);
    EXPECT_EQ(read_whole_file(ledgerFile(root).string()), ledgerBefore);
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    testing::TestKeys keys;
    // Jobs run inline here, so the list can be checked right after construction without running
    // the scheduler.
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{recordingsFolder(root), {}};
        },
        ledgerFile(root), main, keys.provider, probe, [](std::function<void()> job) { job(); });
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].title, "Weekly call");
    EXPECT_EQ(library.items()[0].status, DeliveryStatus::waiting);
    EXPECT_TRUE(library.items()[0].deliveries.empty());
    const fs::path outbox = dataFolder(root) / "outbox";
    // The outbox may not have been created at all. That is tested first because is_empty() throws
    // for a path that does not exist.
    EXPECT_TRUE(!fs::exists(outbox) || fs::is_empty(outbox));
}

}  // namespace
}  // namespace bv
