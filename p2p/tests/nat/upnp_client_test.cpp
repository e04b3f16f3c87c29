// vell-test-labels: needs-netns threaded
// The UPnP client and the port-mapping service against a fake Internet Gateway Device: an SSDP
// responder and an HTTP server on one end of a veth pair (10.231.31.1 and .2) inside a network
// namespace that this test process enters at start, so M-SEARCH multicast never leaves it. The
// fake answers at once, well within the client's HTTP idle limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/nat/natpmp_client.h"
#include "p2p/nat/port_mapping_service.h"
#include "p2p/nat/upnp_client.h"
#include "p2p/node/node.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;
using upnp_detail::extract_xml_tag;

// The index into this array is the host number used throughout: url(), the socket arrays in
// FakeIgd, HttpRequest::host and the first half of each SSDP reply pair. Both addresses are put on
// the same interface by the fixture, so one process can play two different gateways' addresses.
constexpr const char* kHosts[] = {"10.231.31.1", "10.231.31.2"};
constexpr uint16_t kHttpPort = 5000;
constexpr const char* kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// An empty control string leaves the controlURL element out altogether instead of writing an empty
// one, which gives a service block that matches by type but cannot be used. The type is inserted
// without escaping, so a case can place raw CR LF or '<' in the document.
std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>id</serviceId>" +
           (control.empty() ? "" : "<controlURL>" + control + "</controlURL>") +
           "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
}

