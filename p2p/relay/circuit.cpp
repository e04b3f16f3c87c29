/*
 * Counts bytes in both directions for one circuit end and turns carrier notifications into
 * readiness bits. Incoming data passes on_data into rx_ and leaves through read, which returns
 * credit to the sender; outgoing data passes write, which spends send_credit_ and hands the views
 * to the carrier. A write that cannot go on sets a blocked flag, and on_credit or
 * on_carrier_writable clears it and reports writable. An opening end must see on_accept before it
 * can write. Closed is final, yet bytes already buffered stay readable.
 */
#include "p2p/relay/circuit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "p2p/base/logger.h"

namespace libvell {

Circuit::Circuit(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, bool open, uint32_t window,
                 uint32_t credit)
    : id_(id),
      carrier_(std::move(carrier)),
      state_(open ? CircuitState::Open : CircuitState::Opening),
      window_(window == 0 ? kDefaultWindow : window),
      send_credit_(open ? credit : 0) {}

std::shared_ptr<Circuit> Circuit::opening(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                          uint32_t window) {
    return std::make_shared<Circuit>(id, std::move(carrier), false, window, 0);
}

std::shared_ptr<Circuit> Circuit::accepted(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                           uint32_t credit, uint32_t window) {
    return std::make_shared<Circuit>(id, std::move(carrier), true, window, credit);
}

uint32_t Circuit::on_data(ByteView data) {
    if (state_ == CircuitState::Closed || data.empty()) return 0;
    // buffered_ never exceeds window_, so the subtraction cannot wrap. Bytes read but not yet
    // granted back count as free room here: what is checked is the memory held, not the exact
    // credit out.
    const uint32_t granted = window_ - buffered_;
    if (data.size > granted) {
        VELL_LOG(WARN, "relay",
                 "Circuit " + std::to_string(id_) + " overran its receive window (" +
                     std::to_string(data.size) + " B with " + std::to_string(granted) +
                     " B granted); failing it");
        // The carrier is not told here: close_sent_ stays false, so a later shutdown still sends
        // the close.
        state_ = CircuitState::Closed;
        close_reason_ = CloseReason::ProtocolError;
        graceful_ = false;
        return kError;
    }
    buffered_ += static_cast<uint32_t>(data.size);
    if (rx_pos_ == rx_.size()) {
        rx_.clear();
        rx_pos_ = 0;
    } else if (rx_pos_ >= kCompactAfter) {
        // Read bytes are cut off only after 65536 of them pile up, which keeps small reads from
        // shifting the buffer each time: with 70000 of 100000 bytes read, the 30000 left move to
        // the front.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_pos_));
        rx_pos_ = 0;
    }
    rx_.insert(rx_.end(), data.begin(), data.end());
    return kReadable;
}

uint32_t Circuit::on_accept(uint32_t credit) {
    if (state_ != CircuitState::Opening) return 0;
    state_ = CircuitState::Open;
    send_credit_ = credit;
    return kWritable;
}

uint32_t Circuit::on_credit(uint32_t bytes) {
    if (state_ == CircuitState::Closed || bytes == 0) return 0;
    const uint64_t sum = uint64_t(send_credit_) + bytes;
    // Credit saturates at 2^32 - 1 instead of wrapping to a small number.
    send_credit_ = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    if (!blocked_on_credit_) return 0;
    blocked_on_credit_ = false;
    return can_raise_writable() ? kWritable : 0;
}

uint32_t Circuit::on_carrier_writable() {
    if (!blocked_on_carrier_) return 0;
    blocked_on_carrier_ = false;
    // Stays 0 while credit is also missing; on_credit then raises the event.
    return can_raise_writable() ? kWritable : 0;
}

uint32_t Circuit::on_closed(CloseReason reason, bool graceful) {
    if (state_ == CircuitState::Closed) return 0;
    state_ = CircuitState::Closed;
    close_reason_ = reason;
    graceful_ = graceful;
    return graceful ? kReadable : kError;
}

uint32_t Circuit::writable_event() const {
    return can_raise_writable() ? kWritable : 0;
}

IoResult Circuit::read(ByteSpan into) {
    const size_t n = std::min(into.size, rx_.size() - rx_pos_);
    if (n > 0) {
        std::memcpy(into.data, rx_.data() + rx_pos_, n);
        rx_pos_ += n;
        if (rx_pos_ == rx_.size()) {
            rx_.clear();
            rx_pos_ = 0;
        }
        buffered_ -= static_cast<uint32_t>(n);
        consumed_ += static_cast<uint32_t>(n);
        // Granting in halves of the window saves a credit frame per read: with the default 262144,
        // the grant goes out once 131072 bytes have been read.
        if (state_ != CircuitState::Closed && consumed_ >= window_ / 2) {
            carrier_->grant_credit(id_, consumed_);
            consumed_ = 0;
        }
        return {n, IoStatus::Ok};
    }
    if (state_ == CircuitState::Closed)
        return {0, graceful_ ? IoStatus::EndOfStream : IoStatus::Error};
    return {0, IoStatus::WouldBlock};
}

IoResult Circuit::write(const ByteView* views, size_t count) {
    if (state_ == CircuitState::Closed) return {0, IoStatus::Error};
    if (state_ == CircuitState::Opening || blocked_on_credit_ || blocked_on_carrier_)
        return {0, IoStatus::WouldBlock};
    if (send_credit_ == 0) {
        blocked_on_credit_ = true;
        return {0, IoStatus::WouldBlock};
    }
    // With 20000 bytes of credit and two views of 10000, the limit is 16384: the second view is
    // cut to 6384 and 3616 of credit remains.
    const size_t limit = std::min<size_t>(send_credit_, kMaxWriteBytes);
    ByteView taken[kMaxWriteViews];
    size_t used = 0;
    size_t total = 0;
    for (size_t i = 0; i < count && used < kMaxWriteViews && total < limit; ++i) {
        if (views[i].empty()) continue;
        const size_t n = std::min(views[i].size, limit - total);
        taken[used++] = ByteView(views[i].data, n);
        total += n;
    }
    if (total == 0) return {0, IoStatus::WouldBlock};
    send_credit_ -= static_cast<uint32_t>(total);
    if (!carrier_->send(id_, taken, used)) blocked_on_carrier_ = true;
    return {total, IoStatus::Ok};
}

void Circuit::shutdown(CloseReason reason) {
    if (!close_sent_) {
        close_sent_ = true;
        carrier_->close(id_, reason);
    }
    if (state_ != CircuitState::Closed) {
        state_ = CircuitState::Closed;
        close_reason_ = reason;
        graceful_ = false;
    }
}

void Circuit::release() {
    if (released_) return;
    released_ = true;
    state_ = CircuitState::Closed;
    carrier_->release(id_);
}

}  // namespace libvell
