// A sealed recording, any bytes (a recording can come from anywhere on disk): each way the
// application reads one (in memory, whole from a file, piece by piece, its header alone for
// listing) never crashes and agrees with the others on whether it opens and on what it holds.
// The same bytes then sealed afresh under the key (header as found, tag made right) must open
// every way, to the bytes sealed.
#include "app/store/container/recording_container.h"
#include "platform/crypto/aes_gcm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {
namespace rc = bv::RecordingContainer;

void check(bool condition) {
    if (!condition) std::abort();
}

// The key the seeds in corpus/container/ are sealed under (bytes 0, 1, ... 31), so that they
// open, and a damaged copy of one is examined for what its audio says (cut short or altered).
// app/tests/store/container_interop.py seals more with key 000102...1f.
const bv::RecordingKey& fuzzKey() {
    static const bv::RecordingKey key = [] {
        uint8_t bytes[bv::RecordingKey::kSize];
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i);
        return bv::RecordingKey(bytes);
    }();
    return key;
}

// One file in memory, rewritten for each input: the readers open it by its path.
class MemoryFile {
  public:
    MemoryFile() : fd_(::memfd_create("container", MFD_CLOEXEC)) {
        check(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::filesystem::path& hold(std::span<const uint8_t> bytes) {
        check(::ftruncate(fd_, 0) == 0);
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            check(n > 0);
            done += static_cast<size_t>(n);
        }
        return path_;
    }

  private:
    int fd_;
    std::filesystem::path path_;
};

bool sameHeader(const bv::LocalRecordingHeader& a, const bv::LocalRecordingHeader& b) {
    return a.encode() == b.encode();
}

// Reads `bytes` every way; the audio when they open, else nothing.
std::optional<std::vector<uint8_t>> readEveryWay(std::span<const uint8_t> bytes) {
    static MemoryFile file;
    const auto& path = file.hold(bytes);
    const bv::RecordingKey& key = fuzzKey();

    auto header = rc::readHeader(path);
    auto summary = rc::readSummary(path, bytes.size());
    check(header.ok() == summary.ok());
    if (header) check(sameHeader(header.value(), summary->header));
    auto payload = rc::payloadSize(path);
    if (summary) check(payload && payload.value() == summary->payloadSize);

    auto inMemory = rc::openBytes(bytes, key);
    auto whole = rc::open(path, key);
    auto pieces = rc::openAudio(path, key);
    check(inMemory.ok() == whole.ok() && whole.ok() == pieces.ok());
    if (!whole) return std::nullopt;
    check(header && sameHeader(header.value(), whole->header));
    check(sameHeader(inMemory->header, whole->header));
    check(inMemory->audio == whole->audio);
    check(summary->payloadSize == whole->audio.size());
    auto& audio = *pieces.value();
    check(audio.size() == whole->audio.size() && sameHeader(audio.header(), whole->header));
    std::vector<uint8_t> read(audio.size());
    check(audio.readAt(0, read) && read == whole->audio);
    uint8_t one = 0;
    if (!read.empty()) check(audio.readAt(audio.size() - 1, {&one, 1}) && one == read.back());
    check(!audio.readAt(audio.size(), {&one, 1}));
    return std::move(whole->audio);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)readEveryWay(bytes);

    // Sealed afresh: what lies after the header taken as the audio.
    uint32_t n = 0;
    if (size < rc::kFixedOverhead || std::memcmp(data, rc::kMagic, rc::kMagicSize) != 0 ||
        !rc::headerLengthValid(bytes.subspan(rc::kMagicSize, 4), n) ||
        size < rc::kFixedOverhead + n)
        return 0;
    auto header = bv::LocalRecordingHeader::decode(
        {reinterpret_cast<const char*>(data) + rc::kMagicSize + 4, n});
    std::vector<uint8_t> nonce;
    if (!header || !bv::decodeNonceText(header->nonceBase64Url, nonce) ||
        nonce.size() != platform::kAesGcmNonceSize)
        return 0;
    const size_t headerEnd = rc::kMagicSize + 4 + n;
    const std::span<const uint8_t> plain = bytes.subspan(headerEnd, size - headerEnd - 16);
    std::vector<uint8_t> sealed(data, data + headerEnd);
    sealed.resize(headerEnd + plain.size());
    uint8_t tag[platform::kAesGcmTagSize];
    check(platform::aesGcmSeal({fuzzKey().data(), bv::RecordingKey::kSize}, nonce,
                               bytes.first(headerEnd), plain, sealed.data() + headerEnd,
                               tag) == platform::CipherStatus::ok);
    sealed.insert(sealed.end(), tag, tag + sizeof tag);
    auto audio = readEveryWay(sealed);
    check(audio && std::equal(audio->begin(), audio->end(), plain.begin(), plain.end()));
    return 0;
}
