/*
 * Counts the callbacks under way so that a stop can wait for them. Work takes epoch() when it
 * begins and presents it to enter() when it reports; the pass it gets raises active_, and its
 * destructor lowers it through leave(), waking a waiting close(). Since held_here is kept per
 * thread, a pass must end on the thread that took it.
 */
#include "p2p/transfer/callback_gate.h"

#include <algorithm>
#include <vector>

namespace libvell {

namespace {

// Gates whose passes this thread holds, once per pass: lets close() skip its own caller.
thread_local std::vector<const CallbackGate*> held_here;

}  // namespace

CallbackGate::Pass::~Pass() {
    if (gate_ != nullptr) gate_->leave();
}

uint64_t CallbackGate::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

CallbackGate::Pass CallbackGate::enter(uint64_t epoch) {
    std::lock_guard lock(mutex_);
    if (!open_ || epoch != epoch_) return Pass();
    ++active_;
    held_here.push_back(this);
    return Pass(this);
}

void CallbackGate::leave() {
    {
        std::lock_guard lock(mutex_);
        --active_;
        // Drops one entry only, the latest, as nested passes of one gate are listed once each.
        auto it = std::find(held_here.rbegin(), held_here.rend(), this);
        if (it != held_here.rend()) held_here.erase(std::next(it).base());
    }
    idle_.notify_all();
}

void CallbackGate::close() {
    const auto own = static_cast<uint32_t>(std::count(held_here.begin(), held_here.end(), this));
    std::unique_lock lock(mutex_);
    // Only the step from open to closed starts an epoch, so close() after shut() adds none.
    if (open_) ++epoch_;
    open_ = false;
    // With three passes active, one of them held by this thread, it waits until active_ falls to
    // 1.
    idle_.wait(lock, [&] { return active_ <= own; });
}

void CallbackGate::shut() {
    std::lock_guard lock(mutex_);
    if (open_) ++epoch_;
    open_ = false;
}

void CallbackGate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

}  // namespace libvell
