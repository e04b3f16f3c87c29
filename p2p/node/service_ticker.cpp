#include "p2p/node/service_ticker.h"

#include <atomic>
#include <utility>
#include <vector>

namespace libvell {

// One service's timer. The loop-side functions hold the entry and the loop, never the ticker, so
// a task still queued on the loop outlives a ticker that is gone.
struct ServiceTicker::Entry {
    std::string name;
    Tick tick;
    EventLoop* loop = nullptr;
    // Held while the tick runs; remove takes it to wait for a running tick. Recursive, so a tick
    // may remove its own service.
    std::recursive_mutex run_mutex;
    std::atomic<bool> removed{false};
    uint64_t timer_id = 0;  // loop thread only

    static void arm(const std::shared_ptr<Entry>& entry, Nanos delay) {
        EventLoop& loop = *entry->loop;
        if (entry->timer_id != 0) loop.cancel(entry->timer_id);
        entry->timer_id = 0;
        if (delay < 0 || entry->removed.load()) return;
        entry->timer_id = loop.schedule(delay, [entry] {
            entry->timer_id = 0;
            fire(entry);
        });
    }

    static void fire(const std::shared_ptr<Entry>& entry) {
        Nanos next;
        {
            std::lock_guard lock(entry->run_mutex);
            if (entry->removed.load()) return;
            next = entry->tick(entry->loop->now());
        }
        arm(entry, next);
    }
};

ServiceTicker::Handle ServiceTicker::add(std::string name, Nanos first_delay, Tick tick) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->tick = std::move(tick);
    entry->loop = &loop_;
    Handle handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_++;
        entries_.emplace(handle, entry);
    }
    loop_.post([entry, first_delay] { Entry::arm(entry, first_delay); });
    return handle;
}

void ServiceTicker::wake(Handle handle) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return;
        entry = it->second;
    }
    loop_.post([entry] {
        if (entry->timer_id != 0) entry->loop->cancel(entry->timer_id);
        entry->timer_id = 0;
        Entry::fire(entry);
    });
}

void ServiceTicker::remove(Handle handle) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    {
        std::lock_guard lock(entry->run_mutex);  // a tick under way ends first
        entry->removed = true;
    }
    loop_.post([entry] {
        if (entry->timer_id != 0) entry->loop->cancel(entry->timer_id);
        entry->timer_id = 0;
    });
}

void ServiceTicker::stop() {
    std::vector<Handle> handles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, entry] : entries_) handles.push_back(handle);
    }
    for (Handle handle : handles) remove(handle);
}

size_t ServiceTicker::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace libvell
