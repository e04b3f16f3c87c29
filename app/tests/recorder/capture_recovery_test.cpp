// vell-test-labels: unit
// Capture folders left by a crash or a failed save, finished into recordings.
#include "app/recorder/capture/capture_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/recorder/capture/capture_folder_lock.h"
#include "app/recorder/capture/session_files.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/tests/store/store_test_support.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::TempDir;

// `seconds` of a sine at `freq` Hz, amplitude 0.25, as raw track bytes.
std::string tone(double seconds, double freq) {
    std::vector<float> samples(static_cast<size_t>(seconds * 48000));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * freq * double(i) / 48000));
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class CaptureRecoveryTest : public ::testing::Test {
  protected:
    CaptureRecoveryTest() {
        options.seal = [this](const fs::path& plain, Date created) {
            if (sealError) return ContainerResult<RecordingContainer::Sealed>(*sealError);
            if (sealFails)
                return ContainerResult<RecordingContainer::Sealed>(
                    RecordingContainerError::keyUnavailable(-2));
            return RecordingContainer::seal(plain, key, created);
        };
        options.freeBytes = [this](const std::string&) { return freeBytes; };
    }

    // A capture folder as a session leaves it.
    std::string captureFolder(const std::string& stamp, const std::optional<std::string>& mic,
                              const std::optional<std::string>& app) {
        const std::string folder = dir.path() + "/.capture-" + stamp;
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (mic) writeFile(folder + "/mic.pcm", *mic);
        if (app) writeFile(folder + "/application.pcm", *app);
        return folder;
    }

    // The decoded audio of a sealed recording.
    std::vector<float> decoded(const fs::path& container) {
        auto opened = RecordingContainer::open(container, key);
        EXPECT_TRUE(opened.ok());
        if (!opened) return {};
        const std::string plain = dir.file(
            "decoded." + fs::path(opened->header.originalFileName).extension().string().substr(1));
        writeFile(plain, std::string(opened->audio.begin(), opened->audio.end()));
        std::string out;
        run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", plain, "-f", "f32le", "-ac", "1",
                     "-ar", "48000", "-"},
                    "", out);
        ::unlink(plain.c_str());
        return testing::floatsOf(out);
    }

    // What is left in the recordings folder, hidden names included.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    const RecordingKey key = testing::fixedKey();
    testing::TestKeys keys;
    CaptureRecoveryOptions options;
    bool sealFails = false;
    std::optional<RecordingContainerError> sealError;
    std::optional<uint64_t> freeBytes = uint64_t(1) << 40;
};

// A track cut short (here mid-sample, as a crash leaves it) is mixed as far as it goes; the
// longer one sets the length. The recording is dated from the capture's start and the raw
// tracks are gone.
TEST_F(CaptureRecoveryTest, ATruncatedTrackIsRecoveredAsFarAsItGoes) {
    const std::string folder =
        captureFolder("20250101-100000", tone(3.0, 1000), tone(1.0, 440) + "\x01\x02");
    const CaptureRecoveryReport report = recoverCaptureFolders(dir.path(), keys.provider, options);
    ASSERT_EQ(report.recovered.size(), 1u);
    EXPECT_TRUE(report.unrecovered.empty());
    const RecoveredCapture& r = report.recovered[0];
    EXPECT_EQ(r.recording.filename(), "combined-call-20250101-100000.bcrecording");
    EXPECT_EQ(r.startedAt, captureStartTime(".capture-20250101-100000"));
    EXPECT_EQ(names(), std::vector<std::string>{"combined-call-20250101-100000.bcrecording"});

    auto header = RecordingContainer::readHeader(r.recording);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->originalFileName, "combined-call-20250101-100000.m4a");
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(header->createdUtc), r.startedAt);

    const std::vector<float> audio = decoded(r.recording);
    EXPECT_NEAR(double(audio.size()) / 48000, 3.0, 0.05);
    // Both tones while both tracks run; the microphone's alone after the computer audio ends.
    EXPECT_GT(testing::toneAmplitude(audio, 12000, 36000, 440), 0.05);
    EXPECT_GT(testing::toneAmplitude(audio, 12000, 36000, 1000), 0.05);
    EXPECT_LT(testing::toneAmplitude(audio, 72000, 120000, 440), 0.005);
    EXPECT_GT(testing::toneAmplitude(audio, 72000, 120000, 1000), 0.05);
}

