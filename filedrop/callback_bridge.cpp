#include "filedrop/callback_bridge.h"

namespace filedrop {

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
                                   int32_t state) {
    std::lock_guard guard(lock_);
    if (!isOpen_) return false;
    int64_t now = clock_.nowNanos();
    int64_t percent = 0;
    if (total != 0)
        percent =
            static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);

    auto it = lastPublished_.find(transferId);
    if (it == lastPublished_.end() || it->second.status != state) {
        lastPublished_[transferId] = {now, percent, state};
        return true;
    }
    if (it->second.percent == percent) return false;
    if (now - it->second.at < kMinimumInterval) return false;
    it->second = {now, percent, state};
    return true;
}

void CallbackBridge::forget(uint64_t transferId) {
    std::lock_guard guard(lock_);
    lastPublished_.erase(transferId);
}

}  // namespace filedrop
