#include "p2p/base/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"

namespace libvell {

namespace {

using socket_detail::error_text;
using socket_detail::family_word;
using socket_detail::num;
using socket_detail::validate_port;
using socket_detail::wait_readable;
using socket_detail::WaitOutcome;

constexpr const char* kTag = "socket";

socklen_t v6_sockaddr(const uint8_t* addr16, uint16_t port, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::memcpy(&s6->sin6_addr, addr16, 16);
    return sizeof(sockaddr_in6);
}

// An IPv4 address as ::ffff:a.b.c.d.
socklen_t mapped_sockaddr(const uint8_t* addr4, uint16_t port, sockaddr_storage& ss) {
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(mapped + 12, addr4, 4);
    return v6_sockaddr(mapped, port, ss);
}

// The destination rule; 0 for an Address without a family.
socklen_t destination(const Address& dest, AddressFamily family, sockaddr_storage& ss) {
    if (dest.ip.family == IpFamily::V4 && family != AddressFamily::IPv4) {
        return mapped_sockaddr(dest.ip.bytes.data(), dest.port, ss);
    }
    return dest.ip.to_sockaddr(&ss, dest.port);
}

// The sender rule.
Address sender_of(const sockaddr_storage& ss) {
    auto ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    if (!ip) return Address();
    uint16_t port = ss.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return Address(*ip, port);
}

// The destination of send_udp_data for a host text; 0 (after its log line) when there is none.
socklen_t host_destination(const std::string& host, int port, AddressFamily family,
                           sockaddr_storage& ss) {
    std::string v6;
    if (network_utils::is_valid_ipv6(host)) {
        v6 = host;
    } else if (family == AddressFamily::IPv6) {
        v6 = network_utils::resolve_hostname_v6(host);
        if (v6.empty()) {
            VELL_LOG(DEBUG, kTag, "Failed to resolve hostname to IPv6: " + host);
            return 0;
        }
    }
    auto p = static_cast<uint16_t>(port);
    if (!v6.empty()) {
        uint8_t b[16];
        if (inet_pton(AF_INET6, v6.c_str(), b) != 1) {
            VELL_LOG(ERROR, kTag, "Invalid IPv6 address: " + v6);
            return 0;
        }
        return v6_sockaddr(b, p, ss);
    }
    std::string v4 = network_utils::resolve_hostname(host);
    if (v4.empty()) {
        VELL_LOG(ERROR, kTag, "Failed to resolve hostname: " + host);
        return 0;
    }
    uint8_t b[4];
    if (inet_pton(AF_INET, v4.c_str(), b) != 1) {
        VELL_LOG(ERROR, kTag, "Invalid IPv4 address: " + v4);
        return 0;
    }
    if (family == AddressFamily::IPv4)
        return IpAddress::from_v4({b[0], b[1], b[2], b[3]}).to_sockaddr(&ss, p);
    return mapped_sockaddr(b, p, ss);
}

void log_bound_port(int fd, int port, const std::string& word) {
    if (!Logger::getInstance().enabled(LogLevel::INFO)) return;
    if (port != 0) {
        VELL_LOG(INFO, kTag, word + " UDP socket bound to port " + num(port));
        return;
    }
    uint16_t bound = get_bound_port(fd);
    VELL_LOG(INFO, kTag,
             word + " UDP socket bound to ephemeral port " +
                 (bound == 0 ? std::string("(unknown)") : num(bound)));
}

}  // namespace

SocketResult open_udp_socket(int port, const std::string& bind_address, AddressFamily family,
                             UdpPortMode mode) {
    if (!validate_port(port)) return {-1, EINVAL};
    const std::string word = family_word(family);
    VELL_LOG(DEBUG, kTag,
             "Creating " + word + " UDP socket on port " + num(port) +
                 (bind_address.empty() ? "" : " bound to " + bind_address));
    const bool reuse = mode == UdpPortMode::Shared && port != 0;
    const SocketResult bound =
        socket_detail::open_bound_socket({SOCK_DGRAM, port, bind_address, family, reuse,
                                          mode == UdpPortMode::Exclusive, "UDP socket"});
    if (bound) log_bound_port(bound.fd, port, word);
    return bound;
}

int create_udp_socket(int port, const std::string& bind_address, AddressFamily family,
                      UdpPortMode mode) {
    const SocketResult opened = open_udp_socket(port, bind_address, family, mode);
    if (!opened) errno = opened.error;
    return opened.fd;
}

int send_udp_data(int fd, const std::vector<uint8_t>& data, const std::string& host, int port,
                  AddressFamily family) {
    VELL_LOG(DEBUG, kTag,
             "Sending " + num(static_cast<long long>(data.size())) + " bytes to " + host + ":" +
                 num(port));
    // A port outside 0..65535 would silently go to a different port once cut to 16 bits.
    if (!validate_port(port)) return -1;
    sockaddr_storage ss;
    socklen_t len = host_destination(host, port, family, ss);
    if (len == 0) return -1;
    ssize_t k =
        sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (k < 0) {
        VELL_LOG(ERROR, kTag,
                 "Failed to send UDP data to " + host + ":" + num(port) +
                     " (error: " + error_text(errno) + ")");
        return -1;
    }
    VELL_LOG(DEBUG, kTag, "Successfully sent " + num(k) + " bytes to " + host + ":" + num(port));
    return static_cast<int>(k);
}

int send_udp_data(int fd, const std::vector<uint8_t>& data, const Address& dest,
                  AddressFamily family) {
    sockaddr_storage ss;
    socklen_t len = destination(dest, family, ss);
    if (len == 0) return -1;
    ssize_t k =
        sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (k < 0) {
        VELL_LOG(ERROR, kTag,
                 "Failed to send UDP data to " + dest.to_string() +
                     " (error: " + error_text(errno) + ")");
        return -1;
    }
    return static_cast<int>(k);
}

ssize_t send_udp_to(int fd, const uint8_t* data, size_t len, const Address& dest,
                    AddressFamily family) {
    sockaddr_storage ss;
    socklen_t slen = destination(dest, family, ss);
    if (slen == 0) return -1;
    ssize_t k = sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), slen);
    if (k >= 0) return k;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return 0;
    VELL_LOG(DEBUG, kTag,
             "Failed to send datagram to " + dest.to_string() + " (error: " + error_text(e) + ")");
    return -1;
}

