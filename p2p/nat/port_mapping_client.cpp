#include "p2p/nat/port_mapping_client.h"

#include <algorithm>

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
    worker_.nudge();
}

bool PortMappingClient::start() {
    return worker_.start([this] { worker_loop(); });
}

void PortMappingClient::stop() {
    worker_.stop();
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
        if (!begin_pass(false)) break;
        const auto now = Clock::now();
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
        auto deadline = Clock::now() + idle_wait();
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            for (const Mapping& m : mappings_)
                if (m.active) deadline = std::min(deadline, m.renew_at);
        }
        worker_.wait_until(deadline);
    }
    remove_all_mappings();
    VELL_LOG(DEBUG, tag_, std::string(name_) + " worker stopped");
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
