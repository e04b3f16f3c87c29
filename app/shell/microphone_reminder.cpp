/*
 * Polls the detector on the main thread and turns what it sees into notifications. An application
 * moves from pending_ to lastActive_ when its offer falls due, and leaves lastActive_ once it has
 * been gone long enough; a key in lastActive_ is not offered again. start() asks for permission
 * before polling begins, and stop() clears both maps. Answers from the notifier come back through
 * answer(), which passes accepted offers to respond.
 */
#include "app/shell/microphone_reminder.h"

#include <algorithm>

namespace bv {

MicrophoneReminderController::MicrophoneReminderController(platform::Scheduler& mainThread,
                                                           MicrophoneDetector& detector,
                                                           ReminderNotifier& notifier)
    : mainThread_(mainThread), detector_(detector), notifier_(notifier) {
    notifier_.answered = life_.guard([this](const MicrophoneOffer& posted,
                                            const std::string& action) { answer(posted, action); });
}

MicrophoneReminderController::~MicrophoneReminderController() {
    if (timer_) timer_->cancel();
    // The notifier is held by reference and not owned, so the callback that captures this object
    // is taken out of it here.
    notifier_.answered = nullptr;
}

void MicrophoneReminderController::start() {
    // Each start or stop makes earlier answers stale: start() takes 1, stop() moves to 2, and a
    // late answer carrying 1 is dropped.
    const int64_t generation = ++generation_;
    notifier_.checkAuthorization(life_.guard([generation, this](bool allowed) {
        if (generation != generation_) return;  // stopped or restarted since
        if (allowed) {
            startPolling();
        } else if (authorizationDenied) {
            authorizationDenied();
        }
    }));
}

void MicrophoneReminderController::stop() {
    ++generation_;
    if (timer_) timer_->cancel();
    timer_.reset();
    lastActive_.clear();
    pending_.clear();
    notifier_.withdrawAll();
}

void MicrophoneReminderController::removeAllDeliveredNotifications() {
    notifier_.withdrawAll();
}

void MicrophoneReminderController::startPolling() {
    // A repeated start() while polling keeps the running timer and the times already collected.
    if (timer_) return;
    const TimePoint now = mainThread_.now();
    // Applications already using the microphone are not offered for this use.
    for (const auto& application : detector_.microphoneInputApplications())
        lastActive_[application.key] = now;
    scheduleTick();
}

void MicrophoneReminderController::scheduleTick() {
    // The next tick is posted only after the current one has finished, so ticks do not pile up.
    timer_ = life_.postAfter(mainThread_, kPollInterval, [this] {
        tick();
        scheduleTick();
    });
}

void MicrophoneReminderController::tick() {
    const TimePoint now = mainThread_.now();
    const auto current = detector_.microphoneInputApplications();
    auto seen = [&](int32_t key) {
        return std::any_of(current.begin(), current.end(),
                           [key](const auto& application) { return application.key == key; });
    };
    for (auto it = lastActive_.begin(); it != lastActive_.end();) {
        // An application last seen at 10 s is kept at 69 s and dropped at 70 s. If it returns
        // before that, its time is refreshed and no second offer is made.
        if (seen(it->first) || now - it->second < kEndedAfter) {
            ++it;
            continue;
        }
        const int32_t key = it->first;
        it = lastActive_.erase(it);
        notifier_.withdraw(kRequestPrefix + std::to_string(key));
        if (ended) ended(key);
    }
    // One poll without the application discards its pending time, so a later sighting starts the
    // count afresh.
    std::erase_if(pending_, [&](const auto& entry) { return !seen(entry.first); });

    std::vector<MicrophoneInputApplication> offers;
    for (const auto& application : current) {
        const int32_t key = application.key;
        if (auto active = lastActive_.find(key); active != lastActive_.end()) {
            active->second = now;
        } else if (auto first = pending_.find(key); first != pending_.end()) {
            if (now - first->second >= kPendingFor) {
                pending_.erase(first);
                lastActive_[key] = now;
                offers.push_back(application);
            }
        } else {
            pending_[key] = now;
        }
    }
    // While the recorder is busy nothing is posted, yet the applications count as offered.
    if (isRecording && isRecording()) return;
    std::stable_sort(offers.begin(), offers.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& application : offers) post(application);
}

void MicrophoneReminderController::post(const MicrophoneInputApplication& application) {
    ReminderNotification notification;
    notification.requestId = kRequestPrefix + std::to_string(application.key);
    notification.title = application.name + " is using your microphone";
    notification.body = kBody;
    notification.offer = {application.key, application.applicationID, application.name, false};
    notifier_.post(notification);
}

void MicrophoneReminderController::answer(const MicrophoneOffer& posted,
                                          const std::string& action) {
    const bool start = action == kStartRecordingAction;
    if (!start && action != kDefaultAction) return;  // "Not Now", or anything else
    MicrophoneOffer offer = posted;
    // Activity is judged when the user answers, not when the offer was posted. An application that
    // has just stopped still counts until tick() drops it.
    offer.isActive = lastActive_.count(posted.key) > 0;
    if (respond) respond(offer, start);
}

}  // namespace bv
