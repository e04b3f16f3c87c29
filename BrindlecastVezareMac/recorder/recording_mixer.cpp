/*
 * Mixes two raw tracks of 32-bit float samples into one encoded audio file, evening out the
 * loudness of each. combineTracks reads every track twice: a first pass measures block levels,
 * from which a smooth gain envelope is computed, and a second applies the envelopes while mixing.
 * The second pass runs on its own thread and hands chunks through a small pipe to the calling
 * thread, which encodes them. A failure on either side ends both, and the thread is joined before
 * the result is returned.
 */
#include "BrindlecastVezareMac/recorder/recording_mixer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace bv::RecordingMixer {
namespace {

// A read-only file that always closes, ignoring the close's error.
class TrackFile {
  public:
    TrackFile() = default;
    ~TrackFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    TrackFile(const TrackFile&) = delete;
    TrackFile& operator=(const TrackFile&) = delete;

    Status open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Failure::system(systemErrorText("Could not open " + path, errno));
        return success();
    }

    // Reads up to `size` bytes, looping until the full count or the end of the file, so a
    // short read never shifts the samples that follow.
    Outcome<size_t> read(uint8_t* into, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd_, into + done, size - done);
            // The end of the file is no error: the caller gets the smaller count, and 0 once
            // nothing is left.
            if (n == 0) break;
            if (n < 0) {
                // A signal interrupted the call before it read anything, so it is tried again.
                if (errno == EINTR) continue;
                return Failure::system(systemErrorText("Could not read " + path_, errno));
            }
            done += static_cast<size_t>(n);
        }
        return done;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

inline float sampleAt(const uint8_t* bytes, size_t index) {
    float value;
    // The buffer holds plain bytes, and copying avoids reading them through a float pointer.
    std::memcpy(&value, bytes + index * 4, 4);
    // NaN and infinity become silence; one of them would otherwise spoil the level of its whole
    // block and the gains around it.
    return std::isfinite(value) ? value : 0.0f;
}

}  // namespace

// Gives one RMS level per block, in file order. A shorter last block is averaged over its own
// samples, so it does not look quieter than it is.
Outcome<std::vector<float>> blockLevels(const std::string& path) {
    TrackFile file;
    if (Status opened = file.open(path); !opened) return opened.failure();
    std::vector<uint8_t> block(kBlockBytes);
    std::vector<float> levels;
    for (;;) {
        Outcome<size_t> got = file.read(block.data(), block.size());
        if (!got) return got.failure();
        // Less than one whole sample is left, which also covers the end of the file.
        if (got.value() < 4) break;
        const size_t count = got.value() / 4;
        double sum = 0.0;
        for (size_t i = 0; i < count; ++i) {
            const double x = sampleAt(block.data(), i);
            sum += x * x;
        }
        levels.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(count))));
    }
    return levels;
}

std::vector<float> audibleGains(const std::vector<StageGain>& stage, size_t index, size_t radius) {
    std::vector<float> gains;
    // Must come first, since size() - 1 below would wrap around for an empty vector.
    if (stage.empty()) return gains;
    // The window is cut off at both ends: index 1 with radius 3 in 10 blocks covers 0 to 4. The
    // comparison keeps the unsigned subtraction from wrapping.
    const size_t first = index > radius ? index - radius : 0;
    const size_t last = std::min(index + radius, stage.size() - 1);
    for (size_t j = first; j <= last; ++j)
        if (stage[j]) gains.push_back(*stage[j]);
    return gains;
}

