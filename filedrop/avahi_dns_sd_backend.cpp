/*
 * Browses and resolves DNS-SD services by turning Avahi callbacks into queued handler calls.
 * Browses and resolutions register with the shared Impl, open their Avahi objects on start, and
 * follow the client through onClientState(). Avahi events update an object's own state, then
 * enqueue() hands a copy to a timer that is due at once, so handlers run later, in order, on the
 * poll thread. Outside calls take the poll's lock first. An object being destroyed releases its
 * Avahi objects before it purges its queued work.
 */
#include "filedrop/avahi_dns_sd_backend.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <deque>
#include <future>
#include <set>
#include <thread>

namespace filedrop {

// The codes that the user-facing error texts single out.
static_assert(AVAHI_ERR_NO_DAEMON == -26 && AVAHI_ERR_DISCONNECTED == -23 &&
              AVAHI_ERR_ACCESS_DENIED == -20);

// Named rather than anonymous: AvahiDnsSd::Impl, a class of the module's own linkage, names
// these types in its fields, which a type of an anonymous namespace cannot be in a batched build.
namespace avahi_detail {

NetworkError avahiError(int code) {
    return NetworkError::dnssd(code, avahi_strerror(code));
}

// Registering and collision count too: they concern the daemon's own host name, while browsing and
// resolving already work.
bool isConnected(AvahiClientState state) {
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

class AvahiBrowse;
class AvahiResolution;

}  // namespace avahi_detail

using namespace avahi_detail;

// Everything below is touched only with the poll's lock held: on the poll thread inside a
// callback (Avahi holds it there), or on the main thread through Locked.
struct AvahiDnsSd::Impl {
    // Null when no poll could be created or started. ensureClient() then records a failed client,
    // and enqueue() drops its work.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiClientState clientState = AVAHI_CLIENT_CONNECTING;
    int clientError = AVAHI_ERR_NO_DAEMON;
    // Set once in the constructor, before a browse or resolution can exist, so Locked does not
    // compare against an unset id.
    std::thread::id pollThread;

    std::set<AvahiBrowse*> browses;
    std::set<AvahiResolution*> resolutions;

    // Work to run on the queue, in order, each tagged with the object it belongs to.
    std::deque<std::pair<const void*, std::function<void()>>> queued;
    AvahiTimeout* flush = nullptr;

    bool onPollThread() const { return std::this_thread::get_id() == pollThread; }

    // Holds the poll's lock unless already on the poll thread (where Avahi holds it).
    struct Locked {
        // Avahi's lock must not be taken from its own callbacks, so the thread decides, and
        // `owned` remembers the choice for the destructor. Methods called under it, such as
        // release() and clientChanged(), take no lock themselves.
        explicit Locked(Impl& impl) : impl(impl), owned(impl.poll && !impl.onPollThread()) {
            if (owned) avahi_threaded_poll_lock(impl.poll);
        }
        ~Locked() {
            if (owned) avahi_threaded_poll_unlock(impl.poll);
        }
        Impl& impl;
        bool owned;
    };

    // Call with the lock held. The work only gets a timer that is due at once, so a handler cannot
    // re-enter the method that triggered it half-way through.
    void enqueue(const void* owner, std::function<void()> work) {
        if (!poll) return;  // no queue could be made: nothing is ever delivered
        queued.emplace_back(owner, std::move(work));
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        if (flush) {
            api->timeout_update(flush, &now);
        } else {
            flush = api->timeout_new(api, &now, &Impl::onFlush, this);
        }
    }
    // Blanks the owner's entries in place, and onFlush() skips them. Queued functions capture the
    // owner's raw pointer, so without this they would run on a destroyed object.
    void forget(const void* owner) {
        for (auto& item : queued)
            if (item.first == owner) item = {nullptr, nullptr};
    }
    // Runs the queue until it is empty, including work that handlers add meanwhile. Such an
    // enqueue also rearms the timer, which at worst gives one more pass over an empty queue.
    static void onFlush(AvahiTimeout*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        avahi_threaded_poll_get(self->poll)
            ->timeout_update(self->flush, nullptr);  // disarmed until the next enqueue
        while (!self->queued.empty()) {
            auto item = std::move(self->queued.front());
            self->queued.pop_front();
            if (item.second) item.second();
        }
    }

