#pragma once

// What the UPnP and NAT-PMP clients share: the table of registered mappings, the external address
// last learned, start and stop, the pass that maps every mapping that is inactive or due for
// renewal, the removal of the active ones when the client stops, and the report of each outcome.
// A protocol half supplies the gateway search, one mapping request, one removal and the wait
// between passes. One worker does all network work; outcomes go to on_result on it.
//
// A protocol half's destructor calls stop(): the worker calls into the half until it has ended.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/nat/mapping_worker.h"
#include "p2p/nat/port_mapping.h"
#include "p2p/node/service_ticker.h"

namespace libvell {

class PortMappingClient {
  public:
    struct Mapping {
        PortMapProtocol protocol = PortMapProtocol::TCP;
        uint16_t internal_port = 0;
        uint16_t external_port = 0;
        std::string description;  // UPnP only
        bool active = false;
        Nanos renew_at = 0;  // monotonic
    };

    virtual ~PortMappingClient();
    PortMappingClient(const PortMappingClient&) = delete;
    PortMappingClient& operator=(const PortMappingClient&) = delete;

    // Set before start.
    std::function<void(const PortMapResult&)> on_result;
    uint32_t lease_seconds = 3600;

    // Before start: run the steps on the pool and time them with the ticker (both outlive the
    // client's run).
    void run_on(ServiceTicker* ticker, BlockingPool* pool) {
        ticker_ = ticker;
        pool_ = pool;
    }
    bool start();
    void stop();
    std::string external_ip() const;
    std::vector<Mapping> mappings() const;
    bool is_running() const { return worker_.running(); }

  protected:
    // `tag` names the log, `name` the protocol in the worker's log lines.
    PortMappingClient(PortMapBackend backend, const char* tag, const char* name);

    // Adds a mapping unless one of the protocol and internal port is registered (external port 0:
    // the internal one), and ends the worker's wait so that it is mapped at once.
    void register_mapping(PortMapProtocol protocol, uint16_t internal_port, uint16_t external_port,
                          std::string description);
    void set_external_ip(std::string ip);
    void notify(const Mapping& mapping, bool success, const std::string& error);
    bool stop_requested() const { return worker_.stop_requested(); }
    // Readable once stop is asked for: network waits watch it.
    int wake_fd() const { return worker_.wake_fd(); }

    // ---- the protocol half, all on the worker ----
    // Finds the gateway; false ends the worker (it logs why).
    virtual bool find_gateway() = 0;
    // Before a pass of requests (removing: the removal at stop); false ends the worker, or skips
    // the removal.
    virtual bool begin_pass(bool removing) = 0;
    virtual void end_pass() {}
    // Maps or renews one mapping: true with the mapping updated (active, port, renew_at), false
    // after reporting the failure itself.
    virtual bool map(Mapping& mapping) = 0;
    // Asks the gateway to remove an active mapping; true when it counts as gone.
    virtual bool unmap(const Mapping& mapping) = 0;
    // The longest wait between two passes, from now, when no active mapping is due sooner.
    virtual Nanos idle_wait() const = 0;

  private:
    void worker_loop();
    // One pass over what is due; the time of the next, or nothing when the pass could not begin.
    std::optional<Nanos> pass();
    void remove_all_mappings();
    void nudge();
    // On the ticker's loop: hands the next step to the pool when it is due.
    Nanos tick(Nanos now);
    // On the pool: the gateway search the first time, then one pass.
    void run_step();

    ServiceTicker* ticker_ = nullptr;
    BlockingPool* pool_ = nullptr;
    std::mutex step_mutex_;  // what the tick and the steps share
    std::condition_variable step_done_;
    bool step_running_ = false;
    bool nudged_ = false;
    Nanos next_step_ = 0;
    ServiceTicker::Handle handle_ = 0;
    // The steps' own, read by stop once none runs.
    bool gateway_found_ = false;
    bool finished_ = false;

    const PortMapBackend backend_;
    const char* const tag_;
    const char* const name_;
    mutable std::mutex state_mutex_;
    std::vector<Mapping> mappings_;
    std::string current_external_ip_;

    MappingWorker worker_;  // last: it stops before the state its loop uses goes
};

}  // namespace libvell
