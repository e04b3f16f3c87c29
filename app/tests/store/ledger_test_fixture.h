#pragma once

// What the ledger keeper's tests stand on: a real ledger file in a throw-away folder, a main
// thread on a virtual clock, background jobs held until the test runs them (HeldRunner,
// store_test_support.h), and dates a few minutes apart.

#include "app/store/ledger/ledger_keeper.h"
#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bv::testing {

// A moment on 1 March 2025, `minute` minutes after midnight.
inline Date at(int minute, int micros = 0) {
    using namespace std::chrono;
    return Date(sys_days(year(2025) / 3 / 1) + minutes(minute) + microseconds(micros));
}

// A ledger at `ledgerIn` below a throw-away folder, written and read as a run would.
class LedgerFileTest : public ::testing::Test {
  protected:
    explicit LedgerFileTest(const std::filesystem::path& ledgerIn)
        : ledgerPath(std::filesystem::path(dir.path()) / ledgerIn) {}

    void writeLedger(const RecordingLedger& ledger) { ASSERT_FALSE(ledger.save(ledgerPath)); }
    void writeLedger(const std::map<std::string, RecordingLedger::Entry>& entries) {
        RecordingLedger ledger;
        ledger.recordings = entries;
        writeLedger(ledger);
    }
    // What a later run would read.
    RecordingLedger onDisk() const { return LedgerFile(ledgerPath).load(); }
    // The keeper with its ledger read on the spot.
    static std::unique_ptr<LedgerKeeper> loadedNow(std::unique_ptr<LedgerKeeper> keeper) {
        keeper->load([](std::function<void()> job) { job(); });
        EXPECT_TRUE(keeper->isLoaded());
        return keeper;
    }

    test_support::TempDir dir;
    std::filesystem::path ledgerPath;
    platform::ManualScheduler main;
};

}  // namespace bv::testing
