/*
 * Carries out the steps that move a RecorderStatus: each writes its private fields directly, then
 * tells the Observable, so observers already read the new value. No step checks the state it
 * leaves or takes a lock, so a sensible order and the right thread are the caller's part. Levels
 * go through pushLevel into one of two histories, which start full of zeros and keep their length.
 */
#include "app/recorder/recorder_status.h"

#include <algorithm>

#include "platform/threads/observable.h"

namespace bv {

void RecorderStatus::pushLevel(float level, std::vector<float>& history) {
    history.push_back(std::clamp(level, 0.0f, 1.0f));
    // With 24 levels held, the push makes 25 and the one oldest is erased from the front.
    if (history.size() > kLevelHistory)
        history.erase(history.begin(),
                      history.begin() + static_cast<long>(history.size() - kLevelHistory));
}

void RecorderStatus::moveTo(RecorderState state) {
    state_ = state;
    notify();
}

void RecorderStatus::notify() {
    changes_.notify();
}

void RecorderStatus::FlowSteps::told(std::optional<std::string> message) {
    status_.errorMessage_ = std::move(message);
    status_.notify();
}

// What the user has not read yet is said once: a condition that comes back while it is still
// shown (a key stored back again) adds nothing.
void RecorderStatus::FlowSteps::toldAlso(const std::string& message) {
    const std::optional<std::string>& said = status_.errorMessage_;
    if (!said) return told(message);
    // The blank lines around both texts make only whole paragraphs match: "Disk full" is not found
    // inside "Disk full again".
    const std::string paragraphs = "\n\n" + *said + "\n\n";
    if (paragraphs.find("\n\n" + message + "\n\n") != std::string::npos) return;
    told(*said + "\n\n" + message);
}

void RecorderStatus::FlowSteps::notice(std::optional<RecorderNotice> next) {
    status_.notice_ = std::move(next);
    status_.notify();
}

void RecorderStatus::SourceSteps::testing(bool on) {
    status_.isTesting_ = on;
    status_.notify();
}

void RecorderStatus::SourceSteps::measured(const std::vector<Level>& levels) {
    bool changed = false;
    for (const Level& l : levels) {
        // Tested on arrival here, so a test's level still queued when the test ends is dropped.
        if (l.testOnly && !status_.isTesting_) continue;
        pushLevel(l.level, l.microphone ? status_.microphoneLevels_ : status_.applicationLevels_);
        if (!l.testOnly)
            (l.microphone ? status_.microphoneHeard_ : status_.computerAudioHeard_) = true;
        changed = true;
    }
    // One notice covers the whole batch, however many levels it held.
    if (changed) status_.notify();
}

void RecorderStatus::SourceSteps::microphoneSilenced() {
    // Adds a single zero; the older levels stay until newer ones push them out, whereas cleared()
    // overwrites them all.
    pushLevel(0.0f, status_.microphoneLevels_);
    status_.notify();
}

void RecorderStatus::SourceSteps::computerAudioSilenced() {
    pushLevel(0.0f, status_.applicationLevels_);
    status_.notify();
}

void RecorderStatus::SourceSteps::bothSilenced() {
    pushLevel(0.0f, status_.microphoneLevels_);
    pushLevel(0.0f, status_.applicationLevels_);
    status_.notify();
}

// Each meter is told on its own, as the windows have always seen it.
void RecorderStatus::SourceSteps::cleared() {
    status_.microphoneLevels_.assign(kLevelHistory, 0.0f);
    status_.notify();
    status_.applicationLevels_.assign(kLevelHistory, 0.0f);
    status_.notify();
}

void RecorderStatus::SourceSteps::unheard() {
    status_.microphoneHeard_ = false;
    status_.computerAudioHeard_ = false;
}

}  // namespace bv
