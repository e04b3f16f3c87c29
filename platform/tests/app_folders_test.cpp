// vell-test-labels: unit
#include "platform/app_folders.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Points the XDG variables at a temporary folder for one test and restores them after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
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

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AppFolders, IdentifierIsTheFallbackAndStable) {
    EXPECT_EQ(platform::applicationIdentifier(), "com.morvane.brindlecast.vezare");
    EXPECT_EQ(&platform::applicationIdentifier(), &platform::applicationIdentifier());
}

TEST(AppFolders, RecordingsFolderIsCreatedPrivateAndRepeatable) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.file("data/share"));  // parents missing too
    auto first = platform::recordingsFolder();
    ASSERT_TRUE(first.ok()) << first.error.message();
    fs::path expected =
        fs::path(tmp.file("data/share")) / "com.morvane.brindlecast.vezare" / "Recordings";
    EXPECT_EQ(first.path, expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(modeOf(expected.parent_path()), 0700u);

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

TEST(AppFolders, RelativeXdgValueFallsBackToHome) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", "relative/path");
    ScopedEnv home("HOME", tmp.path());
    auto folder = platform::applicationSupportFolder();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.path, fs::path(tmp.path()) / ".local/share/com.morvane.brindlecast.vezare");
}

TEST(AppFolders, FailureCarriesTheFileSystemError) {
    TempDir tmp;
    std::ofstream(tmp.file("blocker")) << "a file where a folder should be";
    ScopedEnv data("XDG_DATA_HOME", tmp.file("blocker"));
    auto folder = platform::recordingsFolder();
    EXPECT_FALSE(folder.ok());
    EXPECT_TRUE(folder.path.empty());
    EXPECT_EQ(folder.error, std::errc::not_a_directory);
}

}  // namespace
