#include "app/recorder/capture/recording_mixer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "p2p/base/work_queue.h"

namespace bv::RecordingMixer {
namespace {

// A read-only file that always closes, ignoring the close's error.
class TrackFile {
  public:
    TrackFile() = default;
    ~TrackFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    TrackFile(const TrackFile&) = delete;
    TrackFile& operator=(const TrackFile&) = delete;

    Status open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Failure::systemError("Could not open " + path, errno);
        return success();
    }

    // Reads up to `size` bytes, looping until the full count or the end of the file, so a
    // short read never shifts the samples that follow.
    Outcome<size_t> read(uint8_t* into, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd_, into + done, size - done);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return Failure::systemError("Could not read " + path_, errno);
            }
            done += static_cast<size_t>(n);
        }
        return done;
    }

    // Reads up to `size` bytes from byte `offset` on, without moving the handle; any number of
    // threads may do so at once.
    Outcome<size_t> readAt(uint8_t* into, size_t size, int64_t offset) const {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, into + done, size - done, offset + int64_t(done));
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return Failure::systemError("Could not read " + path_, errno);
            }
            done += static_cast<size_t>(n);
        }
        return done;
    }

    Outcome<int64_t> size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Failure::systemError("Could not read " + path_, errno);
        return int64_t(st.st_size);
    }

  private:
    int fd_ = -1;
    std::string path_;
};

inline float sampleAt(const uint8_t* bytes, size_t index) {
    float value;
    std::memcpy(&value, bytes + index * 4, 4);
    return std::isfinite(value) ? value : 0.0f;
}

}  // namespace

