/*
 * An in-memory sound server whose sources, defaults, failures and timing are set by a test.
 * makeCapture() creates a Stream shared by the server's list, through which the test delivers
 * buffers or failures, and by a Handle, through which the code under test starts and stops it.
 * Server state is under mutex_, the watchers under watchMutex_ and each stream under its own lock.
 * Callbacks run without mutex_ held, so they can query the server. Gates on one condition variable
 * let a test freeze a start or a stop midway and act meanwhile.
 */
#include "platform/audio/fake_sound_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace platform {

// Registration lasts as long as this object. Its destructor takes the lock announce() holds while
// calling out, so once it returns the callback is neither running nor called again. For the same
// reason a callback must not destroy or create a watch. The server must outlive the watch.
class FakeSoundServer::Watch final : public SoundWatch {
  public:
    Watch(FakeSoundServer& server, int id) : server_(server), id_(id) {}
    ~Watch() override {
        std::lock_guard<std::mutex> lock(server_.watchMutex_);
        server_.watches_.erase(id_);
    }

  private:
    FakeSoundServer& server_;
    int id_;
};

std::unique_ptr<SoundWatch> FakeSoundServer::watchChanges(std::function<void()> changed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reachable_) return nullptr;
    }
    std::lock_guard<std::mutex> lock(watchMutex_);
    const int id = nextWatch_++;
    watches_[id] = std::move(changed);
    return std::make_unique<Watch>(*this, id);
}

// Callers release mutex_ first, because a watcher will typically ask the server what changed, and
// those queries lock mutex_.
void FakeSoundServer::announce() {
    std::lock_guard<std::mutex> lock(watchMutex_);
    for (auto& [id, changed] : watches_) changed();
}

bool FakeSoundServer::Stream::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool FakeSoundServer::Stream::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool FakeSoundServer::Stream::deliver(AudioBuffer buffer) {
    // The lock is held across the callback, as a real server holds its loop lock, so a buffer
    // never arrives after stop() returned.
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream not yet started, stopped or failed drops the buffer, and the false result tells the
    // test so.
    if (!running_ || !callbacks_.data) return false;
    // The callback must not call stop(), setHeld() or deliverUntil() on this same stream: they
    // take the lock held here.
    callbacks_.data(std::move(buffer));
    return true;
}

void FakeSoundServer::Stream::fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // Cleared before the callbacks, so a second fail() does nothing and the failure is reported
    // once per run.
    running_ = false;
    if (callbacks_.failed) callbacks_.failed();
    // No more buffers will come, so a pending deliverUntil() is completed rather than left
    // waiting. The exchange empties the member before the call, so the callback runs at most once.
    if (reached_) std::exchange(reached_, nullptr)();
}

void FakeSoundServer::Stream::holdBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdsBack_ = true;
}

bool FakeSoundServer::Stream::catchUpAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_ != nullptr;
}

bool FakeSoundServer::Stream::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void FakeSoundServer::Stream::catchUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reached_) std::exchange(reached_, nullptr)();
}

class FakeSoundServer::Handle final : public CaptureStream {
  public:
    Handle(FakeSoundServer& server, std::shared_ptr<Stream> stream)
        : server_(server), stream_(std::move(stream)) {}
    ~Handle() override { stop(); }
    bool start(std::string& error) override { return server_.start(stream_, error); }
    // The time limit is ignored. `reached` is kept for catchUp() or fail() only on a running
    // stream after holdBack(); otherwise it runs at once, inside this call and under the stream's
    // lock.
    void deliverUntil(int64_t, std::function<void()> reached) override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        // Buffers are handed over as the test delivers them: nothing is held unless it says so.
        if (stream_->running_ && stream_->holdsBack_)
            stream_->reached_ = std::move(reached);
        else
            reached();
    }
    void setHeld(bool held) override {
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        stream_->held_ = held;
    }
    void stop() override {
        // Passed before the stream's lock is taken, so while a stop is held here the test can
        // still deliver buffers to the running stream.
        server_.stopGate();
        std::lock_guard<std::mutex> lock(stream_->mutex_);
        stream_->running_ = false;
        // Permanent: start() refuses a stopped stream, whereas one that merely failed may be
        // started again.
        stream_->stopped_ = true;
        // A pending catch-up is discarded without being called, unlike in fail().
        stream_->reached_ = nullptr;
    }

  private:
    FakeSoundServer& server_;
    std::shared_ptr<Stream> stream_;
};

void FakeSoundServer::setReachable(bool reachable) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reachable_ = reachable;
    }
    announce();
}

void FakeSoundServer::addSource(const std::string& name, bool isMonitor,
                                const std::string& description) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_.push_back({name, description.empty() ? name : description, isMonitor});
    }
    announce();
}

void FakeSoundServer::removeSource(const std::string& name) {
    std::vector<std::shared_ptr<Stream>> victims;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                      [&](const SoundSource& s) { return s.name == name; }),
                       sources_.end());
        // Copied so that fail() can run after mutex_ is released, since its callbacks may query
        // the server. The streams also stay listed, so the test can still inspect them after the
        // source is gone.
        victims = streams_[name];
    }
    for (auto& s : victims) s->fail();
    announce();
}

void FakeSoundServer::setDefaultSink(const std::string& sink) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defaultSink_ = sink;
    }
    announce();
}

void FakeSoundServer::setDefaultSource(const std::string& source) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defaultSource_ = source;
    }
    announce();
}

