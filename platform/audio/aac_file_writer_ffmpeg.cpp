#include "platform/audio/aac_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform {
namespace {

// Packets a piece encoder encodes before the first one it keeps, and after the last one. Besides
// the previous block's samples and its window choice, the coder carries its bit-rate control and
// bit reservoir from packet to packet, and those settle slowly: after about ten seconds of the
// same audio two encoders started apart code the same packets. With a shorter lead a steady
// tone, where the coder's noise is lowest, still decodes measurably apart for a second or two.
// Past the end the coder needs a frame of look-ahead to choose the last kept packet's window.
constexpr int64_t kPrerollPackets = 500;
constexpr int64_t kPostrollPackets = 3;

// FFmpeg's own errors are tags far beyond errno's range; only an errno value is kept as a code.
ErrorReport avText(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::error_code system;
    if (code < 0 && code > -4096)
        system = std::error_code(AVUNERROR(code), std::generic_category());
    return {std::string(what) + ": " + text, system};
}

void quietLibraries() {
    // The encoder reports its statistics at the info level on standard error; keep it to errors.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
}

// libavcodec's AAC-LC encoder fed with frames of the stream from a given position: the frames
// are cut into the coder's frame size, stamped with their position, and every packet that
// comes out is handed to `sink`.
class AacEncoder {
  public:
    using Sink = std::function<bool(AVPacket*, ErrorReport& error)>;

    ~AacEncoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
    }

    bool open(const AudioFileSettings& settings, bool globalHeader, int64_t firstPts,
              ErrorReport& error) {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac) return fail(error, "The AAC encoder is not available");
        codec_ = avcodec_alloc_context3(aac);
        if (!codec_) return fail(error, "Out of memory");
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = settings.sampleRate;
        av_channel_layout_default(&codec_->ch_layout, settings.channels);
        codec_->bit_rate = settings.bitRate;
        codec_->profile = FF_PROFILE_AAC_LOW;
        codec_->time_base = AVRational{1, settings.sampleRate};
        if (globalHeader) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // One thread per encoder: the pieces are what runs in parallel.
        codec_->thread_count = 1;
        if (const int rc = avcodec_open2(codec_, aac, nullptr); rc < 0)
            return fail(error, avText("Could not open the AAC encoder", rc));
        frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return fail(error, "Out of memory");
        pending_.reserve(static_cast<size_t>(frameSize_));
        nextPts_ = firstPts;
        return true;
    }

    AVCodecContext* context() const { return codec_; }
    bool failed() const { return failed_; }

    bool write(const float* frames, size_t count, const Sink& sink, ErrorReport& error) {
        while (count > 0) {
            const size_t take = std::min(count, size_t(frameSize_) - pending_.size());
            pending_.insert(pending_.end(), frames, frames + take);
            frames += take;
            count -= take;
            if (pending_.size() == size_t(frameSize_) && !encodePending(sink, error)) return false;
        }
        return true;
    }

    // Encodes what is pending and drains the coder.
    bool flush(const Sink& sink, ErrorReport& error) {
        if (!pending_.empty() && !encodePending(sink, error)) return false;
        return send(nullptr, sink, error);
    }

    bool fail(ErrorReport& error, ErrorReport report) {
        error = std::move(report);
        failed_ = true;
        return false;
    }

  private:
    bool encodePending(const Sink& sink, ErrorReport& error) {
        frame_->nb_samples = static_cast<int>(pending_.size());
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = codec_->sample_rate;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        int rc = av_frame_get_buffer(frame_, 0);
        if (rc < 0) return fail(error, avText("Could not allocate an audio frame", rc));
        std::memcpy(frame_->data[0], pending_.data(), pending_.size() * sizeof(float));
        frame_->pts = nextPts_;
        nextPts_ += static_cast<int64_t>(pending_.size());
        pending_.clear();
        const bool ok = send(frame_, sink, error);
        av_frame_unref(frame_);
        return ok;
    }

    bool send(AVFrame* frame, const Sink& sink, ErrorReport& error) {
        int rc = avcodec_send_frame(codec_, frame);
        if (rc < 0) return fail(error, avText("Could not encode audio", rc));
        for (;;) {
            rc = avcodec_receive_packet(codec_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return fail(error, avText("Could not encode audio", rc));
            const bool ok = sink(packet_, error);
            av_packet_unref(packet_);
            if (!ok) {
                failed_ = true;
                return false;
            }
        }
    }

    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<float> pending_;
    int frameSize_ = 1024;
    int64_t nextPts_ = 0;
    bool failed_ = false;
};

// The container: an MPEG-4 audio file (or whatever the name's extension says) with one AAC
// stream described by `codec`. Packets are stamped in samples.
class AacMuxer {
  public:
    ~AacMuxer() {
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
    }