namespace {

// The RMS of one block of `bytes` bytes (at least 4), summed in double precision.
float blockLevel(const uint8_t* block, size_t bytes) {
    const size_t count = bytes / 4;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = sampleAt(block, i);
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

// The block levels of two tracks of known lengths on `threads` threads, each thread taking a
// run of blocks of each: the same values as blockLevels, as every block is read and summed on
// its own. The first error met, the microphone's before the computer audio's, is passed on.
Status blockLevelsInParallel(const TrackFile& mic, int64_t micBytes, const TrackFile& app,
                             int64_t appBytes, size_t threads, std::vector<float>& micLevels,
                             std::vector<float>& appLevels) {
    struct Track {
        const TrackFile& file;
        int64_t bytes;
        std::vector<float>& levels;
    };
    Track tracks[2] = {{mic, micBytes, micLevels}, {app, appBytes, appLevels}};
    for (Track& t : tracks) {
        const auto whole = size_t(t.bytes / int64_t(kBlockBytes));
        t.levels.assign(whole + (t.bytes % int64_t(kBlockBytes) >= 4 ? 1 : 0), 0.0f);
    }
    std::vector<std::optional<Failure>> failures(2 * threads);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            std::vector<uint8_t> block(kBlockBytes);
            for (size_t k = 0; k < 2; ++k) {
                Track& t = tracks[k];
                const size_t n = t.levels.size();
                for (size_t b = n * w / threads; b < n * (w + 1) / threads; ++b) {
                    Outcome<size_t> got =
                        t.file.readAt(block.data(), kBlockBytes, int64_t(b * kBlockBytes));
                    if (!got) {
                        failures[k * threads + w] = got.failure();
                        break;
                    }
                    t.levels[b] = blockLevel(block.data(), got.value());
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (std::optional<Failure>& failure : failures)
        if (failure) return *failure;
    return success();
}

}  // namespace

Outcome<std::vector<float>> blockLevels(const std::string& path) {
    TrackFile file;
    if (Status opened = file.open(path); !opened) return opened.failure();
    std::vector<uint8_t> block(kBlockBytes);
    std::vector<float> levels;
    for (;;) {
        Outcome<size_t> got = file.read(block.data(), block.size());
        if (!got) return got.failure();
        if (got.value() < 4) break;
        levels.push_back(blockLevel(block.data(), got.value()));
    }
    return levels;
}

std::vector<float> audibleGains(const std::vector<StageGain>& stage, size_t index, size_t radius) {
    std::vector<float> gains;
    if (stage.empty()) return gains;
    const size_t first = index > radius ? index - radius : 0;
    const size_t last = std::min(index + radius, stage.size() - 1);
    for (size_t j = first; j <= last; ++j)
        if (stage[j]) gains.push_back(*stage[j]);
    return gains;
}

std::vector<float> loudnessGains(const std::vector<float>& levels) {
    const size_t n = levels.size();
    std::vector<StageGain> one(n), two(n);
    for (size_t i = 0; i < n; ++i) {
        const float r = levels[i];
        if (r >= kSilenceThreshold) one[i] = std::min(kMaxGain, std::max(kMinGain, kTargetRms / r));
    }
    for (size_t i = 0; i < n; ++i) {
        if (!one[i]) continue;
        const std::vector<float> near = audibleGains(one, i, kMinimumRadius);
        two[i] = *std::min_element(near.begin(), near.end());
    }
    std::vector<float> envelope(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float> near = audibleGains(two, i, kMeanRadius);
        if (near.empty()) continue;
        float sum = 0.0f;
        for (float g : near) sum += g;
        envelope[i] = sum / static_cast<float>(near.size());
    }
    return envelope;
}

float gainAt(const std::vector<float>& envelope, int64_t frame) {
    const size_t n = envelope.size();
    if (n == 0) return 1.0f;
    const double x = (static_cast<double>(frame) - 12000.0) / 24000.0;
    if (x <= 0.0) return envelope[0];
    const auto k = static_cast<size_t>(x);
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
        const float m = i < micFrames ? sampleAt(microphone, i) : 0.0f;
        const float a = i < appFrames ? sampleAt(application, i) : 0.0f;
        const float mixed = m * gainAt(microphoneGains, at) + a * gainAt(applicationGains, at);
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
        for (size_t i = 0; i < kDepth; ++i) free_.push(std::vector<float>(kChunkFrames));
    }

    // Mixing side: an empty chunk to fill, or none when the encoder gave up.
    std::optional<std::vector<float>> take() { return free_.pop(); }
    void put(std::vector<float> chunk, size_t frames) { ready_.push({std::move(chunk), frames}); }
    void finish(std::optional<Failure> failure) {
        failure_ = std::move(failure);
        ready_.stop();
    }

    // Encoding side: the next mixed chunk, or none at the end.
    std::optional<std::pair<std::vector<float>, size_t>> next() { return ready_.pop(); }
    void recycle(std::vector<float> chunk) { free_.push(std::move(chunk)); }
    void cancel() { free_.cancel(); }
    // Only once the mixing thread has ended.
    const std::optional<Failure>& failure() const { return failure_; }

  private:
    libvell::WorkQueue<std::vector<float>> free_;
    libvell::WorkQueue<std::pair<std::vector<float>, size_t>> ready_;
    std::optional<Failure> failure_;
};

// Reads both tracks chunk by chunk and mixes them into the pipe, until the end, an error or a
// cancel.
void mixInto(ChunkPipe& pipe, TrackFile& mic, TrackFile& app, const std::vector<float>& micGains,
             const std::vector<float>& appGains) {
    std::vector<uint8_t> micChunk(kChunkBytes), appChunk(kChunkBytes);
    int64_t offset = 0;
    for (;;) {
        Outcome<size_t> m = mic.read(micChunk.data(), kChunkBytes);
        if (!m) return pipe.finish(m.failure());
        Outcome<size_t> a = app.read(appChunk.data(), kChunkBytes);
        if (!a) return pipe.finish(a.failure());
        if (m.value() == 0 && a.value() == 0) return pipe.finish(std::nullopt);
        const size_t frames = std::max(m.value(), a.value()) / 4;
        if (frames == 0) continue;  // a last pair of 1 to 3 bytes adds nothing
        std::optional<std::vector<float>> chunk = pipe.take();
        if (!chunk) return;
        mixChunk(micChunk.data(), m.value(), appChunk.data(), a.value(), frames, offset, micGains,
                 appGains, chunk->data());
        pipe.put(std::move(*chunk), frames);
        offset += static_cast<int64_t>(frames);
    }
}

// The encoded packets of one piece, kept in an unnamed temporary file beside the output until
// the piece's turn to be written comes: the pieces encoded ahead of the file then cost no
// memory, however many there are and however long. The file goes with the last handle on it.
class PieceSpill {
  public:
    PieceSpill() = default;
    ~PieceSpill() {
        if (fd_ >= 0) ::close(fd_);
    }
    PieceSpill(const PieceSpill&) = delete;
    PieceSpill& operator=(const PieceSpill&) = delete;

    Status open(const std::string& folder) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a named one, unlinked at once.
            std::string name = folder + "/.mixdown-XXXXXX";
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(name.c_str());
        }
        if (fd_ < 0) return Failure::systemError("Could not create a file in " + folder, errno);
        return success();
    }

