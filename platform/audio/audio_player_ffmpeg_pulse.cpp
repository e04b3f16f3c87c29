#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/audio_player.h"
#include "platform/audio/ffmpeg_memory_input.h"

namespace platform {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

// The decoder: the first audio stream of the bytes, as interleaved float at its own rate.
class Decoder {
  public:
    ~Decoder() {
        swr_free(&resampler_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);  // before the input it reads
        input_.reset();
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    bool open(std::vector<uint8_t> bytes, std::string& error) {
        bytes_ = std::move(bytes);
        input_.emplace(bytes_, kIoBufferSize);
        format_ = avformat_alloc_context();
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!input_->context() || !format_ || !frame_ || !packet_)
            return fail(error, "Out of memory");
        format_->pb = input_->context();
        if (avformat_open_input(&format_, nullptr, nullptr, nullptr) < 0) {
            format_ = nullptr;  // freed by the failed open
            return fail(error, "The recording is not audio that can be played");
        }
        // MPEG-4 and WAV headers tell the codec, rate and channels; only a stream whose header
        // leaves them open is read ahead to find them (reading ahead delays the first sound).
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec || format_->streams[stream_]->codecpar->sample_rate <= 0 ||
            format_->streams[stream_]->codecpar->ch_layout.nb_channels <= 0) {
            if (avformat_find_stream_info(format_, nullptr) < 0)
                return fail(error, "Unreadable audio");
            stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        }
        if (stream_ < 0 || !codec) return fail(error, "The recording holds no audio");
        codec_ = avcodec_alloc_context3(codec);
        if (!codec_ ||
            avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar) < 0 ||
            avcodec_open2(codec_, codec, nullptr) < 0)
            return fail(error, "The audio cannot be decoded");
        rate_ = codec_->sample_rate;
        channels_ = std::clamp(codec_->ch_layout.nb_channels, 1, 2);
        AVChannelLayout out{};
        av_channel_layout_default(&out, channels_);
        if (swr_alloc_set_opts2(&resampler_, &out, AV_SAMPLE_FMT_FLT, rate_, &codec_->ch_layout,
                                codec_->sample_fmt, rate_, 0, nullptr) < 0 ||
            swr_init(resampler_) < 0)
            return fail(error, "The audio cannot be converted");
        duration_ = lengthOf(format_, format_->streams[stream_]);
        return rate_ > 0;
    }

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    double duration() const { return duration_; }

    // Appends the next decoded samples; false at the end or on an error.
    bool next(std::vector<float>& out) {
        for (;;) {
            const int received = avcodec_receive_frame(codec_, frame_);
            if (received == 0) {
                convert(out);
                return true;
            }
            if (received == AVERROR_EOF) return false;
            if (received != AVERROR(EAGAIN)) return false;
            const int read = av_read_frame(format_, packet_);
            if (read < 0) {
                avcodec_send_packet(codec_, nullptr);  // drain what the decoder holds
                continue;
            }
            if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
        }
    }

    // Moves to a key point at or before `seconds`; returns the sample count from there to it.
    int64_t seek(double seconds) {
        const AVStream* stream = format_->streams[stream_];
        const auto target = static_cast<int64_t>(seconds / av_q2d(stream->time_base));
        av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(codec_);
        swr_init(resampler_);
        skipUntil_ = static_cast<int64_t>(std::llround(seconds * rate_));
        return skipUntil_;
    }

  private:
    static double lengthOf(const AVFormatContext* format, const AVStream* stream) {
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return static_cast<double>(format->duration) / AV_TIME_BASE;
        return 0;
    }

    // Converts the frame, leaving out what lies before a seek's target.
    void convert(std::vector<float>& out) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(frame_->nb_samples) * channels_);
        uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data() + at)};
        const int made =
            swr_convert(resampler_, planes, frame_->nb_samples,
                        const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
        out.resize(at + static_cast<size_t>(std::max(made, 0)) * channels_);
        if (skipUntil_ < 0) return;
        const AVStream* stream = format_->streams[stream_];
        const int64_t start = frame_->pts == AV_NOPTS_VALUE
                                  ? skipUntil_
                                  : static_cast<int64_t>(std::llround(
                                        frame_->pts * av_q2d(stream->time_base) * rate_));
        const int64_t drop = std::clamp<int64_t>(skipUntil_ - start, 0, std::max(made, 0));
        out.erase(out.begin() + static_cast<long>(at),
                  out.begin() + static_cast<long>(at + drop * channels_));
        if (drop < made) skipUntil_ = -1;
    }

    bool fail(std::string& error, const char* text) {
        error = text;
        return false;
    }

    std::vector<uint8_t> bytes_;
    std::optional<FfmpegMemoryInput> input_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int stream_ = -1;
    int rate_ = 0;
    int channels_ = 1;
    double duration_ = 0;
    int64_t skipUntil_ = -1;
};

