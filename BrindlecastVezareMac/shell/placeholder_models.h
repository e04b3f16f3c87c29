#pragma once

#include "BrindlecastVezareMac/shell/app_models.h"

// Stand-ins for the recorder and the send flow while those models are not part of the
// application: a recorder that stays ready and a send flow that never opens.
namespace bv {

class IdleRecorder final : public RecorderPort {
  public:
    RecorderActivity activity() const override { return RecorderActivity::ready; }
    std::string elapsedText() const override { return "00:00"; }
    std::optional<std::string> errorMessage() const override { return std::nullopt; }
    void clearErrorMessage() override {}
    void stop() override {}
    platform::Observable& changes() override { return changes_; }

  private:
    platform::Observable changes_;
};

class ClosedSendFlow final : public SendPort {
  public:
    bool isPresented() const override { return false; }
    std::string statusLine() const override { return {}; }
    void close() override {}
    platform::Observable& changes() override { return changes_; }

  private:
    platform::Observable changes_;
};

}  // namespace bv
