// Port mapping against a real gateway, Debian's miniupnpd in a router namespace (see
// p2p/tests/nat/miniupnpd_netns.sh), beside its own command-line clients:
//  - time from start to the first mapping: UpnpClient beside `upnpc -r <port> TCP` (miniupnpc,
//    with its SSDP discovery), goal at most upnpc's time + 100 ms; NatPmpClient beside
//    `natpmpc -a <port> <port> tcp 3600` (libnatpmp, gateway from the default route), goal at
//    most natpmpc's time + 50 ms. Medians of the runs, each mapping removed before the next run;
//  - stop with two mappings (TCP and UDP) through both backends while the gateway answers (goal
//    under 100 ms), and while it is stopped (SIGSTOP: connections are accepted by the kernel but
//    nothing answers), which is measured and reported: a SOAP deletion runs to its time-out.
// Smoke mode by default (one run each); VELL_BENCH_FULL=1 runs 20 of each (5 of the stops). Needs
// root; without the namespaces or the programs it says why and exits 0.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/nat/natpmp_client.h"
#include "p2p/nat/upnp_client.h"
#include "p2p/tests/support/miniupnpd_router.h"

namespace {

using Clock = std::chrono::steady_clock;
using libvell::PortMapProtocol;
using libvell::PortMapResult;
using libvell::testing::MiniupnpdRouter;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Start to the first result; the client is stopped (and the mapping deleted) before it returns.
template <typename Client, typename Setup>
double first_mapping_ms(Setup setup) {
    Client client;
    std::atomic<bool> done{false}, ok{false};
    client.on_result = [&](const PortMapResult& r) {
        ok = r.success;
        done = true;
    };
    setup(client);
    const auto began = Clock::now();
    client.start();
    test_support::wait_until([&] { return done.load(); }, std::chrono::seconds(20));
    const double ms = ms_since(began);
    client.stop();
    return ok ? ms : -1;
}

double program_ms(const std::vector<std::string>& argv) {
    std::string out;
    const auto began = Clock::now();
    const int rc = test_support::run_program(argv, "", out);
    const double ms = ms_since(began);
    return rc == 0 && out.find("fail") == std::string::npos ? ms : -1;
}

// Both backends with a TCP and a UDP mapping each; the time stop takes (and of it, the UPnP
// client's share).
double upnp_share_ms = 0;
double stop_ms(MiniupnpdRouter& router, bool silent) {
    libvell::UpnpClient upnp;
    libvell::NatPmpClient natpmp;
    std::atomic<int> mapped{0};
    auto count = [&](const PortMapResult& r) { mapped += r.success ? 1 : 0; };
    upnp.on_result = count;
    natpmp.on_result = count;
    for (PortMapProtocol p : {PortMapProtocol::TCP, PortMapProtocol::UDP}) {
        upnp.add_mapping(p, 4600, 0, "vell");
        natpmp.add_mapping(p, 4601);
    }
    upnp.start();
    natpmp.start();
    if (!test_support::wait_until([&] { return mapped == 4; }, std::chrono::seconds(20))) return -1;
    if (silent && !router.pause_gateway(true)) return -1;
    const auto began = Clock::now();
    upnp.stop();
    const double upnp_ms = ms_since(began);
    natpmp.stop();
    const double ms = ms_since(began);
    if (silent) router.pause_gateway(false);
    upnp_share_ms = upnp_ms;
    return ms;
}

}  // namespace

int main() {
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    // upnpc's own discovery waits two seconds, so the smoke mode makes one run of each.
    const int runs = full ? 20 : 1;
    libvell::Logger::getInstance().set_min_level(libvell::ERROR);
    std::printf("port mapping against miniupnpd (%s mode)\n", full ? "full" : "smoke");
    MiniupnpdRouter router;
    if (!router.problem().empty() || !router.enter_inner()) {
        std::printf("  skipped: %s\n", router.problem().c_str());
        return 0;
    }
    std::vector<double> upnp_ours, upnp_ref, natpmp_ours, natpmp_ref;
    for (int i = 0; i < runs; ++i) {
        const uint16_t port = uint16_t(4500 + i);
        upnp_ours.push_back(first_mapping_ms<libvell::UpnpClient>(
            [&](libvell::UpnpClient& c) { c.add_mapping(PortMapProtocol::TCP, port, 0, "vell"); }));
        upnp_ref.push_back(program_ms({"upnpc", "-r", std::to_string(port), "TCP"}));
        program_ms(
            {"upnpc", "-u", MiniupnpdRouter::kDescription, "-d", std::to_string(port), "TCP"});
        natpmp_ours.push_back(first_mapping_ms<libvell::NatPmpClient>(
            [&](libvell::NatPmpClient& c) { c.add_mapping(PortMapProtocol::TCP, port); }));
        natpmp_ref.push_back(program_ms(
            {"natpmpc", "-a", std::to_string(port), std::to_string(port), "tcp", "3600"}));
        program_ms({"natpmpc", "-a", std::to_string(port), "0", "tcp", "0"});
    }
    for (const auto* v : {&upnp_ours, &upnp_ref, &natpmp_ours, &natpmp_ref})
        if (std::find(v->begin(), v->end(), -1.0) != v->end())
            std::printf("  warning: a run failed to map (figures include it as -1)\n");
    const double uo = median(upnp_ours), ur = median(upnp_ref);
    const double no = median(natpmp_ours), nr = median(natpmp_ref);
    std::printf("  start to first mapping, median of %d\n", runs);
    std::printf(
        "    UpnpClient        %8.1f ms   upnpc -r    %8.1f ms   ratio %.2f  (goal <= "
        "upnpc + 100 ms: %s)\n",
        uo, ur, ur > 0 ? uo / ur : 0, uo <= ur + 100 ? "met" : "NOT met");
    std::printf(
        "    NatPmpClient      %8.1f ms   natpmpc -a  %8.1f ms   ratio %.2f  (goal <= "
        "natpmpc + 50 ms: %s)\n",
        no, nr, nr > 0 ? no / nr : 0, no <= nr + 50 ? "met" : "NOT met");
    std::vector<double> answering, silent, answering_upnp, silent_upnp;
    for (int i = 0; i < (full ? 5 : 1); ++i) {
        answering.push_back(stop_ms(router, false));
        answering_upnp.push_back(upnp_share_ms);
        silent.push_back(stop_ms(router, true));
        silent_upnp.push_back(upnp_share_ms);
    }
    std::printf("  stop with 2 mappings on both backends\n");
    std::printf("    gateway answers   %8.1f ms   (UPnP %.1f ms)  (goal < 100 ms: %s)\n",
                median(answering), median(answering_upnp),
                median(answering) >= 0 && median(answering) < 100 ? "met" : "NOT met");
    std::printf(
        "    gateway stopped   %8.1f ms   (UPnP %.1f ms)  (measured; the SOAP deletions "
        "share the 2 s removal budget)\n",
        median(silent), median(silent_upnp));
    router.leave();
    return 0;
}
