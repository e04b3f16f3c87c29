// vell-test-labels: unit threaded
#include "p2p/base/io_poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using libvell::testing::LogCapture;

using namespace std::chrono_literals;

// Drives a poller from IOPoller::create() with real kernel objects (socket pairs, loopback TCP
// connections, eventfds) and compares the exact event masks it returns. A typical test registers a
// descriptor, causes a change from the other end with put or close_peer, then collects the results
// through poll_now. Readiness is reported per change, so the order of writes, closes and waits
// matters: a wait uses up the edge it reports. The signal and descriptor-limit tests alter
// process-wide state and put it back before they finish their checks.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd));
    }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_peer() {
        ::close(fd[1]);
        // Marks this end as closed, so the destructor does not close a number the kernel may have
        // given out again since.
        fd[1] = -1;
    }
};

// The ASSERT inside returns from this helper alone: a failed write marks the test as failed, but
// the caller carries on.
void put(int fd, const char* text = "x") {
    ASSERT_GT(::write(fd, text, std::strlen(text)), 0);
}

// With the default timeout of 0 this takes what is ready now and does not block. A failed wait
// (-1) comes back as an empty list, the same as no events, so tests that care about the difference
// call wait directly.
std::vector<PollResult> poll_now(IOPoller& poller, int timeout_ms = 0) {
    std::vector<PollResult> out(IOPoller::kMaxEventsPerWait);
    const int n = poller.wait(out.data(), static_cast<int>(out.size()), timeout_ms);
    out.resize(n < 0 ? 0 : n);
    return out;
}

// A non-blocking TCP socket whose connect to 127.0.0.1:port is in progress or already failed.
int start_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) << std::strerror(errno);
    return fd;
}

// Reading SO_ERROR also clears it, so a second call on the same socket would return 0.
int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

TEST(IOPoller, RegistrationBookkeepingIsSilent) {
    LogCapture log;
    auto poller = IOPoller::create();
    ASSERT_NE(poller, nullptr);
    EXPECT_STREQ("epoll", poller->name());
    SocketPair sp;
    // Changing or removing an unknown descriptor is reported by the return value alone; the last
    // check of this test requires that no error line was logged for it.
    EXPECT_FALSE(poller->modify(sp.fd[0], kPollRead));
    EXPECT_FALSE(poller->remove(sp.fd[0]));
    EXPECT_TRUE(poller->add(sp.fd[0], kPollRead));
    EXPECT_FALSE(poller->add(sp.fd[0], kPollWrite));  // keeps read-only interest
    put(sp.fd[1]);
    auto r = poll_now(*poller);
    ASSERT_EQ(1u, r.size());
    // The socket is writable too, so kPollWritable here would show that the refused second add had
    // replaced the read interest.
    EXPECT_EQ(kPollReadable, r[0].events);
    EXPECT_TRUE(poller->remove(sp.fd[0]));
    EXPECT_FALSE(poller->remove(sp.fd[0]));
    EXPECT_EQ(std::string::npos, log.text().find("[ERROR]")) << log.text();
}

TEST(IOPoller, InterestZeroReportsNothingUntilModified) {
    auto poller = IOPoller::create();
    SocketPair sp;
    // Interest 0 still counts as a registration, which is why the add on the next line is refused
    // and modify is the way to widen it.
    ASSERT_TRUE(poller->add(sp.fd[0], 0));
    EXPECT_FALSE(poller->add(sp.fd[0], kPollRead));
    put(sp.fd[1]);
    sp.close_peer();  // epoll watches hang-up even without interest; it must not leak out
    EXPECT_TRUE(poll_now(*poller).empty());
    // Modifying the interest makes the kernel look at the current state again, so the byte and the
    // close that came earlier are reported now.
    ASSERT_TRUE(poller->modify(sp.fd[0], kPollRead));
    auto r = poll_now(*poller);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(sp.fd[0], r[0].fd);
    EXPECT_EQ(kPollReadable | kPollHangUp, r[0].events);
    ASSERT_TRUE(poller->modify(sp.fd[0], 0));
    EXPECT_TRUE(poller->modify(sp.fd[0], 0));
    EXPECT_TRUE(poll_now(*poller).empty());
}