ssize_t recv_udp_from(int fd, uint8_t* buf, size_t capacity, Address& sender) {
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    ssize_t k = recvfrom(fd, buf, capacity, 0, reinterpret_cast<sockaddr*>(&ss), &slen);
    if (k >= 0) {
        sender = sender_of(ss);
        return k;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return -1;
    if (e != EINTR && e != ECONNREFUSED)
        VELL_LOG(DEBUG, kTag, "Failed to receive datagram: " + error_text(e));
    return -2;
}

namespace {

// One recvmmsg for both receive forms; with `segment` set, each slot's coalescing size is read
// from its control message (0 when the slot holds one datagram).
ssize_t receive_batch(int fd, UdpBatchSlot* slots, size_t count, uint16_t* segment) {
    if (count == 0) return -1;
    const size_t n = std::min(count, kMaxUdpBatch);
    mmsghdr msgs[kMaxUdpBatch];
    iovec iov[kMaxUdpBatch];
    sockaddr_storage from[kMaxUdpBatch];
    alignas(cmsghdr) char control[kMaxUdpBatch][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < n; ++i) {
        iov[i] = {slots[i].data, slots[i].len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (segment != nullptr) {
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
    }
    // Blocks for the first datagram only on a blocking socket, as one recvfrom would.
    const int k = recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (k < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return -1;
        if (e != EINTR && e != ECONNREFUSED)
            VELL_LOG(DEBUG, kTag, "Failed to receive datagram: " + error_text(e));
        return -2;
    }
    if (k == 0) return -1;
    for (int i = 0; i < k; ++i) {
        slots[i].len = msgs[i].msg_len;
        slots[i].addr = sender_of(from[i]);
        if (segment == nullptr) continue;
        segment[i] = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0 && size < 65536 && static_cast<size_t>(size) < slots[i].len)
                    segment[i] = static_cast<uint16_t>(size);
            }
        }
    }
    return k;
}

}  // namespace

// One recvmmsg/sendmmsg call moves a whole batch: on a busy stream the system calls, not the
// copying, are the cost of every datagram.
ssize_t recv_udp_batch(int fd, UdpBatchSlot* slots, size_t count) {
    return receive_batch(fd, slots, count, nullptr);
}

