// vell-test-labels: integration
// The hand-off through the desktop's own registry: a stand-in companion app is installed in a
// throw-away home, made the default handler of the "brindlecast" scheme with xdg-mime, started
// by the real launcher, and takes the batch as the companion does.
#include "app/send/local_brindlecast.h"
#include "app/send/local_handoffs.h"
#include "app/send/send_model.h"

#include "app/tests/send/fake_send_node.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "platform/desktop/url_handlers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using test_support::read_whole_file;
using test_support::run_program;
using test_support::TempDir;
using Kind = SendOutcome::Kind;

// Takes the batch the import link names when the file "take" exists beside it.
// Whether to take the batch is settled before the link is recorded as opened: a test that saw
// it opened may change "take" for the next run without this one seeing the change.
const char* kCompanionScript = R"(#!/bin/sh
take=no
[ -f "$COMPANION_DIR/take" ] && take=yes
echo "$1" >> "$COMPANION_DIR/opened"
[ "$take" = yes ] || exit 0
id="${1#brindlecast://import?batch=}"
inbox="$XDG_DATA_HOME/group.com.morvane.brindlecast/Inbox"
cp -r "$inbox/$id" "$COMPANION_DIR/taken-$id" && rm -r "$inbox/$id"
)";

bool waitFor(const std::function<bool()>& condition) {
    return test_support::wait_until(condition, 15s);
}

