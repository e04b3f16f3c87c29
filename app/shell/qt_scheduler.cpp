#include "app/shell/qt_scheduler.h"

#include <QObject>
#include <QTimer>

namespace bv {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()) {}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post(Job job) {
    // A queued functor call to an object of the main thread: thread-safe, never blocks, and
    // calls posted from one thread run in the order posted.
    QMetaObject::invokeMethod(context_.get(), std::move(job), Qt::QueuedConnection);
}

platform::TaskHandle QtScheduler::postAfter(std::chrono::milliseconds delay, Job job) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    QObject* context = context_.get();
    // The timer is started from the main thread, whichever thread asked.
    post([context, delay, flag, job = std::move(job)]() mutable {
        if (flag->load()) return;
        QTimer::singleShot(delay, Qt::PreciseTimer, context, [flag, job = std::move(job)] {
            if (!flag->load()) job();
        });
    });
    return platform::TaskHandle(flag);
}

platform::Scheduler::Clock::time_point QtScheduler::now() const {
    return Clock::now();
}

}  // namespace bv
