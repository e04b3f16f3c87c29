/*
 * Builds a network of namespaces by running a shell script under unshare, then starts nodes inside
 * them. The constructor checks what it needs and waits for the script to leave a ready or a failed
 * file in the temporary directory; what stops it goes into skip_, which start_node() looks at
 * first. Later calls reach the namespaces through the child's process id, so that child must live
 * until the destructor kills it.
 */
#include "p2p/tests/support/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support/files.h"
#include "test_support/wait.h"

namespace libvell::testing {

namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Not yet ended (an ended child stays a zombie until reaped).
bool alive(pid_t pid) {
    if (pid <= 0) return false;
    const std::string stat =
        test_support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold a ')', so the last one is sought;
    // the state letter is two places on. In "123 (sh) S 1" close is 7 and stat[9] is 'S'. Text
    // without a ')' counts as ended.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Beside the sources named by VELL_SOURCE_DIR, else found from the executable's place in the
// build tree (build/<preset>/p2p/<program>), as when a benchmark runs without ctest.
std::string lab_script() {
    const std::string tail = "/p2p/tests/punch/punch_nat_netns.sh";
    if (exists(test_support::source_dir() + tail)) return test_support::source_dir() + tail;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<size_t>(n));
    // Four cuts take /src/build/debug/p2p/bench to /src, the root that the tail is then added to.
    for (int up = 0; up < 4 && dir.rfind('/') != std::string::npos; ++up)
        dir.resize(dir.rfind('/'));
    return exists(dir + tail) ? dir + tail : std::string();
}

}  // namespace

NatLab::NatLab(bool random_first_router, int loss_percent) {
    if (::geteuid() != 0) {
        skip_ = "creating network namespaces needs root";
        return;
    }
    const std::string unshare = test_support::find_program("unshare");
    if (unshare.empty() || test_support::find_program("nft").empty() ||
        test_support::find_program("ip").empty()) {
        skip_ = "unshare, nft or ip is not installed";
        return;
    }
    const std::string script = lab_script();
    if (script.empty()) {
        skip_ = "punch_nat_netns.sh not found (set VELL_SOURCE_DIR)";
        return;
    }
    dir_ = std::make_unique<test_support::TempDir>();
    lab_ =
        test_support::Child({unshare, "--net", "--mount", "--pid", "--fork", "--kill-child",
                             "--mount-proc", "/bin/sh", script, dir_->path(),
                             random_first_router ? "random" : "eim", std::to_string(loss_percent)},
                            dir_->file("lab.log"));
    // A child that dies early ends the wait at once, and the ready file alone decides success
    // afterwards, so running out of time also fills skip_.
    test_support::wait_until(
        [&] {
            return !alive(lab_.pid()) || exists(dir_->file("ready")) ||
                   exists(dir_->file("failed"));
        },
        std::chrono::seconds(20));
    if (!exists(dir_->file("ready")))
        skip_ =
            "cannot set up the namespaces: " + test_support::read_whole_file(dir_->file("failed")) +
            test_support::read_whole_file(dir_->file("lab.log"));
}

NatLab::~NatLab() {
    // unshare ignores SIGTERM while it waits; SIGKILL takes the namespaces down with it.
    if (lab_.running()) ::kill(lab_.pid(), SIGKILL);
}

vell_node_t* NatLab::start_node(const std::string& ns, const std::string& address,
                                const std::function<void(vell_node_t*)>& setup) {
    if (!skip_.empty()) return nullptr;
    // unshare entered the new mount namespace itself before it forked, so its root shows the
    // private /run with the namespaces' handles.
    const std::string path = "/proc/" + std::to_string(lab_.pid()) + "/root/run/netns/" + ns;
    vell_node_t* node = nullptr;
    // setns() moves just the thread that calls it, so a short-lived thread enters the namespace
    // and the caller stays where it was. Threads started from here inherit the namespace. The join
    // must come before node is read, since the lambda writes it by reference.
    std::thread starter([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered) return;
        vell_config_t c;
        vell_config_default(&c);
        c.bind_address = address.c_str();
        c.enable_tcp = 0;
        c.enable_udp = 1;
        vell_node_t* n = vell_create_config(&c);
        if (n == nullptr) return;
        if (setup) setup(n);
        // A node that fails to start is destroyed here, so a null result leaves the caller nothing
        // to free.
        if (vell_start(n) != VELL_OK) {
            vell_destroy(n);
            return;
        }
        node = n;
    });
    starter.join();
    return node;
}

}  // namespace libvell::testing
