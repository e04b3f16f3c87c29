// vell-test-labels: unit
// Temporaries that writes cut short left: only our own (marked, and no writer holding them), in
// the folders given, from before the run, go.
#include "app/store/library/temporary_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs `job` in a child process with a ramfs (a file system that takes no user extended
// attributes) mounted at `at`, in a mount namespace of the child's own; what `job` returns comes
// back. Nothing when no such mount can be had here.
std::optional<std::string> onRamfs(const fs::path& at, const std::function<std::string()>& job) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const uid_t uid = ::geteuid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        bool ready = ::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0;
        if (ready && uid != 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        }
        ready = ready && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("none", at.c_str(), "ramfs", 0, "mode=0700") == 0;
        const std::string said = ready ? "ran\n" + job() : "";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    if (said.rfind("ran\n", 0) != 0) return std::nullopt;
    return said.substr(4);
}

// A seal cut short on a file system that takes no mark (ramfs; some network and FUSE file
// systems) left its temporary in the recordings folder: it goes, when it is old and unlocked.
// Nothing else unmarked there or elsewhere does.
TEST(TemporarySweepTest, ASealCutShortWhereNothingIsMarkedIsRemoved) {
    test_support::TempDir dir;
    const fs::path mount = fs::path(dir.path()) / "ramfs";
    fs::create_directories(mount);
    const std::optional<std::string> said = onRamfs(mount, [&] {
        const fs::path data = mount / "data", recordings = data / "Recordings";
        fs::create_directories(recordings);
        std::string report;
        // What the seal's writer leaves when the process ends under it.
        fs::path cut;
        {
            platform::OwnTemporary seal;
            if (seal.create(recordings / "combined-call-1.bcrecording", 0600)) return report;
            if (platform::isMarkedTemporary(seal.fd())) return std::string("marked on ramfs");
            cut = seal.path();
        }
        make(cut, 3600s, false, "ciphertext");
        const fs::path held =
            make(recordings / ".combined-call-2.bcrecording.0123456789abcdef.tmp", 3600s, false);
        const std::vector<fs::path> kept = {
            make(recordings / ".combined-call-3.bcrecording.00112233aabbccdd.tmp", 0s, false),
            held,
            make(recordings / ".notes.odt.0123456789abcdef.tmp", 3600s, false),
            make(recordings / ".combined-call-4.bcrecording.tmp", 3600s, false),
            make(data / ".combined-call-5.bcrecording.0123456789abcdef.tmp", 3600s, false),
        };
        const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(lock, LOCK_EX);
        report += "removed " +
                  std::to_string(sweepTemporaries(
                      {data, recordings}, std::chrono::system_clock::now() - 60s, recordings)) +
                  "\n";
        ::close(lock);
        report +=
            std::string(fs::exists(cut) ? "stays " : "gone ") + cut.filename().string() + "\n";
        for (const fs::path& file : kept)
            report += std::string(fs::exists(file) ? "stays " : "gone ") +
                      file.filename().string() + "\n";
        return report;
    });
    if (!said) GTEST_SKIP() << "no ramfs can be mounted here";
    EXPECT_NE(said->find("removed 1\n"), std::string::npos) << *said;
    EXPECT_NE(said->find("gone .combined-call-1.bcrecording."), std::string::npos) << *said;
    EXPECT_EQ(said->find("gone", said->find("gone") + 1), std::string::npos) << *said;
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
