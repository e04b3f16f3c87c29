/*
 * Builds a router test bed out of network namespaces by running a shell script under unshare, and
 * learns its state from files the script's side leaves in dir_. A failed step records its reason
 * in problem_, and enter_inner() refuses to work once that is set. enter_inner() and leave() move
 * only the calling thread, so both must be called on the same thread; run_in_router() and
 * pause_gateway() go through nsenter and leave the caller where it is.
 */
#include "p2p/tests/support/miniupnpd_router.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace libvell::testing {
namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Strips only the end: "4243 \n" becomes "4243".
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

MiniupnpdRouter::MiniupnpdRouter() {
    if (::geteuid() != 0) {
        problem_ = "creating network namespaces needs root";
        return;
    }
    for (const char* program : {"miniupnpd", "upnpc", "natpmpc", "nft", "nsenter", "unshare"})
        if (test_support::find_program(program).empty()) {
            problem_ = std::string(program) + " is not installed";
            return;
        }
    const std::string script = test_support::source_dir() + "/p2p/tests/nat/miniupnpd_netns.sh";
    ns_ = test_support::Child(
        {test_support::find_program("unshare"), "--net", "--mount", "--pid", "--fork",
         "--kill-child", "--mount-proc", "/bin/sh", script, dir_.path()},
        dir_.file("namespace.log"));
    test_support::wait_until(
        [&] { return exists(dir_.file("ready")) || exists(dir_.file("failed")); },
        std::chrono::seconds(20));
    // Also taken when the wait ran out with neither file present; the namespace log then has to
    // explain the failure.
    if (!exists(dir_.file("ready"))) {
        problem_ =
            "cannot set up the namespaces: " + test_support::read_whole_file(dir_.file("failed")) +
            test_support::read_whole_file(dir_.file("namespace.log"));
        return;
    }
    // unshare --fork enters the new namespaces itself; the inner namespace's holder is a PID of
    // the new PID namespace, seen through the /proc mounted inside it.
    inner_ns_ = "/proc/" + std::to_string(ns_.pid()) + "/root/proc/" +
                trim(test_support::read_whole_file(dir_.file("inner"))) + "/ns/net";
}

MiniupnpdRouter::~MiniupnpdRouter() {
    leave();
    // unshare waits for its child without minding SIGTERM; --kill-child takes the rest down.
    if (ns_.running()) ::kill(ns_.pid(), SIGKILL);
    ns_.stop();
}

bool MiniupnpdRouter::enter_inner() {
    if (!problem_.empty()) return false;
    // Saved only on the first entry, so entering twice without leave() does not replace the home
    // namespace with the inner one.
    if (home_ns_ < 0) home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(inner_ns_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    // Makes later calls fail at once. home_ns_ stays open until leave(), which the destructor also
    // calls.
    if (!ok) problem_ = "cannot enter " + inner_ns_;
    return ok;
}

void MiniupnpdRouter::leave() {
    if (home_ns_ < 0) return;
    (void)::setns(home_ns_, CLONE_NEWNET);
    ::close(home_ns_);
    // Lets the next enter_inner() record the thread's namespace afresh.
    home_ns_ = -1;
}

int MiniupnpdRouter::run_in_router(const std::vector<std::string>& argv,
                                   std::string& output) const {
    // Uses the network namespace of the unshare process itself, not the inner one. The arguments
    // are passed on as separate strings, without a shell.
    std::vector<std::string> full = {test_support::find_program("nsenter"),
                                     "--net=/proc/" + std::to_string(ns_.pid()) + "/ns/net"};
    full.insert(full.end(), argv.begin(), argv.end());
    return test_support::run_program(full, "", output);
}

bool MiniupnpdRouter::pause_gateway(bool pause) {
    // The script is the only child of unshare and PID 1 of the namespace miniupnpd's PID file
    // speaks of.
    const std::string init = trim(test_support::read_whole_file(
        "/proc/" + std::to_string(ns_.pid()) + "/task/" + std::to_string(ns_.pid()) + "/children"));
    const std::string pid = trim(test_support::read_whole_file(dir_.file("miniupnpd.pid")));
    // The PID becomes part of a shell command, so anything but digits is refused.
    if (init.empty() || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::string out;
    // The signal is sent from inside the PID namespace, where the number in the PID file is valid.
    // STOP freezes the process without ending it, and CONT lets it run on.
    return test_support::run_program(
               {test_support::find_program("nsenter"), "--target", init, "--pid", "--mount",
                "/bin/sh", "-c", std::string("kill -") + (pause ? "STOP " : "CONT ") + pid},
               "", out) == 0;
}

std::string MiniupnpdRouter::log() const {
    return test_support::read_whole_file(dir_.file("miniupnpd.log"));
}

}  // namespace libvell::testing
