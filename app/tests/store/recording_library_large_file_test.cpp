// vell-test-labels: threaded nosan
// A recording of 1 GiB sealed and measured by the library, through the real file system, cipher
// and demuxer: what it adds to the process's peak memory stays far below the file's size, the
// container opens to the very bytes sealed, and a recording that cannot be measured is not read
// again at the next start. A large ledger read, sealed into and saved within a bound of its size,
// the window's thread never held long. Runs once (not under the sanitizers): it writes 1 GiB.
#include "app/store/container/recording_damage.h"
#include "app/store/container/recording_key.h"
#include "app/store/ledger/ledger_file.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using bv::testing::writeFile;
using test_support::TempDir;

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kMB = uint64_t{1} << 20;

// The recording: holes (zeros) with three written stretches of a pattern, one of them across a
// piece boundary at an odd offset.
struct Stretch {
    uint64_t at, size;
};
constexpr Stretch kStretches[] = {{kMB, kMB}, {300 * kMB + 7, 3 * kMB}, {kSize - kMB, kMB}};

uint8_t expectedByte(uint64_t at) {
    for (const Stretch& s : kStretches)
        if (at >= s.at && at < s.at + s.size)
            return static_cast<uint8_t>(at * 131 + (at >> 17) + 1);
    return 0;
}

bool writeRecording(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(kSize)) == 0;
    for (const Stretch& s : kStretches) {
        std::vector<uint8_t> bytes(s.size);
        for (uint64_t i = 0; i < s.size; ++i) bytes[i] = expectedByte(s.at + i);
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(s.at)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    return ::close(fd) == 0 && ok;
}

uint64_t statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

// Growth of the process's peak resident memory from its making: the kernel's high-water mark is
// cleared first where it lets us, so an earlier peak cannot hide one.
class PeakGrowth {
  public:
    PeakGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = statusKB("VmRSS:");
    }
    uint64_t megabytes() const {
        const uint64_t peak = statusKB("VmHWM:");
        return peak > base_ ? (peak - base_) / 1024 : 0;
    }

  private:
    uint64_t base_ = 0;
};

// The standard probe, counting what it is asked.
class CountingProbe final : public platform::AudioProbe {
  public:
    std::optional<double> durationOfFile(const fs::path& path) override {
        ++calls;
        return platform::AudioProbe::standard().durationOfFile(path);
    }
    std::optional<double> durationOfBytes(std::span<const uint8_t> bytes) override {
        ++calls;
        return platform::AudioProbe::standard().durationOfBytes(bytes);
    }
    std::optional<double> durationOfSource(platform::ByteSource& source) override {
        ++calls;
        return platform::AudioProbe::standard().durationOfSource(source);
    }
    std::atomic<int> calls{0};
};

// Decrypts the container into a pipe and compares what comes out with the recording as written,
// so no second GiB lands on the disk.
bool opensToTheRecording(const fs::path& container, const bv::RecordingKey& key) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::atomic<bool> same{true};
    std::atomic<uint64_t> seen{0};
    {
        std::jthread reader([&] {
            std::vector<uint8_t> buffer(kMB);
            for (;;) {
                ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                const uint64_t at = seen;
                for (ssize_t i = 0; i < n; ++i)
                    if (buffer[size_t(i)] != expectedByte(at + uint64_t(i))) same = false;
                seen = at + uint64_t(n);
            }
        });
        auto header = bv::RecordingContainer::decryptTo(container, fds[1], key);
        ::close(fds[1]);
        if (!header) same = false;
    }
    ::close(fds[0]);
    return same && seen == kSize;
}

