// vell-test-labels: unit
// Temporaries that writes cut short left: only our own, in the folders given, from before the
// run, go.
#include "app/store/temporary_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TemporarySweepTest, KnowsOurTemporariesByName) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {
        {".transfer-state.json.0123456789abcdef.tmp", true},
        {".settings.conf.fedcba9876543210.tmp", true},
        {".combined-call-1.bcrecording.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.tmp", true},
        {"transfer-state.json.0123456789abcdef.tmp", false},    // not hidden
        {".transfer-state.json.0123456789ABCDEF.tmp", false},   // not as a save draws it
        {".transfer-state.json.0123456789abcde.tmp", false},    // one digit short
        {".transfer-state.json.0123456789abcdef.tmp~", false},  // not the end
        {"..0123456789abcdef.tmp", false},                      // no file's name
        {".0123456789abcdef.tmp", false},
        {".x.e621e1f8-c36c-495a-93fc-0c247a3e6e5f.tmp", false},  // a UUID as we never write it
        {".x.E621E1F8C36C-495A-93FC-0C247A3E6E5F0.tmp", false},
        {".notes.tmp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isOwnTemporaryName(c.name), c.ours) << c.name;
}

TEST(TemporarySweepTest, RemovesOnlyOurOldTemporariesInTheGivenFolders) {
    test_support::TempDir dir;
    const fs::path data = fs::path(dir.path()) / "data", below = data / "below",
                   other = fs::path(dir.path()) / "other";
    for (const auto& folder : {data, below, other}) fs::create_directories(folder);
    auto make = [](const fs::path& path, std::chrono::seconds age) {
        std::ofstream(path) << "x";
        const auto when = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    const std::string name = ".transfer-state.json.0123456789abcdef.tmp";
    const fs::path cut = make(data / name, 3600s);
    const fs::path sealCut =
        make(data / ".a.bcrecording.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.tmp", 3600s);
    const fs::path beingWritten = make(data / ".b.0123456789abcdef.tmp", 0s);  // this run's
    const fs::path inSubfolder = make(below / name, 3600s);
    const fs::path elsewhere = make(other / name, 3600s);
    const fs::path notOurs = make(data / ".notes.tmp", 3600s);
    const fs::path folderNamedSo = data / ".c.0123456789abcdef.tmp";
    fs::create_directory(folderNamedSo);
    fs::create_symlink(notOurs, data / ".d.0123456789abcdef.tmp");

    EXPECT_EQ(sweepTemporaries({data, fs::path(dir.path()) / "missing"},
                               std::chrono::system_clock::now() - 60s),
              2u);
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(sealCut));
    for (const auto& kept : {beingWritten, inSubfolder, elsewhere, notOurs, folderNamedSo})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(data / ".d.0123456789abcdef.tmp"));
}

}  // namespace
}  // namespace bv
