// vell-test-labels: needs-dbus
// The recording key through a real Secret Service: each case re-runs this executable inside its
// own `dbus-run-session` with a throw-away HOME, where it starts gnome-keyring-daemon itself.
#include "app/store/container/recording_key.h"

#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {
using test_support::run_program;
using test_support::TempDir;

// Carries the mode from runChild to the re-run executable. Parent cases skip whenever it is set
// and child cases skip unless it holds their own mode, so a plain run of all tests does its work
// through the parents and a child can't start further children.
const char* kChildVariable = "BV_KEYRING_TEST_CHILD";

bool childMode(const char* mode) {
    const char* value = std::getenv(kChildVariable);
    return value && std::string(value) == mode;
}

// Tries each PATH entry in turn. For "/usr/bin:/bin" (13 characters) the first entry ends at 8 and
// the next starts at 9; no colon follows, so its end becomes 13, start becomes 14 and the loop
// stops.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool haveTools() {
    return onPath("dbus-run-session") && onPath("gnome-keyring-daemon") && onPath("secret-tool");
}

// Runs one child case in a private session bus and expects it to pass. `busConfig`, when given,
// replaces the session bus's configuration.
void runChild(const char* mode, const char* filter, const std::string& busConfig = {}) {
#if defined(__SANITIZE_THREAD__)
    // libsecret runs GDBus threads in uninstrumented glib, whose allocator ThreadSanitizer
    // cannot follow: every run reports races inside g_slice.
    GTEST_SKIP() << "libsecret's glib threads are not instrumented for ThreadSanitizer";
#endif
    // The skip returns from this helper only, which is enough because each parent case has nothing
    // left to do after calling it.
    if (!haveTools())
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool missing";
    TempDir home;
    std::filesystem::create_directory(home.file("run"));
    // The runtime directory holds the session's sockets, so it is kept to its owner alone, as
    // XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(home.file("run"), std::filesystem::perms::owner_all);
    // Resolved through /proc, so the child finds this same binary whatever the working directory
    // or argv[0] was.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> session = {"dbus-run-session"};
    if (!busConfig.empty()) {
        // The temporary stream closes at the end of this statement, so the configuration is fully
        // on disk before dbus-run-session reads it.
        std::ofstream(home.file("bus.conf")) << busConfig;
        session.push_back("--config-file=" + home.file("bus.conf"));
    }
    // The locked keyring's unlock prompt must reach no screen: nobody would answer it there.
    std::vector<std::string> command = {"--",
                                        "env",
                                        "HOME=" + home.path(),
                                        "XDG_DATA_HOME=" + home.file("data"),
                                        "XDG_CONFIG_HOME=" + home.file("config"),
                                        "XDG_RUNTIME_DIR=" + home.file("run"),
                                        "DISPLAY=",
                                        "WAYLAND_DISPLAY=",
                                        std::string(kChildVariable) + "=" + mode,
                                        self,
                                        std::string("--gtest_filter=") + filter};
    // Options of dbus-run-session must stand before the "--" that opens the command, so the
    // command is appended only after the optional --config-file.
    session.insert(session.end(), command.begin(), command.end());
    std::string out;
    int status = run_program(session, "", out);
    EXPECT_EQ(status, 0) << out;
    // Exit status 0 is not proof enough: GoogleTest also returns 0 when the filter matches nothing
    // or the case skips itself, and then reports 0 tests passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// With `unlock`, the daemon takes the password from standard input and, in a fresh HOME, creates
// the login keyring with it. Without it the service runs but has no keyring to store into, which
// the uninitialised case relies on.
void startKeyring(bool unlock) {
    std::string out;
    if (unlock) {
        ASSERT_EQ(run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                              "test-password", out),
                  0);
    }
    ASSERT_EQ(run_program({"gnome-keyring-daemon", "--start", "--components=secrets"}, "", out), 0);
}

TEST(RecordingKeyKeyring, UnlockedKeyringKeepsOneKeyReadableBySecretTool) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "parent case";
    runChild("unlocked", "RecordingKeyKeyringChild.Unlocked");
}

TEST(RecordingKeyKeyring, UninitialisedKeyringNeverMintsAKey) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "parent case";
    runChild("uninitialised", "RecordingKeyKeyringChild.Uninitialised");
}