// The tested services sit two device levels down, after a Layer3Forwarding service that has a
// control URL of its own. A client that took the first control URL in the document would therefore
// post to /ctl/L3F and fail the path checks. URLBase appears in the document only when a base is
// given.
std::string description(const std::string& services, const std::string& url_base = "") {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>" +
           (url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>") +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<serviceList>" +
           service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F") +
           "</serviceList><deviceList><device><deviceList><device><serviceList>" + services +
           "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// The header name is a parameter because HTTP header names are case-insensitive and the cases
// spell this one in three ways.
std::string ssdp_reply(const std::string& location, const char* header = "LOCATION") {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           std::string(header) + ": " + location + "\r\nSERVER: test\r\n\r\n";
}

std::string url(int host, const std::string& path) {
    return "http://" + std::string(kHosts[host]) + ":" + std::to_string(kHttpPort) + path;
}

// What the gateway does with one request. Positive values of status go out as the HTTP status line
// together with the body; for the two special values the body is ignored.
struct Reply {
    int status = 200;  // 0: the connection is held open and never answered; -1: closed unanswered
    std::string body;
};

// The inner text goes in unescaped, so callers pass ready-made XML elements. With no inner text
// the answer is still a success, but it carries no values.
Reply soap_ok(const std::string& action, const std::string& inner = "") {
    return {200, "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:" + action + "Response>" + inner +
                     "</u:" + action + "Response></s:Body></s:Envelope>"};
}

// The HTTP status is separate from the UPnP code so that a case can send an error body under
// status 200, where a client that looked at the status alone would take it for a success.
Reply soap_error(int code, int status = 500) {
    return {status,
            "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault><detail><UPnPError>"
            "<errorCode>" +
                std::to_string(code) +
                "</errorCode><errorDescription>x</errorDescription></UPnPError></detail>"
                "</s:Fault></s:Body></s:Envelope>"};
}

// One request as the gateway received it. head is the request line and headers without the closing
// blank line, and host tells which of the two listening addresses was contacted, which is how the
// tests notice a request sent to the wrong one.
struct HttpRequest {
    int host = 0;
    std::string method, path, head, body;
    // Takes the text between the first '#' of the head and the next double quote: a header value
    // of "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" in quotes gives
    // AddPortMapping. A request without a '#', such as a plain GET, gives an empty string.
    std::string action() const {  // from the SOAPAction header
        const size_t hash = head.find('#');
        if (hash == std::string::npos) return "";
        return head.substr(hash + 1, head.find('"', hash) - hash - 1);
    }
    // The value comes back as it stood in the body, still XML-escaped, so a test can check the
    // escaping itself.
    std::string arg(const char* name) const { return extract_xml_tag(body, name); }
};

// The gateway. Replies to every M-SEARCH with the configured SSDP replies (from the host each
// names), serves descriptions by path, and answers SOAP through a rule given the action and how
// many requests of that action came before.
class FakeIgd {
  public:
    using SoapRule = std::function<Reply(const std::string& action, int before)>;

    // Opens all sockets before the thread starts, so a client may search as soon as the
    // constructor returns. A failure is kept in ok_ and no thread is started; callers must check
    // ok() before relying on the gateway.
    FakeIgd() {
        ssdp_ = create_udp_socket(1900, "", AddressFamily::IPv4);
        ip_mreq m{};
        inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        // Joins the group on the interface that holds the first address. Without the membership
        // the kernel would not deliver the multicast searches to this socket.
        inet_pton(AF_INET, kHosts[0], &m.imr_interface);
        if (ssdp_ < 0 || setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0)
            ok_ = false;
        for (int h = 0; h < 2; ++h) {
            // One sending socket per host, bound to that host's address, so an SSDP reply really
            // carries that source address. The case where one host answers for another depends on
            // it.
            udp_[h] = create_udp_socket(0, kHosts[h], AddressFamily::IPv4);
            http_[h] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            // Each test case builds a new gateway on the same port, and this side closes the
            // connections first, which leaves them in TIME_WAIT. Without this option the next bind
            // could fail with the address in use.
            setsockopt(http_[h], SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kHttpPort);
            inet_pton(AF_INET, kHosts[h], &a.sin_addr);
            if (udp_[h] < 0 || ::bind(http_[h], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                ::listen(http_[h], 16) != 0)
                ok_ = false;
        }
        // The default rule, in force until set_soap() replaces it: any action succeeds, and the
        // address query also returns 203.0.113.9.
        soap_ = [](const std::string& action, int) {
            if (action == "GetExternalIPAddress")
                return soap_ok(action, "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
            return soap_ok(action);
        };
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before any descriptor is closed, since it polls and accepts on them
    // until it sees done_. After the join held_ can be read without the lock, because that thread
    // was its only other user. Connections held open unanswered end here, so a gateway should
    // outlive the client whose patience it tests.
    ~FakeIgd() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        close_socket(ssdp_);
        for (int fd : held_) ::close(fd);
        for (int h = 0; h < 2; ++h) {
            close_socket(udp_[h]);
            if (http_[h] >= 0) ::close(http_[h]);
        }
    }
    bool ok() const { return ok_; }

    // Replaces the whole list. The pairs are sent in this order for each search, which lets a test
    // put a misleading reply ahead of a good one.
    void set_ssdp(std::vector<std::pair<int, std::string>> replies) {
        std::lock_guard lock(m_);
        ssdp_replies_ = std::move(replies);
    }
    // Pages are keyed by path alone, so the same page is served on both hosts. A client that goes
    // to the wrong host gets a working page there, and the recorded host is what gives it away.
    void set_page(const std::string& path, std::string body) {
        std::lock_guard lock(m_);
        pages_[path] = std::move(body);
    }
    // Descriptions are sent this long after the request.
    void set_description_delay(std::chrono::milliseconds delay) { delay_ = delay; }
    // The rule runs on the gateway's thread with m_ held. It must not call requests(), soap() or a
    // setter of this object, because the mutex is not recursive and the thread would lock up.
    void set_soap(SoapRule rule) {
        std::lock_guard lock(m_);
        soap_ = std::move(rule);
    }
    // Returns a copy, so the caller can walk it while the gateway goes on recording. Requests
    // stand in the order in which they were read.
    std::vector<HttpRequest> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }
    // Filters a snapshot by action, in order of arrival. It takes no lock itself because
    // requests() does.
    std::vector<HttpRequest> soap(const std::string& action) {
        std::vector<HttpRequest> out;
        for (const HttpRequest& r : requests())
            if (r.method == "POST" && r.action() == action) out.push_back(r);
        return out;
    }
    // Counts search datagrams received, whether or not any reply is configured, so a test can
    // follow a client that is getting no answer.
    int searches() const { return searches_; }

  private:
    void run() {
        while (!done_) {
            pollfd fds[3] = {{ssdp_, POLLIN, 0}, {http_[0], POLLIN, 0}, {http_[1], POLLIN, 0}};
            // The 20 ms limit is what lets the loop notice done_ when nothing arrives; the
            // destructor would otherwise wait for the next packet.
            if (::poll(fds, 3, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                Address from;
                const std::vector<uint8_t> got = receive_udp_data(ssdp_, 2048, from, 0);
                // A prefix test: other traffic on the SSDP port is read and dropped without being
                // counted.
                if (std::string(got.begin(), got.end()).rfind("M-SEARCH", 0) == 0) {
                    ++searches_;
                    std::vector<std::pair<int, std::string>> replies;
                    {
                        // The list is copied so that the lock is not held while sending.
                        std::lock_guard lock(m_);
                        replies = ssdp_replies_;
                    }
                    for (const auto& [host, text] : replies)
                        send_udp_data(udp_[host], std::vector<uint8_t>(text.begin(), text.end()),
                                      from, AddressFamily::IPv4);
                }
            }
            for (int h = 0; h < 2; ++h)
                if (fds[1 + h].revents & POLLIN) serve(h);
        }
    }

    // Handles one connection from accept to answer on the gateway's single thread: read the
    // request, choose a reply under the lock, record the request, then send, hold or close.
    void serve(int host) {
        const int fd = ::accept4(http_[host], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string in;
        // npos stands for "length not yet known" and keeps the loop reading until the blank line
        // has been seen. Then the target is fixed once: with the blank line at offset 200 and
        // Content-Length 300 it becomes 200 + 4 + 300 = 504 bytes.
        size_t need = std::string::npos;
        char buf[4096];
        while (in.size() < need) {
            pollfd p{fd, POLLIN, 0};
            // A peer that goes quiet for a second ends the read, and what came so far is handled
            // as the request. This keeps one stuck connection from blocking the gateway for good.
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t length = 0;
                const auto cl = upnp_detail::find_case_insensitive(in, "content-length:");
                // The match must lie before the blank line, so the same words inside a body do not
                // count. 15 is the length of "content-length:", and stoul skips the space after
                // it. Without the header the length stays 0 and the request ends at the blank
                // line.
                if (cl && *cl < end) length = std::stoul(in.substr(*cl + 15));
                need = end + 4 + length;
            }
        }
        HttpRequest r;
        r.host = host;
        const size_t end = in.find("\r\n\r\n");
        r.head = in.substr(0, end);
        r.body = end == std::string::npos ? "" : in.substr(end + 4);
        r.method = r.head.substr(0, r.head.find(' '));
        // For "POST /ctl HTTP/1.1" p0 is 5 and the next space is at 9, which gives the four
        // characters "/ctl".
        const size_t p0 = r.head.find(' ') + 1;
        r.path = r.head.substr(p0, r.head.find(' ', p0) - p0);
        Reply reply{404, ""};
        // Set only when a configured page is served, so a 404 and the SOAP answers go out without
        // the description delay.
        bool page = false;
        {
            std::lock_guard lock(m_);
            if (r.method == "GET" && pages_.count(r.path)) {
                reply = {200, pages_[r.path]};
                page = true;
            } else if (r.method == "POST") {
                // Counted before the current request is stored, so the first request of an action
                // sees 0. The count runs over the gateway's whole life and over all mappings, TCP
                // and UDP together.
                int before = 0;
                for (const HttpRequest& q : requests_)
                    if (q.method == "POST" && q.action() == r.action()) ++before;
                reply = soap_(r.action(), before);
            }
            // Recorded before any answer goes out. Once a client has reported a result, the
            // request that led to it is therefore already in requests(), and the tests can count
            // without waiting again.
            requests_.push_back(r);
        }
        if (reply.status == 0) {
            std::lock_guard lock(m_);
            // Keeping the descriptor open makes the client see a live but silent connection
            // instead of an end of stream.
            held_.push_back(fd);
            return;
        }
        if (reply.status < 0) {
            ::close(fd);
            return;
        }
        // A slow gateway is the behaviour under test here: the description is held back, outside
        // the lock, so other requests are served meanwhile.
        if (page) std::this_thread::sleep_for(delay_.load());
        // Content-Length and Connection: close both mark the end of the answer, so the client need
        // not guess. The send below passes MSG_NOSIGNAL because a client that was stopped may have
        // closed its end, and SIGPIPE would kill the test process.
        const std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) +
            " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    bool ok_ = true;
    int ssdp_ = -1;
    int udp_[2] = {-1, -1};
    int http_[2] = {-1, -1};
    std::atomic<bool> done_{false};
    std::atomic<int> searches_{0};
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::mutex m_;
    std::vector<std::pair<int, std::string>> ssdp_replies_;
    std::map<std::string, std::string> pages_;
    SoapRule soap_;
    std::vector<HttpRequest> requests_;
    std::vector<int> held_;
    // Started last in the constructor and joined first in the destructor, so the fields above are
    // valid for as long as it runs.
    std::thread thread_;
};

// Collects reports that arrive on the client's threads while the test thread polls size(); each
// access goes through the mutex.
struct Results {
    std::mutex m;
    std::vector<PortMapResult> all;
    // The returned function keeps a pointer to this object, so the object must stay in place until
    // the client or service can no longer report.
    std::function<void(const PortMapResult&)> sink() {
        return [this](const PortMapResult& r) {
            std::lock_guard lock(m);
            all.push_back(r);
        };
    }
    size_t size() {
        std::lock_guard lock(m);
        return all.size();
    }
    // Returns a copy, which stays valid when a later report makes the vector grow. An index past
    // the end throws.
    PortMapResult at(size_t i) {
        std::lock_guard lock(m);
        return all.at(i);
    }
};

// Puts the process into its own network once for the suite. If that cannot be done, the reason is
// left in skip_ and each test is skipped instead of failing.
class UpnpNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "creating network namespaces needs root";
            return;
        }
        // This thread, and every thread and program it starts from now on, lives in a network
        // namespace of its own.
        if (::unshare(CLONE_NEWNET) != 0) {
            skip_ = "cannot create a network namespace";
            return;
        }
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
            {"ip", "addr", "add", "10.231.31.1/24", "dev", "up0"},
            {"ip", "addr", "add", "10.231.31.2/24", "dev", "up0"},
            {"ip", "link", "set", "up0", "multicast", "on", "up"},
            {"ip", "link", "set", "up1", "up"},
            {"ip", "route", "add", "224.0.0.0/4", "dev", "up0"},
        };
        for (const auto& argv : setup) {
            std::string out;
            if (test_support::run_program(argv, "", out) != 0) {
                // Names the failed step by its first three arguments, for example "link add up0";
                // each command in the list has at least four elements, so the indexes are in
                // range.
                skip_ = "cannot set up the namespace: " + argv[1] + " " + argv[2] + " " + argv[3];
                return;
            }
        }
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    // Static because the suite setup runs before any fixture object exists. Empty means the
    // namespace is ready.
    static inline std::string skip_;
};

// A gateway that answers SSDP from host 0 with one description at /rootDesc.xml.
void standard(FakeIgd& igd, const std::string& services, const std::string& base = "",
              const char* header = "LOCATION") {
    // The page is set before the SSDP reply that leads to it, so a client that is already
    // searching cannot be sent to a missing page.
    igd.set_page("/rootDesc.xml", description(services, base));
    igd.set_ssdp({{0, ssdp_reply(url(0, "/rootDesc.xml"), header)}});
}

TEST_F(UpnpNetns, DescriptionVariantsReachTheRightControlUrl) {
    struct Case {
        const char* what;
        const char* header;
        std::string services;
        std::string base;
        const char* path;  // of the control requests
        const char* type;  // in SOAPAction
    };
    const Case cases[] = {
        {"relative control URL, LOCATION in capitals", "LOCATION", service(kIp1, "ctl/IPConn"), "",
         "/ctl/IPConn", kIp1},
        {"absolute control URL, location in small letters", "location",
         service(kIp2, url(0, "/abs/ctl")), "", "/abs/ctl", kIp2},
        {"URL base with a trailing slash", "Location", service(kIp1, "/ctl"), url(0, "/base/"),
         "/base/ctl", kIp1},
        {"mixed-case type kept as written", "LOCATION",
         service("URN:schemas-upnp-org:service:WanIpConnection:1", "/ctl"), "", "/ctl",
         "URN:schemas-upnp-org:service:WanIpConnection:1"},
        {"first match in document order; a block without control URL passed over", "LOCATION",
         service(kIp1, "") + service(kPpp, "/ppp") + service(kIp2, "/ip2"), "", "/ppp", kPpp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIgd igd;
        ASSERT_TRUE(igd.ok());
        standard(igd, c.services, c.base, c.header);
        Results results;
        UpnpClient client;
        client.on_result = results.sink();
        client.add_mapping(PortMapProtocol::TCP, 4000, 0, "v&<");
        client.add_mapping(PortMapProtocol::TCP, 4000, 0, "again");  // registered once
        ASSERT_TRUE(client.start());
        // A second start while running is refused and must not disturb the first; the single
        // result and single AddPortMapping below confirm it.
        EXPECT_FALSE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() == 1; }));
        const PortMapResult r = results.at(0);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.backend, PortMapBackend::Upnp);
        EXPECT_EQ(r.external_ip, "203.0.113.9");
        EXPECT_EQ(r.external_port, 4000);
        EXPECT_EQ(client.external_ip(), "203.0.113.9");
        // Stopping before the counts are taken means the deletions have been sent and no further
        // request can change the list.
        client.stop();

        const auto added = igd.soap("AddPortMapping");
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].path, c.path);
        EXPECT_NE(added[0].head.find(std::string("SOAPAction: \"") + c.type + "#AddPortMapping\""),
                  std::string::npos)
            << added[0].head;
        // The internal client is the client's own address as used towards the gateway. Both ends
        // share this namespace, so it equals the gateway's address here.
        EXPECT_EQ(added[0].arg("NewInternalClient"), "10.231.31.1");
        EXPECT_EQ(added[0].arg("NewLeaseDuration"), "3600");
        EXPECT_EQ(added[0].arg("NewPortMappingDescription"), "v&amp;&lt;");
        const auto deleted = igd.soap("DeletePortMapping");
        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_EQ(deleted[0].arg("NewExternalPort"), "4000");
        EXPECT_EQ(deleted[0].arg("NewProtocol"), "TCP");
        EXPECT_EQ(igd.soap("GetExternalIPAddress").size(), 1u);
        // Stopping removes the mapping at the gateway but leaves it registered in the client,
        // which is what makes a later restart map it again.
        EXPECT_EQ(client.mappings().size(), 1u);
    }
}

