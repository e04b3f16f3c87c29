// vell-test-labels: unit
#include "platform/files/app_folders.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Points the XDG variables at a temporary folder for one test and restores them after.
class ScopedEnv {
  public:
    // The old value is copied into a string before setenv runs, since setenv may make the pointer
    // from getenv stale. The name is kept as a bare pointer and must outlive the object, as the
    // literals passed here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set is unset again instead of being left empty; one that was set to
    // an empty string gets that back, because the optional tells the two apart.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Follows links and keeps the setuid, setgid and sticky bits with the permissions. A path that
// cannot be read gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AppFolders, IdentifierIsTheFallbackAndStable) {
    EXPECT_EQ(platform::applicationIdentifier(), "com.morvane.brindlecast.vezare");
    // Compares addresses, not text: both calls must return a reference to the same string.
    EXPECT_EQ(&platform::applicationIdentifier(), &platform::applicationIdentifier());
}

TEST(AppFolders, RecordingsFolderIsCreatedPrivateAndRepeatable) {
    // Declared before the ScopedEnv, so that the variable is restored before the temporary
    // folder's object is destroyed.
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.file("data/share"));  // parents missing too
    auto first = platform::recordingsFolder();
    ASSERT_TRUE(first.ok()) << first.error.message();
    fs::path expected =
        fs::path(tmp.file("data/share")) / "com.morvane.brindlecast.vezare" / "Recordings";
    EXPECT_EQ(first.path, expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(modeOf(expected.parent_path()), 0700u);

    // A file left inside shows that the second call takes the folder as it is and does not make it
    // anew.
    std::ofstream(expected / "keep.txt") << "x";
    auto second = platform::recordingsFolder();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.path, first.path);
    EXPECT_TRUE(fs::exists(expected / "keep.txt"));

    // Not cached: a folder removed meanwhile is made again.
    fs::remove_all(expected);
    ASSERT_TRUE(platform::recordingsFolder().ok());
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(platform::applicationSupportFolder().path, expected.parent_path());
}

// Folders an older tool or a careless copy left open to others are the user's alone again, and
// that is said once per folder; the state folder, checked where the journals go, is told too.
TEST(AppFolders, FoldersFoundOpenToOthersAreTightenedAndTold) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.file("data"));
    ScopedEnv config("XDG_CONFIG_HOME", tmp.file("config"));
    const std::string id = platform::applicationIdentifier();
    const fs::path support = fs::path(tmp.file("data")) / id;
    const fs::path recordings = support / "Recordings";
    const fs::path settings = fs::path(tmp.file("config")) / id;
    const fs::path state = fs::path(tmp.file("state")) / id;
    // Making `recordings` makes `support` on the way, as its parent. The modes are set with chmod
    // because those given at creation are cut by the umask.
    for (const fs::path& folder : {recordings, settings, state}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
    }
    ::chmod(support.c_str(), 0755);

    testing::internal::CaptureStderr();
    // The first call tightens both the support folder and the one inside it; the second finds them
    // at 0700 and must add nothing to stderr.
    ASSERT_TRUE(platform::recordingsFolder().ok());
    ASSERT_TRUE(platform::recordingsFolder().ok());
    ASSERT_TRUE(platform::configurationFolder().ok());
    // makeOwnFolder returns an error code, so false means success.
    ASSERT_FALSE(platform::makeOwnFolder(state));
    const std::string told = testing::internal::GetCapturedStderr();

    for (const fs::path& folder : {support, recordings, settings, state}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
        // The words after the path keep the search exact: the path of `support` is also the start
        // of the path of `recordings`, but there "/Recordings" follows it.
        const std::string line = folder.string() + " was open to other users";
        const size_t first = told.find(line);
        EXPECT_NE(first, std::string::npos) << folder << " not told: " << told;
        EXPECT_EQ(told.find(line, first + 1), std::string::npos) << folder << " told twice";
    }
    // A folder of the user's that was already private is not spoken of.
    testing::internal::CaptureStderr();
    // The support folder was tightened above, so this call meets it at 0700.
    ASSERT_TRUE(platform::applicationSupportFolder().ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The window learns of them too: those made private before it listened at once, then the
    // next, each once.
    std::vector<fs::path> heard;
    platform::whenFolderMadePrivate([&](const fs::path& folder) { heard.push_back(folder); });
    // At least four, not exactly four: folders tightened by other tests in the same process may be
    // reported here too. The count is kept so that the next one can be told apart.
    const size_t before = heard.size();
    EXPECT_GE(before, 4u);
    for (const fs::path& folder : {support, recordings, settings, state})
        EXPECT_NE(std::find(heard.begin(), heard.end(), folder), heard.end()) << folder;
    // Mode 0750 lets in the group alone, which still counts as open to others. The first
    // makeOwnFolder tightens the folder and the second finds nothing to do, so the listener hears
    // of it once.
    const fs::path later = fs::path(tmp.file("later")) / id;
    fs::create_directories(later);
    ::chmod(later.c_str(), 0750);
    testing::internal::CaptureStderr();
    ASSERT_FALSE(platform::makeOwnFolder(later));
    ASSERT_FALSE(platform::makeOwnFolder(later));
    testing::internal::GetCapturedStderr();
    // An empty function takes the listener away; it holds `heard` by reference and must not be
    // called once that vector is gone.
    platform::whenFolderMadePrivate({});
    ASSERT_EQ(heard.size(), before + 1);
    EXPECT_EQ(heard.back(), later);
    EXPECT_NE(platform::folderMadePrivateText(later).find(later.string()), std::string::npos);
}