    // Appends the packets: per packet its stamp, duration and size, then its bytes.
    Status append(const platform::AacPackets& packets) {
        scratch_.clear();
        size_t at = 0;
        for (const platform::AacPackets::Packet& p : packets.packets) {
            const auto* header = reinterpret_cast<const uint8_t*>(&p);
            scratch_.insert(scratch_.end(), header, header + sizeof p);
            scratch_.insert(scratch_.end(), packets.bytes.begin() + ptrdiff_t(at),
                            packets.bytes.begin() + ptrdiff_t(at + p.size));
            at += p.size;
        }
        for (size_t done = 0; done < scratch_.size();) {
            const ssize_t n = ::write(fd_, scratch_.data() + done, scratch_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Failure::systemError("Could not write the mixdown", errno);
            done += size_t(n);
        }
        written_ += int64_t(scratch_.size());
        return success();
    }

    // Reads the packets back in order, a batch of about `batchBytes` bytes at a time, into
    // `into`; false at the end.
    Outcome<bool> readBack(platform::AacPackets& into, size_t batchBytes = 65536) {
        into.clear();
        while (into.bytes.size() < batchBytes && readAt_ < written_) {
            platform::AacPackets::Packet p;
            Outcome<size_t> got = fill(&p, sizeof p);
            if (!got) return got.failure();
            const size_t from = into.bytes.size();
            into.bytes.resize(from + p.size);
            Outcome<size_t> bytes = fill(into.bytes.data() + from, p.size);
            if (!bytes) return bytes.failure();
            into.packets.push_back(p);
        }
        return !into.empty();
    }

  private:
    Outcome<size_t> fill(void* into, size_t size) {
        auto* out = static_cast<uint8_t*>(into);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, out + done, size - done, readAt_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Failure::systemError("Could not read the mixdown back", errno);
            if (n == 0) return Failure::system("Could not read the mixdown back: it ended early");
            done += size_t(n);
            readAt_ += n;
        }
        return done;
    }

    int fd_ = -1;
    int64_t written_ = 0, readAt_ = 0;
    std::vector<uint8_t> scratch_;
};

// The pieces of a long session on their way from the encoding threads to the file, in order.
// A thread starts a piece only while fewer than `window` pieces wait to be written, so the
// temporary files stay few however long the session.
class PieceQueue {
  public:
    PieceQueue(size_t count, size_t window) : done_(count), window_(window) {}

    // Encoding side: the next piece to encode, or none when all are taken or the work stopped.
    std::optional<size_t> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(
            lock, [&] { return failure_ || next_ == done_.size() || next_ < written_ + window_; });
        if (failure_ || next_ == done_.size()) return std::nullopt;
        return next_++;
    }
    void put(size_t index, std::unique_ptr<PieceSpill> packets) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[index] = std::move(packets);
        changed_.notify_all();
    }
    // The first failure stops the work; later ones are not reported.
    void fail(Failure failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::move(failure);
        changed_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_.has_value();
    }

    // Writing side: piece `index` once encoded, or none when the work stopped.
    std::unique_ptr<PieceSpill> next(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || done_[index]; });
        if (failure_) return nullptr;
        return std::move(done_[index]);
    }
    // Writing side: piece `index` is in the file.
    void written(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = index + 1;
        changed_.notify_all();
    }
    std::optional<Failure> failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<PieceSpill>> done_;
    const size_t window_;
    size_t next_ = 0, written_ = 0;
    std::optional<Failure> failure_;
};

