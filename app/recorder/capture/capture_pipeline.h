#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/recorder/capture/canonical_pcm_writer.h"
#include "app/recorder/capture/engine_values.h"
#include "app/recorder/capture/recording_clock.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/sound_server.h"
#include "platform/threads/serial_queue.h"

namespace bv {

inline constexpr const char* kQueuePrefix = "com.brindlecast.capture.";

// What both kinds of capture pipeline share: one sound-server stream joined to one writer. The
// stream's buffers are handled one at a time on the pipeline's own serial queue, where a small
// handler decides under `lock_` whether a buffer is written and whether it must first be aligned
// to the session clock, writes it and passes its level on.
//
// Threads: buffers and the level handler run on the pipeline's queue; `setPaused` may be called
// from any thread; the failure handler runs on the sound server's thread. stop() (in the
// subclasses) must not be called from the queue; once it returns, neither the writer nor the
// level handler is called by this pipeline again, so its owner may close the writer.
class CapturePipeline {
  public:
    virtual ~CapturePipeline();
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    const std::string& queueLabel() const { return queue_.label(); }
    // Sound without the source's timing is dropped while paused. Sound with it follows the
    // pauses of the clock, by when it was captured.
    void setPaused(bool paused);
    bool paused() const;
    bool alignsNextBuffer() const;

    // The action run when the source fails while running. Installed before the source starts;
    // cleared by stop. A report racing with stop either runs to its end before stop goes on,
    // or finds no handler.
    void setFailedHandler(std::function<void()> handler);

    // The first step of a recording's end: from now on only sound captured before `moment` (the
    // clock's time) is written, levels are no longer reported, and the stream is asked to hand
    // over what it still holds from before then. caughtUp() tells once it has, or once it can
    // hand over nothing more; stop() then ends the pipeline.
    void endAt(int64_t moment);
    bool caughtUp() const;

    // From now on nothing more is written or reported, whatever the stream still hands over.
    void stopAccepting();

    // A pipeline held ready (an output that may become the one recorded) writes nothing and
    // reports no level: it keeps what it captured in the last kHeldNanos, so that when the sound
    // moves to it the track can take it from the moment it came, however late that is noticed
    // up to that bound (a machine so busy that the news of a change takes seconds to reach the
    // engine). Its stream is held meanwhile (platform::CaptureStream::setHeld), and what it keeps
    // of an output playing nothing costs no memory.
    static constexpr int64_t kHeldNanos = 20'000'000'000;
    void hold();
    // The track becomes this pipeline's, from `from` (the clock's time) on: what it kept from
    // then is written first, its first sample placed at the moment it was captured, and what
    // follows after it. That moment is told by the stream's steady timing, whether the sample was
    // kept or comes after the change, so nothing is cut at the change nor silence added there
    // however far one buffer's own timing is off. The pipeline that wrote the track before must
    // have let go of it.
    // `trackLag`: how much later the track's time line runs than the capture times the last
    // pipeline that wrote it now reports (see trackLag()), so that the sound stays in step across
    // the change however far one stream's timing is off.
    void takeTrack(int64_t from, int64_t trackLag = 0);
    bool holding() const;
    // Once this pipeline has written: how much later than its capture times, as the stream
    // reports them over its last seconds, its sound lies on the track's time line.
    std::optional<int64_t> trackLag() const;

    virtual void stop() = 0;
    // Returns once every buffer received so far has been handled. Not from the queue itself.
    void drainQueue() { queue_.drain(); }

  protected:
    CapturePipeline(std::string queueLabel, std::shared_ptr<CanonicalPCMWriter> writer,
                    std::shared_ptr<RecordingClock> clock, bool alignsFirstBuffer,
                    LevelHandler levelHandler);

    platform::CaptureCallbacks callbacks();
    // The stream this pipeline records from, if it has one.
    virtual platform::CaptureStream* captureStream() = 0;
    void reportFailure();
    void clearFailedHandler();

  private:
    void receive(const platform::AudioBuffer& received, int64_t arrivedAt);
    // `streamFrame`: how many frames the stream handed over before this buffer.
    void handleBuffer(const platform::AudioBuffer& received, int64_t arrivedAt,
                      int64_t streamFrame);
    void keep(const platform::AudioBuffer& buffer, int64_t arrivedAt, int64_t streamFrame);
    // When the stream's first frame was captured, from the timing of its recent buffers (the
    // median: one buffer's timing may be a few milliseconds off); with the lock held.
    std::optional<int64_t> originLocked() const;
    // When the buffer's first sample was captured, on the clock's time.
    static int64_t capturedAt(const platform::AudioBuffer& buffer, int64_t arrivedAt,
                              int64_t began);
    void write(const platform::AudioBuffer& buffer, std::optional<double> alignTo, bool metered,
               int64_t streamFrameEnd);

    std::shared_ptr<CanonicalPCMWriter> writer_;
    std::shared_ptr<RecordingClock> clock_;
    LevelHandler levelHandler_;

    mutable std::mutex lock_;  // guards the three flags and the end
    bool paused_ = false;
    bool acceptingSamples_ = true;
    bool alignsNextBuffer_;
    std::optional<int64_t> endsAt_;
    bool holding_ = false;
    int64_t receivedFrames_ = 0;
    int64_t rate_ = 0;
    std::deque<int64_t> origins_;  // the recent buffers' estimates of the stream's first frame
    // The stream frame after the last one written, and the track frame it ended at.
    std::optional<std::pair<int64_t, int64_t>> lastWritten_;
    // Nothing captured before this moment is written (a track taken over from another output).
    std::optional<int64_t> notBefore_;
    // A track taken over: until its alignment is spent, each buffer is placed by the stream's
    // steady timing (originLocked()) later by this much, as what was kept is, never by its own
    // timing, which may be tens of milliseconds off on a busy machine.
    std::optional<int64_t> placedLag_;
    // Set from the sound server's thread; shared, so a late answer never outlives its target.
    std::shared_ptr<std::atomic<bool>> caughtUp_ = std::make_shared<std::atomic<bool>>(false);

    // What a held pipeline captured lately, oldest first; touched only on the queue.
    struct Held {
        platform::AudioBuffer buffer;  // without its bytes when `silent`
        int64_t arrivedAt = 0;
        int64_t streamFrame = 0;
        bool silent = false;  // every byte was 0
        size_t bytes = 0;
    };
    std::deque<Held> held_;

    std::mutex failedLock_;
    std::function<void()> failed_;

    // Last, so it is gone (its thread joined) before the members its tasks use.
    platform::SerialQueue queue_;
};

}  // namespace bv
