#pragma once

// A loopback datagram socket that lets any thread cut short another thread's receive wait: the
// owner passes fd() as the wake descriptor of receive_udp_data (or of its own poll), wake() sends
// one byte to the socket itself, and the owner's loop calls drain() after each wait before it looks
// at its state again. A wake byte means only "look again".

#include <cstdint>

namespace libvell {

class WakeSocket {
  public:
    // Opens a UDP socket on a system-chosen 127.0.0.1 port. A failure leaves fd() at -1; wake()
    // then does nothing and the owner notices a stop only when its receive time-out ends.
    WakeSocket();
    ~WakeSocket();
    WakeSocket(const WakeSocket&) = delete;
    WakeSocket& operator=(const WakeSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // Any thread. Sends the single byte 1 to the socket's own port; the outcome is ignored.
    void wake();
    // The owner's receiving thread. Reads until nothing is left, so any number of earlier wake()
    // calls leave no stale wake-up behind.
    void drain();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace libvell
