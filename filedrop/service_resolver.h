#pragma once

#include "filedrop/dns_sd_backend.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace filedrop {

// One attempt to resolve a DNS-SD service instance to a host and a non-zero port.
//
// Threads: created and cancelled on the main thread; the backend's events and the completion
// run on the backend's serial queue. The completion runs at most once and never after a
// cancel() that took the lock first. An attempt that never gets an answer delivers nothing; the
// browser's time-out ends it.
class ServiceResolver : public std::enable_shared_from_this<ServiceResolver> {
  public:
    struct Outcome {
        bool resolved = false;
        std::string host;   // resolved
        uint16_t port = 0;  // resolved
        std::string error;  // failed: networkErrorText of the error
    };
    using Completion = std::function<void(const Outcome&)>;

    // Creates the platform resolution and starts it at once.
    static std::shared_ptr<ServiceResolver> start(DnsSdBackend& backend,
                                                  const ServiceEndpoint& endpoint,
                                                  Completion completion);
    ~ServiceResolver();

    void cancel();

  private:
    ServiceResolver(std::unique_ptr<PlatformResolution> resolution, Completion completion);
    void handle(const ResolutionState& state);
    void finish(const Outcome& outcome);

    std::unique_ptr<PlatformResolution> resolution_;
    Completion completion_;
    std::mutex lock_;
    bool isFinished_ = false;
};

}  // namespace filedrop