struct Session {
    const TrackFile& mic;
    const TrackFile& app;
    int64_t micBytes, appBytes, frames;
    const std::vector<float>& micGains;
    const std::vector<float>& appGains;
};

// Reads up to `size` bytes of a track from `offset`, none past its end.
Outcome<size_t> readTrack(const TrackFile& file, int64_t length, uint8_t* into, size_t size,
                          int64_t offset) {
    if (offset >= length) return size_t(0);
    return file.readAt(into, std::min<size_t>(size, size_t(length - offset)), offset);
}

// Mixes and encodes the frames [begin, end) of the session into its packets, kept in a
// temporary file in `folder` as they come out of the encoder. None when another piece failed.
Outcome<std::unique_ptr<PieceSpill>> encodePiece(const Session& s, const PieceOptions& options,
                                                 int64_t begin, int64_t end,
                                                 const std::string& folder, PieceQueue& queue) {
    auto spill = std::make_unique<PieceSpill>();
    if (Status opened = spill->open(folder); !opened) return opened.failure();
    platform::ErrorReport error;
    std::unique_ptr<platform::AacPieceEncoder> encoder =
        options.pieces(platform::AudioFileSettings{}, begin, end, s.frames, error);
    if (!encoder) return Failure::system(error.text, error.code);
    std::vector<uint8_t> micChunk(kChunkBytes), appChunk(kChunkBytes);
    std::vector<float> mixed(kChunkFrames);
    for (int64_t at = encoder->inputBegin(); at < encoder->inputEnd();) {
        if (queue.failed()) return std::unique_ptr<PieceSpill>();  // another piece failed
        const size_t frames = size_t(std::min<int64_t>(kChunkFrames, encoder->inputEnd() - at));
        Outcome<size_t> m = readTrack(s.mic, s.micBytes, micChunk.data(), frames * 4, at * 4);
        if (!m) return m.failure();
        Outcome<size_t> a = readTrack(s.app, s.appBytes, appChunk.data(), frames * 4, at * 4);
        if (!a) return a.failure();
        mixChunk(micChunk.data(), m.value(), appChunk.data(), a.value(), frames, at, s.micGains,
                 s.appGains, mixed.data());
        if (!encoder->write(mixed.data(), frames, error))
            return Failure::system(error.text, error.code);
        if (Status kept = spill->append(encoder->takePackets()); !kept) return kept.failure();
        at += int64_t(frames);
    }
    if (!encoder->finish(error)) return Failure::system(error.text, error.code);
    if (Status kept = spill->append(encoder->takePackets()); !kept) return kept.failure();
    return spill;
}