// Checks how the client reacts to each kind of refusal. 718 and 501 lead to another try with an
// external port from 49152 to 65535, 725 to another try with the same port and a permanent lease,
// and other failures are reported after one request. With 718 each time that makes six requests:
// port 4000, then five others.
TEST_F(UpnpNetns, AddPortMappingErrors) {
    struct Case {
        const char* what;
        // A pure function of the count, so the test can also call it directly to find out which
        // case it is in.
        std::function<Reply(int before)> rule;
        size_t requests;
        const char* error;  // "" for success
    };
    const Case cases[] = {
        {"718 every time", [](int) { return soap_error(718); }, 6,
         "AddPortMapping failed (UPnP error 718)"},
        {"501 once", [](int n) { return n == 0 ? soap_error(501) : soap_ok("AddPortMapping"); }, 2,
         ""},
        {"725 once", [](int n) { return n == 0 ? soap_error(725) : soap_ok("AddPortMapping"); }, 2,
         ""},
        {"status 200 with an errorCode", [](int) { return soap_error(402, 200); }, 1,
         "AddPortMapping failed (UPnP error 402)"},
        {"status 500 without one",
         [](int) {
             return Reply{500, "<x/>"};
         },
         1, "AddPortMapping failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIgd igd;
        ASSERT_TRUE(igd.ok());
        standard(igd, service(kIp1, "/ctl"));
        // The address query is answered here without an address, so the successes expected below
        // do not depend on learning the external one.
        igd.set_soap([&](const std::string& action, int before) {
            return action == "AddPortMapping" ? c.rule(before) : soap_ok(action);
        });
        Results results;
        UpnpClient client;
        client.on_result = results.sink();
        client.add_mapping(PortMapProtocol::TCP, 4000, 0, "vell");
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() == 1; }));
        const PortMapResult r = results.at(0);
        EXPECT_EQ(r.success, c.error[0] == '\0');
        EXPECT_EQ(r.error, c.error);
        const auto added = igd.soap("AddPortMapping");
        ASSERT_EQ(added.size(), c.requests);
        EXPECT_EQ(added[0].arg("NewExternalPort"), "4000");
        // The first request asks for port 4000 and is checked above; this looks at the retries.
        // The 725 case is told apart by the body of its first reply, since its retry keeps port
        // 4000 and would fail the range check.
        for (size_t i = 1; i < added.size() && c.rule(0).body.find(">725<") == std::string::npos;
             ++i) {
            const int port = std::stoi(added[i].arg("NewExternalPort"));
            EXPECT_GE(port, 49152);
            EXPECT_LE(port, 65535);
            if (r.success) {
                EXPECT_EQ(r.external_port, port);
            }
        }
        if (c.rule(0).body.find(">725<") != std::string::npos) {
            EXPECT_EQ(added[0].arg("NewLeaseDuration"), "3600");
            EXPECT_EQ(added[1].arg("NewLeaseDuration"), "0");
            EXPECT_EQ(added[1].arg("NewExternalPort"), "4000");
            // Every later request of this client asks for a permanent lease; a mapping added
            // while the worker waits is mapped at once.
            client.add_mapping(PortMapProtocol::UDP, 4001, 0, "vell");
            ASSERT_TRUE(wait_until([&] { return results.size() == 2; }));
            EXPECT_EQ(igd.soap("AddPortMapping").back().arg("NewLeaseDuration"), "0");
            EXPECT_EQ(igd.soap("AddPortMapping").back().arg("NewProtocol"), "UDP");
        }
        client.stop();
        // Only what the gateway accepted is deleted.
        EXPECT_EQ(igd.soap("DeletePortMapping").size(), results.size() - (r.success ? 0 : 1));
    }
}