class LocalHandoffDesktopTest : public ::testing::Test, public testing::SendFixture {
  public:
    static void SetUpTestSuite() {
        // Before anything reads the XDG folders (the launcher keeps them for the process).
        home = new TempDir;
        const fs::path h = home->path();
        for (const char* sub : {".local/share/applications", ".config", "sys", "etc", "companion"})
            fs::create_directories(h / sub);
        ::setenv("HOME", h.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (h / "sys").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (h / "etc").c_str(), 1);
        ::setenv("COMPANION_DIR", (h / "companion").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        const fs::path script = h / "companion/fake-companion";
        testing::writeFile(script, kCompanionScript);
        fs::permissions(script, fs::perms::owner_all);
        desktopFile = h / ".local/share/applications/com.morvane.brindle-cast.desktop";
        testing::writeFile(desktopFile,
                           "[Desktop Entry]\nType=Application\nName=Brindlecast\n"
                           "Exec=" +
                               script.string() +
                               " %u\nMimeType=x-scheme-handler/brindlecast;\n"
                               "NoDisplay=true\n");
    }
    static void TearDownTestSuite() { delete home; }

    void SetUp() override {
        fs::create_directories(folder);
        testing::writeFile(folder / "combined-call-1.m4a", "first audio");
        testing::writeFile(folder / "combined-call-2.m4a", "second audio");
        library.refresh();
        ASSERT_EQ(library.items().size(), 2u);
        for (const RecordingItem& item : std::vector<RecordingItem>(library.items()))
            library.rename(item.url, "Call");
    }
    // Hands the batch over and returns its id, read from the link the companion was opened
    // with. A companion that takes the batch at once may do so before the model's first check,
    // which then finds it taken: the model has finished as sent and nothing is stored.
    std::string handOver() {
        const size_t launches = openedLinks().size();
        model.present(library.items(), SendModelContext::manual);
        EXPECT_TRUE(model.localAvailable());
        model.chooseLocal();
        for (auto& job : std::exchange(jobs, {})) job();
        main.runPending();
        if (!waitFor([&] { return openedLinks().size() > launches; })) return {};
        const std::string link = openedLinks().back();
        const std::string prefix = "brindlecast://import?batch=";
        EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
        const std::string id = link.substr(prefix.size());
        const auto stored = readLocalHandoffs(settings);
        if (model.phase() == SendPhase::finished(SendOutcome::of(Kind::sent))) {
            EXPECT_TRUE(stored.empty());
        } else {
            EXPECT_EQ(model.phase().kind, SendPhase::Kind::awaitingAccept);
            EXPECT_EQ(stored.size(), 1u);
            EXPECT_TRUE(stored.count(id));
        }
        return id;
    }
    static std::vector<std::string> openedLinks() {
        std::vector<std::string> links;
        std::istringstream lines(read_whole_file(companion() / "opened"));
        for (std::string line; std::getline(lines, line);) links.push_back(line);
        return links;
    }
    static fs::path companion() { return fs::path(home->path()) / "companion"; }
    static fs::path inbox() {
        return fs::path(home->path()) / ".local/share/group.com.morvane.brindlecast/Inbox";
    }
    SendModel::Options modelOptions() {
        SendModel::Options o = options();
        o.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        o.local = std::make_shared<LocalBrindlecast>(LocalBrindlecast::standardEnvironment());
        return o;
    }

    static inline TempDir* home = nullptr;
    static inline fs::path desktopFile;
    testing::FakeSendNode node;
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{"_zelphor._tcp", "local.", dnsSd, main};
    std::vector<std::function<void()>> jobs;
    SendModel model{library, keys.provider, node, browser, main, settings, modelOptions()};
};

TEST_F(LocalHandoffDesktopTest, TheRegisteredCompanionTakesTheBatchOrTakesItLater) {
    std::string output;
    ASSERT_EQ(run_program({"desktop-file-validate", desktopFile.string()}, "", output), 0);
    EXPECT_EQ(output, "");
    ASSERT_EQ(run_program({"xdg-mime", "default", "com.morvane.brindle-cast.desktop",
                           "x-scheme-handler/brindlecast"},
                          "", output),
              0);
    ASSERT_EQ(
        run_program({"xdg-mime", "query", "default", "x-scheme-handler/brindlecast"}, "", output),
        0);
    EXPECT_EQ(output, "com.morvane.brindle-cast.desktop\n");
    EXPECT_EQ(platform::defaultApplicationForScheme("brindlecast"),
              std::optional<std::string>("com.morvane.brindle-cast.desktop"));

    // Taken at once: sent at the next check.
    testing::writeFile(companion() / "take", "");
    const std::string taken = handOver();
    ASSERT_FALSE(taken.empty());
    ASSERT_TRUE(waitFor([&] { return !fs::exists(inbox() / taken); }));
    EXPECT_EQ(read_whole_file(companion() / "opened"),
              "brindlecast://import?batch=" + taken + "\n");
    const fs::path copy = companion() / ("taken-" + taken);
    EXPECT_EQ(
        read_whole_file(copy / "Call.m4a").size() + read_whole_file(copy / "Call (2).m4a").size(),
        std::string("first audio").size() + std::string("second audio").size());
    EXPECT_NE(read_whole_file(copy / "batch.json").find("\"Brindlecast Vezare on this Mac\""),
              std::string::npos);
    main.advance(500ms);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::sent)));

    // Not taken within the wait: handed over, then booked once the user imports it.
    fs::remove(companion() / "take");
    const std::string later = handOver();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(model.phase().kind, SendPhase::Kind::awaitingAccept);
    main.advance(20s);
    EXPECT_EQ(model.phase(), SendPhase::finished(SendOutcome::of(Kind::handedOver)));
    EXPECT_TRUE(fs::exists(inbox() / later / "batch.json"));
    struct stat info {};
    ASSERT_EQ(::stat((inbox() / later).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    testing::writeFile(companion() / "take", "");
    ASSERT_EQ(run_program({(companion() / "fake-companion").string(),
                           "brindlecast://import?batch=" + later},
                          "", output),
              0);
    main.advance(5s);
    EXPECT_TRUE(readLocalHandoffs(settings).empty());
    for (const RecordingItem& item : library.items()) EXPECT_EQ(item.deliveries.size(), 2u);
}

}  // namespace
}  // namespace bv