// Plays on a thread of its own, which alone touches the decoder and the playback stream.
class PulseAudioPlayer final : public AudioPlayer {
  public:
    explicit PulseAudioPlayer(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

    ~PulseAudioPlayer() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
    }

    bool play() override {
        if (!stream_ && !connect()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        if (atEnd_) {
            atEnd_ = false;
            seekTo_ = 0;
        }
        playing_ = true;
        wake_.notify_all();
        return true;
    }

    void pause() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!playing_) return;
        playing_ = false;
        wake_.notify_all();
        // What was sent but not yet heard is dropped; the position is where hearing stopped.
        idle_.wait(lock, [this] { return resting_ || !thread_.joinable(); });
    }

    bool isPlaying() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return playing_;
    }

    double currentTime() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seekTo_) return *seekTo_;
        return std::clamp(heard_, 0.0, decoder_->duration());
    }

    void setCurrentTime(double seconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seekTo_ = std::clamp(seconds, 0.0, decoder_->duration());
        atEnd_ = false;
        wake_.notify_all();
    }

    double duration() const override { return decoder_->duration(); }
    void setVolume(float volume) override { volume_.store(volume); }

  private:
    bool connect() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(decoder_->rate()),
                            static_cast<uint8_t>(decoder_->channels())};
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        // A short buffer, so that pause, seek and volume are heard at once.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
        int error = 0;
        stream_ = pa_simple_new(nullptr, "Brindlecast Vezare", PA_STREAM_PLAYBACK, nullptr,
                                "Recording", &spec, nullptr, &attr, &error);
        return stream_ != nullptr;
    }

    // Waits while paused; applies a seek; plays the next piece; at the end, drains and stops.
    void run() {
        std::vector<float> piece;
        int64_t written = 0;  // samples per channel sent since the last seek or start
        double base = 0;      // the position of the first of them
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!playing_ && !ending_) {
                const bool ended = atEnd_;
                lock.unlock();
                // Hearing stops at the flush: the position is taken just before it (the one
                // taken at the last write is behind by what played since). At the end, all
                // was heard and the position is already the end.
                if (!ended) updateHeard(base, written);
                pa_simple_flush(stream_, nullptr);
                lock.lock();
                base = heard_;
                written = 0;
                resting_ = true;
                idle_.notify_all();
                wake_.wait(lock, [this] { return playing_ || ending_; });
                resting_ = false;
                if (!seekTo_) seekTo_ = base;  // resume exactly where hearing stopped
            }
            if (ending_) return;
            std::optional<double> seek = seekTo_;
            seekTo_.reset();
            // Taken over as the position at once: until the seek is applied, the position
            // heard before it would show again.
            if (seek) heard_ = *seek;
            lock.unlock();
            if (seek) {
                pa_simple_flush(stream_, nullptr);
                decoder_->seek(*seek);
                base = *seek;
                written = 0;
            }
            piece.clear();
            if (!decoder_->next(piece)) {
                pa_simple_drain(stream_, nullptr);
                std::lock_guard<std::mutex> end(mutex_);
                if (!seekTo_) {
                    heard_ = decoder_->duration();
                    playing_ = false;
                    atEnd_ = true;
                }
                continue;
            }
            const float gain = volume_.load();
            if (gain != 1.0f)
                for (float& s : piece) s *= gain;
            if (pa_simple_write(stream_, piece.data(), piece.size() * sizeof(float), nullptr) < 0) {
                std::lock_guard<std::mutex> end(mutex_);
                playing_ = false;
                continue;
            }
            written += static_cast<int64_t>(piece.size()) / decoder_->channels();
            updateHeard(base, written);
        }
    }

    // The position heard now: what was sent since `base`, less what the server still holds
    // (its buffer and the output's own latency). Right after a seek or a resume the output may
    // still be playing what it held before, or silence: then nothing from `base` on has been
    // heard yet and the position is `base`, never behind it. Unchanged when the server gives
    // no latency (a lost connection): a guess would be worse than the last known position.
    void updateHeard(double base, int64_t written) {
        if (written <= 0) return;
        int error = 0;
        const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
        if (latency == static_cast<pa_usec_t>(-1)) return;
        setHeard(std::max(base, base + static_cast<double>(written) / decoder_->rate() -
                                    static_cast<double>(latency) / 1e6));
    }

    void setHeard(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_ = std::max(seconds, 0.0);
    }

    std::unique_ptr<Decoder> decoder_;
    pa_simple* stream_ = nullptr;
    std::atomic<float> volume_{1.0f};
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    bool playing_ = false, ending_ = false, resting_ = false, atEnd_ = false;
    std::optional<double> seekTo_;
    double heard_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioPlayer> makeAudioPlayer(std::vector<uint8_t> bytes, std::string& error) {
    auto decoder = std::make_unique<Decoder>();
    if (!decoder->open(std::move(bytes), error)) return nullptr;
    return std::make_unique<PulseAudioPlayer>(std::move(decoder));
}

}  // namespace platform
