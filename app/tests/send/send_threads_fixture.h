#pragma once

// What the send model's threaded tests stand on: a folder holding one sealed and one plain
// recording, listed, and a fake node and a browser for the model the test makes with its default
// background runner.
#include "app/tests/send/fake_send_node.h"
#include "app/tests/send/send_fixture.h"
#include "filedrop/tests/fake_dns_sd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace bv::testing {

class SendThreadsFixture : public ::testing::Test, public SendFixture {
  protected:
    void SetUp() override {
        const RecordingKey key = keys.provider.recordingKey().value();
        std::filesystem::create_directories(folder);
        writeContainer(folder / "combined-call-a.bcrecording", key, "a.m4a", currentDate(),
                       std::string(300'000, 'a'));
        writeFile(folder / "combined-call-b.m4a", std::string(200'000, 'b'));
        library.refresh();
    }

    FakeSendNode node;
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser{"_zelphor._tcp", "local.", dnsSd, main};
};

}  // namespace bv::testing