TEST_F(UpnpNetns, RepliesAndDescriptionsThatPointElsewhereAreNotFollowed) {
    const std::string good = description(service(kIp1, "/ctl"));
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> replies;
        std::string bad_page;  // served at /bad.xml on both hosts
    };
    // In the first two cases the page itself is good and only the reply that names it is wrong. In
    // the others the page is on the right host, but its contents lead elsewhere or carry
    // characters that would break out of a header line or an XML element if copied into a request.
    const Case cases[] = {
        {"LOCATION on another host", {{0, ssdp_reply(url(1, "/bad.xml"))}}, good},
        {"reply from one host for another", {{1, ssdp_reply(url(0, "/bad.xml"))}}, good},
        {"control URL on another host",
         {{0, ssdp_reply(url(0, "/bad.xml"))}},
         description(service(kIp1, url(1, "/ctl")))},
        {"URL base on another host",
         {{0, ssdp_reply(url(0, "/bad.xml"))}},
         description(service(kIp1, "/ctl"), url(1, "/"))},
        {"CR LF or '<' in the service type",
         {{0, ssdp_reply(url(0, "/bad.xml"))}},
         description(service(std::string(kIp1) + "\r\nX-Injected: 1", "/evil") +
                     service(std::string(kIp1) + "<x", "/evil"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIgd igd;
        ASSERT_TRUE(igd.ok());
        igd.set_page("/bad.xml", c.bad_page);
        igd.set_page("/rootDesc.xml", good);
        auto replies = c.replies;
        // The good reply goes last, so the client meets the bad one first and must pass it over
        // and carry on. A client that gave up at the first bad reply would produce no successful
        // result.
        replies.push_back({0, ssdp_reply(url(0, "/rootDesc.xml"))});
        igd.set_ssdp(replies);
        Results results;
        UpnpClient client;
        client.on_result = results.sink();
        client.add_mapping(PortMapProtocol::TCP, 4000, 0, "vell");
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() == 1; }));
        EXPECT_TRUE(results.at(0).success);
        client.stop();
        // Fetching /bad.xml from host 0 is allowed, since some cases can only be judged by reading
        // it. What must not happen is a request to host 1, a control request to a path other than
        // /ctl, or the injected header line.
        for (const HttpRequest& r : igd.requests()) {
            EXPECT_EQ(r.host, 0) << r.method << " " << r.path;
            EXPECT_EQ(r.head.find("X-Injected"), std::string::npos);
            if (r.method == "POST") {
                EXPECT_EQ(r.path, "/ctl");
            }
        }
    }
}

