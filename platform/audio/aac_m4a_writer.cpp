// An MPEG-4 audio (.m4a) file of AAC packets written without libavformat's muxer, laid out byte
// for byte as that muxer lays out the same packets: ftyp, a free box that becomes the 64-bit
// header of a media box past 4 GiB, the media box, then the movie box with the sample tables.
// The muxer keeps about sixty bytes per packet until its trailer; this keeps two (the packet's
// size), a stamp per run of equal durations and an offset per chunk, so a long stream costs
// about a megabyte of tables per three hours.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/aac_file_writer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace platform {
namespace {

// A mono AAC-LC packet holds at most 6144 bits.
constexpr uint32_t kMaxPacketBytesPerChannel = 768;
// A chunk holds the packets that follow one another until the next would bring it to 1 MiB.
constexpr uint64_t kChunkLimit = uint64_t(1) << 20;
// ftyp (28 bytes) and free (8 bytes) come before the media box's 8-byte header.
constexpr uint64_t kFreeBoxAt = 28;
constexpr uint64_t kMediaHeaderAt = 36;
constexpr uint64_t kFirstPacketAt = 44;

// Where the bytes of a box go: counted (to learn a box's size before writing it) or written.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void bytes(const void* data, size_t size) = 0;

    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    void u64(uint64_t v) {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void tag(const char* fourcc) { bytes(fourcc, 4); }
    void zeros(size_t n) {
        static const uint8_t none[16] = {};
        while (n > 0) {
            const size_t take = std::min(n, sizeof none);
            bytes(none, take);
            n -= take;
        }
    }
};

class Counter final : public Sink {
  public:
    void bytes(const void*, size_t size) override { size_ += size; }
    uint64_t size() const { return size_; }

  private:
    uint64_t size_ = 0;
};

using Body = std::function<void(Sink&)>;

// A box: its size (counted from its body first), its type, its body.
void box(Sink& out, const char* type, const Body& body) {
    Counter counter;
    body(counter);
    out.u32(uint32_t(8 + counter.size()));
    out.tag(type);
    body(out);
}

// A full box: a box whose body starts with a version and 24 bits of flags.
void fullBox(Sink& out, const char* type, uint8_t version, uint32_t flags, const Body& body) {
    box(out, type, [&](Sink& o) {
        o.u32(uint32_t(version) << 24 | (flags & 0xffffff));
        body(o);
    });
}

// The identity matrix of movie and track headers.
void matrix(Sink& out) {
    for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) out.u32(v);
}

// An MPEG-4 descriptor: its tag, its length in four bytes of seven bits, its body.
void descriptor(Sink& out, uint8_t tag, const Body& body) {
    Counter counter;
    body(counter);
    const auto size = uint32_t(counter.size());
    out.u8(tag);
    for (int shift = 21; shift > 0; shift -= 7) out.u8(uint8_t(0x80 | ((size >> shift) & 0x7f)));
    out.u8(uint8_t(size & 0x7f));
    body(out);
}

// The AudioSpecificConfig of AAC-LC at this rate and channel count, with the explicit note
// that no SBR follows, as the coder describes its stream.
std::vector<uint8_t> audioSpecificConfig(int sampleRate, int channels) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    int index = 15;
    for (int i = 0; i < int(std::size(rates)); ++i)
        if (rates[i] == sampleRate) index = i;
    std::vector<uint8_t> config;
    const uint32_t objectType = 2;  // AAC-LC
    if (index == 15) {
        // 5 + 4 + 24 + 4 bits, then the SBR note.
        const uint64_t bits = uint64_t(objectType) << 59 | uint64_t(15) << 55 |
                              uint64_t(sampleRate & 0xffffff) << 31 |
                              uint64_t(channels & 0xf) << 27 | uint64_t(0x2b7) << 13 |
                              uint64_t(5) << 8;
        for (int shift = 56; shift >= 16; shift -= 8) config.push_back(uint8_t(bits >> shift));
        return config;
    }
    const uint32_t bits = objectType << 27 | uint32_t(index) << 23 |
                          uint32_t(channels & 0xf) << 19 | uint32_t(0x2b7) << 5 | 5u;
    for (int shift = 24; shift >= 0; shift -= 8) config.push_back(uint8_t(bits >> shift));
    config.push_back(0);  // SBR not present, and the byte's padding
    return config;
}

// The tool named in the file's metadata, as libavformat names itself.
std::string encoderName() {
    const unsigned v = avformat_version();
    return "Lavf" + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string(v & 0xff);
}

