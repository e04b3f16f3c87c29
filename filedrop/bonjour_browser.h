#pragma once

#include "filedrop/discovered_device.h"
#include "filedrop/dns_sd_backend.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace filedrop {

// Finds the companion devices that announce the file-drop service with DNS-SD, resolves each
// instance to a host and port, keeps them fresh and publishes the reachable ones, sorted.
//
// Timing: an instance unseen for more than 30 s is dropped; resolutions time out after 6 s and
// are retried 6, 12, 24, 30, 30, ... s after the start of the previous one; foundNothing turns
// true after 8 s with nothing listed; a failed browse restarts after 2, 4 and 6 s and gives up at
// the 4th failure in a row. lastError is set as soon as the backend reports a failure or a wait,
// and stays through the restarts until a browse is ready.
//
// Threads: a main-thread model. Every method, and destruction, on the main thread; timers and
// results come through the scheduler. The backend's handlers only turn events into plain values
// and post them; they hold the browser weakly, so it may be destroyed at any time.
// Observation: changes() notifies after every change of devices, isBrowsing, foundNothing or
// lastError.
class BonjourBrowser {
  public:
    using Ignores = std::function<bool(const DiscoveredDevice&)>;

    BonjourBrowser(std::string serviceType, std::string domain, DnsSdBackend& backend,
                   platform::Scheduler& mainThread);
    ~BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Begins browsing; nothing while a browse operation is held (browsing, or given up).
    void start();
    // Ends browsing and forgets every instance. lastError stays until the next start().
    void stop();
    // stop(), then start() again if it was browsing or had given up.
    void refresh();

    // True hides a device from devices(); every assignment republishes at once.
    void setIgnores(Ignores ignores);

    const std::vector<DiscoveredDevice>& devices() const;
    bool isBrowsing() const;
    bool foundNothing() const;
    const std::optional<std::string>& lastError() const;
    const std::string& serviceType() const;
    const std::string& domain() const;
    platform::Observable& changes();

    static constexpr std::chrono::seconds kDeviceTimeToLive{30};
    static constexpr std::chrono::seconds kFoundNothingDelay{8};
    static constexpr std::chrono::seconds kSweepPeriod{1};
    static constexpr std::chrono::seconds kResolveTimeout{6};
    static constexpr std::chrono::seconds kResolveRetryCap{30};
    static constexpr int kGiveUpAfter = 3;  // failures in a row that still restart

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace filedrop