TEST(AppFolders, RelativeXdgValueFallsBackToHome) {
    TempDir tmp;
    // The XDG base directory rules have relative values ignored, so the result is the default
    // below the home folder, not a path below the working directory.
    ScopedEnv data("XDG_DATA_HOME", "relative/path");
    // HOME points into the temporary folder too, otherwise the fallback would create folders in
    // the real home of whoever runs the tests.
    ScopedEnv home("HOME", tmp.path());
    auto folder = platform::applicationSupportFolder();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.path, fs::path(tmp.path()) / ".local/share/com.morvane.brindlecast.vezare");
}

TEST(AppFolders, FailureCarriesTheFileSystemError) {
    TempDir tmp;
    // A plain file stands where the data folder should be, so no folder can be made below it; the
    // caller gets the system's error and an empty path.
    std::ofstream(tmp.file("blocker")) << "a file where a folder should be";
    ScopedEnv data("XDG_DATA_HOME", tmp.file("blocker"));
    auto folder = platform::recordingsFolder();
    EXPECT_FALSE(folder.ok());
    EXPECT_TRUE(folder.path.empty());
    EXPECT_EQ(folder.error, std::errc::not_a_directory);
}

// A user other than the tests' (they run as root on CI): "nobody".
constexpr uid_t kOtherUser = 65534;

struct Owner {
    uid_t uid;
    unsigned mode;
};
// Uses lstat, so a link is reported with its own owner and mode and not those of its target,
// unlike modeOf above. Nothing at the path gives no value.
std::optional<Owner> ownerOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return Owner{st.st_uid, st.st_mode & 07777u};
}

// Makes `folder` with `mode`, owned by `uid`.
void makeFolder(const fs::path& folder, unsigned mode, uid_t uid) {
    // The mode is set by chmod, free of the umask, and a gid of -1 leaves the group unchanged. The
    // ASSERT macros return from this helper alone, so the calling test goes on after a failure
    // here.
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), uid, static_cast<gid_t>(-1)), 0) << folder;
}