    // (Re)creates the client when there is none or it failed.
    void ensureClient();
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata);
};

namespace avahi_detail {

// Text pairs of a TXT record; a key without "=" has an empty value.
std::map<std::string, std::string> txtPairs(AvahiStringList* list) {
    // The first of several equal keys wins: "a=1" followed by "a=2" gives a the value 1. Values
    // are copied by size, so they may hold zero bytes.
    std::map<std::string, std::string> pairs;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
        if (key && !pairs.count(key)) pairs[key] = value ? std::string(value, size) : std::string();
        avahi_free(key);
        avahi_free(value);
    }
    return pairs;
}

class AvahiBrowse final : public PlatformBrowser {
  public:
    AvahiBrowse(AvahiDnsSd::Impl& impl, std::string type, std::string domain)
        : impl_(impl), type_(std::move(type)), domain_(std::move(domain)) {
        AvahiDnsSd::Impl::Locked locked(impl_);
        impl_.browses.insert(this);
    }
    // release() may still queue an empty result set, so forget() comes after it; the other way
    // round, a queued function would outlive this object.
    ~AvahiBrowse() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        release();
        impl_.browses.erase(this);
        impl_.forget(this);
    }

    void setHandlers(StateHandler state, ResultsHandler results) override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        stateHandler_ = std::move(state);
        resultsHandler_ = std::move(results);
    }
    void removeHandlers() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        stateHandler_ = nullptr;
        resultsHandler_ = nullptr;
    }
    // Works once per object. A new client reports its state during ensureClient(), but one that
    // already exists does not, so clientChanged() is also called directly. If the browser is open
    // by then, that call does nothing.
    void start() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        if (started_) return;
        started_ = true;
        impl_.ensureClient();
        clientChanged();
    }
    void cancel() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        if (cancelled_) return;
        cancelled_ = true;
        release();
        deliverState({PlatformBrowserState::Kind::cancelled, {}});
    }

    // Follows the client: browse while connected, wait while the daemon is away, fail with it.
    void clientChanged() {
        // A failed browse stays failed even when another object's start() brings up a new client;
        // the caller has to make a new browser.
        if (!started_ || cancelled_ || failed_) return;
        if (impl_.client && isConnected(impl_.clientState)) {
            if (browser_) return;
            browser_ = avahi_service_browser_new(impl_.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 type_.c_str(), domain_.c_str(),
                                                 AvahiLookupFlags(0), &AvahiBrowse::onBrowse, this);
            if (!browser_) return fail(avahi_client_errno(impl_.client));
            deliverState({PlatformBrowserState::Kind::ready, {}});
        } else if (impl_.clientState == AVAHI_CLIENT_FAILURE) {
            fail(impl_.clientError);
        } else {
            // Frees the browser so that the next connected state opens a new one, and withdraws
            // results that can no longer be kept up to date.
            release();
            deliverState({PlatformBrowserState::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
        }
    }

  private:
    struct Instance {
        // Seen on interface 2 over both IPv4 and IPv6, a service has two pairs here and is gone
        // only when both are removed.
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> seenOn;
        AvahiServiceResolver* txtLookup = nullptr;
        bool txtKnown = false;  // reported only once its TXT lookup answered or failed
        std::optional<std::map<std::string, std::string>> txt;
    };

    void fail(int code) {
        failed_ = true;
        release();
        deliverState({PlatformBrowserState::Kind::failed, avahiError(code)});
    }

    // Frees every Avahi object; an emptied result set is reported.
    void release() {
        // Noted while the instances still exist: after clear(), deliverResults() can only send an
        // empty set, which is news only if something had been reported.
        bool hadResults = false;
        for (auto& [name, instance] : instances_) {
            if (instance.txtLookup) avahi_service_resolver_free(instance.txtLookup);
            hadResults = hadResults || instance.txtKnown;
        }
        instances_.clear();
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        if (hadResults) deliverResults();
    }

    // The handler is looked up when the work runs, so removeHandlers() also silences states
    // already queued. The local copy keeps the function alive if the handler removes itself.
    void deliverState(PlatformBrowserState state) {
        impl_.enqueue(this, [this, state] {
            auto handler = stateHandler_;
            if (handler) handler(state);
        });
    }
    // Sends the whole current set, not a difference, as it stands when queued.
    void deliverResults() {
        std::vector<BrowseResult> results;
        for (const auto& [name, instance] : instances_) {
            if (!instance.txtKnown) continue;
            results.push_back(BrowseResult{true, {name, type_, domain_}, instance.txt});
        }
        impl_.enqueue(this, [this, results = std::move(results)] {
            auto handler = resultsHandler_;
            if (handler) handler(results);
        });
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char*, const char*,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowse*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self->added(name, interface, protocol);
                break;
            case AVAHI_BROWSER_REMOVE:
                self->removed(name, interface, protocol);
                break;
            case AVAHI_BROWSER_FAILURE:
                self->fail(avahi_client_errno(self->impl_.client));
                break;
            default:
                break;
        }
    }

    // Only the first sighting of a name starts a TXT lookup. A second interface just adds its
    // pair, because the lookup already covers all interfaces and protocols.
    void added(const char* name, AvahiIfIndex interface, AvahiProtocol protocol) {
        if (!name) return;
        auto [it, isNew] = instances_.try_emplace(name);
        it->second.seenOn.insert({interface, protocol});
        if (!isNew) return;
        it->second.txtLookup = avahi_service_resolver_new(
            impl_.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name, type_.c_str(), domain_.c_str(),
            AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, &AvahiBrowse::onTxt, this);
        // Without a lookup onTxt() would not be called, so the instance is reported now without
        // TXT.
        if (!it->second.txtLookup) {
            it->second.txtKnown = true;
            deliverResults();
        }
    }

    void removed(const char* name, AvahiIfIndex interface, AvahiProtocol protocol) {
        if (!name) return;
        auto it = instances_.find(name);
        if (it == instances_.end()) return;
        it->second.seenOn.erase({interface, protocol});
        if (!it->second.seenOn.empty()) return;
        // An instance that left before its TXT was known had not been reported, so its loss is not
        // reported either.
        bool wasReported = it->second.txtKnown;
        if (it->second.txtLookup) avahi_service_resolver_free(it->second.txtLookup);
        instances_.erase(it);
        if (wasReported) deliverResults();
    }

    // Called again when the record changes, since the lookup stays open after an answer. The
    // lookup pointer must match the instance's current one, or the event is not meant for it.
    static void onTxt(AvahiServiceResolver* lookup, AvahiIfIndex, AvahiProtocol,
                      AvahiResolverEvent event, const char* name, const char*, const char*,
                      const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                      AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowse*>(userdata);
        auto it = name ? self->instances_.find(name) : self->instances_.end();
        if (it == self->instances_.end() || it->second.txtLookup != lookup) return;
        Instance& instance = it->second;
        if (event == AVAHI_RESOLVER_FOUND) {
            auto pairs = txtPairs(txt);
            if (instance.txtKnown && instance.txt == pairs) return;
            instance.txt = std::move(pairs);
        } else {
            // No TXT to be had: report the instance without one.
            avahi_service_resolver_free(lookup);
            instance.txtLookup = nullptr;
            // A failure after an earlier answer keeps the TXT already reported, so there is
            // nothing new to send.
            if (instance.txtKnown) return;
        }
        instance.txtKnown = true;
        self->deliverResults();
    }

    AvahiDnsSd::Impl& impl_;
    const std::string type_;
    const std::string domain_;
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<std::string, Instance> instances_;
};