TEST(RecordingKeyKeyring, LockedKeyringIsNamedAsSuch) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "parent case";
    runChild("locked", "RecordingKeyKeyringChild.Locked");
}

// A session bus that can start no Secret Service: no keyring is installed.
TEST(RecordingKeyKeyring, AbsentKeyringServiceIsNamedAsSuch) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "parent case";
    // This configuration names no service directories, so the bus has nothing to activate. With
    // the usual session configuration, a request for the Secret Service could start a keyring
    // daemon installed on the machine.
    runChild("absent", "RecordingKeyKeyringChild.Absent",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
             "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
}

TEST(RecordingKeyKeyringChild, Locked) {
    if (!childMode("locked")) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring(true);
    platform::LibsecretStore store;
    // The key has to be stored while the keyring is open, so that the later failure comes from the
    // lock and not from a missing item.
    ASSERT_TRUE(bv::RecordingKeyProvider(store).recordingKey());
    std::string out;
    // Locking needs no prompt, unlike unlocking.
    ASSERT_EQ(run_program({"timeout", "20", "gdbus", "call", "--session", "--dest",
                           "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                           "--method", "org.freedesktop.Secret.Service.Lock",
                           "['/org/freedesktop/secrets/collection/login']"},
                          "", out),
              0)
        << out;
    // A new provider is needed here: one that already handed out the key would serve it from
    // memory and not notice the lock.
    auto key = bv::RecordingKeyProvider(store).recordingKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, platform::kSecretCollectionLocked);
    EXPECT_NE(key.error().description().find("the keyring is locked"), std::string::npos)
        << key.error().description();
}

// No keyring is started here, and the bus can't start one on demand, so the lookup finds nobody to
// ask.
TEST(RecordingKeyKeyringChild, Absent) {
    if (!childMode("absent")) GTEST_SKIP() << "runs inside its own session bus only";
    platform::LibsecretStore store;
    auto key = bv::RecordingKeyProvider(store).recordingKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, platform::kSecretServiceUnavailable);
    EXPECT_NE(key.error().description().find("no keyring service is running"), std::string::npos)
        << key.error().description();
}

TEST(RecordingKeyKeyringChild, Unlocked) {
    if (!childMode("unlocked")) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring(true);
    platform::LibsecretStore store;
    bv::RecordingKeyProvider provider(store);
    auto key = provider.recordingKey();
    ASSERT_TRUE(key) << key.error().description();

    // This provider has nothing in memory, so an equal key shows that it was read back from the
    // keyring and not made a second time.
    bv::RecordingKeyProvider nextLaunch(store);
    auto again = nextLaunch.recordingKey();
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(again.value(), key.value());

    std::string out;
    // The attributes are written out literally, so a change to the service or account name the
    // provider stores under fails here; keys already in users' keyrings would no longer be found.
    ASSERT_EQ(run_program({"secret-tool", "lookup", "service",
                           "com.morvane.brindlecast.vezare.recordings", "account", "sus-l2"},
                          "", out),
              0);
    // secret-tool adds no newline when its output is not a terminal, so the raw bytes must match
    // exactly. The explicit length keeps a zero byte inside the key from cutting the expected
    // string short.
    EXPECT_EQ(out,
              std::string(reinterpret_cast<const char*>(key->data()), bv::RecordingKey::kSize));
}

TEST(RecordingKeyKeyringChild, Uninitialised) {
    if (!childMode("uninitialised")) GTEST_SKIP() << "runs inside its own session bus only";
    startKeyring(false);
    platform::LibsecretStore store;
    bv::RecordingKeyProvider provider(store);
    auto key = provider.recordingKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, bv::RecordingContainerError::Kind::keyUnavailable);
    EXPECT_NE(key.error().status, 0);
    // The exact status is left open, but it must not be "not found": that answer is what lets a
    // provider make a new key.
    EXPECT_NE(key.error().status, platform::kSecretItemNotFound);
    std::string out;
    // Asks from outside the provider as well: secret-tool fails when no item matches, so nothing
    // was stored despite the reported error.
    EXPECT_NE(run_program({"secret-tool", "lookup", "service",
                           "com.morvane.brindlecast.vezare.recordings", "account", "sus-l2"},
                          "", out),
              0);
}

}  // namespace
