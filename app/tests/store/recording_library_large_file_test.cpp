// vell-test-labels: threaded nosan
// A recording of 1 GiB sealed and measured by the library, through the real file system, cipher
// and demuxer: what it adds to the process's peak memory stays far below the file's size, the
// container opens to the very bytes sealed, and a recording that cannot be measured is not read
// again at the next start. Runs once (not under the sanitizers): it writes 1 GiB.
#include "app/store/recording_damage.h"
#include "app/store/recording_library.h"
#include "app/tests/store/store_test_support.h"
#include "platform/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace {
namespace fs = std::filesystem;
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
                return done && library.pendingMeasurements() == 0;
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
        library.protectLegacyRecordings([&] { done = true; });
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
        EXPECT_EQ(library.pendingMeasurements(), 0u);  // nothing to read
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

}  // namespace
