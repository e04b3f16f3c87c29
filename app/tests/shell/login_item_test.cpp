// vell-test-labels: unit
#include "app/shell/login_item.h"

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a temporary folder, so that switching launch at login on and off
// writes there and not in the configuration of whoever runs the tests. The variable belongs to the
// whole process, so it has to be put back after each test.
class LoginItem : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = temp_.path();
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied before setenv runs, because the pointer from getenv may no longer be valid once
        // the variable changes.
        if (old) savedConfig_ = old;
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    void TearDown() override {
        // An empty saved value stands for a variable that was not set. Setting it to an empty
        // string instead would leave the process with a different environment than before.
        if (savedConfig_.empty()) {
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
        }
    }

    test_support::TempDir temp_;
    fs::path folder_;
    std::string savedConfig_;
};

TEST_F(LoginItem, ExecValueQuotedByTheDesktopEntryRules) {
    // Both strings are what the program sees after C++ has read them; the raw literals keep the
    // backslashes of the expected value countable.
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/brindlecast-vezare", "/usr/bin/brindlecast-vezare --login-item"},
        {"/opt/My Apps/vezare", R"("/opt/My Apps/vezare" --login-item)"},
        {"/opt/100%/vezare", "/opt/100%%/vezare --login-item"},
        // inside quotes " ` $ \ get a backslash, then every backslash is doubled for the value
        {"/opt/a\"b$c`d\\e/v", R"("/opt/a\\"b\\$c\\`d\\\\e/v" --login-item)"},
    };
    // The last row shows both steps on one character: the single backslash in the path becomes two
    // inside the quotes, and doubling for the value makes four.
    for (const auto& c : cases) EXPECT_EQ(bv::autostartExecValue(c.program), c.exec) << c.program;
}

// The steps build on each other: each one relies on the entry file the step before has left.
TEST_F(LoginItem, RegisterValidateSwitchOffAndUnregister) {
    fs::path program = "/opt/Brindlecast Vezare/brindlecast-vezare";
    EXPECT_FALSE(bv::launchAtLoginIsOn());
    // The result is an error that is empty on success, so false means it worked.
    ASSERT_FALSE(bv::setLaunchAtLogin(true, program));
    fs::path entry = bv::autostartEntryPath();
    EXPECT_EQ(entry.parent_path(), folder_ / "autostart");
    EXPECT_TRUE(bv::launchAtLoginIsOn());
    std::string report;
    // Needs the desktop-file-validate program on the machine. Its output is checked apart from its
    // exit code, so a remark printed with exit code 0 fails the test as well.
    EXPECT_EQ(test_support::run_program({"desktop-file-validate", entry.string()}, "", report), 0)
        << report;
    EXPECT_EQ(report, "");
    EXPECT_NE(test_support::read_whole_file(entry).find(
                  "Exec=\"/opt/Brindlecast Vezare/brindlecast-vezare\" "
                  "--login-item\n"),
              std::string::npos);

    // A user who switched the entry off in the desktop's settings sees it off.
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        // The temporary stream replaces the whole file and closes it at the end of the statement,
        // so the content is on disk before the next line reads it.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=x\nExec=x\n" << off;
        EXPECT_FALSE(bv::launchAtLoginIsOn()) << off;
    }
    // The entry left by the loop still exists, though it counts as off. Switching off has to
    // remove the file and not stop at finding it disabled.
    ASSERT_FALSE(bv::setLaunchAtLogin(false, program));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(bv::setLaunchAtLogin(false, program));  // already off: no error

    // A folder that cannot be made is an error for the caller.
    std::ofstream(folder_ / "blocked") << "file";
    // The configuration folder is now a path to a regular file, so no autostart folder can be
    // created below it.
    setenv("XDG_CONFIG_HOME", (folder_ / "blocked").c_str(), 1);
    EXPECT_TRUE(bv::setLaunchAtLogin(true, program));
}

// Only the program is exchanged; what follows it, spaces and quotes included, stays as written.
// The old program's quotes go with it, since the new path needs none.
TEST_F(LoginItem, LauncherEntryStartsTheGivenProgramWithItsArguments) {
    struct Case {
        const char* exec;
        const char* pointed;
    } cases[] = {
        {"Exec=/opt/vezare/brindlecast-vezare %U", "Exec=/v/current/brindlecast-vezare %U"},
        {"Exec=brindlecast-vezare", "Exec=/v/current/brindlecast-vezare"},
        {R"(Exec="/opt/My Apps/brindlecast-vezare" --x "a b")",
         R"(Exec=/v/current/brindlecast-vezare --x "a b")"},
        // a quoted program with an escaped quote inside, and a value escape for the space
        {R"(Exec="/opt/a\\"b/v" %f)", "Exec=/v/current/brindlecast-vezare %f"},
        {R"(Exec="/opt/My\sApps/v" %f)", "Exec=/v/current/brindlecast-vezare %f"},
        {"TryExec=/opt/vezare/brindlecast-vezare", "TryExec=/v/current/brindlecast-vezare"},
        {"Name=Exec=/opt/x", "Name=Exec=/opt/x"},
    };
    for (const auto& c : cases) {
        // The group header and the final newline are part of the comparison, so lines around the
        // changed one must come through untouched. A key counts only at the start of a line, as
        // the Name row shows.
        EXPECT_EQ(bv::launcherEntryWithProgram(std::string("[Desktop Entry]\n") + c.exec + "\n",
                                               "/v/current/brindlecast-vezare"),
                  std::string("[Desktop Entry]\n") + c.pointed + "\n")
            << c.exec;
    }
    // "%" starts a field code in Exec only; TryExec names the file as it is.
    EXPECT_EQ(bv::launcherEntryWithProgram("Exec=v %U\nTryExec=v\n", "/opt/100%/v"),
              "Exec=/opt/100%%/v %U\nTryExec=/opt/100%/v\n");
}

TEST_F(LoginItem, LaunchedAsLoginItemOnlyWithTheFlag) {
    const char* plain[] = {"vezare"};
    const char* login[] = {"vezare", "--login-item"};
    // One argument is longer than the flag and the other lacks its dashes, so only an exact match
    // may count.
    const char* other[] = {"vezare", "--login-items", "login-item"};
    EXPECT_FALSE(bv::launchedAsLoginItem(1, plain));
    EXPECT_TRUE(bv::launchedAsLoginItem(2, login));
    EXPECT_FALSE(bv::launchedAsLoginItem(3, other));
}

}  // namespace