TEST(RecordingLibraryLargeFile, SealsAndMeasuresAGigabyteInBoundedMemory) {
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    const fs::path ledger = fs::path(dir.path()) / "transfer-state.json";
    const fs::path settingsFile = fs::path(dir.path()) / "settings.conf";
    const fs::path plain = folder / "combined-call-20260101-000001.m4a";
    ASSERT_TRUE(writeRecording(plain));
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    const bv::RecordingKey key = provider.recordingKey().value();
    platform::ManualScheduler scheduler;
    auto settle = [&](bv::RecordingLibrary& library, const bool& done) {
        return test_support::wait_until(
            [&] {
                scheduler.advance(std::chrono::milliseconds(50));
                return done && LibraryInside::pendingMeasurements(library) == 0;
            },
            std::chrono::minutes(5));
    };
    const fs::path sealed = folder / "combined-call-20260101-000001.bcrecording";
    {
        platform::FileSettingsStore settings(settingsFile);
        CountingProbe probe;
        PeakGrowth peak;
        // As at a launch: the plain recording is sealed before anything is listed.
        bv::RecordingLibrary library(
            [&] {
                return platform::FolderResult{folder, {}};
            },
            ledger, scheduler, provider, probe, {}, bv::RecordingLibrary::FirstScan::later,
            &settings);
        bool done = false;
        library.sealing().protectLegacyRecordings([&] { done = true; });
        ASSERT_TRUE(settle(library, done));
        ASSERT_EQ(library.items().size(), 1u);
        EXPECT_EQ(library.items()[0].url, sealed);
        EXPECT_EQ(library.items()[0].size, kSize);
        EXPECT_EQ(library.items()[0].damage, bv::kUndecodableAudioText);  // holes are no audio
        EXPECT_EQ(probe.calls, 1);
        EXPECT_FALSE(fs::exists(plain));
        const uint64_t grown = peak.megabytes();
        std::printf("peak memory growth sealing and measuring 1 GiB: %llu MB\n",
                    static_cast<unsigned long long>(grown));
        EXPECT_LT(grown, 64u);
    }
    EXPECT_EQ(bv::RecordingContainer::payloadSize(sealed).value(), kSize);
    EXPECT_TRUE(opensToTheRecording(sealed, key));
    {
        // The next start: the settings read anew from their file.
        platform::FileSettingsStore settings(settingsFile);
        CountingProbe probe;
        bv::RecordingLibrary library(
            [&] {
                return platform::FolderResult{folder, {}};
            },
            ledger, scheduler, provider, probe, {}, bv::RecordingLibrary::FirstScan::now,
            &settings);
        ASSERT_TRUE(scheduler.runInRealTimeUntil([&] { return !library.isListing(); },
                                                 std::chrono::seconds(10)));
        EXPECT_EQ(LibraryInside::pendingMeasurements(library), 0u);  // nothing to read
        ASSERT_EQ(library.items().size(), 1u);
        EXPECT_EQ(library.items()[0].damage, bv::kUndecodableAudioText);
        EXPECT_EQ(probe.calls, 0);

        // Once the file changes it is measured again.
        ASSERT_FALSE(platform::setCreationTime(sealed, bv::currentDate()));
        library.refresh();
        bool done = true;
        ASSERT_TRUE(settle(library, done));
        EXPECT_EQ(probe.calls, 1);
    }
}

// The window's thread as the application runs it: what the workers hand back runs there one job
// at a time, each timed by the thread's own processor time, which a busy machine does not
// stretch (a wait for a lock held by a save is not counted: the save holds it for a few entries).
class TimedScheduler final : public platform::Scheduler {
  public:
    void post(Job job) override { inner.post(timed(std::move(job))); }
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override {
        return inner.postAfter(delay, timed(std::move(job)));
    }
    Clock::time_point now() const override { return inner.now(); }

    Job timed(Job job) {
        return [this, job = std::move(job)] {
            const auto start = threadTime();
            const auto startWall = std::chrono::steady_clock::now();
            job();
            longest = std::max(longest, threadTime() - start);
            longestWall = std::max(longestWall, std::chrono::steady_clock::now() - startWall);
        };
    }
    static std::chrono::nanoseconds threadTime() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    platform::ManualScheduler inner;
    std::chrono::nanoseconds longest{};
    std::chrono::steady_clock::duration longestWall{};  // told, not checked
};