void FakeSoundServer::refuseStarts(const std::string& source, bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_[source] = refuse;
}

void FakeSoundServer::holdStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void FakeSoundServer::releaseStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    gate_.notify_all();
}

// Counts starts blocked at this moment, not those already let through. False means the timeout
// passed first.
bool FakeSoundServer::waitForHeldStarts(int count, int timeoutMillis) {
    std::unique_lock<std::mutex> lock(mutex_);
    return gate_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                          [&] { return held_ >= count; });
}

void FakeSoundServer::holdNextStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdStop_ = true;
    // Both flags are reset so that an earlier hold and release cannot satisfy this one.
    stopHeld_ = stopReleased_ = false;
}

void FakeSoundServer::releaseStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopReleased_ = true;
    gate_.notify_all();
}

bool FakeSoundServer::waitForHeldStop(int timeoutMillis) {
    std::unique_lock<std::mutex> lock(mutex_);
    return gate_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                          [&] { return stopHeld_; });
}

// Holds one stop per holdNextStop(). A releaseStop() that comes between the two is remembered, and
// the stop then passes without blocking.
void FakeSoundServer::stopGate() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdStop_) return;
    // Disarmed before waiting, so another stop arriving meanwhile goes straight through.
    holdStop_ = false;
    stopHeld_ = true;
    gate_.notify_all();
    gate_.wait(lock, [&] { return stopReleased_; });
}

std::vector<std::shared_ptr<FakeSoundServer::Stream>> FakeSoundServer::streams(
    const std::string& source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? std::vector<std::shared_ptr<Stream>>{} : it->second;
}

std::shared_ptr<FakeSoundServer::Stream> FakeSoundServer::latest(const std::string& source) const {
    auto all = streams(source);
    return all.empty() ? nullptr : all.back();
}

int FakeSoundServer::computerAudioQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

SoundStatus FakeSoundServer::computerAudioSource(std::string& monitor, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the reachability check, so failed queries count too.
    ++queries_;
    if (!reachable_) {
        error = "Connection refused";
        return SoundStatus::unreachable;
    }
    // With default sink "speakers" the source sought is "speakers.monitor", and it must also be
    // flagged as a monitor. Having no match is notFound, with `error` left untouched.
    const std::string name = defaultSink_ + ".monitor";
    for (const SoundSource& s : sources_) {
        if (!defaultSink_.empty() && s.name == name && s.isMonitor) {
            monitor = name;
            return SoundStatus::ok;
        }
    }
    return SoundStatus::notFound;
}

SoundStatus FakeSoundServer::listSources(std::vector<SoundSource>& sources,
                                         std::string& defaultSource, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reachable_) {
        error = "Connection refused";
        return SoundStatus::unreachable;
    }
    sources = sources_;
    defaultSource = defaultSource_;
    return SoundStatus::ok;
}

SoundStatus FakeSoundServer::listRecordingClients(std::vector<RecordingClient>& clients,
                                                  std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reachable_) {
        error = "Connection refused";
        return SoundStatus::unreachable;
    }
    clients = recordingClients_;
    return SoundStatus::ok;
}

void FakeSoundServer::setRecordingClients(std::vector<RecordingClient> clients) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordingClients_ = std::move(clients);
}

std::unique_ptr<CaptureStream> FakeSoundServer::makeCapture(const CaptureRequest& request,
                                                            CaptureCallbacks callbacks,
                                                            SoundStatus& status,
                                                            std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reachable_) {
        status = SoundStatus::unreachable;
        error = "Connection refused";
        return nullptr;
    }
    // A microphone-only request treats a monitor as absent, even when the name matches.
    const bool exists = std::any_of(sources_.begin(), sources_.end(), [&](const SoundSource& s) {
        return s.name == request.sourceName && !(request.microphoneOnly && s.isMonitor);
    });
    if (!exists) {
        status = SoundStatus::notFound;
        error = "No source named " + request.sourceName;
        return nullptr;
    }
    // Shared ownership keeps the stream readable by the test after the capture handle is
    // destroyed.
    auto stream = std::make_shared<Stream>();
    stream->request_ = request;
    stream->callbacks_ = std::move(callbacks);
    streams_[request.sourceName].push_back(stream);
    status = SoundStatus::ok;
    return std::make_unique<Handle>(*this, stream);
}

bool FakeSoundServer::start(const std::shared_ptr<Stream>& stream, std::string& error) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            ++held_;
            gate_.notify_all();
            // Waiting releases mutex_, so the test can change the server while the start is held.
            gate_.wait(lock, [&] { return !holding_; });
            --held_;
        }
        const std::string& source = stream->request_.sourceName;
        // Checked after the gate, so a source removed, refused or made unreachable during the hold
        // makes this start fail, although makeCapture() had succeeded.
        const bool exists = std::any_of(sources_.begin(), sources_.end(),
                                        [&](const SoundSource& s) { return s.name == source; });
        if (!reachable_ || !exists || refused_[source]) {
            error = "Could not start capture from " + source;
            return false;
        }
    }
    // mutex_ is already released here. Data callbacks run under the stream's lock and may take
    // mutex_, so nesting the two the other way round could deadlock.
    std::lock_guard<std::mutex> lock(stream->mutex_);
    // Also catches a stop() that came while this start was held at the gate: the stream then never
    // begins running.
    if (stream->stopped_) {
        error = "The capture stream cannot be started again";
        return false;
    }
    stream->running_ = true;
    return true;
}

}  // namespace platform