// Works in three steps: a gain that brings each audible block to the target level, the minimum
// over its neighbours, then the mean over a window. The minimum lowers the gain ahead of a loud
// block, and the mean turns the steps into slopes.
std::vector<float> loudnessGains(const std::vector<float>& levels) {
    const size_t n = levels.size();
    std::vector<StageGain> one(n), two(n);
    for (size_t i = 0; i < n; ++i) {
        const float r = levels[i];
        // Blocks under the threshold get no gain at all, so silence and faint noise are not raised
        // to the target.
        if (r >= kSilenceThreshold) one[i] = std::min(kMaxGain, std::max(kMinGain, kTargetRms / r));
    }
    for (size_t i = 0; i < n; ++i) {
        if (!one[i]) continue;
        const std::vector<float> near = audibleGains(one, i, kMinimumRadius);
        // The window holds at least the block's own gain, so there is a minimum to dereference.
        // With a radius of 1, gains of 4, 2 and 3 all become 2.
        two[i] = *std::min_element(near.begin(), near.end());
    }
    std::vector<float> envelope(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float> near = audibleGains(two, i, kMeanRadius);
        // A block with no audible neighbour in reach keeps gain 1. A silent block near audible
        // ones takes their mean, so the gain does not jump where sound starts.
        if (near.empty()) continue;
        float sum = 0.0f;
        for (float g : near) sum += g;
        envelope[i] = sum / static_cast<float>(near.size());
    }
    return envelope;
}

// Interpolates between block centres, which lie 24000 frames apart from frame 12000 on. Frame
// 30000 gives x = 0.75, so a quarter of the first gain and three quarters of the second.
float gainAt(const std::vector<float>& envelope, int64_t frame) {
    const size_t n = envelope.size();
    if (n == 0) return 1.0f;
    const double x = (static_cast<double>(frame) - 12000.0) / 24000.0;
    if (x <= 0.0) return envelope[0];
    const auto k = static_cast<size_t>(x);
    // Past the last centre its gain holds, which also keeps k + 1 inside the vector.
    if (k >= n - 1) return envelope[n - 1];
    const auto t = static_cast<float>(x - static_cast<double>(k));
    return ((envelope[k + 1] - envelope[k]) * t) + envelope[k];
}

void mixChunk(const uint8_t* microphone, size_t microphoneBytes, const uint8_t* application,
              size_t applicationBytes, size_t frames, int64_t firstFrame,
              const std::vector<float>& microphoneGains, const std::vector<float>& applicationGains,
              float* output) {
    const size_t micFrames = microphoneBytes / 4;
    const size_t appFrames = applicationBytes / 4;
    for (size_t i = 0; i < frames; ++i) {
        const int64_t at = firstFrame + static_cast<int64_t>(i);
        // The shorter track is filled up with silence.
        const float m = i < micFrames ? sampleAt(microphone, i) : 0.0f;
        const float a = i < appFrames ? sampleAt(application, i) : 0.0f;
        const float mixed = m * gainAt(microphoneGains, at) + a * gainAt(applicationGains, at);
        // tanh keeps the sum of two raised tracks within -1 to 1 by bending peaks instead of
        // cutting them: 2 becomes about 0.96.
        output[i] = std::tanh(mixed * kDrive);
    }
}

namespace {

// Mixed chunks on their way from the mixing thread to the encoding thread. A few chunks at
// most are in flight, so memory stays flat; the encoder, the slowest step, never waits for the
// reading and mixing.
class ChunkPipe {
  public:
    static constexpr size_t kDepth = 4;

    ChunkPipe() {
        // All buffers are allocated here and then go round: take, put, next, recycle. Running out
        // of free ones is what holds the mixing thread back.
        for (size_t i = 0; i < kDepth; ++i) free_.emplace_back(kChunkFrames);
    }

    // Mixing side: an empty chunk to fill, or none when the encoder gave up.
    std::optional<std::vector<float>> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Cancelling has to wake this wait too, because an encoder that gave up recycles no more
        // chunks.
        changed_.wait(lock, [&] { return cancelled_ || !free_.empty(); });
        if (cancelled_) return std::nullopt;
        std::vector<float> chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
    }
    void put(std::vector<float> chunk, size_t frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back({std::move(chunk), frames});
        changed_.notify_all();
    }
    void finish(std::optional<Failure> failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        failure_ = std::move(failure);
        changed_.notify_all();
    }

