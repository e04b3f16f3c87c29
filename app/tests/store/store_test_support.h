#pragma once

#include "app/store/container/local_recording_header.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "platform/base/bytes.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/keyring/secret_store.h"
#include "test_support/process.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bv::testing {

// The recording key from a throw-away store, handed to what seals or opens recordings, so that
// nothing here reaches the desktop's keyring.
struct TestKeys {
    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider{secrets};
};

// Background jobs wait here until the test runs them, on its own thread or on another.
struct HeldRunner {
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;

    std::function<void(std::function<void()>)> runner() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        };
    }
    void runAll() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(jobs);
        }
        for (auto& job : now) job();
    }
};

inline RecordingKey fixedKey(uint8_t start = 0) {
    uint8_t bytes[RecordingKey::kSize];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return RecordingKey(bytes);
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A real mono 48 kHz sine of `seconds`, made by the ffmpeg command line; the format follows the
// extension (".wav" PCM, ".m4a" AAC at 64 kbit/s). False when ffmpeg is missing or fails.
inline bool makeAudio(const std::filesystem::path& out, double seconds) {
    std::vector<std::string> argv = {
        "ffmpeg",    "-hide_banner",
        "-loglevel", "error",
        "-nostdin",  "-y",
        "-f",        "lavfi",
        "-i",        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
        "-ac",       "1",
        "-ar",       "48000"};
    if (out.extension() == ".m4a") {
        for (const char* a : {"-c:a", "aac", "-b:a", "64k"}) argv.push_back(a);
    }
    argv.push_back(out.string());
    std::string output;
    return test_support::run_program(argv, "", output) == 0 && std::filesystem::exists(out);
}

// Bytes laid out as an MP4 file (the boxes "ftyp", "mdat" with `audio` bytes, "moov"), or as a
// WAV file with `audio` as its data: enough structure for a reader that looks at the layout.
inline std::string mp4Like(size_t audio) {
    auto box = [](const char* type, size_t payload) {
        std::string out;
        const size_t size = 8 + payload;
        for (int i = 3; i >= 0; --i) out += static_cast<char>(size >> (8 * i));
        out += type;
        for (size_t i = 0; i < payload; ++i) out += static_cast<char>('a' + i % 26);
        return out;
    };
    return box("ftyp", 16) + box("mdat", audio) + box("moov", 100);
}

inline std::string wavLike(size_t audio) {
    auto le32 = [](size_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    std::string out = "RIFF" + le32(36 + audio) + "WAVEfmt " + le32(16) + std::string(16, '\x01');
    out += "data" + le32(audio) + std::string(audio, '\x02');
    return out;
}

// Writes a container as a sealer would, with a chosen original name and creation time.
inline void writeContainer(const std::filesystem::path& path, const RecordingKey& key,
                           const std::string& originalName, Date created,
                           const std::string& audio) {
    uint8_t nonce[12];
    if (!platform::secureRandom({nonce, sizeof nonce})) return;
    LocalRecordingHeader header;
    header.algorithm = "AES-256-GCM";
    header.originalFileName = originalName;
    header.contentType =
        contentTypeForExtension(std::filesystem::path(originalName).extension().string().substr(1));
    header.createdUtc = created;
    header.nonceBase64Url = encodeNonceText({nonce, sizeof nonce});
    std::string json = header.encode();
    std::string out(RecordingContainer::kMagic, RecordingContainer::kMagicSize);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(json.size() >> (8 * i));
    out += json;
    size_t aad = out.size();
    out.resize(aad + audio.size() + 16);
    uint8_t tag[16];
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    (void)platform::aesGcmSeal({key.data(), 32}, {nonce, 12}, {bytes, aad},
                               platform::asBytes(audio), bytes + aad, tag);
    std::copy(tag, tag + 16, bytes + aad + audio.size());
    writeFile(path, out);
}

}  // namespace bv::testing