class M4aPacketFileWriter final : public AacPacketFileWriter, private Sink {
  public:
    ~M4aPacketFileWriter() override {
        ErrorReport ignored;
        finish(ignored);
    }

    bool open(const std::string& path, const AudioFileSettings& settings, ErrorReport& error) {
        settings_ = settings;
        maxPacket_ = kMaxPacketBytesPerChannel * uint32_t(std::max(1, settings.channels));
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            const int err = errno;
            error = {"Could not create " + path + ": " + std::strerror(err),
                     std::error_code(err, std::generic_category())};
            return false;
        }
        buffer_.reserve(kBufferBytes);
        box(*this, "ftyp", [](Sink& o) {
            o.tag("M4A ");
            o.u32(0x200);
            o.tag("M4A ");
            o.tag("isom");
            o.tag("iso2");
        });
        box(*this, "free", [](Sink&) {});
        box(*this, "mdat", [](Sink&) {});  // its size once the packets are in
        flush();
        if (ioFailed_) {
            error = ioError_;
            return false;
        }
        return true;
    }

    bool write(const AacPackets& packets, ErrorReport& error) override {
        if (finished_ || failed_) {
            error = "The audio file is no longer writable";
            return false;
        }
        return eachPacket(packets, error, [&](const AacPackets::Packet& p, const uint8_t* data) {
            if (p.size > maxPacket_) {
                error = "Could not write the audio file: a packet is larger than AAC allows";
                failed_ = true;
                return false;
            }
            add(p, data);
            if (ioFailed_) error = ioError_;
            return !ioFailed_;
        });
    }

    bool finish(ErrorReport& error) override {
        if (finished_) return !failed_;
        finished_ = true;
        if (fd_ < 0) return false;
        // Also after a refused packet: the packets before it stay playable.
        flush();
        const uint64_t media = at_ - kMediaHeaderAt;
        Header header;
        if (media > UINT32_MAX) {
            header.u32(1);
            header.tag("mdat");
            header.u64(media + 8);
            writeAt(header.data, kFreeBoxAt);
        } else {
            header.u32(uint32_t(media));
            writeAt(header.data, kMediaHeaderAt);
        }
        writeMovie();
        flush();
        if (fd_ >= 0 && ::close(fd_) != 0) ioFail("Could not finish the audio file", errno);
        fd_ = -1;
        if (ioFailed_ && !failed_) error = ioError_;
        failed_ = failed_ || ioFailed_;
        return !failed_;
    }

  private:
    static constexpr size_t kBufferBytes = 65536;

    struct Header final : Sink {
        std::vector<uint8_t> data;
        void bytes(const void* from, size_t size) override {
            const auto* b = static_cast<const uint8_t*>(from);
            data.insert(data.end(), b, b + size);
        }
    };

    // A run of packets of the same duration.
    struct Run {
        int64_t duration;
        uint32_t count;
    };
    // A chunk: where it starts in the file and its first packet.
    struct Chunk {
        uint64_t offset;
        uint32_t firstPacket;
    };

    void add(const AacPackets::Packet& p, const uint8_t* data) {
        if (sizes_.empty()) firstPts_ = p.pts;
        if (chunks_.empty() || chunkBytes_ + p.size >= kChunkLimit) {
            chunks_.push_back({at_, uint32_t(sizes_.size())});
            chunkBytes_ = 0;
        }
        chunkBytes_ += p.size;
        sizes_.push_back(uint16_t(p.size));
        totalBytes_ += p.size;
        if (!durations_.empty() && durations_.back().duration == p.duration)
            ++durations_.back().count;
        else
            durations_.push_back({p.duration, 1});
        mediaDuration_ += p.duration;
        bytes(data, p.size);
    }

    // Sink: the file, through the buffer.
    void bytes(const void* data, size_t size) override {
        const auto* b = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), b, b + size);
        at_ += size;
        if (buffer_.size() >= kBufferBytes) flush();
    }

    // The first failure to write stops the writing; finish() reports it.
    void ioFail(const char* what, int code) {
        if (ioFailed_) return;
        ioFailed_ = true;
        ioError_ = {std::string(what) + ": " + std::strerror(code),
                    std::error_code(code, std::generic_category())};
    }

    void flush() {
        const uint8_t* from = buffer_.data();
        size_t left = ioFailed_ ? 0 : buffer_.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, from, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ioFail("Could not write the audio file", n < 0 ? errno : EIO);
                break;
            }
            from += n;
            left -= size_t(n);
        }
        buffer_.clear();
    }

    void writeAt(const std::vector<uint8_t>& data, uint64_t offset) {
        if (ioFailed_) return;
        if (::pwrite(fd_, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
            ioFail("Could not write the audio file", errno);
    }

    void writeMovie() {
        const uint32_t rate = uint32_t(settings_.sampleRate);
        const int64_t skipped = firstPts_ < 0 ? -firstPts_ : 0;  // the coder's priming
        const uint64_t length = uint64_t(std::max<int64_t>(0, mediaDuration_ - skipped));
        const uint64_t seconds = uint64_t(mediaDuration_);
        const bool longMovie = length > UINT32_MAX, longMedia = seconds > UINT32_MAX;
        // Bits per second over the stream, and at least the coder's rate as its peak.
        const uint64_t average =
            mediaDuration_ > 0 ? totalBytes_ * 8 * rate / uint64_t(mediaDuration_) : 0;
        const uint64_t peak = std::max<uint64_t>(average, uint64_t(settings_.bitRate));
        const uint32_t samples = uint32_t(sizes_.size());

        box(*this, "moov", [&](Sink& o) {
            fullBox(o, "mvhd", longMovie, 0, [&](Sink& b) {
                timesAndDuration(b, longMovie, rate, length);
                b.u32(0x10000);  // rate 1.0
                b.u16(0x100);    // volume 1.0
                b.zeros(10);
                matrix(b);
                b.zeros(24);
                b.u32(2);  // the next track's id
            });
            box(o, "trak", [&](Sink& t) {
                fullBox(t, "tkhd", longMovie, 3, [&](Sink& b) {
                    if (longMovie) {
                        b.u64(0), b.u64(0), b.u32(1), b.u32(0), b.u64(length);
                    } else {
                        b.u32(0), b.u32(0), b.u32(1), b.u32(0), b.u32(uint32_t(length));
                    }
                    b.zeros(8);
                    b.u16(0);      // layer
                    b.u16(1);      // alternate group
                    b.u16(0x100);  // volume
                    b.u16(0);
                    matrix(b);
                    b.u32(0), b.u32(0);  // width, height
                });
                box(t, "edts", [&](Sink& e) {
                    fullBox(e, "elst", longMovie, 0, [&](Sink& b) {
                        b.u32(1);
                        if (longMovie)
                            b.u64(length), b.u64(uint64_t(skipped));
                        else
                            b.u32(uint32_t(length)), b.u32(uint32_t(skipped));
                        b.u32(0x10000);
                    });
                });
                box(t, "mdia", [&](Sink& m) {
                    fullBox(m, "mdhd", longMedia, 0, [&](Sink& b) {
                        timesAndDuration(b, longMedia, rate, seconds);
                        b.u16(0x55c4);  // "und"
                        b.u16(0);
                    });
                    fullBox(m, "hdlr", 0, 0, [](Sink& b) {
                        b.u32(0);
                        b.tag("soun");
                        b.zeros(12);
                        b.bytes("SoundHandler", 13);
                    });
                    box(m, "minf", [&](Sink& i) {
                        fullBox(i, "smhd", 0, 0, [](Sink& b) { b.u32(0); });
                        box(i, "dinf", [](Sink& d) {
                            fullBox(d, "dref", 0, 0, [](Sink& b) {
                                b.u32(1);
                                fullBox(b, "url ", 0, 1, [](Sink&) {});
                            });
                        });
                        box(i, "stbl", [&](Sink& s) {
                            sampleDescription(s, average, peak);
                            sampleTables(s, samples);
                        });
                    });
                });
            });
            box(o, "udta", [](Sink& u) {
                fullBox(u, "meta", 0, 0, [](Sink& m) {
                    fullBox(m, "hdlr", 0, 0, [](Sink& b) {
                        b.u32(0);
                        b.tag("mdir");
                        b.tag("appl");
                        b.zeros(9);
                    });
                    box(m, "ilst", [](Sink& l) {
                        box(l, "\xa9too", [](Sink& t) {
                            box(t, "data", [](Sink& b) {
                                const std::string name = encoderName();
                                b.u32(1);  // UTF-8
                                b.u32(0);
                                b.bytes(name.data(), name.size());
                            });
                        });
                    });
                });
            });
        });
    }

    static void timesAndDuration(Sink& b, bool wide, uint32_t timescale, uint64_t duration) {
        if (wide) {
            b.u64(0), b.u64(0), b.u32(timescale), b.u64(duration);
        } else {
            b.u32(0), b.u32(0), b.u32(timescale), b.u32(uint32_t(duration));
        }
    }

    void sampleDescription(Sink& s, uint64_t average, uint64_t peak) {
        const std::vector<uint8_t> config =
            audioSpecificConfig(settings_.sampleRate, settings_.channels);
        fullBox(s, "stsd", 0, 0, [&](Sink& d) {
            d.u32(1);
            box(d, "mp4a", [&](Sink& a) {
                a.zeros(6);
                a.u16(1);  // data reference
                a.zeros(8);
                a.u16(2);   // channel count (fixed in this sample entry)
                a.u16(16);  // sample size
                a.u32(0);
                a.u32(uint32_t(settings_.sampleRate) << 16);
                fullBox(a, "esds", 0, 0, [&](Sink& e) {
                    descriptor(e, 0x03, [&](Sink& es) {
                        es.u16(1);  // the track's id
                        es.u8(0);
                        descriptor(es, 0x04, [&](Sink& dc) {
                            dc.u8(0x40);  // MPEG-4 audio
                            dc.u8(0x15);  // audio stream
                            dc.u8(0), dc.u16(0);
                            dc.u32(uint32_t(std::min<uint64_t>(peak, UINT32_MAX)));
                            dc.u32(uint32_t(std::min<uint64_t>(average, UINT32_MAX)));
                            descriptor(dc, 0x05,
                                       [&](Sink& c) { c.bytes(config.data(), config.size()); });
                        });
                        descriptor(es, 0x06, [](Sink& sl) { sl.u8(2); });
                    });
                });
            });
        });
    }

    void sampleTables(Sink& s, uint32_t samples) {
        fullBox(s, "stts", 0, 0, [&](Sink& b) {
            b.u32(uint32_t(durations_.size()));
            for (const Run& r : durations_) b.u32(r.count), b.u32(uint32_t(r.duration));
        });
        fullBox(s, "stsc", 0, 0, [&](Sink& b) {
            // A run of chunks of the same number of packets.
            std::vector<std::pair<uint32_t, uint32_t>> runs;
            for (size_t c = 0; c < chunks_.size(); ++c) {
                const uint32_t end = c + 1 < chunks_.size() ? chunks_[c + 1].firstPacket : samples;
                const uint32_t count = end - chunks_[c].firstPacket;
                if (runs.empty() || runs.back().second != count)
                    runs.push_back({uint32_t(c + 1), count});
            }
            b.u32(uint32_t(runs.size()));
            for (const auto& [first, count] : runs) b.u32(first), b.u32(count), b.u32(1);
        });
        fullBox(s, "stsz", 0, 0, [&](Sink& b) {
            const bool same =
                !sizes_.empty() && std::all_of(sizes_.begin(), sizes_.end(),
                                               [&](uint16_t v) { return v == sizes_.front(); });
            b.u32(same ? sizes_.front() : 0);
            b.u32(samples);
            if (!same)
                for (uint16_t size : sizes_) b.u32(size);
        });
        const bool wide = !chunks_.empty() && chunks_.back().offset > UINT32_MAX;
        fullBox(s, wide ? "co64" : "stco", 0, 0, [&](Sink& b) {
            b.u32(uint32_t(chunks_.size()));
            for (const Chunk& c : chunks_) wide ? b.u64(c.offset) : b.u32(uint32_t(c.offset));
        });
        // Every packet needs the one before it to decode right: a roll distance of -1.
        fullBox(s, "sgpd", 1, 0, [](Sink& b) {
            b.tag("roll");
            b.u32(2);
            b.u32(1);
            b.u16(0xffff);
        });
        fullBox(s, "sbgp", 0, 0, [&](Sink& b) {
            b.tag("roll");
            b.u32(1);
            b.u32(samples);
            b.u32(1);
        });
    }

    AudioFileSettings settings_;
    uint32_t maxPacket_ = kMaxPacketBytesPerChannel;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    uint64_t at_ = 0;  // the file's length, buffer included
    bool finished_ = false, failed_ = false, ioFailed_ = false;
    ErrorReport ioError_;

    std::deque<uint16_t> sizes_;
    std::vector<Run> durations_;
    std::vector<Chunk> chunks_;
    uint64_t chunkBytes_ = 0, totalBytes_ = 0;
    int64_t firstPts_ = 0, mediaDuration_ = 0;
};

}  // namespace

std::unique_ptr<AacPacketFileWriter> openM4aPacketFileWriter(const std::string& path,
                                                             const AudioFileSettings& settings,
                                                             ErrorReport& error) {
    auto writer = std::make_unique<M4aPacketFileWriter>();
    if (!writer->open(path, settings, error)) return nullptr;
    return writer;
}

}  // namespace platform
