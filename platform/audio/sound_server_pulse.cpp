#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/audio/sound_server.h"
#include "platform/threads/monotonic_clock.h"

namespace platform {
namespace {

constexpr pa_usec_t kTimeoutUsec = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragmentUsec = 50 * PA_USEC_PER_MSEC;
// A held stream's: the output's monitor wakes the server and this process once a second, not
// twenty times, while nothing asks for its sound.
constexpr pa_usec_t kHeldFragmentUsec = 1000 * PA_USEC_PER_MSEC;
// A latency beyond this is a server's accounting gone wrong, not a place for the sound.
constexpr pa_usec_t kMostPlausibleLatencyUsec = 10 * PA_USEC_PER_SEC;

// Holds the main loop's lock for a scope.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// The shared connection: one main loop thread and one context, remade when the server went away.
// Every field is touched only with the main loop's lock held.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    explicit Connection(std::string clientName) : clientName_(std::move(clientName)) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    ~Connection() {
        if (!loop_) return;
        {
            LoopLock lock(loop_);
            dropContext();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    pa_threaded_mainloop* loop() const { return loop_; }

    // With the lock held: a ready context, connecting when needed.
    pa_context* ready(std::string& error) {
        if (!loop_) {
            error = "Could not start the sound server client";
            return nullptr;
        }
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
        dropContext();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
        if (!context_) {
            error = "Could not create a sound server context";
            return nullptr;
        }
        pa_context_set_state_callback(context_, &Connection::signalLoop, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = describe("Could not connect to the sound server");
            dropContext();
            return nullptr;
        }
        const bool done = waitFor([&] {
            const pa_context_state_t s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!done || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            error = done ? describe("Could not connect to the sound server")
                         : "The sound server did not answer";
            dropContext();
            return nullptr;
        }
        return context_;
    }

    // With the lock held: waits (releasing the lock) until `done` or the time-out.
    template <typename Done>
    bool waitFor(Done done) {
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop_};
        pa_time_event* timer = nullptr;
        if (context_) {
            timer = pa_context_rttime_new(
                context_, pa_rtclock_now() + kTimeoutUsec,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                    auto* a = static_cast<Alarm*>(data);
                    a->rang = true;
                    pa_threaded_mainloop_signal(a->loop, 0);
                },
                &alarm);
        }
        while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    // With the lock held: runs one server query to its end.
    bool complete(pa_operation* op) {
        if (!op) return false;
        const bool done =
            waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    std::string describe(const std::string& what) const {
        return what + ": " + pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
    }

    static void signalLoop(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

  private:
    void dropContext() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    std::string clientName_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SourceQuery {
    explicit SourceQuery(pa_threaded_mainloop* l) : loop(l) {}
    pa_threaded_mainloop* loop;
    bool found = false;
    SoundSource source;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::vector<SoundSource>* all = nullptr;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<SourceQuery*>(data);
    if (eol == 0 && info) {
        SoundSource s{info->name ? info->name : "", info->description ? info->description : "",
                      info->monitor_of_sink != PA_INVALID_INDEX};
        if (q->all) q->all->push_back(s);
        q->found = true;
        q->source = s;
        q->spec = info->sample_spec;
        q->map = info->channel_map;
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::string defaultSink, defaultSource;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<ServerQuery*>(data);
    if (info) {
        q->defaultSink = info->default_sink_name ? info->default_sink_name : "";
        q->defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

// The record streams with the properties they were listed with, and their clients' properties
// and the sources' monitor flags by index, gathered by three listings.
struct RecordingQuery {
    pa_threaded_mainloop* loop;
    struct Output {
        uint32_t client = PA_INVALID_INDEX;
        uint32_t source = PA_INVALID_INDEX;
        bool corked = false;
        std::string processId, binary, name;
    };
    std::vector<Output> outputs;
    std::map<uint32_t, std::array<std::string, 3>> clients;  // process id, binary, name
    std::map<uint32_t, bool> monitors;
};

std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* q = static_cast<RecordingQuery*>(data);
    if (eol == 0 && info) {
        q->outputs.push_back({info->client, info->source, info->corked != 0,
                              property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                              property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                              property(info->proplist, PA_PROP_APPLICATION_NAME)});
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* q = static_cast<RecordingQuery*>(data);
    if (eol == 0 && info) {
        q->clients[info->index] = {property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                   property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                                   property(info->proplist, PA_PROP_APPLICATION_NAME)};
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

void onMonitorFlag(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<RecordingQuery*>(data);
    if (eol == 0 && info) q->monitors[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
    pa_threaded_mainloop_signal(q->loop, 0);
}

std::optional<int32_t> processIdOf(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

class PulseCaptureStream final : public CaptureStream {
  public:
    PulseCaptureStream(std::shared_ptr<Connection> connection, pa_stream* stream,
                       CaptureRequest request, AudioFormat format, CaptureCallbacks callbacks)
        : connection_(std::move(connection)),
          stream_(stream),
          request_(std::move(request)),
          format_(format),
          callbacks_(std::move(callbacks)) {
        pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
        pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);
    }

    ~PulseCaptureStream() override {
        stop();
        LoopLock lock(connection_->loop());
        pa_stream_unref(stream_);
    }

    bool connect(std::string& error) override {
        LoopLock lock(connection_->loop());
        return connectLocked(error);
    }

    bool start(std::string& error) override {
        LoopLock lock(connection_->loop());
        if (started_ || stopped_) {
            error = "The capture stream cannot be started again";
            return false;
        }
        if (!connectLocked(error)) return false;
        const bool done = connection_->waitFor([&] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!done || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            error =
                done ? connection_->describe("Could not start capture from " + request_.sourceName)
                     : "The sound server did not start the capture of " + request_.sourceName;
            stopLocked();
            return false;
        }
        started_ = true;
        return true;
    }

    void deliverUntil(int64_t moment, std::function<void()> reached) override {
        LoopLock lock(connection_->loop());
        if (stopped_ || !started_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            reached();
            return;
        }
        until_ = moment;
        reached_ = std::move(reached);
        answerUntil(stream_);
    }

    void stop() override {
        LoopLock lock(connection_->loop());
        stopLocked();
    }

    void setHeld(bool held) override {
        LoopLock lock(connection_->loop());
        if (held == held_) return;
        held_ = held;
        // Not yet connected: it connects so. Otherwise the server is told and goes on at once
        // with what it holds; its answer is not waited for.
        if (stopped_ || !connected_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        const pa_buffer_attr attr = bufferAttr();
        if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr))
            pa_operation_unref(op);
        // What is gathered goes out in the new size: the next read hands it over.
    }

  private:
    pa_sample_spec sampleSpec() const {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = static_cast<uint32_t>(format_.sampleRate);
        spec.channels = static_cast<uint8_t>(format_.channels);
        return spec;
    }

    pa_buffer_attr bufferAttr() const {
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
        const pa_sample_spec spec = sampleSpec();
        attr.fragsize = static_cast<uint32_t>(
            pa_usec_to_bytes(held_ ? kHeldFragmentUsec : kFragmentUsec, &spec));
        return attr;
    }

    // How much is gathered before it is handed over: about one fragment.
    size_t gatherBytes() const {
        const auto rate = static_cast<size_t>(format_.sampleRate);
        return (held_ ? rate * (kHeldFragmentUsec / PA_USEC_PER_MSEC) / 1000 : rate / 20) *
               frameBytes();
    }

    // With the lock held: asks for the stream once.
    bool connectLocked(std::string& error) {
        if (connected_) return true;
        if (stopped_ || pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
            error = "The capture stream cannot be started again";
            return false;
        }
        const pa_buffer_attr attr = bufferAttr();
        // The stream's own timing places each buffer at the moment its first sample was
        // captured (or, from a monitor, played), whenever the server hands it over.
        int flags =
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
        if (request_.dontMove) flags |= PA_STREAM_DONT_MOVE;
        if (pa_stream_connect_record(stream_, request_.sourceName.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(flags)) < 0) {
            error = connection_->describe("Could not start capture from " + request_.sourceName);
            return false;
        }
        connected_ = true;
        return true;
    }

    void stopLocked() {
        if (stopped_) return;
        stopped_ = true;
        // Callbacks run on the loop thread with the lock held, so none runs now and, with them
        // removed, none can run later.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        reached_ = nullptr;
        if (timing_) {
            pa_operation_cancel(timing_);
            pa_operation_unref(timing_);
            timing_ = nullptr;
        }
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
            pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED)
            pa_stream_disconnect(stream_);
    }

    static void onState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (self->started_ && !self->stopped_ && !self->failedReported_ &&
            (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->failedReported_ = true;
            if (self->callbacks_.failed) self->callbacks_.failed();
        }
        // A stream that has gone hands over nothing more: no one waits for it.
        if (self->reached_ && !PA_STREAM_IS_GOOD(state)) std::exchange(self->reached_, nullptr)();
    }

    // The first sound is read once the server has told the stream's timing as it stands with
    // that sound, so that even the first buffer carries the moment it was captured: timing
    // taken before (a monitor whose output rendered ahead of any sound for this stream) would
    // misplace it. Meanwhile the sound waits in the stream.
    void askForTiming() {
        timing_ = pa_stream_update_timing_info(stream_, &PulseCaptureStream::onTiming, this);
        if (!timing_) timingKnown_ = true;
    }

    static void onTiming(pa_stream* s, int, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        if (self->timing_) pa_operation_unref(self->timing_);
        self->timing_ = nullptr;
        // Without an answer buffers go out unstamped; their reader then places them by arrival.
        self->timingKnown_ = true;
        onRead(s, 0, data);
    }

    // The moment the next sample to be read was captured: now less the stream's latency. From
    // a monitor the latency is negative while the output has rendered ahead of what it plays.
    static std::optional<int64_t> nextSampleCapturedAt(pa_stream* s) {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) < 0) return std::nullopt;
        if (latency > kMostPlausibleLatencyUsec) return std::nullopt;
        const int64_t nanos = static_cast<int64_t>(latency) * 1000;
        return systemMonotonicClock().nowNanos() + (negative ? nanos : -nanos);
    }

    // Servers may hand over a few milliseconds at a time (an output rendering at low latency);
    // the pieces are gathered into buffers of about one fragment, so the pipeline wakes 20
    // times a second per stream (once a second held) rather than hundreds.
    static void onRead(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        if (self->stopped_) return;
        if (!self->timingKnown_) {
            if (!self->timing_) self->askForTiming();
            if (!self->timingKnown_) return;
        }
        const size_t fragmentBytes = self->gatherBytes();
        for (;;) {
            if (self->pending_.empty()) self->pendingCapturedAt_ = nextSampleCapturedAt(s);
            const void* bytes = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) break;
            if (!bytes && self->pending_.empty()) {
                pa_stream_drop(s);  // a hole (no data) before a buffer: nothing to place
                continue;
            }
            if (bytes && self->callbacks_.data) {
                const auto* p = static_cast<const uint8_t*>(bytes);
                std::vector<uint8_t>& pending = self->pending_;
                if (pending.capacity() < fragmentBytes * 2) pending.reserve(fragmentBytes * 2);
                pending.insert(pending.end(), p,
                               p + size / self->frameBytes() * self->frameBytes());
                if (pending.size() >= fragmentBytes) self->handOverPending();
            }
            pa_stream_drop(s);  // also skips a hole (no data)
        }
        self->answerUntil(s);
    }

    size_t frameBytes() const { return static_cast<size_t>(format_.channels) * 4; }

    void handOverPending() {
        AudioBuffer buffer;
        buffer.format = format_;
        buffer.frames = static_cast<int64_t>(pending_.size() / frameBytes());
        buffer.capturedAt = pendingCapturedAt_;
        buffer.bytes.swap(pending_);
        callbacks_.data(std::move(buffer));
    }

    // With deliverUntil's moment asked for and everything readable read: answers once the sound
    // of that moment has been read, handing over what is gathered without waiting for a whole
    // buffer. Sound without the stream's timing cannot be placed: what there is is handed over.
    // A suspended source (an idle output's monitor) captures nothing: there is nothing to wait for.
    void answerUntil(pa_stream* s) {
        if (!reached_) return;
        if (pa_stream_is_suspended(s) > 0 && pending_.empty()) {
            std::exchange(reached_, nullptr)();
            return;
        }
        if (!timingKnown_) return;
        if (!pending_.empty()) {
            const int64_t frames = static_cast<int64_t>(pending_.size() / frameBytes());
            if (pendingCapturedAt_ &&
                *pendingCapturedAt_ + frames * 1'000'000'000 / format_.sampleRate < until_)
                return;
            handOverPending();
        } else if (const std::optional<int64_t> next = nextSampleCapturedAt(s);
                   !next || *next < until_) {
            return;  // what comes next tells (unknown: it is handed over as it is)
        }
        std::exchange(reached_, nullptr)();
    }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_;
    CaptureRequest request_;
    AudioFormat format_;
    CaptureCallbacks callbacks_;
    std::vector<uint8_t> pending_;
    std::optional<int64_t> pendingCapturedAt_;
    pa_operation* timing_ = nullptr;
    bool timingKnown_ = false;
    int64_t until_ = 0;
    std::function<void()> reached_;
    bool connected_ = false;
    bool started_ = false;
    bool stopped_ = false;
    bool failedReported_ = false;
    bool held_ = false;
};

// A subscription on a connection of its own, so that the shared connection's queries never wait
// behind it.
class PulseWatch final : public SoundWatch {
  public:
    PulseWatch(const std::string& clientName, std::function<void()> changed)
        : connection_(std::make_shared<Connection>(clientName + " (devices)")),
          changed_(std::move(changed)) {}

    ~PulseWatch() override {
        if (!connection_->loop()) return;
        LoopLock lock(connection_->loop());
        // Callbacks run with the loop lock held: once these are cleared none runs again.
        if (context_) {
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, &Connection::signalLoop, connection_->loop());
        }
    }

    bool subscribe() {
        if (!connection_->loop()) return false;
        LoopLock lock(connection_->loop());
        std::string error;
        context_ = connection_->ready(error);
        if (!context_) return false;
        pa_context_set_subscribe_callback(context_, &PulseWatch::onEvent, this);
        pa_context_set_state_callback(context_, &PulseWatch::onState, this);
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        return connection_->complete(pa_context_subscribe(
            context_, mask,
            [](pa_context*, int, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            connection_->loop()));
    }

  private:
    static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* data) {
        static_cast<PulseWatch*>(data)->changed_();
    }
    static void onState(pa_context* context, void* data) {
        auto* self = static_cast<PulseWatch*>(data);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !self->ended_) {
            self->ended_ = true;
            self->changed_();
        }
    }

    std::shared_ptr<Connection> connection_;
    std::function<void()> changed_;
    pa_context* context_ = nullptr;
    bool ended_ = false;
};

class PulseSoundServer final : public SoundServer {
  public:
    explicit PulseSoundServer(const std::string& clientName)
        : clientName_(clientName), connection_(std::make_shared<Connection>(clientName)) {}

    SoundStatus computerAudioSource(std::string& monitor, std::string& error) override {
        if (!connection_->loop())
            return unreachable(error, "Could not start the sound server client");
        LoopLock lock(connection_->loop());
        pa_context* context = connection_->ready(error);
        if (!context) return SoundStatus::unreachable;
        ServerQuery server{connection_->loop(), {}, {}};
        if (!connection_->complete(pa_context_get_server_info(context, onServerInfo, &server)))
            return failed(error, "Could not ask the sound server for its default output");
        if (server.defaultSink.empty()) return SoundStatus::notFound;
        // Named explicitly: "@DEFAULT_MONITOR@" may resolve to a microphone on some servers.
        const std::string name = server.defaultSink + ".monitor";
        SourceQuery query(connection_->loop());
        if (!connection_->complete(
                pa_context_get_source_info_by_name(context, name.c_str(), onSourceInfo, &query)))
            return failed(error, "Could not ask the sound server for its sources");
        if (!query.found || !query.source.isMonitor) return SoundStatus::notFound;
        monitor = name;
        return SoundStatus::ok;
    }

    SoundStatus listSources(std::vector<SoundSource>& sources, std::string& defaultSource,
                            std::string& error) override {
        if (!connection_->loop())
            return unreachable(error, "Could not start the sound server client");
        LoopLock lock(connection_->loop());
        pa_context* context = connection_->ready(error);
        if (!context) return SoundStatus::unreachable;
        ServerQuery server{connection_->loop(), {}, {}};
        std::vector<SoundSource> found;
        SourceQuery query(connection_->loop());
        query.all = &found;
        if (!connection_->complete(pa_context_get_server_info(context, onServerInfo, &server)) ||
            !connection_->complete(pa_context_get_source_info_list(context, onSourceInfo, &query)))
            return failed(error, "Could not ask the sound server for its sources");
        sources = std::move(found);
        defaultSource = server.defaultSource;
        return SoundStatus::ok;
    }

    SoundStatus listRecordingClients(std::vector<RecordingClient>& clients,
                                     std::string& error) override {
        if (!connection_->loop())
            return unreachable(error, "Could not start the sound server client");
        LoopLock lock(connection_->loop());
        pa_context* context = connection_->ready(error);
        if (!context) return SoundStatus::unreachable;
        RecordingQuery query{connection_->loop(), {}, {}, {}};
        if (!connection_->complete(
                pa_context_get_source_output_info_list(context, onSourceOutput, &query)) ||
            !connection_->complete(pa_context_get_client_info_list(context, onClient, &query)) ||
            !connection_->complete(pa_context_get_source_info_list(context, onMonitorFlag, &query)))
            return failed(error, "Could not ask the sound server for its record streams");
        clients.clear();
        for (const RecordingQuery::Output& output : query.outputs) {
            RecordingClient client;
            client.fromMonitor = query.monitors[output.source];
            client.corked = output.corked;
            const auto& own = query.clients[output.client];
            client.processId = processIdOf(output.processId.empty() ? own[0] : output.processId);
            client.processBinary = output.binary.empty() ? own[1] : output.binary;
            client.applicationName = output.name.empty() ? own[2] : output.name;
            clients.push_back(std::move(client));
        }
        return SoundStatus::ok;
    }

    std::unique_ptr<CaptureStream> makeCapture(const CaptureRequest& request,
                                               CaptureCallbacks callbacks, SoundStatus& status,
                                               std::string& error) override {
        if (!connection_->loop()) {
            status = unreachable(error, "Could not start the sound server client");
            return nullptr;
        }
        LoopLock lock(connection_->loop());
        pa_context* context = connection_->ready(error);
        if (!context) {
            status = SoundStatus::unreachable;
            return nullptr;
        }
        SourceQuery query(connection_->loop());
        if (!connection_->complete(pa_context_get_source_info_by_name(
                context, request.sourceName.c_str(), onSourceInfo, &query)) ||
            !query.found || (request.microphoneOnly && query.source.isMonitor)) {
            status = SoundStatus::notFound;
            error = "No source named " + request.sourceName;
            return nullptr;
        }
        AudioFormat format{SampleFormat::Float32, static_cast<int>(query.spec.rate),
                           query.spec.channels, true};
        if (request.format) {
            format.sampleRate = request.format->sampleRate;
            format.channels = request.format->channels;
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format.sampleRate),
                            static_cast<uint8_t>(format.channels)};
        pa_channel_map map;
        if (!request.format && pa_channel_map_valid(&query.map) &&
            query.map.channels == spec.channels)
            map = query.map;
        else
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(context, request.streamName.c_str(), &spec, &map);
        if (!stream) {
            status = SoundStatus::failed;
            error = connection_->describe("Could not create a capture stream");
            return nullptr;
        }
        status = SoundStatus::ok;
        return std::make_unique<PulseCaptureStream>(connection_, stream, request, format,
                                                    std::move(callbacks));
    }

    std::unique_ptr<SoundWatch> watchChanges(std::function<void()> changed) override {
        auto watch = std::make_unique<PulseWatch>(clientName_, std::move(changed));
        if (!watch->subscribe()) return nullptr;
        return watch;
    }

  private:
    static SoundStatus unreachable(std::string& error, const char* text) {
        error = text;
        return SoundStatus::unreachable;
    }
    static SoundStatus failed(std::string& error, const char* text) {
        error = text;
        return SoundStatus::failed;
    }

    std::string clientName_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<SoundServer> makePulseSoundServer(const std::string& clientName) {
    return std::make_shared<PulseSoundServer>(clientName);
}

}  // namespace platform