// A ledger as the application writes it of `entries` short ones (a state, a date and a length,
// as a library of a million recordings holds), and the plain recording's, which the user titled.
void writeShortEntries(const fs::path& path, size_t entries, const std::string& plainName) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("{\n  \"recordings\" : {", out);
    for (size_t i = 0; i < entries; ++i)
        std::fprintf(out,
                     "%s\n    \"combined-call-%07zu.bcrecording\" : {\n      \"duration\" : "
                     "1800.5,\n      \"sentAt\" : \"2026-12-01T00:00:00Z\",\n      \"status\" : "
                     "\"sent\"\n    }",
                     i == 0 ? "" : ",", i);
    std::fprintf(out,
                 ",\n    \"%s\" : {\n      \"status\" : \"waiting\",\n      \"title\" : "
                 "\"Kept title\"\n    }\n  },\n  \"version\" : 1\n}",
                 plainName.c_str());
    ASSERT_EQ(std::fclose(out), 0);
}

// A large ledger and one recording left plain: the start reads the ledger, seals the recording
// and saves its entry's move, and the user renames others meanwhile. Through all of it the
// process grows by at most 3x the ledger's size (no second ledger, nor its whole text, for a
// save), and no job of the window's thread takes 100 ms. VELL_LARGE_LEDGER_MB sets the size.
TEST(RecordingLibraryLargeFile, ALargeLedgerIsReadSealedIntoAndSavedWithinItsBound) {
    const char* asked = std::getenv("VELL_LARGE_LEDGER_MB");
    const size_t megabytes = asked && *asked ? std::strtoul(asked, nullptr, 10) : 32;
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    const fs::path ledger = fs::path(dir.path()) / "transfer-state.json";
    const std::string plainName = "combined-call-20260101-000001.m4a";
    const std::string sealedName = "combined-call-20260101-000001.bcrecording";
    const size_t entries = (megabytes << 20) / 130;
    writeShortEntries(ledger, entries, plainName);
    writeFile(folder / plainName, std::string(64 << 10, 'a'));
    const uint64_t fileMB = fs::file_size(ledger) >> 20;
    bv::testing::TestKeys keys;
    ASSERT_TRUE(keys.provider.recordingKey().ok());
    platform::FakeAudioProbe probe;
    TimedScheduler main;
    ::malloc_trim(0);
    uint64_t grown = 0;
    {
        PeakGrowth peak;
        bv::RecordingLibrary library(
            [&] {
                return platform::FolderResult{folder, {}};
            },
            ledger, main, keys.provider, probe, {}, bv::RecordingLibrary::FirstScan::later);
        bool sealed = false;
        main.timed([&] {
            library.sealing().protectLegacyRecordings([&] {
                sealed = true;
                // While the seal's save is still asked for, three quick renames, each saved.
                for (int i = 1; i <= 3; ++i)
                    library.rename(
                        folder / ("combined-call-000000" + std::to_string(i) + ".bcrecording"),
                        "Renamed " + std::to_string(i));
            });
        })();
        ASSERT_TRUE(main.inner.runInRealTimeUntil(
            [&] { return sealed && library.ledgerKeeper().isLoaded() && !library.isListing(); },
            std::chrono::minutes(2)));
        LibraryInside::waitForLedgerSaves(library);
        main.inner.runPending();
        grown = peak.megabytes();
        EXPECT_FALSE(library.ledgerKeeper().ledger().recordings.count(plainName));
    }
    using std::chrono::milliseconds;
    std::printf(
        "a %llu MB ledger: peak growth %llu MB (%.2fx), longest job %lld ms (%lld ms of real "
        "time)\n",
        static_cast<unsigned long long>(fileMB), static_cast<unsigned long long>(grown),
        double(grown) / double(fileMB),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(main.longest).count()),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(main.longestWall).count()));
    EXPECT_LE(grown, 3 * fileMB);
    EXPECT_LT(main.longest, std::chrono::milliseconds(100));
    bv::LedgerFile reread(ledger);
    const bv::RecordingLedger saved = reread.load();
    EXPECT_EQ(reread.state(), bv::LedgerFile::State::loaded);
    EXPECT_EQ(saved.recordings.size(), entries + 1);
    EXPECT_EQ(saved.recordings.at(sealedName).title, "Kept title");
    EXPECT_EQ(saved.recordings.at("combined-call-0000003.bcrecording").title, "Renamed 3");
}

}  // namespace