    // Encoding side: the next mixed chunk, or none at the end.
    std::optional<std::pair<std::vector<float>, size_t>> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || !ready_.empty(); });
        // Tested after the wait instead of finished_, so chunks queued before the finish are still
        // handed out.
        if (ready_.empty()) return std::nullopt;
        auto chunk = std::move(ready_.front());
        ready_.pop_front();
        return chunk;
    }
    void recycle(std::vector<float> chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(chunk));
        changed_.notify_all();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    std::optional<Failure> failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<float>> free_;
    std::deque<std::pair<std::vector<float>, size_t>> ready_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::optional<Failure> failure_;
};

// Reads both tracks chunk by chunk and mixes them into the pipe, until the end, an error or a
// cancel.
void mixInto(ChunkPipe& pipe, TrackFile& mic, TrackFile& app, const std::vector<float>& micGains,
             const std::vector<float>& appGains) {
    std::vector<uint8_t> micChunk(kChunkBytes), appChunk(kChunkBytes);
    int64_t offset = 0;
    for (;;) {
        // A read comes up short only at the end of a track, so both tracks stay aligned from chunk
        // to chunk.
        Outcome<size_t> m = mic.read(micChunk.data(), kChunkBytes);
        if (!m) return pipe.finish(m.failure());
        Outcome<size_t> a = app.read(appChunk.data(), kChunkBytes);
        if (!a) return pipe.finish(a.failure());
        if (m.value() == 0 && a.value() == 0) return pipe.finish(std::nullopt);
        // The longer track sets the length, so the mix runs to the end of both.
        const size_t frames = std::max(m.value(), a.value()) / 4;
        if (frames == 0) continue;  // a last pair of 1 to 3 bytes adds nothing
        std::optional<std::vector<float>> chunk = pipe.take();
        if (!chunk) return;
        mixChunk(micChunk.data(), m.value(), appChunk.data(), a.value(), frames, offset, micGains,
                 appGains, chunk->data());
        pipe.put(std::move(*chunk), frames);
        // Counts frames from the start of the tracks, the position gainAt needs to find its place
        // in the envelope.
        offset += static_cast<int64_t>(frames);
    }
}

}  // namespace

Status combineTracks(const std::string& microphone, const std::string& application,
                     const std::string& output, const platform::AudioFileWriterFactory& writers) {
    TrackFile mic, app;
    if (Status s = mic.open(microphone); !s) return s;
    if (Status s = app.open(application); !s) return s;

    // The two level passes are independent: the computer-audio track is read meanwhile.
    std::optional<Outcome<std::vector<float>>> appLevels;
    // blockLevels opens the path itself, so the two files opened above still stand at their start
    // for the mixing.
    std::thread appPass([&] { appLevels = blockLevels(application); });
    Outcome<std::vector<float>> micLevels = blockLevels(microphone);
    // Joined before any return, since destroying a running std::thread ends the program, and
    // appLevels is set only by then.
    appPass.join();
    if (!micLevels) return micLevels.failure();
    if (!*appLevels) return appLevels->failure();
    const std::vector<float> micGains = loudnessGains(micLevels.value());
    const std::vector<float> appGains = loudnessGains(appLevels->value());

    std::string error;
    std::unique_ptr<platform::AudioFileWriter> writer =
        writers(output, platform::AudioFileSettings{}, error);
    if (!writer) return Failure::system(error);

    ChunkPipe pipe;
    std::thread mixer([&] { mixInto(pipe, mic, app, micGains, appGains); });
    std::optional<Failure> writeFailure;
    while (auto chunk = pipe.next()) {
        if (!writer->write(chunk->first.data(), chunk->second, error)) {
            writeFailure = Failure::system(error);
            // Frees a mixing thread that waits for an empty chunk, so the join below can return.
            pipe.cancel();
            break;
        }
        pipe.recycle(std::move(chunk->first));
    }
    // The thread uses the pipe, the files and the gains by reference, so it has to end before they
    // go out of scope.
    mixer.join();
    if (writeFailure) return *writeFailure;
    // After a read error the chunks mixed so far have been written, but the call still fails.
    if (std::optional<Failure> readFailure = pipe.failure()) return *readFailure;
    // Reached only when all was read and written; after an earlier failure the writer is dropped
    // without finish.
    if (!writer->finish(error)) return Failure::system(error);
    return success();
}

}  // namespace bv::RecordingMixer
