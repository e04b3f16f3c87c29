#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"

namespace platform {

// A sound server for tests: sources are added and removed by hand, buffers are pushed into the
// streams by the test, failures and refusals are switched on, and starts can be held at a gate
// to stage races.
class FakeSoundServer final : public SoundServer {
  public:
    // What the test sees of one stream the server made.
    class Stream {
      public:
        const CaptureRequest& request() const { return request_; }
        bool running() const;
        bool stopped() const;
        // Hands a buffer to the stream's owner, when the stream is running; true when it was.
        bool deliver(AudioBuffer buffer);
        // The source went away: the running stream reports its failure.
        void fail();
        // The server runs behind: a request for what was captured before a moment
        // (deliverUntil) is answered only by catchUp(), or by the stream's failure.
        void holdBack();
        bool catchUpAsked() const;
        void catchUp();
        // Kept only for what it may be asked for later (CaptureStream::setHeld).
        bool held() const;

      private:
        friend class FakeSoundServer;
        mutable std::mutex mutex_;
        CaptureRequest request_;
        CaptureCallbacks callbacks_;
        bool running_ = false;
        bool stopped_ = false;
        bool holdsBack_ = false;
        bool held_ = false;
        std::function<void()> reached_;
    };

    void setReachable(bool reachable);
    void addSource(const std::string& name, bool isMonitor = false,
                   const std::string& description = "");
    void removeSource(const std::string& name);    // its running streams fail
    void setDefaultSink(const std::string& sink);  // the monitor is "<sink>.monitor"
    void setDefaultSource(const std::string& source);
    // Starts of streams on `source` fail while set.
    void refuseStarts(const std::string& source, bool refuse);
    // While held, every start waits at the gate; release() lets them go on.
    void holdStarts();
    void releaseStarts();
    bool waitForHeldStarts(int count, int timeoutMillis = 5000);
    // The next stop of any stream waits until releaseStop(); waitForHeldStop() sees it there.
    void holdNextStop();
    void releaseStop();
    bool waitForHeldStop(int timeoutMillis = 5000);

    // Streams made so far on `source`, oldest first.
    std::vector<std::shared_ptr<Stream>> streams(const std::string& source) const;
    std::shared_ptr<Stream> latest(const std::string& source) const;
    int computerAudioQueries() const;

    SoundStatus computerAudioSource(std::string& monitor, std::string& error) override;
    SoundStatus listSources(std::vector<SoundSource>& sources, std::string& defaultSource,
                            std::string& error) override;
    std::unique_ptr<CaptureStream> makeCapture(const CaptureRequest& request,
                                               CaptureCallbacks callbacks, SoundStatus& status,
                                               std::string& error) override;
    SoundStatus listRecordingClients(std::vector<RecordingClient>& clients,
                                     std::string& error) override;
    void setRecordingClients(std::vector<RecordingClient> clients);
    // The handler runs on the thread that changed the fake, after the change.
    std::unique_ptr<SoundWatch> watchChanges(std::function<void()> changed) override;

  private:
    class Watch;
    void announce();
    class Handle;
    bool start(const std::shared_ptr<Stream>& stream, std::string& error);
    void stopGate();

    mutable std::mutex mutex_;
    std::condition_variable gate_;
    bool reachable_ = true;
    bool holding_ = false;
    bool holdStop_ = false, stopHeld_ = false, stopReleased_ = false;
    int held_ = 0;
    int queries_ = 0;
    std::vector<SoundSource> sources_;
    std::vector<RecordingClient> recordingClients_;
    std::string defaultSink_, defaultSource_;
    std::map<std::string, bool> refused_;
    std::map<std::string, std::vector<std::shared_ptr<Stream>>> streams_;
    std::mutex watchMutex_;  // held while handlers run, so a removed watch is never called
    std::map<int, std::function<void()>> watches_;
    int nextWatch_ = 0;
};

}  // namespace platform