// The folder of `path`, for its temporary files.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status combineInPieces(const Session& s, const std::string& output, const PieceOptions& options) {
    const int64_t unit = platform::kAacPieceAlignment;
    const size_t cores = options.threads > 0 ? options.threads : availableCores();
    // As many pieces per thread as keeps them within the longest length, then their length.
    const int64_t longest = std::max(unit, options.maxPieceFrames);
    const int64_t perThread =
        (s.frames + int64_t(cores) * longest - 1) / (int64_t(cores) * longest);
    int64_t pieceFrames =
        (s.frames + int64_t(cores) * perThread - 1) / (int64_t(cores) * perThread);
    const int64_t shortest = std::min(std::max(unit, options.minPieceFrames), longest);
    pieceFrames = std::clamp(pieceFrames, shortest, longest);
    pieceFrames = (pieceFrames + unit - 1) / unit * unit;
    const auto count = size_t((s.frames + pieceFrames - 1) / pieceFrames);
    const size_t threads = std::min(count, cores);

    platform::ErrorReport error;
    std::unique_ptr<platform::AacPacketFileWriter> file =
        options.files(output, platform::AudioFileSettings{}, error);
    if (!file) return Failure::system(error.text, error.code);

    const std::string folder = folderOf(output);
    PieceQueue queue(count, 2 * threads);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (std::optional<size_t> index = queue.take()) {
                const int64_t begin = int64_t(*index) * pieceFrames;
                const int64_t end = std::min(s.frames, begin + pieceFrames);
                Outcome<std::unique_ptr<PieceSpill>> packets =
                    encodePiece(s, options, begin, end, folder, queue);
                if (!packets) return queue.fail(packets.failure());
                if (!packets.value()) return;
                queue.put(*index, std::move(packets.value()));
            }
        });
    }
    platform::AacPackets batch;
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<PieceSpill> packets = queue.next(i);
        if (!packets) break;
        for (;;) {
            Outcome<bool> more = packets->readBack(batch);
            if (!more) {
                queue.fail(more.failure());
                break;
            }
            if (!more.value()) break;
            if (!file->write(batch, error)) {
                queue.fail(Failure::system(error.text, error.code));
                break;
            }
        }
        queue.written(i);
    }
    for (std::thread& worker : workers) worker.join();
    if (std::optional<Failure> failure = queue.failure()) return *failure;
    if (!file->finish(error)) return Failure::system(error.text, error.code);
    return success();
}

}  // namespace

size_t availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return size_t(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

Status combineTracks(const std::string& microphone, const std::string& application,
                     const std::string& output, const platform::AudioFileWriterFactory& writers,
                     const PieceOptions& pieces) {
    TrackFile mic, app;
    if (Status s = mic.open(microphone); !s) return s;
    if (Status s = app.open(application); !s) return s;

    Outcome<int64_t> micBytes = mic.size();
    if (!micBytes) return micBytes.failure();
    Outcome<int64_t> appBytes = app.size();
    if (!appBytes) return appBytes.failure();
    const int64_t frames = std::max(micBytes.value(), appBytes.value()) / 4;
    if (frames > pieces.singlePassFrames) {
        // A long session: its level passes run on every core too.
        std::vector<float> micLevels, appLevels;
        const size_t threads = pieces.threads > 0 ? pieces.threads : availableCores();
        if (Status s = blockLevelsInParallel(mic, micBytes.value(), app, appBytes.value(), threads,
                                             micLevels, appLevels);
            !s)
            return s;
        const std::vector<float> micGains = loudnessGains(micLevels);
        const std::vector<float> appGains = loudnessGains(appLevels);
        const Session session{mic,    app,      micBytes.value(), appBytes.value(),
                              frames, micGains, appGains};
        return combineInPieces(session, output, pieces);
    }

    // The two level passes are independent: the computer-audio track is read meanwhile.
    std::optional<Outcome<std::vector<float>>> appLevels;
    std::thread appPass([&] { appLevels = blockLevels(application); });
    Outcome<std::vector<float>> micLevels = blockLevels(microphone);
    appPass.join();
    if (!micLevels) return micLevels.failure();
    if (!*appLevels) return appLevels->failure();
    const std::vector<float> micGains = loudnessGains(micLevels.value());
    const std::vector<float> appGains = loudnessGains(appLevels->value());

    platform::ErrorReport error;
    std::unique_ptr<platform::AudioFileWriter> writer =
        writers(output, platform::AudioFileSettings{}, error);
    if (!writer) return Failure::system(error.text, error.code);

    ChunkPipe pipe;
    std::thread mixer([&] { mixInto(pipe, mic, app, micGains, appGains); });
    std::optional<Failure> writeFailure;
    while (auto chunk = pipe.next()) {
        if (!writer->write(chunk->first.data(), chunk->second, error)) {
            writeFailure = Failure::system(error.text, error.code);
            pipe.cancel();
            break;
        }
        pipe.recycle(std::move(chunk->first));
    }
    mixer.join();
    if (writeFailure) return *writeFailure;
    if (pipe.failure()) return *pipe.failure();
    if (!writer->finish(error)) return Failure::system(error.text, error.code);
    return success();
}

}  // namespace bv::RecordingMixer