TEST(IOPoller, ModifyFromReadToWriteStopsReadWakeups) {
    auto poller = IOPoller::create();
    SocketPair sp;
    ASSERT_TRUE(poller->add(sp.fd[0], kPollRead));
    ASSERT_TRUE(poller->modify(sp.fd[0], kPollWrite));
    auto r = poll_now(*poller);  // the fresh write interest finds the socket writable
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(kPollWritable, r[0].events);
    put(sp.fd[1]);
    // The wait above used up the writable edge, and the new byte only makes the socket readable,
    // which is no longer asked for. The 50 ms give a wrong wakeup time to appear.
    EXPECT_TRUE(poll_now(*poller, 50).empty());
}

TEST(IOPoller, EventsOfOneDescriptorMergeIntoOneResult) {
    struct Case {
        const char* name;
        uint32_t interest;
        bool data;
        bool peer_closes;
        uint32_t expected;
    };
    // Hang-up is expected only together with read interest: the last row closes the peer as well,
    // yet expects kPollWritable alone.
    const Case cases[] = {
        {"data and close", kPollRead, true, true, kPollReadable | kPollHangUp},
        {"readable and writable", kPollRead | kPollWrite, true, false,
         kPollReadable | kPollWritable},
        {"close seen by both", kPollRead | kPollWrite, false, true,
         kPollReadable | kPollWritable | kPollHangUp},
        {"close with write interest only", kPollWrite, false, true, kPollWritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poller = IOPoller::create();
        SocketPair sp;
        ASSERT_TRUE(poller->add(sp.fd[0], c.interest));
        (void)poll_now(*poller);  // initial writability
        // Data has to go first, because close_peer leaves no descriptor to write to.
        if (c.data) put(sp.fd[1]);
        if (c.peer_closes) sp.close_peer();
        auto r = poll_now(*poller);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.expected, r[0].events);
    }
}

TEST(IOPoller, EdgeTriggeredReportsOncePerChange) {
    auto poller = IOPoller::create();
    SocketPair sp;
    ASSERT_TRUE(poller->add(sp.fd[0], kPollRead));
    put(sp.fd[1]);
    EXPECT_EQ(1u, poll_now(*poller).size());
    EXPECT_TRUE(poll_now(*poller).empty());  // still unread, but no new edge
    // The first byte is still unread, so this shows that a new arrival is an edge by itself; the
    // buffer need not have been emptied in between.
    put(sp.fd[1]);
    EXPECT_EQ(1u, poll_now(*poller).size());
}

// The connection layer fails a refused connect on its first write readiness after reading
// SO_ERROR; the error bit would instead send it down the path of a broken, established link.
TEST(IOPoller, RefusedConnectIsWritableWithoutErrorBit) {
    // The test relies on nothing listening on this port, so that the loopback connect is refused.
    const uint16_t port = test_support::free_tcp_port();
    struct Case {
        uint32_t interest;
        uint32_t expected;
    };
    for (Case c : {Case{kPollWrite, kPollWritable},
                   Case{kPollRead | kPollWrite, kPollReadable | kPollWritable | kPollHangUp}}) {
        SCOPED_TRACE(c.interest);
        auto poller = IOPoller::create();
        int fd = start_connect(port);
        ASSERT_TRUE(poller->add(fd, c.interest));
        // The refusal may arrive only after the socket was added, so this wait may block, for two
        // seconds at most.
        auto r = poll_now(*poller, 2000);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.expected, r[0].events);
        // The error must still be pending on the socket after the wait, since the caller learns
        // the reason for the failure from it.
        EXPECT_EQ(ECONNREFUSED, socket_error(fd));
        ::close(fd);
    }
}

