/*
 * Bounds how long the process may take to end, and settles its exit status. begin() fixes a
 * deadline and starts a detached thread that sleeps on the shared book until that deadline, or
 * until a shorter grace runs out with no write pending or failed, and then ends the process
 * itself. Writers register in the book while they work, and writesHandedOver() opens the grace
 * once all writes have been asked for. If the run gets to finish() first, recorded failures decide
 * the exit status there.
 */
#include "platform/system/end_of_run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Book {
    std::mutex mutex;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> grace;  // once the writes were handed over
    int status = 0;
    std::condition_variable changed;
    std::chrono::milliseconds budget{0};
    uint64_t nextId = 1;
    std::map<uint64_t, std::string> pending;
    std::vector<std::string> unwritten;
};

// Never freed: the deadline reads it while static objects end.
Book& book() {
    static Book* const shared = new Book;
    return *shared;
}

// Joins names as a sentence does: "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace

void EndOfRun::begin(std::chrono::milliseconds budget) {
    Book& b = book();
    Clock::time_point deadline;
    {
        std::lock_guard lock(b.mutex);
        // The first call wins, so only one thread is started and the deadline never moves.
        if (b.deadline) return;
        b.budget = budget;
        b.deadline = deadline = Clock::now() + budget;
    }
    std::thread([deadline, budget] {
        Book& b = book();
        std::vector<std::string> what;
        {
            std::unique_lock lock(b.mutex);
            for (;;) {
                const Clock::time_point now = Clock::now();
                if (now >= deadline) break;
                Clock::time_point until = deadline;
                // All was asked and nothing is being written: what is left only reads or ends.
                // (A write that failed is named by finish() on the main thread.)
                if (b.grace && b.pending.empty() && b.unwritten.empty()) {
                    if (now >= *b.grace) {
                        std::fprintf(stderr, "brindlecast-vezare: ended before its teardown did\n");
                        std::fflush(stderr);
                        // _Exit runs no static destructors or exit handlers, so nothing still
                        // stuck there can hold the process up.
                        std::_Exit(b.status);
                    }
                    until = std::min(*b.grace, deadline);
                }
                // Early or spurious wakes do no harm: the loop works out the time and the state
                // afresh.
                b.changed.wait_until(lock, until);
            }
            for (const auto& [id, name] : b.pending) what.push_back(name);
            what.insert(what.end(), b.unwritten.begin(), b.unwritten.end());
        }
        std::fprintf(stderr,
                     "brindlecast-vezare: ended after %lld s of waiting for the disk; not "
                     "written: %s\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(budget).count()),
                     what.empty() ? "nothing more that was asked" : joined(what).c_str());
        std::fflush(stderr);
        std::_Exit(kStatusUnwritten);
    }).detach();
}

void EndOfRun::writesHandedOver(int status) {
    Book& b = book();
    {
        std::lock_guard lock(b.mutex);
        b.status = status;
        b.grace = Clock::now() + kTeardownGrace;
    }
    b.changed.notify_all();
}

std::chrono::milliseconds EndOfRun::remaining(std::chrono::milliseconds outsideTheEnd) {
    std::lock_guard lock(book().mutex);
    if (!book().deadline) return outsideTheEnd;
    // Rounded up, so 0.4 ms left gives 1 ms and not 0; past the deadline a negative rest becomes
    // 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*book().deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void EndOfRun::unwritten(const std::string& what) {
    std::lock_guard lock(book().mutex);
    // No wake-up is needed: the deadline's thread looks at this list again before it acts on the
    // grace.
    book().unwritten.push_back(what);
}

int EndOfRun::finish(int status) {
    std::vector<std::string> what;
    {
        std::lock_guard lock(book().mutex);
        what = book().unwritten;
    }
    if (what.empty()) return status;
    std::fprintf(stderr, "brindlecast-vezare: ended without writing %s\n", joined(what).c_str());
    std::fflush(stderr);
    return kStatusUnwritten;
}

EndOfRun::Pending::Pending(std::string what) {
    std::lock_guard lock(book().mutex);
    // Keyed by number, so two writes with the same name stay separate entries.
    id_ = book().nextId++;
    book().pending.emplace(id_, std::move(what));
}

EndOfRun::Pending::~Pending() {
    Book& b = book();
    {
        std::lock_guard lock(b.mutex);
        // With a grace of 1 s, a handover at 2 s allows until 3 s; a write that ends at 5 s moves
        // that to 6 s.
        b.pending.erase(id_);
        // The rest of the end gets its grace from the last write's end.
        if (b.grace) b.grace = std::max(*b.grace, Clock::now() + kTeardownGrace);
    }
    b.changed.notify_all();
}

std::vector<std::string> EndOfRun::pendingNow() {
    std::lock_guard lock(book().mutex);
    std::vector<std::string> out;
    for (const auto& [id, what] : book().pending) out.push_back(what);
    return out;
}

}  // namespace platform
