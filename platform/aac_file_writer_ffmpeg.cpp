/*
 * Encodes float samples to AAC through libavcodec and writes them into a container through
 * libavformat. The factory opens the writer, which creates the file, sets up the encoder and
 * writes the header; samples then collect in a buffer until a full encoder frame is ready, and
 * each frame's packets go straight to the container. Finishing encodes the remainder, drains the
 * encoder and writes the trailer. An encoding or packet-writing failure is remembered, which
 * blocks further samples but not the trailer.
 */
#include "platform/aac_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

std::string avText(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

class FfmpegAacWriter final : public AudioFileWriter {
  public:
    // Finishing comes first because it still uses the frame, packet, codec and format freed below.
    // The output is still open here only if the header was never written, since finish() closes it
    // otherwise; avformat_free_context does not close it.
    ~FfmpegAacWriter() override {
        std::string ignored;
        finish(ignored);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
    }

    bool open(const std::string& path, const AudioFileSettings& settings, std::string& error) {
        // Create the file ourselves so it gets mode 0600; libavformat then reuses it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "Could not create " + path + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        // The container is guessed from the extension in the path.
        int rc = avformat_alloc_output_context2(&format_, nullptr, nullptr, path.c_str());
        if (rc < 0 || !format_) return fail(error, avText("No container for this file name", rc));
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
        // Such containers keep the codec configuration in their header instead of in the packets.
        // The flag must be set before the encoder is opened.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER)
            codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((rc = avcodec_open2(codec_, aac, nullptr)) < 0)
            return fail(error, avText("Could not open the AAC encoder", rc));
        AVStream* stream = avformat_new_stream(format_, nullptr);
        if (!stream) return fail(error, "Out of memory");
        stream->time_base = codec_->time_base;
        // Copied only after avcodec_open2, which fills in the encoder's configuration data that
        // the header needs.
        if ((rc = avcodec_parameters_from_context(stream->codecpar, codec_)) < 0)
            return fail(error, avText("Could not set up the audio stream", rc));
        if ((rc = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            return fail(error, avText("Could not open the output file", rc));
        // The edit list then states the length in samples, not rounded to milliseconds, so a
        // reader that honours it gets back exactly the frames handed over.
        AVDictionary* options = nullptr;
        // At 48,000 ticks a second a 1,024-sample frame is exactly 1,024 ticks; in milliseconds it
        // would be 21.33 and need rounding.
        av_dict_set_int(&options, "movie_timescale", settings.sampleRate, 0);
        rc = avformat_write_header(format_, &options);
        // avformat_write_header leaves the options it did not use in the dictionary, so it is
        // freed on success and failure alike.
        av_dict_free(&options);
        if (rc < 0) return fail(error, avText("Could not write the file header", rc));
        // Allows finish() to write the trailer, which libavformat permits only after a successful
        // header. It is set before the allocations below, so a failure there still closes the
        // container properly.
        headerWritten_ = true;
        // A frame size of 0 means the encoder takes any length; 1024 is then used as the block
        // size.
        frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return fail(error, "Out of memory");
        pending_.reserve(static_cast<size_t>(frameSize_));
        return true;
    }

    bool write(const float* frames, size_t count, std::string& error) override {
        if (finished_ || failed_) {
            error = "The audio file is no longer writable";
            return false;
        }
        // With 600 samples pending and 1,000 arriving, the first pass takes 424 and encodes a full
        // 1,024; the second leaves 576 pending. Success can therefore mean only that samples were
        // buffered, and their encoding error may surface in a later call.
        while (count > 0) {
            const size_t take = std::min(count, size_t(frameSize_) - pending_.size());
            pending_.insert(pending_.end(), frames, frames + take);
            frames += take;
            count -= take;
            if (pending_.size() == size_t(frameSize_) && !encodePending(error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        if (finished_ || !headerWritten_) return !failed_;
        // Set before the work starts, so the destructor's call after an explicit finish() does not
        // write a second trailer.
        finished_ = true;
        bool ok = !failed_;
        // The leftover may be shorter than a full frame, which the encoder accepts only for the
        // last one.
        if (ok && !pending_.empty()) ok = encodePending(error);
        // A null frame tells the encoder that the input has ended, so it releases the packets it
        // still holds.
        if (ok) ok = send(nullptr, error);
        // The trailer makes what was encoded playable, so it is written after a failure too.
        const int rc = av_write_trailer(format_);
        if (rc < 0 && ok) {
            error = avText("Could not finish the audio file", rc);
            ok = false;
        }
        if (format_->pb) {
            // Output is buffered, so a full disk may show only on this flush. The error is read
            // before the close, which clears the pointer, and it replaces no earlier message.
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
    bool fail(std::string& error, std::string text) {
        error = std::move(text);
        failed_ = true;
        return false;
    }

    bool encodePending(std::string& error) {
        // The sample count, format and channel layout must be set before av_frame_get_buffer,
        // which sizes the allocation from them.
        frame_->nb_samples = static_cast<int>(pending_.size());
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = codec_->sample_rate;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        int rc = av_frame_get_buffer(frame_, 0);
        if (rc < 0) return fail(error, avText("Could not allocate an audio frame", rc));
        std::memcpy(frame_->data[0], pending_.data(), pending_.size() * sizeof(float));
        // Timestamps count samples, matching the codec's time base: the first full frame gets 0,
        // the second 1024.
        frame_->pts = nextPts_;
        nextPts_ += static_cast<int64_t>(pending_.size());
        pending_.clear();
        const bool ok = send(frame_, error);
        // Drops this frame's reference to its buffer, so the next call allocates a new one and
        // does not overwrite samples the encoder may still hold.
        av_frame_unref(frame_);
        return ok;
    }

    bool send(AVFrame* frame, std::string& error) {
        int rc = avcodec_send_frame(codec_, frame);
        if (rc < 0) return fail(error, avText("Could not encode audio", rc));
        for (;;) {
            rc = avcodec_receive_packet(codec_, packet_);
            // EAGAIN means the encoder wants more input, EOF that it is fully drained. Reading
            // until one of them appears leaves room for the next frame.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return fail(error, avText("Could not encode audio", rc));
            packet_->stream_index = 0;
            // Writing the header may change the stream's time base, so timestamps are converted
            // from the codec's. If the two are equal, they stay as they are.
            av_packet_rescale_ts(packet_, codec_->time_base, format_->streams[0]->time_base);
            // Takes over the packet's data and leaves the packet blank, so it can be reused
            // without an unref.
            rc = av_interleaved_write_frame(format_, packet_);
            if (rc < 0) return fail(error, avText("Could not write the audio file", rc));
        }
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<float> pending_;
    int frameSize_ = 1024;
    int64_t nextPts_ = 0;
    bool headerWritten_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<AudioFileWriter> openAacFileWriter(const std::string& path,
                                                   const AudioFileSettings& settings,
                                                   std::string& error) {
    // The encoder reports its statistics at the info level on standard error; keep it to errors.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // Higher levels are more verbose, so a process already set to something quieter keeps its
        // setting. The level applies to the whole process.
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
    auto writer = std::make_unique<FfmpegAacWriter>();
    // On failure the writer is destroyed on return, and its destructor releases whatever open()
    // had acquired.
    if (!writer->open(path, settings, error)) return nullptr;
    return writer;
}

}  // namespace platform
