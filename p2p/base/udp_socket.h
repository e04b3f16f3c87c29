#pragma once

// The UDP half of the socket helpers: opening and binding datagram sockets, sending and receiving
// one datagram at a time or in batches. Same contracts as socket_helpers.h: int descriptors (-1
// invalid), no exceptions, failures as results plus log lines under the tag "socket", everything on
// the caller's thread with no state kept between calls.
//
// Destination rule of every send that takes an Address: an IPv4 address goes out as IPv4 on an
// IPv4 socket and as ::ffff:a.b.c.d on an IPv6 or dual-stack socket; an IPv6 address goes out as
// IPv6; an Address of family None is not sent. Sender rule of every receive: IPv4-mapped senders
// become IPv4 Addresses; a sender of another family gives the empty Address.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/socket_helpers.h"

namespace libvell {

// How create_udp_socket treats a port other sockets may hold.
enum class UdpPortMode : int {
    Shared = 0,     // SO_REUSEADDR when the port is not 0
    Exclusive = 1,  // no reuse; a held port makes the bind fail (logged quietly, as declined)
};

// One datagram of a batch; the caller owns the buffers and the slot array.
struct UdpBatchSlot {
    uint8_t* data = nullptr;
    // recv_udp_batch: the buffer's capacity on entry, the datagram's length on return.
    // send_udp_batch: the length of the datagram's first part; a slot with no bytes is skipped.
    size_t len = 0;
    Address addr;  // the sender after a receive, the destination for a send
    // send_udp_batch only: bytes that follow `data` in the same datagram (a header kept apart
    // from its payload leaves without being copied next to it). Receives ignore them.
    const uint8_t* tail = nullptr;
    size_t tail_len = 0;
};

// Datagrams one batched receive takes at most, and one batched send: the send batch is larger,
// since every system call costs a sender far more than its share of the copying (a whole batch
// of full datagrams is gathered on the calling thread's stack, about 80 KiB).
inline constexpr size_t kMaxUdpBatch = 32;
inline constexpr size_t kMaxUdpSendBatch = 64;

// A blocking datagram socket bound to the port (0: any) and address (empty: wildcard), or -1
// with the error of the step that failed (EADDRINUSE for a held port).
SocketResult open_udp_socket(int port, const std::string& bind_address, AddressFamily family,
                             UdpPortMode mode = UdpPortMode::Shared);
// The same, with the error left in errno: after -1, last_error_was_port_unavailable() tells
// whether the port was held.
int create_udp_socket(int port, const std::string& bind_address, AddressFamily family,
                      UdpPortMode mode = UdpPortMode::Shared);

// One datagram to host:port; a name is resolved for the socket's family (IPv6 for IPv6, IPv4 for
// IPv4 and dual stack, sent IPv4-mapped on dual stack). Bytes sent, or -1.
int send_udp_data(int fd, const std::vector<uint8_t>& data, const std::string& host, int port,
                  AddressFamily family);
// One datagram to an Address by the destination rule. Bytes sent, or -1.
int send_udp_data(int fd, const std::vector<uint8_t>& data, const Address& dest,
                  AddressFamily family);

// Raw send: bytes sent, 0 when the datagram was dropped (EAGAIN, ENOBUFS), -1 on failure or for an
// Address without a family.
ssize_t send_udp_to(int fd, const uint8_t* data, size_t len, const Address& dest,
                    AddressFamily family);
// Raw receive into the caller's buffer (blocks on a blocking socket): the datagram length (0 for
// an empty datagram), -1 when nothing is waiting, -2 on failure (an earlier datagram refused by
// the peer counts as a failure of this call).
ssize_t recv_udp_from(int fd, uint8_t* buf, size_t capacity, Address& sender);

// Receives up to min(count, 32) datagrams, one per slot: the number received, or -1 (nothing
// waiting) / -2 (failure) when none was.
ssize_t recv_udp_batch(int fd, UdpBatchSlot* slots, size_t count);
// Sends up to min(count, 64) slots with send_udp_to; a failed or dropped datagram does not stop
// the batch. Returns how many went out.
size_t send_udp_batch(int fd, const UdpBatchSlot* slots, size_t count, AddressFamily family);

// Asks the kernel to hand over runs of datagrams from one sender as one buffer (UDP_GRO). False
// when the kernel refuses; the socket then keeps delivering one datagram per receive.
bool enable_udp_receive_coalescing(int fd);
// recv_udp_batch for a socket with coalescing on: a slot may hold several datagrams of one
// sender back to back; segment[i] is their size (the last may be shorter), or 0 when the slot
// holds a single datagram. Slots should offer 65535 bytes. Same results as recv_udp_batch.
ssize_t recv_udp_batch_coalesced(int fd, UdpBatchSlot* slots, size_t count, uint16_t* segment);

// Waits (poll) for the socket and, unless -1, the wake descriptor, then reads one datagram of at
// most max_bytes and fills the sender. timeout_ms < 0 waits without limit. An empty result with the
// flag false means nothing usable arrived this time (time-out, wake-up, empty or refused
// datagram, interruption); the flag is set only for a failed wait or read. The wake descriptor is
// not drained here. error may be null.
std::vector<uint8_t> receive_udp_data(int fd, size_t max_bytes, Address& sender, int timeout_ms,
                                      int wake_fd = -1, bool* error = nullptr);

}  // namespace libvell
