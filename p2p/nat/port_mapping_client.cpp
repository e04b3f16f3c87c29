#include "p2p/nat/port_mapping_client.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "p2p/base/logger.h"

namespace libvell {

PortMappingClient::PortMappingClient(PortMapBackend backend, const char* tag, const char* name)
    : backend_(backend), tag_(tag), name_(name) {}

PortMappingClient::~PortMappingClient() {
    stop();
}

void PortMappingClient::register_mapping(PortMapProtocol protocol, uint16_t internal_port,
                                         uint16_t external_port, std::string description) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        for (const Mapping& m : mappings_)
            if (m.protocol == protocol && m.internal_port == internal_port) return;
        Mapping m;
        m.protocol = protocol;
        m.internal_port = internal_port;
        m.external_port = external_port == 0 ? internal_port : external_port;
        m.description = std::move(description);
        mappings_.push_back(m);
        VELL_LOG(DEBUG, tag_,
                 std::string("Registered mapping ") + to_string(protocol) +
                     " internal=" + std::to_string(internal_port) +
                     " external=" + std::to_string(m.external_port));
    }
    ask_for_step();
}

bool PortMappingClient::start() {
    if (!runtime_.attached()) runtime_.attach(nullptr);
    if (!run_.begin()) return false;
    runtime_.start();
    std::lock_guard<std::mutex> lock(step_mutex_);
    step_asked_ = true;  // the first step at once
    search_again_ = false;
    gateway_found_ = false;
    finished_ = false;
    handle_ = runtime_.ticker().add(tag_, 0, [this](Nanos now) { return tick(now); });
    return true;
}

void PortMappingClient::stop() {
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        handle = std::exchange(handle_, 0);
    }
    if (handle == 0) return;
    run_.stop();  // the flag and the wake socket cut a step under way short
    runtime_.ticker().remove(handle);
    {
        std::unique_lock<std::mutex> lock(step_mutex_);
        step_done_.wait(lock, [this] { return !step_running_; });
    }
    if (gateway_found_ && !finished_) {
        finished_ = true;
        remove_all_mappings();
        VELL_LOG(DEBUG, tag_, std::string(name_) + " stopped");
    }
    runtime_.stop();
}

void PortMappingClient::renew() {
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        if (handle_ == 0) return;
        handle = handle_;
        search_again_ = true;
        step_asked_ = true;
        // A run that found no gateway ended by itself; the new network may have one. Under the
        // lock, so that a stop under way (which clears the handle first) is never undone.
        (void)run_.begin();
    }
    runtime_.ticker().wake(handle);
}

void PortMappingClient::ask_for_step() {
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        step_asked_ = true;
        handle = handle_;
    }
    if (handle != 0) runtime_.ticker().wake(handle);
}

Nanos PortMappingClient::tick(Nanos now) {
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        handle = handle_;
        if (!run_.running() || run_.stop_requested() || step_running_) return -1;
        if (!step_asked_ && now < next_step_) return next_step_ - now;
        step_asked_ = false;
        step_running_ = true;
    }
    // Ends the step's turn whether the pool runs the job or drops it unrun, and after a step has
    // the ticker look again; it touches the client only under the lock that stop waits on.
    struct Turn {
        PortMappingClient* client;
        ServiceTicker* ticker;
        ServiceTicker::Handle handle;
        bool ran = false;
        ~Turn() {
            {
                std::lock_guard<std::mutex> lock(client->step_mutex_);
                client->step_running_ = false;
                client->step_done_.notify_all();
            }
            if (ran) ticker->wake(handle);
        }
    };
    // Built in place: a temporary's destructor would end the turn at once.
    std::shared_ptr<Turn> turn(new Turn{this, &runtime_.ticker(), handle, false});
    if (!runtime_.pool().submit_network([this, turn = std::move(turn)]() mutable {
            turn->ran = true;
            run_step();
            turn.reset();
        }))
        return from_seconds(1);
    return -1;
}

