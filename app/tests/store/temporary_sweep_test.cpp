// vell-test-labels: unit
// Temporaries that writes cut short left: only our own (marked, and no writer holding them), in
// the folders given, from before the run, go.
#include "app/store/library/temporary_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/store/container/recording_container.h"
#include "platform/files/durable_file.h"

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

// Ours as our writers make them: marked, with an old time unless `age` is 0.
fs::path make(const fs::path& path, std::chrono::seconds age, bool marked,
              const std::string& content = "x") {
    std::ofstream(path) << content;
    if (marked) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::fsetxattr(fd, platform::OwnTemporary::kMark, "1", 1, 0), 0) << path;
        ::close(fd);
    }
    const auto when = std::chrono::system_clock::now() - age;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
}

// A process other than this one holding `path`'s lock (as another run's writer does), until
// it goes.
class OtherProcessLock {
  public:
    explicit OtherProcessLock(const fs::path& path) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDONLY);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~OtherProcessLock() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST(TemporarySweepTest, RemovesOnlyOurOldTemporariesThatNoWriterHolds) {
    test_support::TempDir dir;
    const fs::path data = fs::path(dir.path()) / "data", below = data / "below",
                   other = fs::path(dir.path()) / "other";
    for (const auto& folder : {data, below, other}) fs::create_directories(folder);
    const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string magic(RecordingContainer::kMagic, RecordingContainer::kMagicSize);
    struct Case {
        fs::path path;
        std::chrono::seconds age;
        bool marked;
        std::string content;
        bool removed;
    };
    const Case cases[] = {
        // Left by writes of ours cut short.
        {data / ".transfer-state.json.0123456789abcdef.tmp", 3600s, true, "x", true},
        {data / ".a.bcrecording.0123456789abcdef.tmp", 3600s, true, "x", true},
        // An earlier version's seal: unmarked, but a container.
        {data / (".b.bcrecording." + uuid + ".tmp"), 3600s, false, magic + "rest", true},
        // Look-alikes another program made.
        {data / ".settings.conf.fedcba9876543210.tmp", 3600s, false, "x", false},
        {data / (".c.bcrecording." + uuid + ".tmp"), 3600s, false, "not a container", false},
        {data / ".notes.tmp", 3600s, true, "x", false},
        // This run's.
        {data / ".d.0123456789abcdef.tmp", 0s, true, "x", false},
        // Not in a folder given.
        {below / ".transfer-state.json.0123456789abcdef.tmp", 3600s, true, "x", false},
        {other / ".transfer-state.json.0123456789abcdef.tmp", 3600s, true, "x", false},
    };
    for (const Case& c : cases) make(c.path, c.age, c.marked, c.content);
    // Held by a writer of another run, and by one of this process (another open file).
    const fs::path held = make(data / ".e.bcrecording.0123456789abcdef.tmp", 3600s, true);
    OtherProcessLock otherRun(held);
    ASSERT_TRUE(otherRun.held());
    std::optional<platform::OwnTemporary> writing(std::in_place);
    ASSERT_FALSE(writing->create(data / "f.bcrecording", 0600));
    const fs::path cut = make(writing->path(), 3600s, true);
    // Named so, but no regular file.
    const fs::path folderNamedSo = data / ".g.0123456789abcdef.tmp";
    fs::create_directory(folderNamedSo);
    const fs::path target = make(data / "target", 3600s, true);
    fs::create_symlink(target, data / ".h.0123456789abcdef.tmp");
    ASSERT_EQ(::mkfifo((data / ".i.0123456789abcdef.tmp").c_str(), 0600), 0);

    EXPECT_EQ(sweepTemporaries({data, fs::path(dir.path()) / "missing"},
                               std::chrono::system_clock::now() - 60s),
              3u);
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
    for (const auto& kept : {held, cut, folderNamedSo, target})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(data / ".h.0123456789abcdef.tmp"));
    EXPECT_TRUE(fs::is_fifo(data / ".i.0123456789abcdef.tmp"));

    // Once its writer is gone, it is a leftover like any other.
    writing.reset();
    EXPECT_EQ(sweepTemporaries({data}, std::chrono::system_clock::now() - 60s), 1u);
    EXPECT_FALSE(fs::exists(cut));
}

// Every name the library lists can be written beside: the temporary's name is cut to the
// limit, yet recognisable, marked, and the file written.
TEST(TemporarySweepTest, OurTemporariesFitTheNameLimit) {
    test_support::TempDir dir;
    // 255 bytes, the cut falling inside a two-byte character.
    std::string name = "combined-call-" + std::string(218, 'a') + "\xc3\xa9" + std::string(20, 'b');
    name.resize(255);
    const fs::path target = fs::path(dir.path()) / name;
    {
        platform::OwnTemporary temp;
        ASSERT_FALSE(temp.create(target, 0600));
        const std::string made = temp.path().filename().string();
        EXPECT_LE(made.size(), platform::kNameMax);
        EXPECT_TRUE(isOwnTemporaryName(made)) << made;
        EXPECT_EQ(made.rfind("." + name.substr(0, 40), 0), 0u) << made;
        EXPECT_TRUE(platform::isMarkedTemporary(temp.fd()));
        temp.discard();
    }
    EXPECT_FALSE(platform::writeFileDurably(target, "saved"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved");
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(platform::isMarkedTemporary(fd));  // the mark is the temporary's only
    ::close(fd);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace bv