TEST_F(UpnpNetns, AStoppedClientStartsAgainAndMapsAgain) {
    FakeIgd igd;
    ASSERT_TRUE(igd.ok());
    standard(igd, service(kIp1, "/ctl"));
    // A wake-up left over from the first stop would cut the second description download short.
    igd.set_description_delay(50ms);
    Results results;
    UpnpClient client;
    client.on_result = results.sink();
    client.add_mapping(PortMapProtocol::TCP, 4000, 0, "vell");
    client.add_mapping(PortMapProtocol::UDP, 4000, 0, "vell");
    // Both counters run over the two rounds: after round 1 there are 2 results and 2 deletions,
    // after round 2 there are 4 of each. A mapping that was lost or doubled by the restart would
    // show in the totals.
    for (size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() == 2 * round; })) << round;
        const auto began = std::chrono::steady_clock::now();
        client.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
        EXPECT_EQ(igd.soap("DeletePortMapping").size(), 2 * round);
        for (const auto& m : client.mappings()) EXPECT_FALSE(m.active);
    }
    EXPECT_EQ(igd.soap("AddPortMapping").size(), 4u);
}

TEST_F(UpnpNetns, StopWhileSearchingEndsAtOnce) {
    FakeIgd igd;  // answers no M-SEARCH
    ASSERT_TRUE(igd.ok());
    testing::LogCapture log(WARN);
    UpnpClient client;
    client.add_mapping(PortMapProtocol::TCP, 4000, 0, "vell");
    ASSERT_TRUE(client.start());
    // Three searches without an answer show that the client is well inside its search and not
    // still starting up.
    ASSERT_TRUE(wait_until([&] { return igd.searches() >= 3; }));
    const auto began = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
    // One warning in all, although at least three searches went unanswered.
    EXPECT_EQ(log.count("UPnP disabled: no Internet Gateway Device found"), 1u) << log.text();
}

