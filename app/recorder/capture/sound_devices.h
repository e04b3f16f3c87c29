#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"
#include "platform/threads/scheduler.h"

namespace bv {

// One entry of the microphone list: a sound-server source that is not a monitor.
struct CaptureSource {
    std::string id;    // the source's name on the server
    std::string name;  // its description
    bool operator==(const CaptureSource&) const = default;
};

// What the recorder knows of the sound server, as last probed.
struct SoundDeviceSnapshot {
    bool probed = false;  // false only before the first probe: nothing is known yet
    bool reachable = false;
    std::vector<CaptureSource> microphones;  // in the server's order
    std::string defaultInput;                // the server's default source, maybe a monitor
    std::string defaultOutput;               // the default sink
    bool outputHasMonitor = false;           // computer audio can be recorded
    bool operator==(const SoundDeviceSnapshot&) const = default;
};

// A change seen between two probes.
enum class SoundDeviceEvent { connected, disconnected, defaultInputChanged, defaultOutputChanged };

// The recorder's cached view of the sound server's devices. The main thread reads the last
// snapshot without waiting; probes run elsewhere and their results reach the main thread
// through the scheduler.
//
// Threads: main thread only, including the handlers it calls.
class SoundDevices {
  public:
    virtual ~SoundDevices() = default;

    virtual const SoundDeviceSnapshot& snapshot() const = 0;
    // Probes again; `done` runs on the main thread once snapshot() holds the result (and after
    // the events the probe found were handled).
    virtual void refresh(std::function<void()> done) = 0;

    // Whether a change on the server reaches onChange and onUpdate without anyone asking; when
    // not, the owner polls with refresh().
    virtual bool followsChanges() const { return false; }

    // Called for every change found by a probe, whoever asked for it: the server's own change
    // notices, refresh() or the poll.
    std::function<void(SoundDeviceEvent)> onChange;
    // Called after a probe found any difference from the last snapshot (a renamed microphone,
    // the server gone or back), after the probe's events.
    std::function<void()> onUpdate;
};

// The devices of a real sound server: subscribes to its source, sink and server changes and
// probes again on each (several notices in a burst give one probe), on a thread of its own.
// While the server cannot be subscribed to (not running, or refusing), nothing would announce
// its return: it is probed every 2 s until a subscription holds.
// Destroy on the main thread; late results are dropped.
std::unique_ptr<SoundDevices> makeSoundDevices(std::shared_ptr<platform::SoundServer> sound,
                                               platform::Scheduler& mainThread);

// The events that lead from one snapshot to the next.
std::vector<SoundDeviceEvent> changesBetween(const SoundDeviceSnapshot& before,
                                             const SoundDeviceSnapshot& after);

}  // namespace bv
