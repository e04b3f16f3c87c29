#include "p2p/base/save_queue.h"

#include "p2p/base/blocking_pool.h"

namespace libvell {

struct SaveQueue::State {
    explicit State(std::function<bool()> fn) : save(std::move(fn)) {}

    const std::function<bool()> save;
    BlockingPool* pool = nullptr;
    mutable std::mutex mutex;
    std::condition_variable idle;
    bool running = false;  // a job is queued or under way
    bool again = false;    // asked while it ran: one more pass

    // On the pool: saves until no request came in during the last save.
    bool run() {
        std::unique_lock lock(mutex);
        bool saved = false;
        do {
            again = false;
            lock.unlock();
            saved = save();
            lock.lock();
        } while (again);
        running = false;
        idle.notify_all();
        return saved;
    }
    // The job was dropped unrun: the queue takes requests again.
    void dropped() {
        std::lock_guard lock(mutex);
        running = false;
        idle.notify_all();
    }
};

// Tells the state when the pool destroys the job without running it.
struct SaveQueue::Ticket {
    std::shared_ptr<State> state;
    bool ran = false;
    ~Ticket() {
        if (!ran) state->dropped();
    }
};

SaveQueue::SaveQueue(std::function<bool()> save)
    : state_(std::make_shared<State>(std::move(save))) {}

void SaveQueue::set_pool(BlockingPool* pool) {
    std::lock_guard lock(state_->mutex);
    state_->pool = pool;
}

void SaveQueue::request() {
    State& s = *state_;
    BlockingPool* pool;
    {
        std::lock_guard lock(s.mutex);
        if (s.running) {
            s.again = true;
            return;
        }
        pool = s.pool;
        if (pool != nullptr) s.running = true;
    }
    if (pool == nullptr) {
        (void)save_now();
        return;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->state = state_;
    const bool queued = pool->submit([ticket] {
        ticket->ran = true;
        (void)ticket->state->run();
    });
    (void)queued;  // refused: the ticket, destroyed unrun, has freed the queue
}

bool SaveQueue::save_now() {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        s.idle.wait(lock, [&s] { return !s.running; });
        // Requests from here on are done after this save, as they would be after a job.
        s.running = true;
    }
    return s.run();
}

bool SaveQueue::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace libvell