// On a virtual clock: when a failed AddPortMapping is asked again. A request the gateway never
// answered is tried again soon, each time waiting twice as long; a refusal, and a refused
// renewal, wait the usual half lease (1800 s) and are never asked again at once.
TEST_F(UpnpNetns, AFailedMappingIsTriedAgainWhenItsKindOfFailureSays) {
    // Closing the connection without an answer fails the request at once. Holding it open would
    // make the test sit through the client's idle limit in real time.
    const Reply unanswered{-1, ""};
    struct Case {
        const char* what;
        std::function<Reply(int before)> rule;
        // Seconds after the start, and how many AddPortMapping requests came by then.
        std::vector<std::pair<int, size_t>> checks;
        size_t successes;
    };
    // The pairs bracket each due time: one just before, when the count must not have moved, and
    // one on it. In the first case the waits are 5, 10 and 20 s, so tries fall at 0, 5, 15 and 35;
    // the last one succeeds and its renewal is due at 35 + 1800 = 1835. In the last case the retry
    // at 1805 succeeds, which moves the next renewal to 3605.
    const Case cases[] = {
        {"unanswered three times, then mapped",
         [&](int n) { return n < 3 ? unanswered : soap_ok("AddPortMapping"); },
         {{0, 1}, {4, 1}, {5, 2}, {14, 2}, {15, 3}, {34, 3}, {35, 4}, {1834, 4}, {1835, 5}},
         2},
        {"refused", [](int) { return soap_error(402); }, {{0, 1}, {1799, 1}, {1800, 2}}, 0},
        {"renewal refused",
         [](int n) { return n == 0 ? soap_ok("AddPortMapping") : soap_error(402); },
         {{0, 1}, {1800, 2}, {3599, 2}, {3600, 3}},
         1},
        {"renewal unanswered, then renewed",
         [&](int n) { return n == 1 ? unanswered : soap_ok("AddPortMapping"); },
         {{0, 1}, {1800, 2}, {1804, 2}, {1805, 3}, {3604, 3}, {3605, 4}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIgd igd;
        ASSERT_TRUE(igd.ok());
        standard(igd, service(kIp1, "/ctl"));
        igd.set_soap([&](const std::string& action, int before) {
            return action == "AddPortMapping" ? c.rule(before) : soap_ok(action);
        });
        // The registry stores plain pointers to the loop, ticker and pool. They are declared
        // before the client, so they are destroyed after it.
        testing::ManualLoop loop;
        ServiceTicker ticker(loop);
        BlockingPool pool(2);
        ServiceRegistry registry;
        registry.provide<EventLoop>(&loop);
        registry.provide<ServiceTicker>(&ticker);
        registry.provide<BlockingPool>(&pool);
        Results results;
        UpnpClient client;
        client.attach(&registry);
        client.on_result = results.sink();
        client.add_mapping(PortMapProtocol::TCP, 4000, 0, "vell");
        const Nanos began = loop.now();
        ASSERT_TRUE(client.start());
        for (const auto& [seconds, requests] : c.checks) {
            SCOPED_TRACE(seconds);
            // The step is worked out from the start time, not from the previous check, so the
            // checks stay absolute even if something else moved the clock.
            loop.advance(began + from_seconds(seconds) - loop.now());
            // One network lane: a job queued now runs after the step that came due, and the
            // loop then hears that step end and starts any step due at once.
            for (int round = 0; round < 3; ++round) {
                std::promise<void> done;
                ASSERT_TRUE(pool.submit_network([&] { done.set_value(); }));
                done.get_future().wait();
                loop.advance(0);
            }
            EXPECT_EQ(igd.soap("AddPortMapping").size(), requests);
            EXPECT_EQ(results.size(), requests) << "every try reported";
        }
        size_t successes = 0;
        // Adds 1 for each successful result; failed tries were reported too and are left out here.
        for (size_t i = 0; i < results.size(); ++i) successes += results.at(i).success;
        EXPECT_EQ(successes, c.successes);
        client.stop();
    }
}

// A NAT-PMP gateway on 127.0.0.2:5351 that grants every request as asked.
class FakeNatPmp {
  public:
    // If the port cannot be bound no thread is started, and ok() tells the test so.
    FakeNatPmp() {
        fd_ = create_udp_socket(kNatPmpPort, "127.0.0.2", AddressFamily::IPv4,
                                UdpPortMode::Exclusive);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~FakeNatPmp() {
        // The receive in run() gives up after 20 ms, so the thread sees this soon; the socket is
        // closed only after the join.
        done_ = true;
        if (thread_.joinable()) thread_.join();
        close_socket(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::vector<std::vector<uint8_t>> maps() {
        std::lock_guard lock(m_);
        return maps_;
    }

  private:
    void run() {
        while (!done_) {
            Address from;
            std::vector<uint8_t> q = receive_udp_data(fd_, 64, from, 20);
            if (q.size() == 2) {
                send_udp_data(fd_, {0, 128, 0, 0, 0, 0, 0, 1, 10, 0, 0, 2}, from,
                              AddressFamily::IPv4);
            } else if (q.size() == 12) {
                {
                    std::lock_guard lock(m_);
                    // Stored before the reply is sent, so a mapping the client reports as granted
                    // is already visible through maps().
                    maps_.push_back(q);
                }
                // The reply is 16 bytes: an 8-byte header with the opcode raised by 128 (TCP's 2
                // becomes 130), result 0 and epoch 1, then bytes 4 to 11 of the request. Echoing
                // those grants the internal port, the suggested external port and the lifetime
                // just as asked.
                std::vector<uint8_t> a = {0, uint8_t(128 + q[1]), 0, 0, 0, 0, 0, 1};
                a.insert(a.end(), q.begin() + 4, q.end());
                send_udp_data(fd_, a, from, AddressFamily::IPv4);
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<std::vector<uint8_t>> maps_;
    std::thread thread_;
};

// Tells the service which port to map and for which transports. The value is a bit mask: the cases
// below use 1 for TCP alone and 3 for TCP and UDP.
class ListeningNetwork : public testing::RecordingNetwork {
  public:
    ListeningNetwork(uint16_t port, uint8_t transports) : port_(port), transports_(transports) {}
    uint16_t listen_port() const override { return port_; }
    uint8_t transports() const override { return transports_; }

  private:
    uint16_t port_;
    uint8_t transports_;
};

TEST_F(UpnpNetns, ServiceMapsThroughBothBackendsAndRedoesItAfterANetworkChange) {
    struct Case {
        uint8_t transports;
        uint32_t lease;
        const char* start_line;
    };
    const Case cases[] = {
        {1, 3600,
         "Started automatic port forwarding for TCP port 4000 (upnp=1 natpmp=1 lease=3600s)"},
        {3, 0,
         "Started automatic port forwarding for TCP+UDP port 4000 (upnp=1 natpmp=1 lease=0s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start_line);
        FakeIgd igd;
        FakeNatPmp natpmp;
        ASSERT_TRUE(igd.ok());
        ASSERT_TRUE(natpmp.ok());
        standard(igd, service(kIp1, "/ctl"));
        testing::LogCapture log(DEBUG);
        ListeningNetwork network(4000, c.transports);
        EventBus events;
        NodeContext context{&network, &events, nullptr};
        PortMappingService svc({true, true, true, c.lease});
        svc.set_natpmp_gateway_for_test("127.0.0.2");
        Results results;
        svc.set_on_result(results.sink());
        svc.attach(context);
        svc.start();
        // The number of mappings per backend. Both backends report to the same sink, so the first
        // pass gives 2 * n results: two for TCP alone, four with UDP.
        const size_t n = c.transports == 3 ? 2 : 1;
        ASSERT_TRUE(wait_until([&] { return results.size() == 2 * n; }));
        EXPECT_TRUE(log.has(c.start_line)) << log.text();
        EXPECT_EQ(svc.upnp_mappings().value().size(), n);
        EXPECT_EQ(svc.natpmp_mappings().value().size(), n);
        EXPECT_EQ(igd.soap("AddPortMapping")[0].arg("NewLeaseDuration"), std::to_string(c.lease));
        EXPECT_EQ(igd.soap("AddPortMapping")[0].arg("NewPortMappingDescription"), "vell");
        const auto first_map = natpmp.maps().at(0);
        EXPECT_EQ(first_map[1], 2) << "TCP first";
        // The lifetime is four bytes, high byte first: 0, 0, 14, 16 gives 14 * 256 + 16 = 3600. It
        // is 3600 in both cases, so the configured lease of 0 reaches UPnP but not NAT-PMP.
        EXPECT_EQ(
            (first_map[8] << 24) | (first_map[9] << 16) | (first_map[10] << 8) | first_map[11],
            3600);
        // NAT-PMP reports 10.0.0.2 (private); UPnP 203.0.113.9 (public) is what counts.
        ASSERT_TRUE(wait_until(
            [&] { return svc.mapped_public_address(PortMapProtocol::TCP).has_value(); }));
        EXPECT_EQ(svc.mapped_public_address(PortMapProtocol::TCP)->host, "203.0.113.9");
        EXPECT_EQ(log.count("likely double-NAT"), 1u);

        // The change is heard at once; the clients find the gateway again and renew in their
        // own steps, removing nothing first.
        const int searches = igd.searches();
        const auto heard = std::chrono::steady_clock::now();
        events.emit(NetworkChanged{});
        EXPECT_LT(std::chrono::steady_clock::now() - heard, 100ms);
        EXPECT_TRUE(log.has("Network changed — renewing port mappings"));
        ASSERT_TRUE(wait_until([&] { return results.size() == 4 * n; }));
        EXPECT_EQ(igd.soap("AddPortMapping").size(), 2 * n);
        // Checked before the service stops, because the stop itself sends the n deletions expected
        // below.
        EXPECT_EQ(igd.soap("DeletePortMapping").size(), 0u);
        EXPECT_GT(igd.searches(), searches);
        svc.stop();
        EXPECT_EQ(igd.soap("DeletePortMapping").size(), n);
        EXPECT_FALSE(svc.mapped_public_address(PortMapProtocol::TCP));
        EXPECT_EQ(log.count("likely double-NAT"), 1u) << "once for the life of the service";
        // Two deletions (suggested port 0, lifetime 0) per NAT-PMP mapping at the stop.
        EXPECT_TRUE(wait_until([&] {
            size_t d = 0;
            for (const auto& q : natpmp.maps())
                d += std::all_of(q.begin() + 6, q.end(), [](uint8_t b) { return b == 0; });
            return d == 2 * n;
        }));
    }
}

TEST_F(UpnpNetns, NodeStopsWithinItsUnmapBudgetWhenTheGatewayFallsSilent) {
    FakeIgd igd;
    ASSERT_TRUE(igd.ok());
    standard(igd, service(kIp1, "/ctl"));
    // The gateway maps the first port and then takes every request without ever answering.
    igd.set_soap([](const std::string& action, int before) {
        if (action == "GetExternalIPAddress")
            return soap_ok(action, "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
        if (action == "AddPortMapping" && before == 0) return soap_ok(action);
        // Status 0 holds the connection open. This covers the UDP mapping and also the deletion
        // sent during the stop, so neither exchange can finish by itself.
        return Reply{0, ""};
    });
    // And a NAT-PMP gateway that never answers.
    const int silent =
        create_udp_socket(kNatPmpPort, "127.0.0.2", AddressFamily::IPv4, UdpPortMode::Exclusive);
    ASSERT_GE(silent, 0);
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.network_monitor = false;
    Node node(config);
    PortMappingConfig mapping;
    mapping.upnp_idle_timeout_ms = 30000;  // no silence limit cuts an exchange short
    // The node owns the service; this pointer is for looking at it and is valid as long as the
    // node exists. The test gateway is set before the node starts, so the first NAT-PMP request
    // already goes to the silent socket.
    auto* svc = node.add_subsystem(std::make_unique<PortMappingService>(mapping));
    svc->set_natpmp_gateway_for_test("127.0.0.2");
    ASSERT_TRUE(node.start());
    // TCP is mapped; the UDP request is under way and unanswered.
    ASSERT_TRUE(wait_until([&] { return igd.soap("AddPortMapping").size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return svc->upnp_mappings().value().at(0).active; }));
    const auto began = std::chrono::steady_clock::now();
    node.stop();
    // The unmap budget (2 s) ends the stop; a stop that waited for the silent gateway would take
    // the exchange's 30 s. The bound between leaves a busy machine room for the rest of the stop
    // (1.2 s more was seen on two loaded cores).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // The deletion must go out even though the UDP exchange is still hanging. The unanswered UDP
    // mapping gets none, as it was not granted.
    EXPECT_EQ(igd.soap("DeletePortMapping").size(), 1u) << "the mapped port was asked to go";
    close_socket(silent);
}

}  // namespace
}  // namespace libvell
