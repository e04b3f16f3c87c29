// vell-test-labels: unit threaded
#include "p2p/nat/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::http {
namespace {

using libvell::testing::LogCapture;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = ResponseReader::Status;
using End = ResponseReader::End;

// ---------------------------------------------------------------------------------------------
// URLs

struct UrlCase {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
};

TEST(HttpParseUrl, Table) {
    // The scheme is lower-cased while the host keeps its case. An absent or empty port becomes 443
    // for https and 80 for the other schemes here, even ftp, which parses and is turned down later
    // by get. The host starts after the last @ before the first slash, so user:pw@a@h:81/p@q gives
    // host h, port 81 and path /p@q. A question mark does not end the host. Ports are judged by
    // value within 1 to 65535, so 000080 is 80.
    const UrlCase cases[] = {
        {"HTTP://Example.COM/a", true, "http", "Example.COM", 80, "/a"},
        {"http://[fe80::1]:8080/x", true, "http", "fe80::1", 8080, "/x"},
        {"http://[::1]", true, "http", "::1", 80, "/"},
        {"https://h/", true, "https", "h", 443, "/"},
        {"ftp://h", true, "ftp", "h", 80, "/"},
        {"http://h:/p", true, "http", "h", 80, "/p"},
        {"http://h:65535", true, "http", "h", 65535, "/"},
        {"http://h:000080", true, "http", "h", 80, "/"},
        {"http://user:pw@a@h:81/p@q", true, "http", "h", 81, "/p@q"},
        {"http://h?q=1", true, "http", "h?q=1", 80, "/"},
        {"http://h/p?q=1", true, "http", "h", 80, "/p?q=1"},
        {"http://h:0/", false, "", "", 0, ""},
        {"http://h:65536/", false, "", "", 0, ""},
        {"http://h:99999999999999999999999/", false, "", "", 0, ""},
        {"http://h:8a/", false, "", "", 0, ""},
        {"http://h:-1/", false, "", "", 0, ""},
        {"h/p", false, "", "", 0, ""},
        {"://h", false, "", "", 0, ""},
        {"http:/h", false, "", "", 0, ""},
        {"http://", false, "", "", 0, ""},
        {"http://:80/", false, "", "", 0, ""},
        {"http://u@/", false, "", "", 0, ""},
        {"http://[::1/", false, "", "", 0, ""},
        {"http://[::1]x/", false, "", "", 0, ""},
        {"http://[]:80/", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Url u;
        ASSERT_EQ(parse_url(c.url, u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
}

// ---------------------------------------------------------------------------------------------
// Request text and its checks

TEST(HttpRequestText, Table) {
    struct Case {
        Request req;
        const char* text;
    };
    Request post;
    post.host = "10.0.0.1";
    post.port = 49152;
    post.method = "POST";
    post.path = "/ctl";
    post.headers = "SOAPAction: \"x#y\"\r\n";
    post.body = "<a/>";
    // Port 80 is left out of Host, other ports are appended, and an IPv6 address gets its brackets
    // back. An empty path is sent as a single slash. Content-Length comes after the caller's
    // headers and is absent where the body is empty.
    const Case cases[] = {
        {Request{"192.168.1.1", 80, "GET", "/desc.xml", "", ""},
         "GET /desc.xml HTTP/1.1\r\nHost: 192.168.1.1\r\nConnection: close\r\n\r\n"},
        {Request{"fe80::1", 8080, "GET", "", "", ""},
         "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nConnection: close\r\n\r\n"},
        {post,
         "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1:49152\r\nConnection: close\r\nSOAPAction: "
         "\"x#y\"\r\n"
         "Content-Length: 4\r\n\r\n<a/>"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(request_is_safe(c.req));
        EXPECT_EQ(build_request(c.req), c.text);
    }
}

TEST(HttpRequestText, RefusesControlBytesAndBrokenHeaderLines) {
    struct Case {
        const char* what;
        Request req;
        bool safe;
    };
    // Header text must be empty or made of lines that each hold a colon and end in CR LF, because
    // an empty line would end the header block and turn the rest into a second request. Spaces and
    // bytes above 0x7F are allowed in the path, and CR LF is allowed in the body. The NUL cases
    // give std::string a length (6 and 8), since a plain literal would stop at the NUL.
    const Case cases[] = {
        {"plain", Request{"h", 80, "GET", "/a b?\xC3\xA9", "X: y\r\nZ: w\r\n", "body\r\n\0"}, true},
        {"CR LF in method", Request{"h", 80, "GET / HTTP/1.1\r\nX:", "/", "", ""}, false},
        {"LF in host", Request{"h\nX: y", 80, "GET", "/", "", ""}, false},
        {"NUL in host", Request{std::string("h\0evil", 6), 80, "GET", "/", "", ""}, false},
        {"CR LF in path", Request{"h", 80, "GET", "/a\r\n\r\nGET /b", "", ""}, false},
        {"tab in path", Request{"h", 80, "GET", "/a\tb", "", ""}, false},
        {"DEL in path", Request{"h", 80, "GET", "/a\x7f", "", ""}, false},
        {"empty header line", Request{"h", 80, "GET", "/", "X: y\r\n\r\nGET / HTTP/1.1\r\n", ""},
         false},
        {"bare LF in header", Request{"h", 80, "GET", "/", "X: y\nZ: w\r\n", ""}, false},
        {"bare CR in header", Request{"h", 80, "GET", "/", "X: y\rZ: w\r\n", ""}, false},
        {"NUL in header", Request{"h", 80, "GET", "/", std::string("X: y\0z\r\n", 8), ""}, false},
        {"unterminated header", Request{"h", 80, "GET", "/", "X: y", ""}, false},
        {"header without colon", Request{"h", 80, "GET", "/", "Xy\r\n", ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(request_is_safe(c.req), c.safe) << c.what;
}

// ---------------------------------------------------------------------------------------------
// Response parsing without sockets

struct ReaderCase {
    const char* what;
    std::string bytes;
    // Passed to finish after the last byte: the peer closed, a time limit ran out, or the exchange
    // was woken.
    End end;
    uint64_t max_body;
    bool head;
    Status result;
    // Stays 0 when the header block was refused or incomplete; a failure in the body keeps the
    // parsed status.
    int status;
    std::string body;
    bool truncated;
    const char* failure;
};

std::string chunked(const std::string& chunks) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string sized(const std::string& length, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// A sized body cut short by the peer or by a time limit is still Done, marked truncated, whereas
// Stopped makes it Failed with the bytes so far kept. It is also cut at max_body: length 100 with
// a limit of 8 gives eight bytes and truncated. Without a length or chunks, the peer's close is
// the regular end, so only a time limit or max_body truncates.
std::vector<ReaderCase> reader_cases() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string filler_line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    // A header block of exactly `size` bytes: everything before the CR LF CR LF that ends it.
    auto block_of = [&](size_t size) {
        std::string b = ok;
        while (b.size() + filler_line.size() + 8 < size) b += filler_line;
        // For the sizes used here the loop stops with more than 8 bytes still to fill, so the
        // subtraction cannot wrap. For 32768 the 17-byte status line and 32 fillers of 1012 bytes
        // make 32401, and this line adds 3 + 364. It has no CR LF of its own, because the case
        // appends the four bytes that end the block.
        b += "Y: " + std::string(size - b.size() - 3, 'b');
        return b;
    };
    const uint64_t big = 1 << 20;
    // Chunk sizes are hex, may have blanks around them, and are limited in digits as well as
    // value: 17 digits fail although they say 5. A chunk that exceeds the room left is dropped
    // whole, so with a limit of 8, hello leaves 3 and world adds nothing, while a sized body would
    // be filled to the limit. A close inside chunk data truncates, but a close where a size line
    // is due fails. In the cut headers, 17 + 6 bytes give the 23 in the message.
    return {
        {"sized", sized("5", "hello"), End::Closed, big, false, Status::Done, 200, "hello", false,
         ""},
        {"sized ignores extra bytes", sized("2", "hello"), End::Closed, big, false, Status::Done,
         200, "he", false, ""},
        {"sized empty", sized("0", ""), End::TimeLimit, big, false, Status::Done, 200, "", false,
         ""},
        {"sized, peer closes early", sized("10", "abcd"), End::Closed, big, false, Status::Done,
         200, "abcd", true, ""},
        {"sized, time limit", sized("10", "abcd"), End::TimeLimit, big, false, Status::Done, 200,
         "abcd", true, ""},
        {"sized, woken", sized("10", "abcd"), End::Stopped, big, false, Status::Failed, 200, "abcd",
         false, ""},
        {"sized over the limit", sized("100", std::string(100, 'z')), End::Closed, 8, false,
         Status::Done, 200, "zzzzzzzz", true, ""},
        {"huge length saturates", sized("99999999999999999999999", "abcdef"), End::Closed, 4, false,
         Status::Done, 200, "abcd", true, ""},
        {"first usable length wins",
         ok + "Content-Length: abc\r\ncontent-LENGTH :  3 \r\nContent-Length: 5\r\n\r\nhello",
         End::Closed, big, false, Status::Done, 200, "hel", false, ""},
        {"chunked", chunked("5\r\nhello\r\n0\r\n\r\n"), End::Closed, big, false, Status::Done, 200,
         "hello", false, ""},
        {"chunked, extension", chunked("5;name=v\r\nhello\r\n0\r\n\r\n"), End::Closed, big, false,
         Status::Done, 200, "hello", false, ""},
        {"chunked, several", chunked("3\r\nabc\r\n A \r\n0123456789\r\n0\r\n"), End::Closed, big,
         false, Status::Done, 200, "abc0123456789", false, ""},
        {"chunked wins over length",
         ok +
             "Content-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         End::Closed, big, false, Status::Done, 200, "hello", false, ""},
        {"chunk size of 17 digits", chunked("00000000000000005\r\nhello\r\n0\r\n\r\n"), End::Closed,
         big, false, Status::Failed, 200, "", false, ""},
        {"chunk size not hex", chunked("5x\r\nhello\r\n0\r\n\r\n"), End::Closed, big, false,
         Status::Failed, 200, "", false, ""},
        {"chunk size empty", chunked("\r\nhello\r\n"), End::Closed, big, false, Status::Failed, 200,
         "", false, ""},
        {"chunk line without end", chunked("5;" + std::string(8000, 'e')), End::TimeLimit, big,
         false, Status::Failed, 200, "", false, ""},
        {"chunk larger than the room left", chunked("5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"),
         End::Closed, 8, false, Status::Done, 200, "hello", true, ""},
        {"largest chunk size", chunked("FFFFFFFFFFFFFFFF\r\nabc"), End::Closed, UINT64_MAX, false,
         Status::Done, 200, "abc", true, ""},
        {"chunk cut by the peer", chunked("5\r\nhello\r\n8\r\nwor"), End::Closed, big, false,
         Status::Done, 200, "hellowor", true, ""},
        {"chunk without its CR LF", chunked("5\r\nhello"), End::TimeLimit, big, false, Status::Done,
         200, "hello", true, ""},
        {"end before the next size line", chunked("5\r\nhello\r\n"), End::Closed, big, false,
         Status::Failed, 200, "hello", false, ""},
        {"to close", "HTTP/1.0 200 OK\r\n\r\nabc", End::Closed, big, false, Status::Done, 200,
         "abc", false, ""},
        {"to close, time limit", "HTTP/1.0 200 OK\r\n\r\nabc", End::TimeLimit, big, false,
         Status::Done, 200, "abc", true, ""},
        {"to close over the limit", "HTTP/1.0 200 OK\r\n\r\nabcdefgh", End::Closed, 4, false,
         Status::Done, 200, "abcd", true, ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
         End::Closed, big, false, Status::Done, 204, "", false, ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", End::Stopped, big, false,
         Status::Done, 304, "", false, ""},
        {"HEAD has no body", sized("5", "hello"), End::Closed, big, true, Status::Done, 200, "",
         false, ""},
        {"status 99", "HTTP/1.1 99 X\r\n\r\n", End::Closed, big, false, Status::Failed, 0, "",
         false, "malformed HTTP response"},
        {"status 600", "HTTP/1.1 600 X\r\n\r\n", End::Closed, big, false, Status::Failed, 0, "",
         false, "malformed HTTP response"},
        {"not HTTP", "HTP/1.1 200 OK\r\n\r\n", End::Closed, big, false, Status::Failed, 0, "",
         false, "malformed HTTP response"},
        {"no space", "HTTP/1.1\r\n\r\n", End::Closed, big, false, Status::Failed, 0, "", false,
         "malformed HTTP response"},
        {"headers cut", ok + "A: b\r\n", End::Closed, big, false, Status::Failed, 0, "", false,
         "no complete response headers (23 bytes read)"},
        {"headers at the limit", block_of(kMaxHeaderBytes) + "\r\n\r\nok", End::Closed, big, false,
         Status::Done, 200, "ok", false, ""},
        {"headers over the limit", block_of(kMaxHeaderBytes + 1) + "\r\n\r\nok", End::Closed, big,
         false, Status::Failed, 0, "", false, "response headers exceed 32768 bytes"},
        {"headers without end", ok + "X: " + std::string(40000, 'a'), End::Closed, big, false,
         Status::Failed, 0, "", false, "response headers exceed 32768 bytes"},
    };
}

// The value finish returned and the status kept by the reader are both compared, so a change to
// one alone shows up. The body is checked after failures too, since Failed may leave bytes in it.
void expect_case(const ReaderCase& c, ResponseReader& r, Status result) {
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r.status(), c.result);
    EXPECT_EQ(r.response().status, c.status);
    EXPECT_EQ(r.response().body, c.body);
    EXPECT_EQ(r.response().truncated, c.truncated);
    EXPECT_EQ(r.failure(), c.failure);
}

// Whole, byte by byte and in random pieces: the outcome never depends on how bytes arrive.
TEST(HttpResponseReader, TableInAnySplit) {
    std::mt19937 rng(7);
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.what);
        for (int split = 0; split < 3; ++split) {
            ResponseReader r(c.max_body, c.head);
            ByteView all(c.bytes);
            size_t at = 0;
            while (at < all.size) {
                size_t n = split == 0 ? all.size : split == 1 ? 1 : 1 + rng() % 700;
                n = std::min(n, all.size - at);
                // Feeding goes on after the reader is Done or Failed, so it has to ignore late
                // bytes: with length 2, the last three bytes of hello arrive one by one after the
                // end.
                r.feed(ByteView(all.data + at, n));
                at += n;
            }
            // finish must leave a settled result alone: the 304 case ends with Stopped and stays
            // Done.
            Status result = r.finish(c.end);
            expect_case(c, r, result);
        }
    }
}

// A peer that never ends a chunk-size line is cut off while it sends, not when it stops.
TEST(HttpResponseReader, EndlessChunkLineFailsEarly) {
    ResponseReader r(1 << 20, false);
    r.feed(ByteView(chunked("5;")));
    std::string ext(1000, 'e');
    int pieces = 0;
    while (r.status() == Status::NeedMore && pieces < 100) {
        r.feed(ByteView(ext));
        ++pieces;
    }
    EXPECT_EQ(r.status(), Status::Failed);
    // Five pieces are at most 5002 bytes of size line, counting the two fed with the headers.
    EXPECT_LE(pieces, 5);
}

// ---------------------------------------------------------------------------------------------
// A canned HTTP server on loopback

struct Step {
    std::string bytes;
    int delay_ms = 0;  // before the bytes go out
};

struct Script {
    std::vector<Step> steps;
    bool hold_open = false;  // keep the connection until the server stops
};

// Answers client connections from one background thread. For each connection it reads a full
// request, records it, plays the script from the start and closes. Its waits also watch the stop
// pipe, so the destructor can end a delayed or held-open exchange.
class CannedServer {
  public:
    explicit CannedServer(Script script, int family = AF_INET) : script_(std::move(script)) {
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then
        // reads it back.
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sa;
        }
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
        // Listening before the constructor returns lets a client connect at once, even if the
        // thread has not reached accept4 yet.
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // Started last, because run uses the listening socket, the pipe and members declared after
        // thread_, such as connections_ and mutex_, which must be initialised by then.
        thread_ = std::thread([this] { run(); });
    }

    ~CannedServer() {
        char b = 1;
        // The thread only polls the pipe and does not read this byte, so the pipe stays readable
        // and later polls see the stop too.
        EXPECT_EQ(::write(stop_[1], &b, 1), 1);
        // Join comes before the closes, since the thread still polls these descriptors and a
        // closed number could be reused.
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Returns a copy of the latest complete request. It is stored before the first response byte
    // goes out, so a client that has its answer finds its own request here.
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

  private:
    // Waits for `fd` or the stop pipe; false once the server is stopping or the time ran out.
    bool wait(int fd, int timeout_ms) {
        // Index 0 is the stop pipe. With a negative fd only that entry is polled, which makes the
        // call a sleep that a stop can cut short.
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        // A pending stop wins even when fd is readable too.
        return n > 0 && fds[0].revents == 0;
    }

    void run() {
        while (wait(listen_fd_, -1)) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string req;
        while (!request_complete(req)) {
            if (!wait(c, -1)) return;
            char buf[4096];
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) return;
            req.append(buf, static_cast<size_t>(k));
        }
        {
            // The lock covers the copy only; holding it through the script would block request()
            // during delays and a held-open connection.
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = req;
        }
        for (const auto& s : script_.steps) {
            if (s.delay_ms > 0) {
                // The result would be false after both a timeout and a stop, so stopping tells
                // them apart.
                wait(-1, s.delay_ms);
                if (stopping()) return;
            }
            // MSG_NOSIGNAL turns a write to a client that has already hung up, as after a size
            // limit, into an error instead of a SIGPIPE that would end the test process.
            if (::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) return;
        }
        // Waits for the stop pipe alone and does not notice the client leaving, so no further
        // connection is served by this object.
        if (script_.hold_open) wait(-1, -1);
    }

    bool stopping() {
        pollfd p{stop_[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    static bool request_complete(const std::string& req) {
        size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        size_t cl = req.find("Content-Length: ");
        // A match behind the blank line belongs to the body and is ignored; a request without the
        // header ends at the blank line.
        if (cl == std::string::npos || cl > end) return true;
        // 16 is the length of the header name with colon and blank, and end + 4 is the first body
        // byte. A length of 4 thus needs end + 8 bytes; stoul stops at the CR after the digits.
        return req.size() >= end + 4 + std::stoul(req.substr(cl + 16));
    }

    Script script_;
    int stop_[2] = {-1, -1};
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string request_;
};

// Both the idle and the total limit lie above the 1500 ms that ExchangesOverLoopback allows, so an
// exchange that sits out a limit there fails its time check.
Options quick_options() {
    Options o;
    o.connect_timeout_ms = 2000;
    o.idle_timeout_ms = 2000;
    o.total_timeout_ms = 5000;
    o.max_body_bytes = 1 << 20;
    return o;
}

std::string url_of(const CannedServer& s, const char* path = "/") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(HttpRequest, ExchangesOverLoopback) {
    struct Case {
        const char* what;
        Script script;
        uint64_t max_body;
        bool ok;
        int status;
        std::string body;
        bool truncated;
    };
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // Cases with a held-open connection show that the client stops by framing or by the header
    // limit, without a close. The chunked one splits a CR LF after its CR and the hex size 10
    // between its digits; that size is 16, the length of 0123456789abcdef. Where the close itself
    // is the end or the cut, the server must hang up.
    const Case cases[] = {
        {"sized",
         {{{head + "Content-Length: 5\r\n\r\nhello"}}, true},
         1 << 20,
         true,
         200,
         "hello",
         false},
        {"chunked in slow pieces",
         {{{head + "Transfer-Encoding: chunked\r\n\r\n5\r"},
           {"\nhel", 20},
           {"lo\r\n1", 20},
           {"0\r\n0123456789abcdef\r\n0\r\n\r\n", 20}},
          true},
         1 << 20,
         true,
         200,
         "hello0123456789abcdef",
         false},
        {"to close",
         {{{"HTTP/1.0 404 Not Found\r\n\r\n"}, {"gone", 20}}},
         1 << 20,
         true,
         404,
         "gone",
         false},
        {"sized, cut by the peer",
         {{{head + "Content-Length: 10\r\n\r\nabcd"}}},
         1 << 20,
         true,
         200,
         "abcd",
         true},
        {"body over the limit",
         {{{head + "Content-Length: 9000\r\n\r\n" + std::string(9000, 'q')}}},
         5000,
         true,
         200,
         std::string(5000, 'q'),
         true},
        {"oversize headers",
         {{{head + "X: " + std::string(100000, 'h')}}, true},
         1 << 20,
         false,
         0,
         "",
         false},
        {"headers cut", {{{head + "X: y\r\n"}}}, 1 << 20, false, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CannedServer server(c.script);
        Options o = quick_options();
        o.max_body_bytes = c.max_body;
        Response out;
        auto t0 = Clock::now();
        EXPECT_EQ(get(url_of(server), o, out), c.ok);
        EXPECT_LT(ms_since(t0), 1500);  // no case waits for a time limit
        if (!c.ok) continue;
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.body);
        EXPECT_EQ(out.truncated, c.truncated);
    }
}

TEST(HttpRequest, SendsTheRequestText) {
    CannedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
    Response out;
    ASSERT_TRUE(get(url_of(server, "/desc.xml?a=1"), quick_options(), out));
    EXPECT_EQ(out.status, 200);
    // get adds User-Agent and Accept after the Connection line, and the query stays part of the
    // path. The port appears because it is not 80.
    EXPECT_EQ(server.request(),
              "GET /desc.xml?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\nUser-Agent: libvell\r\nAccept: */*\r\n\r\n");

    Request post{"127.0.0.1", server.port(), "POST", "/ctl", "SOAPAction: \"a#b\"\r\n", "<x/>"};
    ASSERT_TRUE(request(post, quick_options(), out));
    EXPECT_EQ(server.request(), build_request(post));
}

TEST(HttpRequest, Ipv6LoopbackWithBracketedHost) {
    CannedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"}}}, AF_INET6);
    Response out;
    ASSERT_TRUE(get("http://[::1]:" + std::to_string(server.port()) + "/", quick_options(), out));
    EXPECT_EQ(out.body, "v6");
    EXPECT_NE(server.request().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(HttpRequest, IdleLimit) {
    // Silent before the headers: a failure. Silent inside the body: what arrived, truncated.
    CannedServer silent(Script{{}, true});
    // Three of ten bytes, then silence with the connection open, so only a limit can end the wait.
    CannedServer stalls({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, true});
    // An exchange the idle limit did not end runs to the total limit (5 s): the bounds below
    // leave a busy machine the time between.
    Options o = quick_options();
    o.idle_timeout_ms = 150;
    Response out;
    auto t0 = Clock::now();
    EXPECT_FALSE(get(url_of(silent), o, out));
    EXPECT_GE(ms_since(t0), 140);
    EXPECT_LT(ms_since(t0), 4000);

    // Long enough that a server slow to answer on a busy machine is not taken for one that
    // stalls: only the silence after "abc" may end this one.
    o.idle_timeout_ms = 1000;
    t0 = Clock::now();
    ASSERT_TRUE(get(url_of(stalls), o, out));
    EXPECT_LT(ms_since(t0), 4000);
    EXPECT_EQ(out.body, "abc");
    EXPECT_TRUE(out.truncated);
}

TEST(HttpRequest, TotalLimitEndsATrickle) {
    // 100 steps of 30 ms take 3 s. The gaps stay far below the 1000 ms idle limit, so the 300 ms
    // total limit is what ends the exchange.
    Script trickle{{{"HTTP/1.1 200 OK\r\n\r\n"}}, true};
    for (int i = 0; i < 100; ++i) trickle.steps.push_back({"x", 30});
    CannedServer server(trickle);
    // Same pace, but the blank line that ends the headers is not sent, so there is no response to
    // truncate and the exchange has to fail.
    Script slow_headers{{{"HTTP/1.1 200 OK\r\n"}}, true};
    for (int i = 0; i < 100; ++i) slow_headers.steps.push_back({"X: y\r\n", 30});
    CannedServer headers_server(slow_headers);

    Options o = quick_options();
    o.idle_timeout_ms = 1000;
    o.total_timeout_ms = 300;
    Response out;
    auto t0 = Clock::now();
    ASSERT_TRUE(get(url_of(server), o, out));
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_TRUE(out.truncated);
    EXPECT_FALSE(out.body.empty());
    EXPECT_EQ(out.body.find_first_not_of('x'), std::string::npos);

    t0 = Clock::now();
    EXPECT_FALSE(get(url_of(headers_server), o, out));
    EXPECT_LT(ms_since(t0), 1500);
}

TEST(HttpRequest, WakeDescriptorAndCancelStopTheExchange) {
    CannedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}}, true});
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    Options o = quick_options();
    // Neither exchange in this test counts on a time limit to end it; the first ends by the wake
    // descriptor, the second by the cancel check.
    o.idle_timeout_ms = 0;
    o.total_timeout_ms = 0;
    o.wake_fd = wake[0];
    std::thread waker([&] {
        // Wake the exchange once it is under way.
        EXPECT_TRUE(test_support::wait_until([&] { return server.connections() >= 1; }));
        char b = 1;
        EXPECT_EQ(::write(wake[1], &b, 1), 1);
    });
    Response out;
    auto t0 = Clock::now();
    EXPECT_FALSE(get(url_of(server), o, out));
    EXPECT_LT(ms_since(t0), 1500);
    waker.join();
    char b;
    // The write end is still open, so this read would block, not fail, had the exchange consumed
    // the byte.
    EXPECT_EQ(::read(wake[0], &b, 1), 1);  // left for the owner to drain
    ::close(wake[0]);
    ::close(wake[1]);

    // The script holds the first connection open, so the server thread is still busy with it. The
    // second connection is completed by the backlog and gets no bytes, and connections() stays at
    // 1; the canceller therefore watches the count of cancel checks.
    std::atomic<bool> cancelled{false};
    o.wake_fd = -1;
    std::atomic<int> checks{0};
    o.cancel = [&] {
        ++checks;
        return cancelled.load();
    };
    std::thread canceller([&] {
        EXPECT_TRUE(test_support::wait_until([&] { return checks.load() >= 1; }));  // under way
        cancelled = true;
    });
    t0 = Clock::now();
    EXPECT_FALSE(get(url_of(server), o, out));
    EXPECT_LT(ms_since(t0), 1000);  // no wait longer than 200 ms with a cancel check
    EXPECT_GE(checks.load(), 2);
    canceller.join();
}

TEST(HttpRequest, RefusedConnectAndSchemeFail) {
    Response out;
    uint16_t port = test_support::free_tcp_port();
    EXPECT_FALSE(get("http://127.0.0.1:" + std::to_string(port) + "/", quick_options(), out));
    EXPECT_FALSE(get("https://127.0.0.1:" + std::to_string(port) + "/", quick_options(), out));
    EXPECT_FALSE(get("127.0.0.1/", quick_options(), out));
}

TEST(HttpRequest, UnsafeRequestIsRefusedBeforeConnecting) {
    CannedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
    LogCapture log;
    Response out;
    Request bad{"127.0.0.1", server.port(), "GET", "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", "",
                ""};
    EXPECT_FALSE(request(bad, quick_options(), out));
    Request bad_header{"127.0.0.1", server.port(), "GET", "/", "X: a\r\n\r\nGET /b HTTP/1.1\r\n",
                       ""};
    EXPECT_FALSE(request(bad_header, quick_options(), out));
    // A URL with an encoded line break in its host never reaches the wire either.
    EXPECT_FALSE(
        get("http://127.0.0.1\r\nX:" + std::to_string(server.port()) + "/", quick_options(), out));

    // This request shows that the server does answer. Connections are accepted in order and
    // counted before serving, so a total of 1 proves that none of the refused ones got as far as
    // connecting.
    Request good{"127.0.0.1", server.port(), "GET", "/", "", ""};
    EXPECT_TRUE(request(good, quick_options(), out));
    EXPECT_EQ(server.connections(), 1);

    std::string text = log.text();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find("refusing request with control characters"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Injected"), std::string::npos);
}

TEST(HttpRequest, FailuresLogTheirLines) {
    CannedServer server({{{"HTP/1.1 200 OK\r\n\r\n"}}});
    LogCapture log;
    Response out;
    EXPECT_FALSE(get(url_of(server), quick_options(), out));
    // ftp parses, so it fails at the scheme check; the next one has no scheme separator and fails
    // in parse_url.
    EXPECT_FALSE(get("ftp://h/", quick_options(), out));
    EXPECT_FALSE(get("nope\x1b[2J", quick_options(), out));
    std::string text = log.text();
    EXPECT_NE(text.find("malformed HTTP response"), std::string::npos) << text;
    EXPECT_NE(text.find("unsupported scheme 'ftp' (no TLS here)"), std::string::npos) << text;
    // The escape byte is logged as the four characters \x1B, so this URL cannot send a control
    // sequence to a terminal that shows the log.
    EXPECT_NE(text.find("unparsable URL: nope\\x1B[2J"), std::string::npos) << text;
}

}  // namespace
}  // namespace libvell::http
