/*
 * Plays a service discovery backend by hand: each browser or resolution asked for leaves a record,
 * and the test makes events happen by calling the handlers stored there. The objects handed out
 * are thin and share their record with the fake, so what was started, cancelled or destroyed can
 * still be read once the object is gone. Handlers run inside the test's own call, before it
 * returns, and nothing is reported unprompted. A browser must have been made before a state or a
 * result list is sent.
 */
#pragma once

// A DNS-SD backend for tests: the test plays the backend's queue and calls the handlers itself.

#include "filedrop/dns_sd_backend.h"

#include <memory>
#include <vector>

namespace filedrop::testing {

// Both handlers are empty until setHandlers and again after removeHandlers or destruction; the
// flags are never cleared once set.
struct FakeBrowserRecord {
    std::string type, domain;
    PlatformBrowser::StateHandler state;
    PlatformBrowser::ResultsHandler results;
    bool started = false;
    bool cancelled = false;
    bool destroyed = false;
};

// Destroying a resolution empties the handler but leaves cancelled as it was, so the flag shows an
// explicit cancel.
struct FakeResolutionRecord {
    ServiceEndpoint endpoint;
    PlatformResolution::StateHandler handler;
    bool started = false;
    bool cancelled = false;
};

class FakeDnsSd final : public DnsSdBackend {
  public:
    std::unique_ptr<PlatformBrowser> makeBrowser(const std::string& type,
                                                 const std::string& domain) override {
        auto record = std::make_shared<FakeBrowserRecord>();
        record->type = type;
        record->domain = domain;
        browsers.push_back(record);
        return std::make_unique<Browser>(record);
    }
    std::unique_ptr<PlatformResolution> makeResolution(const ServiceEndpoint& endpoint) override {
        auto record = std::make_shared<FakeResolutionRecord>();
        record->endpoint = endpoint;
        resolutions.push_back(record);
        return std::make_unique<Resolution>(record);
    }

    // The newest browser. Needs an earlier makeBrowser, since back() on an empty vector is
    // undefined.
    FakeBrowserRecord& browser() { return *browsers.back(); }
    void state(PlatformBrowserState::Kind kind, NetworkError error = {}) {
        // An event sent after the handlers were removed goes nowhere, so tests can send late ones.
        if (browser().state) browser().state({kind, error});
    }
    void results(const std::vector<BrowseResult>& list) {
        if (browser().results) browser().results(list);
    }
    // Resolutions of one instance still running (started, not cancelled).
    std::vector<std::shared_ptr<FakeResolutionRecord>> running(const std::string& name) const {
        std::vector<std::shared_ptr<FakeResolutionRecord>> out;
        for (auto& r : resolutions)
            if (r->endpoint.instanceName == name && r->started && !r->cancelled) out.push_back(r);
        return out;
    }
    // Counts cancelled and unstarted resolutions too: one cancelled and then made again gives 2
    // here, while running() lists one.
    size_t resolutionCount(const std::string& name) const {
        size_t n = 0;
        for (auto& r : resolutions) n += r->endpoint.instanceName == name;
        return n;
    }
    // Answers the newest running resolution of `name` with an IPv4 address.
    bool answer(const std::string& name, const std::string& address, uint16_t port) {
        auto list = running(name);
        if (list.empty()) return false;
        ResolutionState state;
        state.kind = ResolutionState::Kind::ready;
        state.remote = ResolutionState::Remote{true, {ResolvedHost::Kind::ipv4, address}, port};
        // The record still counts as running afterwards, until it is cancelled, so a second answer
        // goes to the same resolution.
        if (list.back()->handler) list.back()->handler(state);
        return true;
    }
    // Picks its resolution as answer() does; false means none was running.
    bool fail(const std::string& name, NetworkError error) {
        auto list = running(name);
        if (list.empty()) return false;
        ResolutionState state;
        state.kind = ResolutionState::Kind::failed;
        state.error = error;
        if (list.back()->handler) list.back()->handler(state);
        return true;
    }

    std::vector<std::shared_ptr<FakeBrowserRecord>> browsers;
    std::vector<std::shared_ptr<FakeResolutionRecord>> resolutions;

  private:
    struct Browser final : PlatformBrowser {
        explicit Browser(std::shared_ptr<FakeBrowserRecord> r) : record(std::move(r)) {}
        ~Browser() override {
            record->destroyed = true;
            // The record outlives the browser, so a handler left here could be called after its
            // owner is gone.
            record->state = nullptr;
            record->results = nullptr;
        }
        void setHandlers(StateHandler s, ResultsHandler r) override {
            record->state = std::move(s);
            record->results = std::move(r);
        }
        void removeHandlers() override {
            record->state = nullptr;
            record->results = nullptr;
        }
        void start() override { record->started = true; }
        void cancel() override { record->cancelled = true; }
        std::shared_ptr<FakeBrowserRecord> record;
    };
    struct Resolution final : PlatformResolution {
        explicit Resolution(std::shared_ptr<FakeResolutionRecord> r) : record(std::move(r)) {}
        ~Resolution() override { record->handler = nullptr; }
        void setStateHandler(StateHandler h) override { record->handler = std::move(h); }
        void start() override { record->started = true; }
        void removeHandlerAndCancel() override {
            record->cancelled = true;
            // Destroying a std::function while it runs would destroy its captures under it, so the
            // handler is parked in retired until the resolution itself goes.
            auto keep = std::move(record->handler);  // may be running right now
            // A moved-from std::function has an unspecified value; this makes it surely empty.
            record->handler = nullptr;
            retired.push_back(std::move(keep));
        }
        std::shared_ptr<FakeResolutionRecord> record;
        std::vector<StateHandler> retired;
    };
};

inline BrowseResult service(const std::string& name, std::map<std::string, std::string> txt = {}) {
    return BrowseResult{true, {name, "_zelphor._tcp", "local."}, std::move(txt)};
}

}  // namespace filedrop::testing
