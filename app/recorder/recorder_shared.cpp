#include "app/recorder/recorder_shared.h"

#include <algorithm>
#include <cstdio>

namespace bv {

RecorderShared::RecorderShared(RecorderModelEnvironment environment)
    : env(std::move(environment)), main(*env.mainThread) {}

bool RecorderShared::isBusy() const {
    return state == RecorderState::starting || state == RecorderState::recording ||
           state == RecorderState::paused || state == RecorderState::saving;
}

std::string RecorderShared::elapsedText(int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

void RecorderShared::post(std::function<void()> job) {
    life_.post(main, std::move(job));
}

// The hop is made on the main thread and called on others: it carries the watch, made here.
std::function<void(std::function<void()>)> RecorderShared::mainThreadHop() {
    platform::Scheduler* scheduler = &main;
    return [watch = life_.watch(), scheduler](std::function<void()> job) {
        scheduler->post([watch, job = std::move(job)] {
            if (watch.alive()) job();
        });
    };
}

platform::TaskHandle RecorderShared::postAfter(std::chrono::milliseconds delay,
                                               std::function<void()> job) {
    return life_.postAfter(main, delay, std::move(job));
}

void RecorderShared::pushLevel(float level, std::vector<float>& history) {
    history.push_back(std::clamp(level, 0.0f, 1.0f));
    if (history.size() > kLevelHistory)
        history.erase(history.begin(),
                      history.begin() + static_cast<long>(history.size() - kLevelHistory));
}

void RecorderShared::resetLevels() {
    publish(microphoneLevels, std::vector<float>(kLevelHistory, 0.0f));
    publish(applicationLevels, std::vector<float>(kLevelHistory, 0.0f));
}

// Levels arrive on the pipelines' queues, about twenty a second from each source. They wait in
// a mailbox; the first one into an empty mailbox posts the one main-thread job that takes all
// that arrived meanwhile, in order. Test levels are dropped once the test has ended.
LevelHandler RecorderShared::levelHandler(bool microphone, bool testOnly) {
    std::shared_ptr<LevelMailbox> mailbox = levelMailbox_;
    platform::Scheduler* scheduler = &main;
    return [this, watch = life_.watch(), mailbox, scheduler, microphone, testOnly](float level) {
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            mailbox->levels.push_back({level, microphone, testOnly});
            if (mailbox->levels.size() > 1) return;
        }
        scheduler->post([this, watch, mailbox] {
            std::vector<PendingLevel> levels;
            {
                std::lock_guard<std::mutex> lock(mailbox->mutex);
                levels.swap(mailbox->levels);
            }
            if (!watch.alive()) return;
            bool changed = false;
            for (const PendingLevel& l : levels) {
                if (l.testOnly && !isTesting) continue;
                pushLevel(l.level, l.microphone ? microphoneLevels : applicationLevels);
                if (!l.testOnly) (l.microphone ? microphoneHeard : computerAudioHeard) = true;
                changed = true;
            }
            if (changed) changes.notify();
        });
    };
}

}  // namespace bv
