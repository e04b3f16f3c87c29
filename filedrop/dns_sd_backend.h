#pragma once

// The seam between the DNS-SD browser and the system's DNS-SD service: browse operations that
// deliver complete result sets with TXT records, and resolutions of one service instance to a
// host and port. The Linux backend is Avahi (avahi_dns_sd_backend.h); tests use a fake.
//
// Threads: every handler runs on the backend's private serial queue, one at a time. Objects
// are created, started, cancelled and destroyed on the main thread. Once removeHandlers() or
// the destructor has returned, no handler of that object runs any more. A resolution may also
// be cancelled from inside its own handler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace filedrop {

// An error of the DNS-SD service or the network, as the backend reports it.
struct NetworkError {
    enum class Kind { posix, dnssd, tls, other };
    Kind kind = Kind::other;
    int32_t code = 0;         // errno, the DNS-SD service's code, or a TLS status
    std::string description;  // the service's own text (used for `other`)

    static NetworkError posix(int32_t code) { return {Kind::posix, code, {}}; }
    static NetworkError dnssd(int32_t code, std::string description = {}) {
        return {Kind::dnssd, code, std::move(description)};
    }
    static NetworkError other(std::string description) {
        return {Kind::other, 0, std::move(description)};
    }
    bool operator==(const NetworkError&) const = default;
};

struct ServiceEndpoint {
    std::string instanceName;
    std::string type;
    std::string domain;
    bool operator==(const ServiceEndpoint&) const = default;
};

// One instance of the current browse results; the backend reports each instance once, however
// many interfaces it was seen on.
struct BrowseResult {
    bool isService = true;  // false: an endpoint of another kind, which the browser skips
    ServiceEndpoint endpoint;
    std::optional<std::map<std::string, std::string>> txt;  // none: no TXT record known
};

struct PlatformBrowserState {
    enum class Kind { setup, ready, waiting, failed, cancelled, unknown };
    Kind kind = Kind::setup;
    NetworkError error;  // for waiting and failed
};

class PlatformBrowser {
  public:
    using StateHandler = std::function<void(const PlatformBrowserState&)>;
    using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;

    virtual ~PlatformBrowser() = default;
    virtual void setHandlers(StateHandler state, ResultsHandler results) = 0;
    virtual void removeHandlers() = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
};

struct ResolvedHost {
    enum class Kind { name, ipv4, ipv6, other };
    Kind kind = Kind::other;
    std::string text;  // the service's text of the host; an IPv4 text may carry "%scope"
};

struct ResolutionState {
    enum class Kind { setup, waiting, preparing, ready, failed, cancelled };
    struct Remote {
        bool isHostPort = true;
        ResolvedHost host;
        uint16_t port = 0;
    };
    Kind kind = Kind::setup;
    NetworkError error;            // for failed
    std::optional<Remote> remote;  // for preparing and ready: where the path leads, when known
};

class PlatformResolution {
  public:
    using StateHandler = std::function<void(const ResolutionState&)>;

    virtual ~PlatformResolution() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // Removes the handler and cancels; from the main thread or from inside the handler.
    virtual void removeHandlerAndCancel() = 0;
};

class DnsSdBackend {
  public:
    virtual ~DnsSdBackend() = default;
    virtual std::unique_ptr<PlatformBrowser> makeBrowser(const std::string& type,
                                                         const std::string& domain) = 0;
    // Resolves to IPv4 addresses (or a host name) only.
    virtual std::unique_ptr<PlatformResolution> makeResolution(const ServiceEndpoint& endpoint) = 0;
};

}  // namespace filedrop
