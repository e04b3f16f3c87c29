#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"

namespace platform {

// A source of the sound server: a microphone, or the monitor of an output (sink).
struct SoundSource {
    std::string name;  // the server's name; microphones are identified by it
    std::string description;
    bool isMonitor = false;
};

enum class SoundStatus { ok, unreachable, notFound, failed };

// A record stream of any client of the server (a source output), with what its client says of
// itself: these properties are chosen by the client and prove nothing.
struct RecordingClient {
    bool fromMonitor = false;          // records an output's monitor, not a microphone
    bool corked = false;               // paused: takes no input now
    std::optional<int32_t> processId;  // "application.process.id"
    std::string processBinary;         // "application.process.binary"
    std::string applicationName;       // "application.name"
};

struct CaptureRequest {
    std::string sourceName;
    std::string streamName;  // shown in the server's list of record streams
    // Absent: float32 in the source's own rate and channel count.
    std::optional<AudioFormat> format;
    // The stream fails when its source goes away instead of following the server to another
    // source (an unplugged microphone must not silently become another device).
    bool dontMove = true;
    // Only a source that is not an output's monitor will do (a microphone asked for by name):
    // a monitor is notFound.
    bool microphoneOnly = false;
};

struct CaptureCallbacks {
    // Each buffer as it arrives, on the server's thread; must not block.
    std::function<void(AudioBuffer&&)> data;
    // The stream stopped by itself (source gone, server gone); on the server's thread, at most
    // once, never after stop() returned.
    std::function<void()> failed;
};

// One record stream. Made configured but not connected.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;  // stops
    // Asks the server for the stream and returns without waiting for its answer, so that several
    // streams can be asked for at once; start() then waits. Optional: start() asks by itself.
    // A failure here is told again by start().
    virtual bool connect(std::string& error) {
        (void)error;
        return true;
    }
    // Connects (unless connect() did) and waits until the server delivers or refuses; false
    // with `error`.
    virtual bool start(std::string& error) = 0;
    // Hands over at once all the stream captured before `moment` (systemMonotonicClock()'s time;
    // from a monitor, played), without gathering a whole buffer first, and calls `reached` once
    // it has, or once it can hand over nothing more (failed, never started). The stream runs on:
    // what follows is delivered too, until stop(). `reached` runs once, on the server's thread or,
    // when there is nothing to wait for, at once on the caller's; never after stop() returned.
    // A stream that hands each sound over as it is captured has nothing to wait for.
    virtual void deliverUntil(int64_t moment, std::function<void()> reached) {
        (void)moment;
        reached();
    }
    // A held stream is kept only for the sound it may be asked for later (an output held ready,
    // should the sound move to it): it is handed over in long pieces, a second or so at a time,
    // which costs the server and this process far less than the capture's own short period.
    // Nothing is lost either way; deliverUntil() still hands over at once what the stream holds.
    // Back to false, what follows comes at the short period again. Before the stream connects,
    // it connects so.
    virtual void setHeld(bool held) { (void)held; }
    // Disconnects; once it returns no callback of this stream runs. Idempotent. Never call it
    // from a callback of the stream.
    virtual void stop() = 0;
};

// A subscription to the server's changes; destroying it ends it, and once the destructor has
// returned its handler runs no more.
class SoundWatch {
  public:
    virtual ~SoundWatch() = default;
};

// The sound server (PulseAudio, or PipeWire through its PulseAudio server). Safe from any thread
// but the server's own: never call it from a capture callback.
class SoundServer {
  public:
    virtual ~SoundServer() = default;

    // The computer's audio: the monitor of the default sink, "<default sink>.monitor", when the
    // server is reachable and that sink has a monitor (notFound otherwise).
    virtual SoundStatus computerAudioSource(std::string& monitor, std::string& error) = 0;
    // All sources and the server's default source.
    virtual SoundStatus listSources(std::vector<SoundSource>& sources, std::string& defaultSource,
                                    std::string& error) = 0;
    // Every record stream of the server, of every client (this one's included). Properties
    // missing on a stream are taken from its client.
    virtual SoundStatus listRecordingClients(std::vector<RecordingClient>& clients,
                                             std::string& error) = 0;
    // A stream on an existing source: notFound when there is no such source, failed when the
    // stream cannot be made.
    virtual std::unique_ptr<CaptureStream> makeCapture(const CaptureRequest& request,
                                                       CaptureCallbacks callbacks,
                                                       SoundStatus& status, std::string& error) = 0;
    // Calls `changed` whenever a source or an output appears, goes or changes, or the server's
    // defaults change, and once when the server goes away (the watch then ends). On the
    // server's thread: the handler must not block nor call the server. Null when the server
    // cannot be reached.
    virtual std::unique_ptr<SoundWatch> watchChanges(std::function<void()> changed) = 0;
};

// The PulseAudio client backend on a threaded main loop. Connects on first use and again after
// the server went away; never starts a server of its own.
std::shared_ptr<SoundServer> makePulseSoundServer(const std::string& clientName);

}  // namespace platform
