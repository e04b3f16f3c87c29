// vell-test-labels: unit
// The programs the application starts (a settings program, the new version after an update, an
// application for a link) begin as any program does: no signal blocked, none ignored. The
// application blocks the termination signals in every thread (they come through a signalfd) and
// its sound library ignores SIGPIPE; a child that kept either would not end on SIGTERM, or
// would not end when the reader of its output goes.
#include "app/shell/termination_signals.h"
#include "app/shell/update_install.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/shell/signal_state.h"
#include "app/views/recorder/settings_links.h"
#include "platform/desktop/url_handlers.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <pthread.h>

namespace {
namespace fs = std::filesystem;
using bv::test::expectDefaultSignals;
using test_support::read_whole_file;

class ChildSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        root_ = folder_.path();
        for (const char* variable :
             {"PATH", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "BV_SIGNAL_REPORT_FILE"}) {
            const char* old = std::getenv(variable);
            saved_.push_back({variable, old ? std::optional<std::string>(old) : std::nullopt});
        }
        fs::create_directories(root_ / "bin");
        setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("BV_SIGNAL_REPORT_FILE", report_.c_str(), 1);
        // As the application's main() and its sound library leave every thread.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_), 0);
        bv::TerminationSignals::blockInThisThread();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &ignore, &pipe_), 0);
    }
    void TearDown() override {
        sigaction(SIGPIPE, &pipe_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        for (const auto& [variable, value] : saved_) {
            if (value)
                setenv(variable.c_str(), value->c_str(), 1);
            else
                unsetenv(variable.c_str());
        }
    }

    // A program at `path` that writes its signal state as it began to report_, and ends.
    fs::path reportingProgram(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::create_symlink(BV_SIGNAL_REPORT, path);
        return path;
    }
    // The child's signal state once it has written it.
    std::string childStatus() {
        EXPECT_TRUE(bv::test::waitUntil([&] { return fs::exists(report_); }, 60000))
            << "the program did not start";
        return read_whole_file(report_.string());
    }

    test_support::TempDir folder_;
    fs::path root_;
    fs::path report_ = fs::path(folder_.path()) / "child-status";
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    sigset_t mask_{};
    struct sigaction pipe_ {};
};

TEST_F(ChildSignals, ASettingsProgram) {
    reportingProgram(root_ / "bin/pavucontrol");
    bv::openSettingsLink(bv::SettingsLink::microphone);
    expectDefaultSignals(childStatus());
}

TEST_F(ChildSignals, TheNewVersionAfterAnUpdate) {
    const fs::path versions = root_ / "data/Versions";
    fs::create_directories(versions / "1.0.0");
    reportingProgram(versions / "1.1.0" / bv::kProgramName);
    bv::UpdateInstallation installation(
        bv::UpdateInstallation::Places{versions, versions / "1.0.0", versions / "1.1.0"});
    installation.start();
    expectDefaultSignals(childStatus());
}

TEST_F(ChildSignals, AnApplicationForALink) {
    const fs::path program = reportingProgram(root_ / "bin/open-link");
    fs::create_directories(root_ / "data/applications");
    std::ofstream(root_ / "data/applications/bv-test-open-link.desktop")
        << "[Desktop Entry]\nType=Application\nName=Open link\nExec=" << program.string()
        << " %u\n";
    std::string error;
    ASSERT_TRUE(platform::openUrlWithApplication("bv-test-open-link.desktop",
                                                 "https://example.org/", error))
        << error;
    expectDefaultSignals(childStatus());
}

}  // namespace
