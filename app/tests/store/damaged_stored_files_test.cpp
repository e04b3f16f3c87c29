// vell-test-labels: unit
// The delivery ledger and the settings file, damaged or grown far too large: each is read within
// its limit, kept aside byte for byte, and the user is told once where it went.
#include "app/store/ledger/set_aside_notice.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using bv::RecordingLibrary;
using test_support::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers keep freed memory and add their own
#else
constexpr bool kMeasuresMemory = true;
#endif

// A file of `head`, `fill` bytes of 'x', then `tail`, written a MiB at a time.
void writeFilled(const fs::path& path, const std::string& head, size_t fill,
                 const std::string& tail) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    const std::string chunk(size_t{1} << 20, 'x');
    // The last write is cut to what is left: a fill of 4096 makes one write of 4096 bytes, 65 MiB
    // makes 65 full ones, and 0 makes none, so head and tail then stand side by side.
    for (size_t done = 0; done < fill; done += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), fill - done)));
    out << tail;
}

// Compares 64 KiB at a time, so checking the 65 MiB ledger needs no buffer of that size. Files of
// different length give different counts in some round. After a short read the stream has failed,
// so the next round reads 0 bytes from both and ends the loop with true. A file that cannot be
// opened counts as empty.
bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // Only the bytes just read are compared; past them the buffers still hold the round
        // before.
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
        if (x.gcount() == 0) return true;
    }
}