// A folder for the app's own files is judged by what was opened: never through a link, never
// another user's, and never left open to others.
TEST(AppFolders, OwnFolderIsTheUsersAloneAndNoLink) {
    const std::error_code none;
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    // A link has a code of its own, so the cases can tell it from a plain file in the folder's
    // place.
    const auto link = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    const auto others = std::make_error_code(std::errc::permission_denied);
    const auto notFolder = std::make_error_code(std::errc::not_a_directory);
    const uid_t me = ::geteuid();
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> setUp;
        std::error_code checked, made;  // checkOwnFolder's and makeOwnFolder's outcome
        // Left without a value for the plain file, whose mode depends on the umask; owner and mode
        // are then not compared.
        std::optional<Owner> after;     // the folder's (or link's) owner and mode after both
        bool needsOtherUser = false;
    };
    const std::vector<Case> cases = {
        {"missing, its parents too", [](const fs::path&, const fs::path&) {}, missing, none,
         Owner{me, 0700}},
        {"the user's, 0700", [&](const fs::path& f, const fs::path&) { makeFolder(f, 0700, me); },
         none, none, Owner{me, 0700}},
        {"the user's, open to all",
         [&](const fs::path& f, const fs::path&) { makeFolder(f, 0777, me); }, none, none,
         Owner{me, 0700}},
        {"another user's, open to all",
         [](const fs::path& f, const fs::path&) { makeFolder(f, 0777, kOtherUser); }, others,
         others, Owner{kOtherUser, 0777}, true},
        {"another user's, 0700",
         [](const fs::path& f, const fs::path&) { makeFolder(f, 0700, kOtherUser); }, others,
         others, Owner{kOtherUser, 0700}, true},
        {"a link to a folder of the user's",
         [&](const fs::path& f, const fs::path& elsewhere) {
             // The target is the user's and already 0700, so nothing but the link itself can be
             // the cause of the refusal. The 0777 expected afterwards is the mode Linux shows for
             // a link.
             makeFolder(elsewhere, 0700, me);
             fs::create_directories(f.parent_path());
             fs::create_directory_symlink(elsewhere, f);
         },
         link, link, Owner{me, 0777}},
        {"a link to nothing",
         [](const fs::path& f, const fs::path& elsewhere) {
             // The target is never made: a link that leads nowhere must be reported as a link, not
             // as a missing folder.
             fs::create_directories(f.parent_path());
             fs::create_directory_symlink(elsewhere, f);
         },
         link, link, Owner{me, 0777}},
        {"a file",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f.parent_path());
             std::ofstream(f) << "x";
         },
         notFolder, notFolder, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOtherUser && me != 0) continue;  // only root can give a folder away
        TempDir tmp;
        const fs::path folder = fs::path(tmp.path()) / "a" / "b" / "app";
        const fs::path elsewhere = fs::path(tmp.path()) / "elsewhere";
        c.setUp(folder, elsewhere);
        // The check runs before the making: in the first case it must answer "missing", which it
        // could not do once makeOwnFolder had created the folder.
        EXPECT_EQ(platform::checkOwnFolder(folder), c.checked);
        EXPECT_EQ(platform::makeOwnFolder(folder), c.made);
        // Read after both calls, this shows that a refused folder keeps its owner and mode, 0777
        // included, and that a link is still a link.
        const std::optional<Owner> after = ownerOf(folder);
        ASSERT_TRUE(after);
        if (c.after) {
            EXPECT_EQ(after->uid, c.after->uid);
            EXPECT_EQ(after->mode, c.after->mode);
        }
        EXPECT_FALSE(fs::exists(elsewhere / "x"));
    }
}

// The runtime folder is used only when it is the user's own; the single-instance lock goes
// beside it only when the session's runtime folder is the user's alone.
TEST(AppFolders, RuntimeFolderOnlyWhenTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    const std::string id = platform::applicationIdentifier();
    struct Case {
        const char* what;
        unsigned baseMode;
        std::optional<uid_t> appFolderOwner;  // none: no app folder yet
        // The two answers are separate: in a shared base with no app folder yet, runtimeFolder
        // gives base / id while ownRuntimeBase gives an empty path.
        bool runtimeUsed, baseOwn;
    };
    const std::vector<Case> cases = {
        {"the session's own", 0700, std::nullopt, true, true},
        {"shared, no app folder yet", 01777, std::nullopt, true, false},
        {"shared, the app folder another user's", 01777, kOtherUser, false, false},
        {"shared, the app folder the user's", 01777, 0u, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path base = fs::path(tmp.path()) / "run";
        makeFolder(base, c.baseMode, 0);
        // Made with 0777 for either owner, so ownership decides between the last two cases, not
        // the mode.
        if (c.appFolderOwner) makeFolder(base / id, 0777, *c.appFolderOwner);
        ScopedEnv runtime("XDG_RUNTIME_DIR", base.string());
        EXPECT_EQ(platform::runtimeFolder(), c.runtimeUsed ? base / id : fs::path());
        EXPECT_EQ(platform::ownRuntimeBase(), c.baseOwn ? base : fs::path());
        // Must come after runtimeFolder, which makes the app folder when there is none; before
        // that the optional would be empty. Another user's folder must still be that user's.
        EXPECT_EQ(ownerOf(base / id)->uid, c.appFolderOwner.value_or(0));
    }
    // The guard is here to save the value and restore it at the end; the line after it removes the
    // variable, so that the unset case is tested and not the empty one.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::runtimeFolder(), fs::path());
    EXPECT_EQ(platform::ownRuntimeBase(), fs::path());
}

}  // namespace