// One attempt to turn a service name into an address. Failure closes the lookup, while an answer
// leaves it open, so ready may be delivered more than once.
class AvahiResolution final : public PlatformResolution {
  public:
    AvahiResolution(AvahiDnsSd::Impl& impl, ServiceEndpoint endpoint)
        : impl_(impl), endpoint_(std::move(endpoint)) {
        AvahiDnsSd::Impl::Locked locked(impl_);
        impl_.resolutions.insert(this);
    }
    ~AvahiResolution() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        release();
        impl_.resolutions.erase(this);
        impl_.forget(this);
    }

    void setStateHandler(StateHandler handler) override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        handler_ = std::move(handler);
    }
    void start() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        if (started_) return;
        started_ = true;
        impl_.ensureClient();
        if (!impl_.client || !isConnected(impl_.clientState)) {
            // Nothing to ask yet; the caller's time-out ends the attempt.
            if (impl_.clientState == AVAHI_CLIENT_FAILURE) deliverFailure(impl_.clientError);
            return;
        }
        resolver_ = avahi_service_resolver_new(
            impl_.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, endpoint_.instanceName.c_str(),
            endpoint_.type.c_str(), endpoint_.domain.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0),
            &AvahiResolution::onResolve, this);
        if (!resolver_) deliverFailure(avahi_client_errno(impl_.client));
    }
    // Clears the three places an answer could still come from: the handler, the open lookup and
    // the queue.
    void removeHandlerAndCancel() override {
        AvahiDnsSd::Impl::Locked locked(impl_);
        handler_ = nullptr;
        release();
        impl_.forget(this);
    }

    // The daemon went away or the client failed: this attempt cannot answer.
    void clientLost(int code) {
        // Only an open lookup can be lost. This also keeps an attempt that already failed from
        // reporting twice, as release() cleared the pointer.
        if (!resolver_) return;
        release();
        deliverFailure(code);
    }

  private:
    void release() {
        if (resolver_) avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }
    void deliverFailure(int code) {
        ResolutionState state;
        state.kind = ResolutionState::Kind::failed;
        state.error = avahiError(code);
        deliver(state);
    }
    void deliver(const ResolutionState& state) {
        impl_.enqueue(this, [this, state] {
            auto handler = handler_;  // the handler may cancel this resolution
            if (handler) handler(state);
        });
    }

    static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                          AvahiResolverEvent event, const char*, const char*, const char*,
                          const char* hostName, const AvahiAddress* address, uint16_t port,
                          AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiResolution*>(userdata);
        ResolutionState state;
        if (event != AVAHI_RESOLVER_FOUND) {
            state.kind = ResolutionState::Kind::failed;
            state.error = avahiError(avahi_client_errno(self->impl_.client));
            self->release();
            self->deliver(state);
            return;
        }
        state.kind = ResolutionState::Kind::ready;
        ResolutionState::Remote remote;
        remote.port = port;
        // An address is preferred and passed on as text; the host name serves only without one.
        // With neither, isHostPort is cleared.
        if (address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            remote.host = {address->proto == AVAHI_PROTO_INET ? ResolvedHost::Kind::ipv4
                                                              : ResolvedHost::Kind::ipv6,
                           text};
        } else if (hostName) {
            remote.host = {ResolvedHost::Kind::name, hostName};
        } else {
            remote.isHostPort = false;
        }
        state.remote = remote;
        self->deliver(state);
    }

    AvahiDnsSd::Impl& impl_;
    const ServiceEndpoint endpoint_;
    StateHandler handler_;
    bool started_ = false;
    AvahiServiceResolver* resolver_ = nullptr;
};

}  // namespace avahi_detail

