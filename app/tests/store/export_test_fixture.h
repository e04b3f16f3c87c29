#pragma once

// What the export's tests stand on: a throw-away folder with a sealed recording, a plain one of
// the test's choosing and an empty "out" folder to export into, sealed with a key from a fake
// keyring (tests never reach the desktop's).

#include "app/store/container/recording_key.h"
#include "app/store/internet_date.h"
#include "app/store/library/recording_item.h"
#include "app/tests/store/store_test_support.h"
#include "platform/keyring/secret_store.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::testing {

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline RecordingItem itemAt(const std::filesystem::path& url) {
    RecordingItem item;
    item.url = url;
    item.title = url.stem().string();
    return item;
}

class ExportFolderTest : public ::testing::Test {
  protected:
    // The plain recording holds `plainBytes`.
    explicit ExportFolderTest(std::string plainBytes) : plainBytes_(std::move(plainBytes)) {}

    void SetUp() override {
        std::filesystem::create_directory(out());
        writeFile(plain(), plainBytes_);
        writeContainer(sealed(), provider.recordingKey().value(), "combined-call-b.m4a",
                       currentDate(), "audio:sealed bytes");
    }

    std::filesystem::path plain() const {
        return std::filesystem::path(dir.path()) / "combined-call-a.wav";
    }
    std::filesystem::path sealed() const {
        return std::filesystem::path(dir.path()) / "combined-call-b.bcrecording";
    }
    std::filesystem::path out() const { return std::filesystem::path(dir.path()) / "out"; }

    test_support::TempDir dir;
    platform::FakeSecretStore store;
    RecordingKeyProvider provider{store};

  private:
    std::string plainBytes_;
};

}  // namespace bv::testing