// Only folders nobody holds are touched. Folders without a whole sample, claim folders left
// before a session got its name, and folders whose recording was already sealed are removed
// without a new recording, and so are mixes a stopped recovery left; a missing track is a silent
// one.
TEST_F(CaptureRecoveryTest, WhatIsFinishedAndWhatIsLeft) {
    const std::string held = captureFolder("20250101-090000", tone(1.0, 1000), tone(1.0, 440));
    auto lock = CaptureFolderLock::tryLock(held);
    ASSERT_TRUE(lock);
    captureFolder("20250101-091000", std::string("\x01\x02\x03", 3), std::string());
    captureFolder("20250101-092000", std::nullopt, std::nullopt);
    captureFolder("20250101-093000", std::nullopt, tone(0.5, 440));
    // An earlier recovery sealed this one and was stopped before removing its folder.
    captureFolder("20250101-094000", tone(1.0, 1000), std::nullopt);
    testing::writeContainer(dir.file("combined-call-20250101-094000.bcrecording"), key,
                            "combined-call-20250101-094000.m4a", currentDate(), "sealed");
    // A mix that a stopped recovery left, once for a folder that is gone and once for one that
    // is recovered now.
    writeFile(dir.file(".recovering-combined-call-20250101-080000.m4a"), "partial");
    writeFile(dir.file(".recovering-combined-call-20250101-093000.m4a"), "partial");
    ASSERT_EQ(::mkdir(dir.file(".claim-old").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file(".claim-new").c_str(), 0700), 0);
    const struct timespec longAgo[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(".claim-old").c_str(), longAgo, 0), 0);

    const CaptureRecoveryReport report = recoverCaptureFolders(dir.path(), keys.provider, options);
    ASSERT_EQ(report.recovered.size(), 1u);
    EXPECT_EQ(report.recovered[0].recording.filename(),
              "combined-call-20250101-093000.bcrecording");
    EXPECT_NEAR(double(decoded(report.recovered[0].recording).size()) / 48000, 0.5, 0.05);
    EXPECT_TRUE(report.unrecovered.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{".capture-20250101-090000", ".claim-new",
                                                 "combined-call-20250101-093000.bcrecording",
                                                 "combined-call-20250101-094000.bcrecording"}));
    EXPECT_EQ(fs::file_size(held + "/mic.pcm"), 192000u);

    lock.reset();
    EXPECT_EQ(recoverCaptureFolders(dir.path(), keys.provider, options).recovered.size(), 1u);
}

// A folder that cannot be finished stays as it was, with no unencrypted mix beside it; the
// marker says whether its user was told. Without the space the recording needs nothing is
// mixed, and the failure says it waits for space.
TEST_F(CaptureRecoveryTest, AFolderThatCannotBeFinishedIsLeftAndReported) {
    const std::string folder = captureFolder("20250101-100000", tone(1.0, 1000), tone(1.0, 440));
    sealFails = true;
    CaptureRecoveryReport report = recoverCaptureFolders(dir.path(), keys.provider, options);
    ASSERT_EQ(report.unrecovered.size(), 1u);
    EXPECT_EQ(report.unrecovered[0].folder, folder);
    EXPECT_FALSE(report.unrecovered[0].waitsForSpace);
    EXPECT_FALSE(report.unrecovered[0].reportedBefore);
    EXPECT_EQ(report.unrecovered[0].reason,
              RecordingContainerError::keyUnavailable(-2).description());
    EXPECT_EQ(names(), std::vector<std::string>{".capture-20250101-100000"});
    EXPECT_EQ(fs::file_size(folder + "/mic.pcm"), 192000u);

    markCaptureReported(folder);
    sealFails = false;
    freeBytes = 300'000;  // needs twice 8000 bytes a second, plus 1 MiB
    report = recoverCaptureFolders(dir.path(), keys.provider, options);
    ASSERT_EQ(report.unrecovered.size(), 1u);
    EXPECT_TRUE(report.unrecovered[0].waitsForSpace);
    EXPECT_TRUE(report.unrecovered[0].reportedBefore);
    EXPECT_NE(report.unrecovered[0].reason.find("not enough free space"), std::string::npos)
        << report.unrecovered[0].reason;
    EXPECT_EQ(names(), std::vector<std::string>{".capture-20250101-100000"});

    freeBytes = 2'000'000;
    EXPECT_EQ(recoverCaptureFolders(dir.path(), keys.provider, options).recovered.size(), 1u);
}

// A seal the disk refused for room waits for space; any other failure does not, whatever its
// words say.
TEST_F(CaptureRecoveryTest, OnlyASealRefusedForRoomWaitsForSpace) {
    struct Case {
        RecordingContainerError error;
        bool waits;
    };
    const Case cases[] = {
        {RecordingContainerError::fileSystem({ENOSPC, std::generic_category()}), true},
        {RecordingContainerError::fileSystem({EDQUOT, std::system_category()}), true},
        {RecordingContainerError::fileSystem({EIO, std::generic_category()}), false},
        {RecordingContainerError::json(std::strerror(ENOSPC)), false},
    };
    const std::string folder = captureFolder("20250101-110000", tone(0.5, 1000), tone(0.5, 440));
    for (const Case& c : cases) {
        sealError = c.error;
        CaptureRecoveryReport report = recoverCaptureFolders(dir.path(), keys.provider, options);
        ASSERT_EQ(report.unrecovered.size(), 1u);
        EXPECT_EQ(report.unrecovered[0].waitsForSpace, c.waits) << c.error.description();
        EXPECT_EQ(report.unrecovered[0].reason, c.error.description());
    }
    EXPECT_EQ(names(), std::vector<std::string>{".capture-20250101-110000"});
}

// A session's folder is locked from the moment it has its name until its owner lets go.
TEST(SessionFilesTest, ASessionHoldsItsFolderUntilItEnds) {
    TempDir dir;
    auto files = claimSessionFiles(dir.path(), 1'800'000'000);
    ASSERT_TRUE(files.ok());
    EXPECT_FALSE(CaptureFolderLock::tryLock(files->sessionFolder));
    auto second = claimSessionFiles(dir.path(), 1'800'000'000);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->sessionFolder, files->sessionFolder);
    testing::TestKeys keys;
    EXPECT_TRUE(recoverCaptureFolders(dir.path(), keys.provider).recovered.empty());
    EXPECT_TRUE(fs::exists(files->sessionFolder));
    files.value().lock.reset();
    EXPECT_TRUE(CaptureFolderLock::tryLock(files->sessionFolder));
    // Nothing but the two session folders: the claim folders were renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace bv