// Keeps a client that is connected or still waiting for the daemon and replaces only a failed one.
// Without a poll it records a failure for the callers to read.
void AvahiDnsSd::Impl::ensureClient() {
    if (client && clientState != AVAHI_CLIENT_FAILURE) return;
    if (!poll) {
        clientState = AVAHI_CLIENT_FAILURE;
        clientError = AVAHI_ERR_NO_MEMORY;
        return;
    }
    // Freeing a client also frees its browsers and resolvers. When it failed, onClientState() had
    // the browses and resolutions release theirs, so they hold no stale pointers here.
    if (client) avahi_client_free(client);
    client = nullptr;
    // Set before avahi_client_new, because its callback may already store a newer state that a
    // later assignment would overwrite.
    clientState = AVAHI_CLIENT_CONNECTING;
    int error = 0;
    // NO_FAIL: a daemon that is not running yet is waited for rather than an error.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &Impl::onClientState, this, &error);
    if (!client) {
        clientState = AVAHI_CLIENT_FAILURE;
        clientError = error;
    }
}

// Records the new state first and then passes it on. Storing the client early matters because
// clientChanged() may open a browser on it straight away.
void AvahiDnsSd::Impl::onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Called from inside avahi_client_new too, before it has returned the client.
    if (!self->client) self->client = client;
    self->clientState = state;
    if (state == AVAHI_CLIENT_FAILURE) self->clientError = avahi_client_errno(client);
    if (!isConnected(state)) {
        int code = state == AVAHI_CLIENT_FAILURE ? self->clientError : AVAHI_ERR_DISCONNECTED;
        // Neither loop can change the set it walks: clientLost() and clientChanged() only queue
        // handler calls, so a handler that destroys an object runs later.
        for (AvahiResolution* resolution : self->resolutions) resolution->clientLost(code);
    }
    for (AvahiBrowse* browse : self->browses) browse->clientChanged();
}

