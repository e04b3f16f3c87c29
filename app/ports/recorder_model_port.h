#pragma once

#include "app/ports/app_models.h"
#include "app/recorder/recorder_model.h"

namespace bv {

class RecordingLibrary;

// The recorder model as the shell and the main window read it.
class RecorderModelPort final : public RecorderPort {
  public:
    RecorderModelPort(RecorderModel& model, RecordingLibrary& library)
        : model_(model), library_(library) {}
    ~RecorderModelPort() override { poll_.cancel(); }

    static RecorderActivity activityOf(RecorderModel::State state);

    RecorderActivity activity() const override { return activityOf(model_.state()); }
    std::string elapsedText() const override { return model_.elapsedText(); }
    std::optional<std::string> errorMessage() const override { return model_.errorMessage(); }
    void dismissErrorMessage(const std::string& shown) override {
        model_.setErrorMessage(messageAfterReading(model_.errorMessage(), shown));
    }
    void stop() override { model_.stop(); }
    // The library and the sources are refreshed, then kept current until stopPolling() (see
    // RecorderModel::pollSourcesAndPermissions).
    void startPolling() override;
    void stopPolling() override;
    platform::Observable& changes() override { return model_.changes(); }

  private:
    RecorderModel& model_;
    RecordingLibrary& library_;
    platform::TaskHandle poll_;
    unsigned generation_ = 0;  // a refresh ending after stopPolling() starts no poll
};

}  // namespace bv