TEST(IOPoller, ResetOfEstablishedConnectionIsReadableWithHangUp) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname below writes it
    // back into sa for the client.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t len = sizeof(sa);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int client = start_connect(ntohs(sa.sin_port));
    // The listener is a blocking socket, so accept returns only with an established connection,
    // and the close below resets a live link rather than a pending connect.
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    auto poller = IOPoller::create();
    ASSERT_TRUE(poller->add(client, kPollRead));
    linger lg{1, 0};  // close with RST
    setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(server);
    auto r = poll_now(*poller, 2000);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(kPollReadable | kPollHangUp, r[0].events);
    char b;
    EXPECT_EQ(-1, ::read(client, &b, 1));
    // Confirms that the peer's close really was a reset, and that polling left the error for the
    // read to return.
    EXPECT_EQ(ECONNRESET, errno);
    ::close(client);
    ::close(listener);
}

TEST(IOPoller, WaitLimitsAndTimeouts) {
    auto poller = IOPoller::create();
    std::vector<PollResult> out(1000);
    EXPECT_EQ(0, poller->wait(out.data(), 0, -1));  // max 0 returns at once

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, poller->wait(out.data(), 1000, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              1s);  // returns at once; the margin is for a busy machine
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, poller->wait(out.data(), 1000, 30));
    // The bound is a little under the 30 ms asked for, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);

    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        // A starting count of 1 makes each eventfd readable from the moment it is added.
        fds.push_back(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
        ASSERT_TRUE(poller->add(fds.back(), kPollRead));
    }
    // One wait returns at most 256 results even though the buffer holds 1000. Of the 300 ready
    // descriptors 44 are left for the second call, and the third finds none, because each edge is
    // reported once.
    EXPECT_EQ(256, poller->wait(out.data(), 1000, 0));
    EXPECT_EQ(44, poller->wait(out.data(), 1000, 0));
    EXPECT_EQ(0, poller->wait(out.data(), 1000, 0));
    for (int fd : fds) ::close(fd);
}

// True while the thread is inside epoll_wait or epoll_pwait (from /proc: the number of the
// system call it is blocked in).
bool blocked_in_epoll_wait(pid_t tid) {
    const std::string text =
        test_support::read_whole_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The file starts with the system call number. For a thread that is not blocked it holds the
    // word "running", which strtol turns into 0; empty text would give 0 too and is ruled out
    // separately.
    const long number = std::strtol(text.c_str(), nullptr, 10);
    return !text.empty() && (number == SYS_epoll_wait || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
                             || number == SYS_epoll_pwait2
#endif
                            );
}

TEST(IOPoller, UnlimitedWaitSeesRegistrationFromAnotherThread) {
    auto poller = IOPoller::create();
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Must be taken here, on the thread that will wait; inside the lambda it would give the other
    // thread's id.
    const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread other([&] {
        // Register only once the waiter is blocked in the kernel's wait.
        ASSERT_TRUE(test_support::wait_until([&] { return blocked_in_epoll_wait(waiter); }));
        // The waiter already sleeps without a timeout at this point, so it can return only if the
        // new registration takes effect on a wait in progress.
        ASSERT_TRUE(poller->add(efd, kPollRead));
        uint64_t one = 1;
        ASSERT_EQ(8, ::write(efd, &one, 8));
    });
    PollResult r[4];
    EXPECT_EQ(1, poller->wait(r, 4, -1));
    EXPECT_EQ(efd, r[0].fd);
    other.join();
    ::close(efd);
}

// The empty body is enough: a handler makes the blocked call return with EINTR, whereas the
// default action of SIGUSR1 would end the process and an ignored signal would not interrupt the
// wait.
void on_signal(int) {}

TEST(IOPoller, SignalInterruptsWaitWithoutLogLine) {
    LogCapture log;
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    auto poller = IOPoller::create();
    std::atomic<bool> returned{false};
    int rc = 0;
    std::thread waiter([&] {
        PollResult r[1];
        // The timeout ends the thread even if no signal gets through; the result would then be 0
        // and fail the check for -1.
        rc = poller->wait(r, 1, 5000);
        returned = true;
    });
    // Signal until the wait is seen to return: the first may land before the waiter blocks.
    ASSERT_TRUE(test_support::wait_until([&] {
        // The thread is joined only after this loop, so its handle stays valid even if it finishes
        // between the check and the call.
        if (!returned) pthread_kill(waiter.native_handle(), SIGUSR1);
        return returned.load();
    }));
    waiter.join();
    // Restored only after the join, when no more signals are sent; one arriving under the default
    // action would end the process.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(std::string::npos, log.text().find("epoll_wait")) << log.text();
}