    // Creates the file and its container; start() then adds the stream and writes the header.
    bool create(const std::string& path, ErrorReport& error) {
        // Create the file ourselves so it gets mode 0600; libavformat then reuses it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Failed, too, so that the writer given up on never flushes an encoder it did not open.
        if (fd < 0) {
            const int err = errno;
            return fail(error, {"Could not create " + path + ": " + std::strerror(err),
                                std::error_code(err, std::generic_category())});
        }
        ::close(fd);
        path_ = path;
        const int rc = avformat_alloc_output_context2(&format_, nullptr, nullptr, path.c_str());
        if (rc < 0 || !format_) return fail(error, avText("No container for this file name", rc));
        return true;
    }

    bool needsGlobalHeader() const { return format_->oformat->flags & AVFMT_GLOBALHEADER; }

    bool start(const AVCodecContext* codec, ErrorReport& error) {
        AVStream* stream = avformat_new_stream(format_, nullptr);
        if (!stream) return fail(error, "Out of memory");
        stream->time_base = codec->time_base;
        codecTimeBase_ = codec->time_base;
        int rc = avcodec_parameters_from_context(stream->codecpar, codec);
        if (rc < 0) return fail(error, avText("Could not set up the audio stream", rc));
        if ((rc = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0)
            return fail(error, avText("Could not open the output file", rc));
        // The edit list then states the length in samples, not rounded to milliseconds, so a
        // reader that honours it gets back exactly the frames handed over.
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "movie_timescale", codec->sample_rate, 0);
        rc = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (rc < 0) return fail(error, avText("Could not write the file header", rc));
        headerWritten_ = true;
        return true;
    }

    // Writes a packet stamped in the codec's time base (samples).
    bool write(AVPacket* packet, ErrorReport& error) {
        if (finished_ || failed_) return fail(error, "The audio file is no longer writable");
        packet->stream_index = 0;
        av_packet_rescale_ts(packet, codecTimeBase_, format_->streams[0]->time_base);
        const int rc = av_interleaved_write_frame(format_, packet);
        if (rc < 0) return fail(error, avText("Could not write the audio file", rc));
        return true;
    }

    bool failed() const { return failed_; }

    // Writes the trailer (also after a failure: it makes what was written playable) and closes.
    bool finish(bool ok, ErrorReport& error) {
        if (finished_ || !headerWritten_) return ok && !failed_;
        finished_ = true;
        ok = ok && !failed_;
        const int rc = av_write_trailer(format_);
        if (rc < 0 && ok) {
            error = avText("Could not finish the audio file", rc);
            ok = false;
        }
        if (format_->pb) {
            avio_flush(format_->pb);
            if (format_->pb->error < 0 && ok) {
                error = avText("Could not write the audio file", format_->pb->error);
                ok = false;
            }
            avio_closep(&format_->pb);
        }
        return ok;
    }

  private:
    bool fail(ErrorReport& error, ErrorReport report) {
        error = std::move(report);
        failed_ = true;
        return false;
    }

    AVFormatContext* format_ = nullptr;
    std::string path_;
    AVRational codecTimeBase_{1, 48000};
    bool headerWritten_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

class FfmpegAacWriter final : public AudioFileWriter {
  public:
    ~FfmpegAacWriter() override {
        ErrorReport ignored;
        finish(ignored);
    }

    bool open(const std::string& path, const AudioFileSettings& settings, ErrorReport& error) {
        if (!muxer_.create(path, error)) return false;
        if (!encoder_.open(settings, muxer_.needsGlobalHeader(), 0, error)) return false;
        return muxer_.start(encoder_.context(), error);
    }

    bool write(const float* frames, size_t count, ErrorReport& error) override {
        if (finished_ || encoder_.failed() || muxer_.failed()) {
            error = "The audio file is no longer writable";
            return false;
        }
        return encoder_.write(frames, count, sink(), error);
    }

    bool finish(ErrorReport& error) override {
        if (finished_) return !encoder_.failed() && !muxer_.failed();
        finished_ = true;
        bool ok = !encoder_.failed() && !muxer_.failed();
        if (ok) ok = encoder_.flush(sink(), error);
        return muxer_.finish(ok, error);
    }

  private:
    AacEncoder::Sink sink() {
        return [this](AVPacket* packet, ErrorReport& error) { return muxer_.write(packet, error); };
    }

    AacMuxer muxer_;
    AacEncoder encoder_;
    bool finished_ = false;
};

class FfmpegAacPieceEncoder final : public AacPieceEncoder {
  public:
    FfmpegAacPieceEncoder(int64_t begin, int64_t end, int64_t length)
        : begin_(begin),
          end_(end),
          length_(length),
          inputBegin_(std::max<int64_t>(0, begin - kPrerollPackets * kAacPieceAlignment)),
          inputEnd_(std::min(length, end + kPostrollPackets * kAacPieceAlignment)) {}