namespace {

// Runs of equal-sized datagrams to one destination leave as one segmentation-offload message
// (UDP_SEGMENT): the stack is walked once per run instead of once per datagram. Kernels or routes
// that refuse it switch it off for the process and the datagrams go one by one.
std::atomic<bool> g_segmentation_offload{true};
// A message is lost or dropped whole (a full queue drops it before it is cut into datagrams),
// so its size is the length of a loss burst: once sends were cheap enough to fill whole batches
// of 32, messages of 32 datagrams cut the rate at 2 % loss by a fifth against messages of 24.
constexpr size_t kMaxSegments = 24;
constexpr size_t kMaxSegmentedBytes = 65000;
// A message's parts (two per datagram when a header is kept apart from its payload) are gathered
// into one buffer here before the call: the kernel's walk over many small iovecs cost far more
// than this copy (on loopback it took a third of the sending thread's kernel time away). A
// message that does not fit what is left keeps its iovecs.
constexpr size_t kStageBytes = 80 * 1024;

bool offload_refused(int e) {
    return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

// One send_udp_batch call, in its three steps: the sendable datagrams are gathered (iovecs and
// destinations), grouped into messages, and the messages handed to the kernel. Everything lives
// on the caller's stack; nothing is zeroed that a step writes before reading.
class BatchSend {
  public:
    static constexpr size_t kMax = kMaxUdpSendBatch;

    // The datagrams worth sending, in order: empty slots and those with no address of the
    // socket's family are left out.
    void gather(const UdpBatchSlot* slots, size_t n, AddressFamily family) {
        size_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            const UdpBatchSlot& slot = slots[i];
            if (slot.len + slot.tail_len == 0) continue;
            if (m_ == 0 || !(slot.addr == source_[m_ - 1]->addr)) {
                const socklen_t slen = destination(slot.addr, family, to_[destinations_]);
                if (slen == 0) continue;  // no family: not sendable
                to_len_[destinations_++] = slen;
            }
            first_iov_[m_] = v;
            if (slot.len > 0) iov_[v++] = {slot.data, slot.len};
            if (slot.tail_len > 0) iov_[v++] = {const_cast<uint8_t*>(slot.tail), slot.tail_len};
            length_[m_] = slot.len + slot.tail_len;
            dest_[m_] = destinations_ - 1;
            source_[m_] = &slot;
            ++m_;
        }
        first_iov_[m_] = v;
    }

    // A group is one message: a run of equal sizes (the last may be shorter) to one destination
    // when offload is on, else a single datagram. Segmentation cuts the message's bytes into
    // segment-sized datagrams whatever the iovec boundaries.
    void group(bool offload) {
        for (size_t i = 0; i < m_;) {
            size_t k = 1, bytes = length_[i];
            if (offload) {
                while (i + k < m_ && k < kMaxSegments && dest_[i + k] == dest_[i] &&
                       length_[i + k] <= length_[i] &&
                       bytes + length_[i + k] <= kMaxSegmentedBytes) {
                    bytes += length_[i + k];
                    ++k;
                    if (length_[i + k - 1] < length_[i]) break;  // a shorter one ends the run
                }
            }
            groups_[g_++] = {i, k};
            i += k;
        }
        for (size_t j = 0; j < g_; ++j) build_message(j);
    }

    // Sends the messages; returns the datagrams that left.
    size_t send(int fd) {
        size_t sent = 0;
        for (size_t j = 0; j < g_;) {
            const int k = sendmmsg(fd, msgs_ + j, static_cast<unsigned>(g_ - j), MSG_NOSIGNAL);
            if (k > 0) {
                for (int x = 0; x < k; ++x) sent += groups_[j + static_cast<size_t>(x)].count;
                j += static_cast<size_t>(k);
                continue;
            }
            const int e = errno;
            if (k < 0 && e == EINTR) continue;
            const Group& grp = groups_[j];
            if (grp.count > 1 && offload_refused(e)) {
                // No offload here: send this run one datagram at a time, and stop grouping.
                g_segmentation_offload.store(false, std::memory_order_relaxed);
                sent += send_one_by_one(fd, grp);
                ++j;
                continue;
            }
            // A message that fails is dropped; the rest of the batch still gets its chance.
            if (k < 0 && e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS)
                VELL_LOG(DEBUG, kTag,
                         "Failed to send datagram to " + source_[grp.first]->addr.to_string() +
                             " (error: " + error_text(e) + ")");
            ++j;
        }
        return sent;
    }

  private:
    struct Group {
        size_t first = 0, count = 0;
    };

    // Message j over its group's iovecs, gathered into the stage when they are several and fit,
    // with the segment size attached when it carries more than one datagram.
    void build_message(size_t j) {
        const Group& grp = groups_[j];
        msghdr& h = msgs_[j].msg_hdr;
        msgs_[j] = {};
        h.msg_name = &to_[dest_[grp.first]];
        h.msg_namelen = to_len_[dest_[grp.first]];
        h.msg_iov = &iov_[first_iov_[grp.first]];
        h.msg_iovlen = first_iov_[grp.first + grp.count] - first_iov_[grp.first];
        size_t bytes = 0;
        for (size_t x = grp.first; x < grp.first + grp.count; ++x) bytes += length_[x];
        if (h.msg_iovlen > 1 && bytes <= kStageBytes - stage_used_) {
            uint8_t* const at = stage_ + stage_used_;
            size_t at_len = 0;
            for (size_t v = first_iov_[grp.first]; v < first_iov_[grp.first + grp.count]; ++v) {
                std::memcpy(at + at_len, iov_[v].iov_base, iov_[v].iov_len);
                at_len += iov_[v].iov_len;
            }
            stage_used_ += at_len;
            staged_[j] = {at, at_len};
            h.msg_iov = &staged_[j];
            h.msg_iovlen = 1;
        }
        if (grp.count > 1) {
            // The kernel reads the whole space, padding included: every byte of it is set.
            std::memset(control_[j], 0, sizeof control_[j]);
            h.msg_control = control_[j];
            h.msg_controllen = sizeof control_[j];
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment = static_cast<uint16_t>(length_[grp.first]);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
    }

    size_t send_one_by_one(int fd, const Group& grp) {
        size_t sent = 0;
        for (size_t x = grp.first; x < grp.first + grp.count; ++x) {
            msghdr one{};
            one.msg_name = &to_[dest_[x]];
            one.msg_namelen = to_len_[dest_[x]];
            one.msg_iov = &iov_[first_iov_[x]];
            one.msg_iovlen = first_iov_[x + 1] - first_iov_[x];
            if (sendmsg(fd, &one, MSG_NOSIGNAL) > 0) ++sent;
        }
        return sent;
    }

    // The gathered datagrams (m_ of them): a datagram takes one iovec, or two when it has a tail;
    // its iovecs are consecutive.
    iovec iov_[2 * kMax];
    size_t first_iov_[kMax + 1];
    size_t length_[kMax];
    size_t dest_[kMax];
    const UdpBatchSlot* source_[kMax];
    size_t m_ = 0;
    // Destinations, one per run of datagrams to the same address (a batch mostly goes to one).
    sockaddr_storage to_[kMax];
    socklen_t to_len_[kMax];
    size_t destinations_ = 0;
    // The messages (g_ of them).
    Group groups_[kMax];
    size_t g_ = 0;
    mmsghdr msgs_[kMax];
    alignas(cmsghdr) char control_[kMax][CMSG_SPACE(sizeof(uint16_t))];
    alignas(64) uint8_t stage_[kStageBytes];
    iovec staged_[kMax];
    size_t stage_used_ = 0;
};

}  // namespace

size_t send_udp_batch(int fd, const UdpBatchSlot* slots, size_t count, AddressFamily family) {
    BatchSend batch;
    batch.gather(slots, std::min(count, kMaxUdpSendBatch), family);
    batch.group(g_segmentation_offload.load(std::memory_order_relaxed));
    return batch.send(fd);
}

bool enable_udp_receive_coalescing(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ssize_t recv_udp_batch_coalesced(int fd, UdpBatchSlot* slots, size_t count, uint16_t* segment) {
    return receive_batch(fd, slots, count, segment);
}

std::vector<uint8_t> receive_udp_data(int fd, size_t max_bytes, Address& sender, int timeout_ms,
                                      int wake_fd, bool* error) {
    auto fail = [error](bool v) {
        if (error) *error = v;
    };
    fail(false);
    if (wake_fd != -1 || timeout_ms >= 0) {
        switch (wait_readable(fd, wake_fd, timeout_ms)) {
            case WaitOutcome::Timeout:
            case WaitOutcome::Interrupted:
            case WaitOutcome::WakeOnly:
                return {};
            case WaitOutcome::Failed: {
                int e = errno;
                VELL_LOG(ERROR, kTag, "Select error while waiting for UDP data: " + error_text(e));
                fail(true);
                return {};
            }
            case WaitOutcome::SocketReady:
                break;
        }
    }
    std::vector<uint8_t> buf(max_bytes);
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    ssize_t k = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &slen);
    if (k > 0) {
        sender = sender_of(ss);
        VELL_LOG(DEBUG, kTag, "Received " + num(k) + " bytes from " + sender.to_string());
        buf.resize(static_cast<size_t>(k));
        return buf;
    }
    if (k == 0) {
        VELL_LOG(DEBUG, kTag, "Received empty UDP packet");
        return {};
    }
    int e = errno;
    if (e == EINTR || e == ECONNREFUSED) {
        VELL_LOG(DEBUG, kTag, "Transient UDP receive error: " + error_text(e));
        return {};
    }
    if (e == EAGAIN || e == EWOULDBLOCK) return {};
    VELL_LOG(DEBUG, kTag, "Failed to receive UDP data: " + error_text(e));
    fail(true);
    return {};
}

}  // namespace libvell
