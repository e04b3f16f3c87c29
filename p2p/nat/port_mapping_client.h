#pragma once

// What the UPnP and NAT-PMP clients share: the table of registered mappings, the external address
// last learned, start and stop, the pass that maps every mapping that is due (new, up for
// renewal, or up for another try after a failure, sooner when the gateway did not answer than
// when it refused), the removal of the active ones when the client stops, and the report of each
// outcome. A protocol half supplies the gateway search, one mapping request, one removal and the
// wait between passes.
//
// The client runs as a node runs it: its ticker times the steps on the loop, each step (the
// gateway search, then one pass) is a network job on the blocking pool, and every deadline is on
// the loop's clock. attach gives it the node's runtime from the service registry; without one it
// brings a loop thread and a pool of its own ("vell-portmap"). stop cuts a step under way short
// (every network wait watches the wake socket) and then asks the gateway to remove the active
// mappings within kUnmapBudgetMs in all, on the thread that stops.
//
// Threads: attach, start, stop and renew from the owner's thread or the loop's (never from a
// step). Outcomes reach on_result on a pool worker. A protocol half's destructor calls stop(): the
// steps call into the half until it has ended.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/nat/mapping_run.h"
#include "p2p/nat/port_mapping.h"
#include "p2p/node/service_runtime.h"

namespace libvell {

class PortMappingClient {
  public:
    // The longest that removing the mappings at stop may take, every request included.
    static constexpr int kUnmapBudgetMs = 2000;
    // The wait before a mapping whose request went unanswered is tried again; it doubles with
    // each such try, up to the wait between two passes.
    static constexpr int kFirstRetrySeconds = 5;

    // What came of one mapping request. A gateway that refused keeps refusing for a while; one
    // that did not answer (no connection, silence, a reset) is often only busy.
    enum class MapOutcome { Mapped, Refused, Unanswered };

    struct Mapping {
        PortMapProtocol protocol = PortMapProtocol::TCP;
        uint16_t internal_port = 0;
        uint16_t external_port = 0;
        std::string description;  // UPnP only
        bool active = false;
        // When it is mapped or renewed next, on the loop's clock (0: at the next step). After a
        // failure: when it is tried again.
        Nanos renew_at = 0;
        int unanswered = 0;  // tries in a row that had no answer: each waits twice as long
    };

    virtual ~PortMappingClient();
    PortMappingClient(const PortMappingClient&) = delete;
    PortMappingClient& operator=(const PortMappingClient&) = delete;

    // Set before start.
    std::function<void(const PortMapResult&)> on_result;
    uint32_t lease_seconds = 3600;

    // Before the first start: the node's loop, ticker and pool from `services`, or a set of the
    // client's own when it offers none (nullptr included).
    void attach(const ServiceRegistry* services) { runtime_.attach(services); }
    bool start();
    void stop();
    // The network changed: the next step, at once, finds the gateway again and renews every
    // mapping; a run that had given up begins again. Never waits.
    void renew();
    std::string external_ip() const;
    std::vector<Mapping> mappings() const;
    bool is_running() const { return run_.running(); }

  protected:
    // `tag` names the log, `name` the protocol in the log lines.
    PortMappingClient(PortMapBackend backend, const char* tag, const char* name);

    // Adds a mapping unless one of the protocol and internal port is registered (external port 0:
    // the internal one), and asks for a step at once so that it is mapped.
    void register_mapping(PortMapProtocol protocol, uint16_t internal_port, uint16_t external_port,
                          std::string description);
    void set_external_ip(std::string ip);
    void notify(const Mapping& mapping, bool success, const std::string& error);
    bool stop_requested() const { return run_.stop_requested(); }
    // Readable once stop is asked for: network waits of a step watch it.
    int wake_fd() const { return run_.wake_fd(); }
    // The loop's clock, which renewals are timed on.
    Nanos now() const { return runtime_.now(); }

    // ---- the protocol half, on the pool (unmap also on the thread that stops) ----
    // Finds the gateway; false ends the run (it logs why).
    virtual bool find_gateway() = 0;
    // Before a pass of requests (removing: the removal at stop); false ends the run, or skips
    // the removal.
    virtual bool begin_pass(bool removing) = 0;
    virtual void end_pass() {}
    // Maps or renews one mapping: Mapped with the mapping updated (active, port, renew_at);
    // otherwise the half has reported the failure itself, if it reports that kind.
    virtual MapOutcome map(Mapping& mapping) = 0;
    // Asks the gateway to remove an active mapping, waiting at most budget_ms for it (the stop
    // has begun: the wake socket is already readable); true when it counts as gone.
    virtual bool unmap(const Mapping& mapping, int budget_ms) = 0;
    // The longest wait between two passes, when no active mapping is due sooner.
    virtual Nanos idle_wait() const = 0;

  private:
    // One pass over what is due at `at`; the time of the next, or nothing when the pass could
    // not begin.
    std::optional<Nanos> pass(Nanos at);
    void remove_all_mappings();
    void ask_for_step();
    // On the ticker's loop: hands the next step to the pool when it is due.
    Nanos tick(Nanos now);
    // On the pool: the gateway search when there is none, then one pass.
    void run_step();
    void mark_all_due();
    // When a mapping whose request failed is tried again.
    Nanos retry_after(MapOutcome outcome, int& unanswered) const;

    ServiceRuntime runtime_{"vell-portmap"};
    std::mutex step_mutex_;  // what the tick, the steps and stop share
    std::condition_variable step_done_;
    bool step_running_ = false;
    bool step_asked_ = false;
    bool search_again_ = false;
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

    MappingRun run_;
};

}  // namespace libvell