// Starts the poll's thread and learns its id from a probe timer that fires there. Returning only
// once the id is known lets Locked tell callbacks from outside calls.
AvahiDnsSd::AvahiDnsSd() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) return;
    std::promise<std::thread::id> threadId;
    const AvahiPoll* api = avahi_threaded_poll_get(impl_->poll);
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    AvahiTimeout* probe = api->timeout_new(
        api, &now,
        [](AvahiTimeout*, void* userdata) {
            static_cast<std::promise<std::thread::id>*>(userdata)->set_value(
                std::this_thread::get_id());
        },
        &threadId);
    // No lock is needed yet, as the poll's thread is not running.
    impl_->ensureClient();
    // The timer and the client use the poll, so both go before it. With the null poll left behind,
    // browses and resolutions can still be made, but their handlers are not called.
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        api->timeout_free(probe);
        if (impl_->client) avahi_client_free(impl_->client);
        impl_->client = nullptr;
        avahi_threaded_poll_free(impl_->poll);
        impl_->poll = nullptr;
        return;
    }
    impl_->pollThread = threadId.get_future().get();
    // The thread is running now, so the timer is freed under the lock. Taking it also waits for
    // the probe's callback to finish before the promise it writes to goes out of scope.
    avahi_threaded_poll_lock(impl_->poll);
    api->timeout_free(probe);
    avahi_threaded_poll_unlock(impl_->poll);
}

// Stopping the poll ends its thread, so the rest needs no lock; this must not run on that thread.
// Timer and client are freed before the poll they depend on.
AvahiDnsSd::~AvahiDnsSd() {
    if (!impl_->poll) return;
    avahi_threaded_poll_stop(impl_->poll);
    if (impl_->flush) avahi_threaded_poll_get(impl_->poll)->timeout_free(impl_->flush);
    if (impl_->client) avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

std::unique_ptr<PlatformBrowser> AvahiDnsSd::makeBrowser(const std::string& type,
                                                         const std::string& domain) {
    return std::make_unique<AvahiBrowse>(*impl_, type, domain);
}

std::unique_ptr<PlatformResolution> AvahiDnsSd::makeResolution(const ServiceEndpoint& endpoint) {
    return std::make_unique<AvahiResolution>(*impl_, endpoint);
}

}  // namespace filedrop
