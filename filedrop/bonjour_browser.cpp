/*
 * Keeps a live, sorted list of the devices offering one service, with a resolved host and port for
 * each. Browse events are reduced to plain values on the backend's queue and posted to the main
 * thread, where Impl's state is changed. handleResults() records names, resolve() looks up
 * addresses, and publish() rebuilds the visible list. A periodic sweep retries due lookups and
 * evicts entries not seen for a while, and a failed browse is reopened with growing delays. Posted
 * work holds weak pointers, so it does nothing once the browser is gone.
 */
#include "filedrop/bonjour_browser.h"

#include "filedrop/service_resolver.h"
#include "filedrop/wire_contract.h"
#include "platform/system/system_log.h"
#include "platform/text/unicode_text.h"

#include <algorithm>
#include <map>
#include <set>

namespace filedrop {

using Clock = platform::Scheduler::Clock;
using TimePoint = Clock::time_point;

// Named rather than anonymous: BonjourBrowser::Impl, a class of the module's own linkage, uses
// these types, which a type of an anonymous namespace cannot be in a batched build.
namespace bonjour_browser_detail {

// One browse result as plain values, built on the backend's queue.
struct ServiceSnapshot {
    std::string instanceName;
    std::string type;
    std::string domain;
    std::optional<std::string> peerId;
    std::optional<std::string> contractVersion;
    std::optional<std::string> displayName;
    std::optional<std::string> deviceType;
};

// `text` is filled only for waiting and failed. It is formed on the backend's queue, so the main
// thread gets finished words.
struct BrowserStatus {
    enum class Kind { waiting, failed, setup, ready, cancelled };
    Kind kind = Kind::setup;
    std::string text;
};

BrowserStatus statusFrom(const PlatformBrowserState& state) {
    switch (state.kind) {
        case PlatformBrowserState::Kind::ready:
            return {BrowserStatus::Kind::ready, {}};
        case PlatformBrowserState::Kind::setup:
            return {BrowserStatus::Kind::setup, {}};
        case PlatformBrowserState::Kind::cancelled:
            return {BrowserStatus::Kind::cancelled, {}};
        case PlatformBrowserState::Kind::waiting:
            return {BrowserStatus::Kind::waiting, networkErrorText(state.error)};
        case PlatformBrowserState::Kind::failed:
            return {BrowserStatus::Kind::failed, networkErrorText(state.error)};
        case PlatformBrowserState::Kind::unknown:
            break;
    }
    // An unknown state is treated as setup, which handleStatus() ignores.
    return {BrowserStatus::Kind::setup, {}};
}

std::vector<ServiceSnapshot> snapshotsFrom(const std::vector<BrowseResult>& results) {
    std::vector<ServiceSnapshot> snapshots;
    for (const BrowseResult& result : results) {
        if (!result.isService) continue;
        ServiceSnapshot snapshot{result.endpoint.instanceName,
                                 result.endpoint.type,
                                 result.endpoint.domain,
                                 {},
                                 {},
                                 {},
                                 {}};
        // Without TXT the four optional fields stay empty; the service still counts and is later
        // shown under its instance name.
        if (result.txt) {
            snapshot.peerId = txtValue(*result.txt, WireContract::txtPeerId);
            snapshot.contractVersion = txtValue(*result.txt, WireContract::txtVersion);
            snapshot.displayName = txtValue(*result.txt, WireContract::txtDisplayName);
            snapshot.deviceType = txtValue(*result.txt, WireContract::txtDeviceType);
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

}  // namespace bonjour_browser_detail

using namespace bonjour_browser_detail;

struct BonjourBrowser::Impl : std::enable_shared_from_this<BonjourBrowser::Impl> {
    // One known instance, kept by name. It outlives its disappearance from the browse results
    // until sweep() evicts it, so a short dropout does not lose the resolved address.
    struct Entry {
        std::string instanceName;
        std::string displayName;
        std::optional<std::string> peerId, contractVersion, deviceType;
        // Once this is set, resolveDueEntries() starts no new lookup for the entry; that happens
        // only after an eviction or a stop and a new discovery.
        std::optional<std::string> host;
        std::optional<uint16_t> port;
        TimePoint lastSeen;
        int64_t resolveAttempts = 0;
        TimePoint nextResolveAt = TimePoint::min();
    };

    Impl(std::string serviceType, std::string domain, DnsSdBackend& backend,
         platform::Scheduler& mainThread)
        : serviceType(std::move(serviceType)),
          domain(std::move(domain)),
          backend(backend),
          mainThread(mainThread),
          log("org.zelphor.filedropkit", "discovery") {}

    // Published state.
    std::vector<DiscoveredDevice> devices;
    bool isBrowsing = false;
    bool foundNothing = false;
    std::optional<std::string> lastError;
    platform::Observable changes;

    const std::string serviceType;
    const std::string domain;
    // Kept callable: setIgnores() puts a function that ignores nothing in place of an empty one,
    // so publish() calls it unchecked.
    Ignores ignores = [](const DiscoveredDevice&) { return false; };
    std::map<std::string, Entry> entries;
    // The names in the latest result set. A quiet network may send no new results, so sweep() uses
    // this to keep present devices fresh.
    std::set<std::string> currentInstanceNames;
    std::unique_ptr<PlatformBrowser> browser;
    // An entry here means a lookup is running for that name. A late failure or time-out of one
    // that has ended finds none and does nothing.
    std::map<std::string, std::shared_ptr<ServiceResolver>> resolvers;
    std::optional<platform::TaskHandle> housekeeping;
    std::optional<platform::TaskHandle> restartWork;
    std::optional<TimePoint> browsingSince;
    std::optional<TimePoint> lastActivity;
    int64_t consecutiveFailures = 0;

    DnsSdBackend& backend;
    platform::Scheduler& mainThread;
    platform::SystemLog log;

    // Setters that notify after an actual change.
    void setIsBrowsing(bool value) {
        if (isBrowsing == value) return;
        isBrowsing = value;
        changes.notify();
    }
    void setFoundNothing(bool value) {
        if (foundNothing == value) return;
        foundNothing = value;
        changes.notify();
    }
    void setLastError(std::optional<std::string> value) {
        if (lastError == value) return;
        lastError = std::move(value);
        changes.notify();
    }
    void setDevices(std::vector<DiscoveredDevice> value) {
        if (devices == value) return;
        devices = std::move(value);
        changes.notify();
    }

    // Runs `work` on the main thread if the browser still exists then.
    template <typename Work>
    void postWeakly(Work work) {
        std::weak_ptr<Impl> weak = weak_from_this();
        mainThread.post([weak, work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    }

    void start() {
        if (browser) return;
        setLastError(std::nullopt);
        consecutiveFailures = 0;
        begin();
    }

    // Opens a browse operation. The error and the failure count stay: a restart after a
    // failure keeps the error shown until the new browse is ready.
    void begin() {
        browser = backend.makeBrowser(serviceType, domain);
        std::weak_ptr<Impl> weak = weak_from_this();
        // The handlers run on the backend's queue, where Impl may already be gone. They therefore
        // hold the scheduler's address instead of reaching it through Impl, and lock the weak
        // pointer only on the main thread.
        platform::Scheduler* main = &mainThread;
        browser->setHandlers(
            [weak, main](const PlatformBrowserState& state) {
                BrowserStatus status = statusFrom(state);
                main->post([weak, status] {
                    if (auto self = weak.lock()) self->handleStatus(status);
                });
            },
            [weak, main](const std::vector<BrowseResult>& results) {
                auto snapshots = snapshotsFrom(results);
                main->post([weak, snapshots = std::move(snapshots)] {
                    if (auto self = weak.lock()) self->handleResults(snapshots);
                });
            });

        TimePoint now = mainThread.now();
        setIsBrowsing(true);
        browsingSince = now;
        // Gives each new browse the full kFoundNothingDelay before an empty list is reported as
        // nothing found.
        lastActivity = now;
        setFoundNothing(false);
        browser->start();
        startHousekeeping();
        log.info("Browsing %s in %s", serviceType.c_str(), domain.c_str());
    }

    // Waiting leaves the browse open and only shows the error, since the backend may still become
    // ready by itself. Failed ends it and leads to handleBrowserFailure().
    void handleStatus(const BrowserStatus& status) {
        switch (status.kind) {
            case BrowserStatus::Kind::waiting:
                setLastError(status.text);
                log.error("Browser waiting: %s", status.text.c_str());
                break;
            case BrowserStatus::Kind::failed:
                setLastError(status.text);
                setIsBrowsing(false);
                log.error("Browser failed: %s", status.text.c_str());
                handleBrowserFailure();
                break;
            case BrowserStatus::Kind::ready:
                // A working browse ends the failure streak, so the next failure waits 2 seconds
                // again.
                consecutiveFailures = 0;
                setLastError(std::nullopt);
                setIsBrowsing(true);
                log.info("Browser ready");
                break;
            case BrowserStatus::Kind::cancelled:
                setIsBrowsing(false);
                break;
            case BrowserStatus::Kind::setup:
                break;
        }
    }

    // Takes the results as the complete current set. Known entries get new TXT values but keep
    // their address and retry times. Names that are missing are not erased here; that is left to
    // sweep().
    void handleResults(const std::vector<ServiceSnapshot>& snapshots) {
        TimePoint now = mainThread.now();
        currentInstanceNames.clear();
        for (const auto& snapshot : snapshots) currentInstanceNames.insert(snapshot.instanceName);
        for (const auto& snapshot : snapshots) {
            auto it = entries.find(snapshot.instanceName);
            if (it != entries.end()) {
                Entry& entry = it->second;
                entry.displayName = snapshot.displayName.value_or(snapshot.instanceName);
                entry.peerId = snapshot.peerId;
                entry.contractVersion = snapshot.contractVersion;
                entry.deviceType = snapshot.deviceType;
                entry.lastSeen = now;
                continue;
            }
            Entry entry;
            entry.instanceName = snapshot.instanceName;
            entry.displayName = snapshot.displayName.value_or(snapshot.instanceName);
            entry.peerId = snapshot.peerId;
            entry.contractVersion = snapshot.contractVersion;
            entry.deviceType = snapshot.deviceType;
            entry.lastSeen = now;
            entries.emplace(snapshot.instanceName, std::move(entry));
            log.info("Discovered %s, resolving", snapshot.instanceName.c_str());
        }
        resolveDueEntries(now);
        publish(mainThread.now());
    }

    void startHousekeeping() {
        // A restart after a failure arrives here with the old loop still running; without the
        // cancel two loops would sweep side by side.
        if (housekeeping) housekeeping->cancel();
        housekeeping = scheduleSweep();
    }

    // One tick of the sweep loop; each tick schedules the next under the same handle's flag.
    platform::TaskHandle scheduleSweep() {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        platform::TaskHandle handle(cancelled);
        scheduleSweepTick(handle);
        return handle;
    }

    void scheduleSweepTick(platform::TaskHandle loop) {
        std::weak_ptr<Impl> weak = weak_from_this();
        mainThread.postAfter(kSweepPeriod, [weak, loop] {
            if (loop.isCancelled()) return;
            auto self = weak.lock();
            if (!self) return;
            self->sweep();
            // Checked again because sweep() notifies observers, which may call stop() or
            // refresh(); a loop cancelled that way schedules no further tick.
            if (!loop.isCancelled()) self->scheduleSweepTick(loop);
        });
    }

    // Names still in the result set are refreshed first, so only vanished ones can age past
    // kDeviceTimeToLive and be evicted.
    void sweep() {
        TimePoint now = mainThread.now();
        for (const std::string& name : currentInstanceNames) {
            if (auto it = entries.find(name); it != entries.end()) it->second.lastSeen = now;
        }
        for (auto it = entries.begin(); it != entries.end();) {
            if (now - it->second.lastSeen > kDeviceTimeToLive) {
                std::string name = it->first;
                cancelResolver(name);
                it = entries.erase(it);
                log.info("Evicted %s after %lds unseen", name.c_str(),
                         static_cast<long>(kDeviceTimeToLive.count()));
            } else {
                ++it;
            }
        }
        resolveDueEntries(now);
        publish(now);
    }

    // Starts a lookup for entries with no address, no running lookup and an elapsed retry time.
    // Outcomes come back by post, so they do not change `entries` under this loop.
    void resolveDueEntries(TimePoint now) {
        for (auto& [name, entry] : entries) {
            if (entry.host || resolvers.count(name) || entry.nextResolveAt > now) continue;
            resolve(name, entry, now);
        }
    }

    // Retry times count from the start of an attempt: with a kResolveTimeout of T, the first three
    // attempts set T, 2T and 4T, each limited to kResolveRetryCap, and later ones use the cap.
    // Testing k first also keeps the shift small.
    void resolve(const std::string& name, Entry& entry, TimePoint now) {
        int64_t k = entry.resolveAttempts;
        entry.resolveAttempts = k + 1;
        std::chrono::seconds delay =
            k >= 3 ? kResolveRetryCap
                   : std::min<std::chrono::seconds>(kResolveTimeout * (int64_t{1} << k),
                                                    kResolveRetryCap);
        entry.nextResolveAt = now + delay;

        std::weak_ptr<Impl> weak = weak_from_this();
        platform::Scheduler* main = &mainThread;
        auto resolver =
            ServiceResolver::start(backend, ServiceEndpoint{name, serviceType, domain},
                                   [weak, main, name](const ServiceResolver::Outcome& outcome) {
                                       main->post([weak, name, outcome] {
                                           auto self = weak.lock();
                                           if (!self) return;
                                           if (outcome.resolved) {
                                               self->didResolve(name, outcome.host, outcome.port);
                                           } else {
                                               self->didFailToResolve(name, outcome.error);
                                           }
                                       });
                                   });
        resolvers[name] = std::move(resolver);
        // The timer is not cancelled when an answer comes earlier; resolveTimedOut() checks for a
        // running resolver instead.
        mainThread.postAfter(kResolveTimeout, [weak, name] {
            if (auto self = weak.lock()) self->resolveTimedOut(name);
        });
    }

    // An answer posted just before the time-out is still accepted, as only the entry has to exist.
    // Port 0 is no usable target, so the entry stays unresolved and is tried again when due.
    void didResolve(const std::string& name, const std::string& host, uint16_t port) {
        cancelResolver(name);
        auto it = entries.find(name);
        if (it == entries.end() || port == 0) return;
        Entry& entry = it->second;
        bool changed = !entry.host || *entry.host != host || !entry.port || *entry.port != port;
        entry.host = host;
        entry.port = port;
        entry.lastSeen = mainThread.now();
        entry.resolveAttempts = 0;
        entry.nextResolveAt = TimePoint::min();
        if (changed) log.info("Resolved %s to %s:%hu", name.c_str(), host.c_str(), port);
        publish(mainThread.now());
    }

    // The entry and its nextResolveAt stay, so a later sweep tries again. The error goes into
    // lastError only while the list is empty; with devices listed it is just logged.
    void didFailToResolve(const std::string& name, const std::string& text) {
        if (!resolvers.count(name)) return;
        cancelResolver(name);
        auto it = entries.find(name);
        if (it != entries.end() && it->second.host) return;
        log.error("Resolve failed for %s: %s", name.c_str(), text.c_str());
        if (devices.empty()) setLastError(text);
    }

    void resolveTimedOut(const std::string& name) {
        if (!resolvers.count(name)) return;
        cancelResolver(name);
        auto it = entries.find(name);
        if (it == entries.end() || !it->second.host)
            log.error("Resolve timed out for %s", name.c_str());
    }

    // Takes the resolver out of the map before cancelling, so code reached from cancel() finds it
    // already gone; the local pointer keeps it alive meanwhile.
    void cancelResolver(const std::string& name) {
        auto it = resolvers.find(name);
        if (it == resolvers.end()) return;
        auto resolver = std::move(it->second);
        resolvers.erase(it);
        resolver->cancel();
    }

    // Builds the list afresh from the resolved entries that `ignores` lets through. Unresolved and
    // ignored ones stay in `entries`, so they can appear later without a new browse.
    void publish(TimePoint now) {
        std::vector<DiscoveredDevice> list;
        for (const auto& [name, entry] : entries) {
            if (!entry.host || !entry.port) continue;
            DiscoveredDevice device(name, entry.displayName, *entry.host, *entry.port, entry.peerId,
                                    entry.contractVersion, entry.deviceType, entry.lastSeen);
            if (!ignores(device)) list.push_back(std::move(device));
        }
        // By the user's collation, so accented names sit among their letters; the instance
        // name orders names that compare equal.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            const int order =
                platform::localizedCaseInsensitiveCompare(a.displayName, b.displayName);
            if (order != 0) return order < 0;
            return a.id < b.id;
        });
        // updateFoundNothing() reads `devices`, so the new list has to be in place first.
        setDevices(std::move(list));
        updateFoundNothing(now);
    }

    // While browsing with an empty list, measures the time since devices were last listed or the
    // browse began. If that was at second 100, the flag turns true on the first call at or after
    // 100 plus kFoundNothingDelay. When not browsing the flag is cleared, as an empty list then
    // says nothing.
    void updateFoundNothing(TimePoint now) {
        if (isBrowsing && devices.empty()) {
            TimePoint reference = lastActivity    ? *lastActivity
                                  : browsingSince ? *browsingSince
                                                  : now;
            setFoundNothing(now - reference >= kFoundNothingDelay);
            return;
        }
        if (isBrowsing) lastActivity = now;
        if (foundNothing) setFoundNothing(false);
    }

    // Reopens the browse after 2 seconds per failure in a row: 2, 4, 6 and so on, until the count
    // exceeds kGiveUpAfter.
    void handleBrowserFailure() {
        ++consecutiveFailures;
        if (consecutiveFailures > kGiveUpAfter) {
            // The failed browse stays held, so start() does nothing until stop() or refresh().
            // The error already says what to do instead.
            log.error("Giving up browsing after %ld failures",
                      static_cast<long>(consecutiveFailures));
            return;
        }
        std::chrono::seconds delay(2 * consecutiveFailures);
        // Keeps at most one restart pending.
        if (restartWork) restartWork->cancel();
        std::weak_ptr<Impl> weak = weak_from_this();
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        platform::TaskHandle handle(cancelled);
        restartWork = handle;
        mainThread.postAfter(delay, [weak, handle] {
            if (handle.isCancelled()) return;
            auto self = weak.lock();
            // No browser means the browse was stopped in the meantime, and the restart must not
            // undo that.
            if (!self || !self->browser) return;
            self->dropBrowser();
            self->begin();
        });
    }

    // Handlers go first, so that the cancelled state and the emptied result set that cancel() may
    // cause are not reported as news.
    void dropBrowser() {
        if (!browser) return;
        browser->removeHandlers();
        browser->cancel();
        browser.reset();
    }

    // Cancels the timers and lookups, then clears the state, with a notification for each
    // published value that changed. lastError is left as it is; the next start() clears it.
    void stop() {
        if (restartWork) restartWork->cancel();
        restartWork.reset();
        if (housekeeping) housekeeping->cancel();
        housekeeping.reset();
        dropBrowser();
        // Moved out first so that cancel() cannot disturb the map being walked.
        auto running = std::move(resolvers);
        resolvers.clear();
        for (auto& [name, resolver] : running) resolver->cancel();
        entries.clear();
        currentInstanceNames.clear();
        setDevices({});
        setIsBrowsing(false);
        setFoundNothing(false);
        browsingSince.reset();
        lastActivity.reset();
        log.info("Stopped browsing");
    }
};

// The backend and the scheduler are held by reference and must outlive this object.
BonjourBrowser::BonjourBrowser(std::string serviceType, std::string domain, DnsSdBackend& backend,
                               platform::Scheduler& mainThread)
    : impl_(
          std::make_shared<Impl>(std::move(serviceType), std::move(domain), backend, mainThread)) {}

// Releases the owning pointer, so callbacks still posted find their weak pointer expired. One that
// is running keeps Impl alive until it returns.
BonjourBrowser::~BonjourBrowser() = default;

void BonjourBrowser::start() {
    impl_->start();
}
void BonjourBrowser::stop() {
    impl_->stop();
}

// Forgets all entries, so devices vanish and are looked up anew, and start() resets the failure
// count. The old state is read before stop() clears it; a stopped browser stays stopped.
void BonjourBrowser::refresh() {
    // A browse that gave up is held too: refresh is how the user asks for another try.
    bool wasBrowsing = impl_->isBrowsing || impl_->browser;
    impl_->stop();
    if (wasBrowsing) impl_->start();
}

// Takes effect at once on the entries already known, so no new browse is needed. An empty function
// means that nothing is ignored.
void BonjourBrowser::setIgnores(Ignores ignores) {
    impl_->ignores = ignores ? std::move(ignores) : [](const DiscoveredDevice&) { return false; };
    impl_->publish(impl_->mainThread.now());
}

const std::vector<DiscoveredDevice>& BonjourBrowser::devices() const {
    return impl_->devices;
}
bool BonjourBrowser::isBrowsing() const {
    return impl_->isBrowsing;
}
bool BonjourBrowser::foundNothing() const {
    return impl_->foundNothing;
}
const std::optional<std::string>& BonjourBrowser::lastError() const {
    return impl_->lastError;
}
const std::string& BonjourBrowser::serviceType() const {
    return impl_->serviceType;
}
const std::string& BonjourBrowser::domain() const {
    return impl_->domain;
}
// Observers are called from inside the setters, at times between two related changes: during
// stop() the list is already empty while isBrowsing may still be true.
platform::Observable& BonjourBrowser::changes() {
    return impl_->changes;
}

}  // namespace filedrop
