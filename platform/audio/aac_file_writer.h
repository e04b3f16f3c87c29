#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/system_error.h"

namespace platform {

// Encodes mono float32 frames at 48 kHz into an AAC-LC file at 64 kbit/s; the container follows
// the file name's extension (".m4a": MPEG-4 audio). One caller at a time.
//
// The file is always finished: finish() flushes the encoder and writes the container's trailer,
// and the destructor does the same when finish() was not called, also after a failed write, so
// whatever was encoded stays playable. The encoder's priming and the last frame's padding are
// recorded in the container's edit list (in samples), so the file's duration is exactly the
// frames handed over and a reader that honours the edit list decodes exactly those frames.
// (The ffmpeg command line removes the priming but not the end padding: it decodes up to 1023
// frames of silence more.)
class AudioFileWriter {
  public:
    virtual ~AudioFileWriter() = default;
    // Encodes and appends `count` frames; false with `error` on failure (its code where the
    // system refused, as a full disk does).
    virtual bool write(const float* frames, size_t count, ErrorReport& error) = 0;
    // Flushes and writes the trailer; false with `error` on failure. Later calls do nothing.
    virtual bool finish(ErrorReport& error) = 0;
};

struct AudioFileSettings {
    int sampleRate = 48000;
    int channels = 1;
    int bitRate = 64000;
};

using AudioFileWriterFactory = std::function<std::unique_ptr<AudioFileWriter>(
    const std::string& path, const AudioFileSettings&, ErrorReport& error)>;

// The libavcodec "aac" + libavformat backend. The file is created with mode 0600.
std::unique_ptr<AudioFileWriter> openAacFileWriter(const std::string& path,
                                                   const AudioFileSettings& settings,
                                                   ErrorReport& error);

// A long stream can be encoded in pieces on several threads and the pieces joined into one
// file that decodes as a single-pass encode would, within the coder's own noise.

// Encoded AAC packets in stream order, their bytes back to back, so a packet costs a few numbers
// besides its bytes. `pts` and `duration` are in samples of the stream (the first packet carries
// the encoder's priming and starts before 0).
struct AacPackets {
    struct Packet {
        int64_t pts = 0;
        int32_t duration = 0;
        uint32_t size = 0;
    };
    std::vector<Packet> packets;
    std::vector<uint8_t> bytes;

    bool empty() const { return packets.empty(); }
    void clear() {
        packets.clear();
        bytes.clear();
    }
    void append(int64_t pts, int64_t duration, const uint8_t* data, size_t size) {
        packets.push_back({pts, static_cast<int32_t>(duration), static_cast<uint32_t>(size)});
        bytes.insert(bytes.end(), data, data + size);
    }
};

// Piece boundaries are multiples of this many frames (one AAC packet).
inline constexpr int64_t kAacPieceAlignment = 1024;

// Encodes the frames [begin, end) of a stream of `length` frames into the packets that a
// single-pass encode of the whole stream would hold there. The encoder starts a few packets
// early and runs a few on, so that the kept packets saw the same surroundings as in one pass;
// the caller hands over the stream's frames [inputBegin(), inputEnd()) in order, calls finish(),
// and takes the packets as they come. The piece that starts at 0 carries the priming, the one that
// ends at `length` the end padding.
class AacPieceEncoder {
  public:
    virtual ~AacPieceEncoder() = default;
    virtual int64_t inputBegin() const = 0;
    virtual int64_t inputEnd() const = 0;
    // Encodes the next `count` frames; false with `error` on failure.
    virtual bool write(const float* frames, size_t count, ErrorReport& error) = 0;
    // Flushes once all frames were handed over; false with `error` on failure.
    virtual bool finish(ErrorReport& error) = 0;
    // The packets of [begin, end) encoded since the last call, in order. Taken after every write
    // and after finish(), they never pile up in the encoder.
    virtual AacPackets takePackets() = 0;
};

using AacPieceEncoderFactory = std::function<std::unique_ptr<AacPieceEncoder>(
    const AudioFileSettings&, int64_t begin, int64_t end, int64_t length, ErrorReport& error)>;

// Writes the packets of the pieces, in stream order, into one file; like AudioFileWriter, the
// file is always finished and its edit list gives the exact length of the stream.
class AacPacketFileWriter {
  public:
    virtual ~AacPacketFileWriter() = default;
    virtual bool write(const AacPackets& packets, ErrorReport& error) = 0;
    virtual bool finish(ErrorReport& error) = 0;

  protected:
    // Hands each packet and its bytes to `take` in order; false when a packet runs past the
    // bytes held or `take` fails (`take` sets `error` then).
    template <class Take>
    static bool eachPacket(const AacPackets& packets, ErrorReport& error, Take&& take) {
        size_t at = 0;
        for (const AacPackets::Packet& p : packets.packets) {
            if (p.size > packets.bytes.size() - at) {
                error = "Could not write the audio file: a packet runs past its bytes";
                return false;
            }
            if (!take(p, packets.bytes.data() + at)) return false;
            at += p.size;
        }
        return true;
    }
};

using AacPacketFileWriterFactory = std::function<std::unique_ptr<AacPacketFileWriter>(
    const std::string& path, const AudioFileSettings&, ErrorReport& error)>;

// The libavcodec "aac" backends of the two; any number of piece encoders may run at once, one
// per thread.
std::unique_ptr<AacPieceEncoder> openAacPieceEncoder(const AudioFileSettings& settings,
                                                     int64_t begin, int64_t end, int64_t length,
                                                     ErrorReport& error);
std::unique_ptr<AacPacketFileWriter> openAacPacketFileWriter(const std::string& path,
                                                             const AudioFileSettings& settings,
                                                             ErrorReport& error);

// The same file as openAacPacketFileWriter's, byte for byte, written by our own MPEG-4 writer:
// it keeps two bytes per packet for the file's sample table (libavformat keeps about sixty), so
// its memory stays flat however long the stream. It takes AAC-LC packets of at most 768 bytes
// per channel.
std::unique_ptr<AacPacketFileWriter> openM4aPacketFileWriter(const std::string& path,
                                                             const AudioFileSettings& settings,
                                                             ErrorReport& error);

}  // namespace platform