    bool open(const AudioFileSettings& settings, ErrorReport& error) {
        if (begin_ < 0 || begin_ % kAacPieceAlignment != 0 || end_ < begin_ || end_ > length_ ||
            (end_ != length_ && end_ % kAacPieceAlignment != 0)) {
            error = "A piece of the audio stream must start and end on a packet boundary";
            return false;
        }
        // The pieces' packets go into an MPEG-4 file, which keeps the coder's setup apart.
        return encoder_.open(settings, true, inputBegin_, error);
    }

    int64_t inputBegin() const override { return inputBegin_; }
    int64_t inputEnd() const override { return inputEnd_; }

    bool write(const float* frames, size_t count, ErrorReport& error) override {
        if (finished_ || encoder_.failed()) {
            error = "The audio piece is no longer writable";
            return false;
        }
        return encoder_.write(frames, count, sink(), error);
    }

    bool finish(ErrorReport& error) override {
        if (finished_ || encoder_.failed()) {
            error = "The audio piece is no longer writable";
            return false;
        }
        finished_ = true;
        return encoder_.flush(sink(), error);
    }

    AacPackets takePackets() override {
        AacPackets taken = std::move(packets_);
        packets_.clear();
        return taken;
    }

  private:
    // Keeps the packets that a single pass would decode to [begin, end): a packet stamped p
    // decodes to the frames [p, p + 1024). The first piece keeps the priming before 0, the last
    // one the end padding.
    AacEncoder::Sink sink() {
        return [this](AVPacket* packet, ErrorReport&) {
            const bool first = begin_ == 0, last = end_ == length_;
            if ((first || packet->pts >= begin_) && (last || packet->pts < end_))
                packets_.append(packet->pts, packet->duration, packet->data, size_t(packet->size));
            return true;
        };
    }

    const int64_t begin_, end_, length_, inputBegin_, inputEnd_;
    AacEncoder encoder_;
    AacPackets packets_;
    bool finished_ = false;
};

class FfmpegAacPacketFileWriter final : public AacPacketFileWriter {
  public:
    ~FfmpegAacPacketFileWriter() override {
        av_packet_free(&packet_);
        ErrorReport ignored;
        finish(ignored);
    }

    bool open(const std::string& path, const AudioFileSettings& settings, ErrorReport& error) {
        if (!muxer_.create(path, error)) return false;
        // An encoder set up as the pieces' are describes their stream (its setup and priming).
        AacEncoder description;
        if (!description.open(settings, true, 0, error)) return false;
        packet_ = av_packet_alloc();
        if (!packet_) {
            error = "Out of memory";
            return false;
        }
        return muxer_.start(description.context(), error);
    }

    bool write(const AacPackets& packets, ErrorReport& error) override {
        if (finished_ || muxer_.failed()) {
            error = "The audio file is no longer writable";
            return false;
        }
        return eachPacket(packets, error, [&](const AacPackets::Packet& p, const uint8_t* data) {
            int rc = av_new_packet(packet_, static_cast<int>(p.size));
            if (rc < 0) {
                error = avText("Could not write the audio file", rc);
                return false;
            }
            if (p.size > 0) std::memcpy(packet_->data, data, p.size);
            packet_->pts = packet_->dts = p.pts;
            packet_->duration = p.duration;
            packet_->flags |= AV_PKT_FLAG_KEY;
            const bool ok = muxer_.write(packet_, error);
            av_packet_unref(packet_);
            return ok;
        });
    }

    bool finish(ErrorReport& error) override {
        if (finished_) return !muxer_.failed();
        finished_ = true;
        return muxer_.finish(true, error);
    }

  private:
    AacMuxer muxer_;
    AVPacket* packet_ = nullptr;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openAacFileWriter(const std::string& path,
                                                   const AudioFileSettings& settings,
                                                   ErrorReport& error) {
    quietLibraries();
    auto writer = std::make_unique<FfmpegAacWriter>();
    if (!writer->open(path, settings, error)) return nullptr;
    return writer;
}

std::unique_ptr<AacPieceEncoder> openAacPieceEncoder(const AudioFileSettings& settings,
                                                     int64_t begin, int64_t end, int64_t length,
                                                     ErrorReport& error) {
    quietLibraries();
    auto encoder = std::make_unique<FfmpegAacPieceEncoder>(begin, end, length);
    if (!encoder->open(settings, error)) return nullptr;
    return encoder;
}

std::unique_ptr<AacPacketFileWriter> openAacPacketFileWriter(const std::string& path,
                                                             const AudioFileSettings& settings,
                                                             ErrorReport& error) {
    quietLibraries();
    auto writer = std::make_unique<FfmpegAacPacketFileWriter>();
    if (!writer->open(path, settings, error)) return nullptr;
    return writer;
}

}  // namespace platform