// A registration whose descriptor was closed while a dup kept the file open stays in the kernel's
// set under the old number; when the number is reused both come back from one wait.
TEST(IOPoller, SameNumberFromTwoRegistrationsIsMerged) {
    for (int extra : {0, 40}) {  // short list and long list
        SCOPED_TRACE(extra);
        auto poller = IOPoller::create();
        SocketPair sp;
        ASSERT_TRUE(poller->add(sp.fd[0], kPollRead));
        const int number = sp.fd[0];
        const int keep = dup(number);
        ::close(number);
        sp.fd[0] = -1;
        // The number is already closed, so the kernel cannot find the old registration by it. The
        // poller must still forget its own record and return true, or the add below would be
        // refused.
        ASSERT_TRUE(poller->remove(number));
        int reused = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
        // The kernel hands out the lowest free number, expected to be the one just closed; without
        // this reuse the test would prove nothing.
        ASSERT_EQ(number, reused);
        ASSERT_TRUE(poller->add(reused, kPollRead));
        std::vector<int> others;
        for (int i = 0; i < extra; ++i) {
            others.push_back(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
            ASSERT_TRUE(poller->add(others.back(), kPollRead));
        }
        sp.close_peer();  // the stale registration reports readable + hang-up
        auto r = poll_now(*poller);
        // The stale and the new registration are both ready, so with 40 others the kernel has 42
        // events, which must come back as 41 results.
        ASSERT_EQ(static_cast<size_t>(extra + 1), r.size());
        int seen = 0;
        for (const PollResult& p : r) {
            if (p.fd != number) continue;
            ++seen;
            // The hang-up can come only from the stale socket registration, so seeing it here
            // proves that the two masks were combined and neither was dropped.
            EXPECT_EQ(kPollReadable | kPollHangUp, p.events);
        }
        EXPECT_EQ(1, seen);
        for (int fd : others) ::close(fd);
        ::close(reused);
        ::close(keep);
    }
}

// With no descriptor left for the epoll instance, the poller exists but every kernel call fails.
TEST(IOPoller, PollerWithoutKernelInstanceFailsEachCall) {
    LogCapture log;
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    // Fill every hole below the limit we are about to set, then lower it to the next number.
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit low = old;
    // The limit is one above the highest number allowed. If next is 9, then 0 to 8 are all taken
    // and a limit of 9 leaves nothing for the epoll instance.
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    auto poller = IOPoller::create();
    // Raised again before any check that could end the test, and because the socket pair below
    // needs two descriptors.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_NE(poller, nullptr);

    SocketPair sp;
    // Interest 0 is accepted even without a kernel instance; the failure shows at the first real
    // interest, in the modify below.
    EXPECT_TRUE(poller->add(sp.fd[0], 0));
    EXPECT_FALSE(poller->modify(sp.fd[0], kPollRead));
    EXPECT_FALSE(poller->add(sp.fd[1], kPollRead));
    PollResult r[1];
    EXPECT_EQ(-1, poller->wait(r, 1, 0));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("epoll_create1() failed: Too many open files")) << text;
    // Both sockets are open, so the bad descriptor in these messages is the poller's own epoll
    // descriptor.
    EXPECT_NE(std::string::npos, text.find("epoll_ctl modify failed for fd " +
                                           std::to_string(sp.fd[0]) + ": Bad file descriptor"));
    EXPECT_NE(std::string::npos, text.find("epoll_ctl add/modify failed for fd " +
                                           std::to_string(sp.fd[1]) + ": Bad file descriptor"));
    EXPECT_NE(std::string::npos, text.find("epoll_wait failed: Bad file descriptor"));
}

}  // namespace
}  // namespace libvell