// The process's peak resident memory in KiB, after `reset` the peak so far is forgotten.
long peakKiB(bool reset = false) {
    // Writing 5 here makes Linux lower the recorded peak to the present resident size. The
    // temporary stream closes at the end of the statement, so the write is done before the status
    // is read below.
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A whole, well-formed ledger. The case that cuts it keeps the first half, which leaves the outer
// braces open.
const std::string kLedger =
    "{\n  \"recordings\" : {\n    \"combined-call-1.bcrecording\" : {\n      \"defaultTitle\" : "
    "\"Recording 1 Jan 2025 10.00\",\n      \"deliveries\" : [\n        {\n          \"device\" : "
    "\"Phone\",\n          \"sentAt\" : \"2025-01-01T10:05:00Z\"\n        }\n      ],\n      "
    "\"sentAt\" : \"2025-01-01T10:05:00Z\",\n      \"status\" : \"sent\",\n      \"title\" : "
    "\"Call with the bank\"\n    }\n  },\n  \"version\" : 1\n}";
// Two good lines, put before the bad one in several cases, so a refused file is refused with
// readable settings in it. The cut case drops the last 12 characters, "nabled=true" and its
// newline, and so ends in a line without an equals sign.
const std::string kSettings =
    "BrindlecastAfterRecording=ask\nBrindlecastMicrophoneReminderEnabled=true\n";

struct Case {
    const char* name;
    bool ledger;  // else the settings file
    std::function<void(const fs::path&)> write;
    size_t entriesLeftOut = 0;  // the rest of the ledger is read; 0: none of it is
};

const Case kCases[] = {
    // Read a chunk at a time: the entry too large is left out, the good one kept.
    {"ledger with one 65 MiB entry", true,
     [](const fs::path& p) {
         writeFilled(p,
                     "{\"recordings\":{\"combined-call-1.m4a\":{\"status\":\"sent\"},"
                     "\"combined-call-2.m4a\":{\"status\":\"waiting\",\"title\":\"",
                     size_t{65} << 20, "\"}},\"version\":1}");
     },
     1},
    {"ledger with one 1 MB title", true,
     [](const fs::path& p) {
         // Here the oversized value is the title of the only entry: the entry stays with its
         // status, and the dropped title is what counts as the 1 left out.
         writeFilled(p,
                     "{\"recordings\":{\"combined-call-1.m4a\":{\"status\":\"sent\",\"title\":\"",
                     size_t{1} << 20, "\"}},\"version\":1}");
     },
     1},
    {"ledger of garbage", true,
     [](const fs::path& p) { writeFilled(p, "\x89PNG\r\n\x1a\n", 4096, ""); }},
    {"ledger cut in the middle", true,
     [](const fs::path& p) { writeFilled(p, kLedger.substr(0, kLedger.size() / 2), 0, ""); }},
    {"settings with one 5 MiB value", false,
     [](const fs::path& p) { writeFilled(p, kSettings + "deviceName=", size_t{5} << 20, "\n"); }},
    {"settings with one 2 MB value", false,
     [](const fs::path& p) { writeFilled(p, kSettings + "deviceName=", size_t{2} << 20, "\n"); }},
    {"settings of garbage", false,
     [](const fs::path& p) {
         // The literal is split because a hex escape takes every hex digit after it, and the E of
         // ELF is one.
         writeFilled(p,
                     "\x7f"
                     "ELF\x02\x01\x01",
                     4096, "");
     }},
    {"settings cut in the middle", false,
     [](const fs::path& p) { writeFilled(p, kSettings.substr(0, kSettings.size() - 12), 0, ""); }},
    {"settings with a NUL byte", false,
     [](const fs::path& p) {
         // The length is given because a plain literal would end at the NUL: 11 for "deviceName=",
         // 4 for "Desk", 1 for the NUL, 3 for "top" and 1 for the newline make 20.
         writeFilled(p, kSettings + std::string("deviceName=Desk\0top\n", 20), 0, "");
     }},
    {"settings with text that is not UTF-8", false,
     [](const fs::path& p) { writeFilled(p, kSettings + "deviceName=Caf\xe9\n", 0, ""); }},
};

TEST(DamagedStoredFiles, AreReadWithinBoundsKeptAsideAndToldOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.file(c.ledger ? "transfer-state.json" : "settings.conf");
        // The damage is written here and copied to the real name, so a reference remains once the
        // store has moved or rewritten its own file.
        const fs::path original = dir.file("original");
        c.write(original);
        fs::copy_file(original, file);
        platform::ManualScheduler main;
        platform::FakeAudioProbe probe;
        bv::testing::TestKeys keys;
        size_t leftOut = 0;
        // One start of the app: the library or the store lives only inside the call, so calling
        // again reads the disk afresh. What it reports is handed out through the two arguments and
        // leftOut.
        auto open = [&](std::optional<fs::path>& ledger, std::optional<fs::path>& settings) {
            if (c.ledger) {
                RecordingLibrary library(
                    [&] {
                        return platform::FolderResult{dir.path(), {}};
                    },
                    file, main, keys.provider, probe, {}, RecordingLibrary::FirstScan::later);
                // The ledger arrives through the scheduler, so it must be run until the load is
                // done before anything below is asked.
                EXPECT_TRUE(main.runInRealTimeUntil(
                    [&] { return library.ledgerKeeper().isLoaded(); }, std::chrono::seconds(10)));
                const auto& recordings = library.ledgerKeeper().ledger().recordings;
                if (c.entriesLeftOut == 0) {
                    EXPECT_TRUE(recordings.empty());
                } else {  // the entry without its title
                    // A failed ASSERT leaves only this lambda; the path then stays unset, and the
                    // check of the kept file ends the test.
                    ASSERT_EQ(recordings.count("combined-call-1.m4a"), 1u);
                    EXPECT_EQ(recordings.at("combined-call-1.m4a").status,
                              bv::DeliveryStatus::sent);
                    EXPECT_FALSE(recordings.at("combined-call-1.m4a").title);
                }
                ledger = library.ledgerKeeper().setAside();
                leftOut = library.ledgerKeeper().entriesLeftOut();
            } else {
                platform::FileSettingsStore store(file);
                // This key has a good line in nearly all the settings cases, so finding no value
                // shows that the whole file was refused, not just the bad line.
                EXPECT_FALSE(store.stringForKey("BrindlecastAfterRecording"));
                settings = store.setAsideFile();
            }
        };

        // Taken after the damaged file is written, so that the peak of writing it is not counted.
        const long before = peakKiB(true);
        std::optional<fs::path> ledger, settings;
        open(ledger, settings);
        const long grown = peakKiB() - before;
        if (kMeasuresMemory) {
            // 16 MiB, far below the 65 MiB ledger, which therefore cannot have been held in memory
            // whole.
            EXPECT_LT(grown, 16 * 1024) << "KiB";
        }

        const std::optional<fs::path> kept = c.ledger ? ledger : settings;
        ASSERT_TRUE(kept);
        EXPECT_TRUE(sameBytes(*kept, original));
        // What could be read is written back in its place at once.
        EXPECT_EQ(fs::exists(file), c.entriesLeftOut > 0);
        EXPECT_EQ(leftOut, c.entriesLeftOut);
        const std::optional<std::string> notice = bv::setAsideNotice(ledger, leftOut, settings);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("kept as " + kept->string() + "."), std::string::npos) << *notice;
        EXPECT_NE(notice->find(c.ledger ? "titles and delivery history" : "settings"),
                  std::string::npos);

        // The next start finds nothing to set aside and says nothing.
        ledger.reset();
        settings.reset();
        open(ledger, settings);
        EXPECT_FALSE(bv::setAsideNotice(ledger, leftOut, settings));
        // The second start must also leave the copy kept by the first untouched.
        EXPECT_TRUE(sameBytes(*kept, original));
    }
}

}  // namespace
