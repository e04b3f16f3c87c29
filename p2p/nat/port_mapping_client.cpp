#include "p2p/nat/port_mapping_client.h"

#include <algorithm>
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
    nudge();
}

bool PortMappingClient::start() {
    if (ticker_ == nullptr || pool_ == nullptr) return worker_.start([this] { worker_loop(); });
    if (!worker_.begin()) return false;
    std::lock_guard<std::mutex> lock(step_mutex_);
    nudged_ = true;  // the first step at once
    gateway_found_ = false;
    finished_ = false;
    handle_ = ticker_->add(tag_, 0, [this](Nanos now) { return tick(now); });
    return true;
}

void PortMappingClient::stop() {
    const bool was_running = worker_.running();
    worker_.stop();  // the flag and the wake socket cut a step under way short
    if (ticker_ == nullptr || pool_ == nullptr) return;
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        handle = std::exchange(handle_, 0);
    }
    if (handle == 0) return;
    ticker_->remove(handle);
    {
        std::unique_lock<std::mutex> lock(step_mutex_);
        step_done_.wait(lock, [this] { return !step_running_; });
    }
    if (!was_running || !gateway_found_ || finished_) return;
    finished_ = true;
    remove_all_mappings();
    VELL_LOG(DEBUG, tag_, std::string(name_) + " worker stopped");
}

void PortMappingClient::nudge() {
    worker_.nudge();
    if (ticker_ == nullptr || pool_ == nullptr) return;
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        nudged_ = true;
        handle = handle_;
    }
    if (handle != 0) ticker_->wake(handle);
}

Nanos PortMappingClient::tick(Nanos now) {
    ServiceTicker::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(step_mutex_);
        handle = handle_;
        if (!worker_.running() || worker_.stop_requested() || step_running_) return -1;
        if (!nudged_ && now < next_step_) return next_step_ - now;
        nudged_ = false;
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
    std::shared_ptr<Turn> turn(new Turn{this, ticker_, handle, false});
    if (!pool_->submit([this, turn = std::move(turn)]() mutable {
            turn->ran = true;
            run_step();
            turn.reset();
        }))
        return from_ms(1000);
    return -1;
}

void PortMappingClient::run_step() {
    if (worker_.stop_requested()) return;
    if (!gateway_found_) {
        VELL_LOG(DEBUG, tag_, std::string(name_) + " worker started");
        if (!find_gateway()) {
            finished_ = true;
            worker_.ended();
            return;
        }
        gateway_found_ = true;
    }
    if (worker_.stop_requested()) return;
    const std::optional<Nanos> next = pass();
    if (!next) {
        finished_ = true;
        remove_all_mappings();
        VELL_LOG(DEBUG, tag_, std::string(name_) + " worker stopped");
        worker_.ended();
        return;
    }
    std::lock_guard<std::mutex> lock(step_mutex_);
    next_step_ = *next;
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

void PortMappingClient::worker_loop() {
    VELL_LOG(DEBUG, tag_, std::string(name_) + " worker started");
    if (!find_gateway()) {
        worker_.ended();
        return;
    }
    while (!worker_.stop_requested()) {
        const std::optional<Nanos> next = pass();
        if (!next) break;
        worker_.wait_until(*next);
    }
    remove_all_mappings();
    VELL_LOG(DEBUG, tag_, std::string(name_) + " worker stopped");
}

std::optional<Nanos> PortMappingClient::pass() {
    if (!begin_pass(false)) return std::nullopt;
    const Nanos now = monotonic_ns();
    std::vector<size_t> due;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        for (size_t i = 0; i < mappings_.size(); ++i)
            if (!mappings_[i].active || mappings_[i].renew_at <= now) due.push_back(i);
    }
    for (size_t i : due) {
        if (worker_.stop_requested()) break;
        Mapping copy;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            copy = mappings_[i];
        }
        if (map(copy)) {
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                if (i < mappings_.size()) {
                    mappings_[i].active = copy.active;
                    mappings_[i].renew_at = copy.renew_at;
                    mappings_[i].external_port = copy.external_port;
                }
            }
            // Reported once the table holds it: a listener reading mappings() sees it.
            notify(copy, true, "");
        }
    }
    end_pass();
    Nanos deadline = monotonic_ns() + idle_wait();
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (const Mapping& m : mappings_)
        if (m.active) deadline = std::min(deadline, m.renew_at);
    return deadline;
}

void PortMappingClient::remove_all_mappings() {
    if (!begin_pass(true)) return;
    std::vector<Mapping> copy;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        copy = mappings_;
    }
    for (size_t i = 0; i < copy.size(); ++i) {
        if (!copy[i].active || !unmap(copy[i])) continue;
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
