/*
 * Keeps an open flag, a generation counter and the last passed figures of each transfer under one
 * lock. shouldPublish() passes a report or parks it in the transfer's entry, and takeHeld()
 * empties that entry later. A pending flush is carried over when a report passes, so the caller is
 * not asked for a second one.
 */
#include "filedrop/callback_bridge.h"

namespace filedrop {

namespace {

int64_t percentOf(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    // The cast truncates: 999 of 1000 gives 99. Dividing as double avoids the 64-bit overflow that
    // done * 100 could cause.
    return static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

}  // namespace

void CallbackBridge::open() {
    std::lock_guard guard(lock_);
    isOpen_ = true;
    ++generation_;
    lastPublished_.clear();
}

void CallbackBridge::close() {
    std::lock_guard guard(lock_);
    isOpen_ = false;
    ++generation_;
    lastPublished_.clear();
}

bool CallbackBridge::isOpen() const {
    std::lock_guard guard(lock_);
    return isOpen_;
}

std::optional<uint64_t> CallbackBridge::admit() const {
    std::lock_guard guard(lock_);
    if (!isOpen_) return std::nullopt;
    return generation_;
}

bool CallbackBridge::isCurrent(uint64_t generation) const {
    std::lock_guard guard(lock_);
    return isOpen_ && generation == generation_;
}

bool CallbackBridge::shouldPublish(uint64_t transferId, uint64_t done, uint64_t total,
                                   int32_t state, bool* flushLater) {
    std::lock_guard guard(lock_);
    if (!isOpen_) return false;
    int64_t now = clock_.nowNanos();
    int64_t percent = percentOf(done, total);

    auto it = lastPublished_.find(transferId);
    if (it == lastPublished_.end() || it->second.status != state) {
        // Read before the entry is overwritten, because a flush already requested will still call
        // takeHeld().
        const bool pending = it != lastPublished_.end() && it->second.flushPending;
        lastPublished_[transferId] = {now, percent, state, done, std::nullopt, pending};
        return true;
    }
    Published& last = it->second;
    // After 41% passed at 0 ms, 43% at 60 ms is held, while 44% at 120 ms passes.
    if (last.percent == percent || now - last.at < kMinimumInterval) {
        // Back at the figure already passed, so an older held report is dropped too.
        if (done == last.done) {
            last.held.reset();
            return false;
        }
        last.held = Report{done, total, state};
        if (!last.flushPending && flushLater) {
            last.flushPending = true;
            *flushLater = true;
        }
        return false;
    }
    last = {now, percent, state, done, std::nullopt, last.flushPending};
    return true;
}

std::optional<CallbackBridge::Report> CallbackBridge::takeHeld(uint64_t transferId) {
    std::lock_guard guard(lock_);
    auto it = lastPublished_.find(transferId);
    if (it == lastPublished_.end()) return std::nullopt;
    Published& last = it->second;
    // Cleared even when nothing is returned; otherwise the next held report could not request a
    // flush.
    last.flushPending = false;
    if (!isOpen_ || !last.held) return std::nullopt;
    // A copy, since the assignment below resets held.
    const Report report = *last.held;
    last = {clock_.nowNanos(), percentOf(report.done, report.total),
            report.state,      report.done,
            std::nullopt,      false};
    return report;
}

void CallbackBridge::forget(uint64_t transferId) {
    std::lock_guard guard(lock_);
    lastPublished_.erase(transferId);
}

}  // namespace filedrop
