#include "app/recorder/capture/sound_devices.h"

#include <algorithm>
#include <atomic>

#include "platform/threads/handoff.h"
#include "platform/threads/serial_queue.h"

namespace bv {

namespace {

// How often a server that cannot be subscribed to is asked again.
constexpr auto kRetry = std::chrono::seconds(2);

bool lists(const std::vector<CaptureSource>& sources, const std::string& id) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const CaptureSource& s) { return s.id == id; });
}

// Probes on a thread of its own and hands each result to the main thread. The server's change
// notices only mark a probe as due, so a burst of them costs one probe.
class ServerDevices final : public SoundDevices {
  public:
    ServerDevices(std::shared_ptr<platform::SoundServer> sound, platform::Scheduler& mainThread)
        : sound_(std::move(sound)), main_(mainThread) {
        probeSoon();
    }

    ~ServerDevices() override {
        retry_.cancel();
        // The watch goes on the worker, which owns it; afterwards no notice can queue a probe,
        // and a probe still queued does nothing.
        closing_->store(true);
        queue_.async([this] { watch_.reset(); });
        queue_.drain();
    }

    const SoundDeviceSnapshot& snapshot() const override { return snapshot_; }
    bool followsChanges() const override { return true; }

    void refresh(std::function<void()> done) override {
        queue_.async([this, done = std::move(done)] { probe(done); });
    }

  private:
    void probeSoon() {
        if (due_->exchange(true)) return;
        queue_.async([this] { probe({}); });
    }

    void probe(std::function<void()> done) {
        if (closing_->load()) return;
        due_->store(false);
        if (!watch_ || watchEnded_->load()) {
            watchEnded_->store(false);
            auto ended = watchEnded_;
            auto due = due_;
            // The notice only queues work; `this` is alive while the watch is (see ~ServerDevices).
            watch_ = sound_->watchChanges([this, due] {
                if (!due->exchange(true)) queue_.async([this] { probe({}); });
            });
            if (!watch_) ended->store(true);
        }
        SoundDeviceSnapshot next = read();
        const bool watching = watch_ && !watchEnded_->load();
        main_.post([this, live = live_, watching, next = std::move(next),
                    done = std::move(done)]() mutable {
            if (!live.alive()) return;
            const bool changed = !(snapshot_ == next);
            const std::vector<SoundDeviceEvent> events = changesBetween(snapshot_, next);
            snapshot_ = std::move(next);
            for (SoundDeviceEvent event : events)
                if (onChange) onChange(event);
            if (changed && onUpdate) onUpdate();
            if (!watching) retrySoon();
            if (done) done();
        });
    }

    // Main thread: one retry waits at a time; a probe that subscribes ends the retries.
    void retrySoon() {
        if (retryPending_) return;
        retryPending_ = true;
        retry_ = life_.postAfter(main_, kRetry, [this] {
            retryPending_ = false;
            probeSoon();
        });
    }

    SoundDeviceSnapshot read() {
        SoundDeviceSnapshot next;
        next.probed = true;
        std::vector<platform::SoundSource> sources;
        std::string error;
        if (sound_->listSources(sources, next.defaultInput, error) != platform::SoundStatus::ok) {
            watchEnded_->store(true);  // the server is gone: subscribe again next time
            return next;
        }
        next.reachable = true;
        for (const platform::SoundSource& s : sources)
            if (!s.isMonitor) next.microphones.push_back({s.name, s.description});
        std::string monitor;
        next.outputHasMonitor =
            sound_->computerAudioSource(monitor, error) == platform::SoundStatus::ok;
        if (next.outputHasMonitor) next.defaultOutput = monitor.substr(0, monitor.size() - 8);
        return next;
    }

    std::shared_ptr<platform::SoundServer> sound_;
    platform::Scheduler& main_;
    SoundDeviceSnapshot snapshot_;  // main thread
    platform::TaskHandle retry_;    // main thread
    bool retryPending_ = false;     // main thread
    platform::Lifetime life_;
    const platform::Lifetime::Watch live_ = life_.watch();  // made here; the worker copies it
    std::shared_ptr<std::atomic<bool>> due_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> watchEnded_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::SoundWatch> watch_;  // the worker's
    // Last: its thread ends (running what is queued) before the members its tasks use.
    platform::SerialQueue queue_{"com.brindlecast.devices"};
};

}  // namespace

std::vector<SoundDeviceEvent> changesBetween(const SoundDeviceSnapshot& before,
                                             const SoundDeviceSnapshot& after) {
    std::vector<SoundDeviceEvent> events;
    const bool connected =
        std::any_of(after.microphones.begin(), after.microphones.end(),
                    [&](const auto& s) { return !lists(before.microphones, s.id); });
    const bool disconnected =
        std::any_of(before.microphones.begin(), before.microphones.end(),
                    [&](const auto& s) { return !lists(after.microphones, s.id); });
    if (connected) events.push_back(SoundDeviceEvent::connected);
    if (disconnected) events.push_back(SoundDeviceEvent::disconnected);
    if (before.defaultInput != after.defaultInput)
        events.push_back(SoundDeviceEvent::defaultInputChanged);
    if (before.defaultOutput != after.defaultOutput)
        events.push_back(SoundDeviceEvent::defaultOutputChanged);
    return events;
}

std::unique_ptr<SoundDevices> makeSoundDevices(std::shared_ptr<platform::SoundServer> sound,
                                               platform::Scheduler& mainThread) {
    return std::make_unique<ServerDevices>(std::move(sound), mainThread);
}

}  // namespace bv