void PortMappingClient::run_step() {
    if (run_.stop_requested()) return;
    bool search;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        search = std::exchange(search_again_, false) || !gateway_found_;
    }
    if (search) {
        VELL_LOG(DEBUG, tag_, std::string(name_) + " looking for the gateway");
        gateway_found_ = false;
        mark_all_due();
        if (!find_gateway()) {
            finished_ = true;
            run_.ended();
            return;
        }
        gateway_found_ = true;
        finished_ = false;
    }
    if (run_.stop_requested()) return;
    const std::optional<Nanos> next = pass(now());
    if (!next) {
        finished_ = true;
        remove_all_mappings();
        VELL_LOG(DEBUG, tag_, std::string(name_) + " stopped");
        run_.ended();
        return;
    }
    std::lock_guard<std::mutex> lock(step_mutex_);
    next_step_ = *next;
}

// A new gateway search renews every mapping: the gateway, or our address on its network, may be
// another one now.
void PortMappingClient::mark_all_due() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (Mapping& m : mappings_) {
        m.renew_at = 0;
        m.unanswered = 0;
    }
}

std::string PortMappingClient::external_ip() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return current_external_ip_;
}

void PortMappingClient::set_external_ip(std::string ip) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    current_external_ip_ = std::move(ip);
}

std::vector<PortMappingClient::Mapping> PortMappingClient::mappings() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return mappings_;
}

std::optional<Nanos> PortMappingClient::pass(Nanos at) {
    if (!begin_pass(false)) return std::nullopt;
    std::vector<size_t> due;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        for (size_t i = 0; i < mappings_.size(); ++i)
            if (mappings_[i].renew_at <= at) due.push_back(i);
    }
    for (size_t i : due) {
        if (run_.stop_requested()) break;
        Mapping copy;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            copy = mappings_[i];
        }
        const MapOutcome outcome = map(copy);
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (i < mappings_.size()) {
                Mapping& m = mappings_[i];
                if (outcome == MapOutcome::Mapped) {
                    m.active = copy.active;
                    m.renew_at = copy.renew_at;
                    m.external_port = copy.external_port;
                    m.unanswered = 0;
                } else {
                    // A failed renewal keeps its place in the table (the gateway may still
                    // hold it) but waits like a first try: never asked again at once.
                    m.renew_at = now() + retry_after(outcome, m.unanswered);
                }
            }
        }
        // Reported once the table holds it: a listener reading mappings() sees it.
        if (outcome == MapOutcome::Mapped) notify(copy, true, "");
    }
    end_pass();
    Nanos deadline = now() + idle_wait();
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (const Mapping& m : mappings_) deadline = std::min(deadline, m.renew_at);
    return deadline;
}

// A refusal is asked again after the usual wait between passes; a request nobody answered soon,
// then less and less often, so that one slow answer does not cost the mapping for half a lease.
Nanos PortMappingClient::retry_after(MapOutcome outcome, int& unanswered) const {
    if (outcome == MapOutcome::Refused) {
        unanswered = 0;
        return idle_wait();
    }
    const Nanos wait = from_seconds(kFirstRetrySeconds) << std::min(unanswered, 20);
    unanswered = std::min(unanswered + 1, 20);
    return std::min(wait, idle_wait());
}

// The requests share one budget on the real clock: they wait on a gateway, not on the loop.
void PortMappingClient::remove_all_mappings() {
    if (!begin_pass(true)) return;
    std::vector<Mapping> copy;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        copy = mappings_;
    }
    const Nanos end = monotonic_ns() + from_ms(kUnmapBudgetMs);
    for (size_t i = 0; i < copy.size(); ++i) {
        if (!copy[i].active) continue;
        const int64_t left_ms = to_ms(end - monotonic_ns());
        if (left_ms <= 0) {
            VELL_LOG(DEBUG, tag_, std::string(name_) + " gave up removing mappings: no time left");
            break;
        }
        if (!unmap(copy[i], static_cast<int>(left_ms))) continue;
        // Gone as far as we know: a later start maps it again.
        std::lock_guard<std::mutex> lock(state_mutex_);
        mappings_[i].active = false;
    }
    end_pass();
}

void PortMappingClient::notify(const Mapping& mapping, bool success, const std::string& error) {
    if (!on_result) return;
    PortMapResult r;
    r.backend = backend_;
    r.protocol = mapping.protocol;
    r.success = success;
    r.internal_port = mapping.internal_port;
    r.external_port = mapping.external_port;
    r.external_ip = external_ip();
    r.error = error;
    on_result(r);
}

}  // namespace libvell
