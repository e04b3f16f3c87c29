/*
 * Seals plain recordings into encrypted container files and opens them again, whole, piece by
 * piece or at any offset. A container is the magic, a 4-byte little-endian header length, a JSON
 * header, the AES-256-GCM ciphertext and the tag; everything before the ciphertext is
 * authenticated with it. seal() writes a temporary file, proves it against the plain file, renames
 * it into place and removes the plain file last. Functions taking a RecordingKeyProvider fetch the
 * key and, when reading, turn a wrong-key finding into a lost-key one if the provider says a lost
 * key was replaced.
 */
#include "app/store/container/recording_container.h"

#include "app/store/container/recording_container_stream.h"
#include "app/store/container/recording_file_io.h"
#include "app/store/store_log.h"
#include "platform/base/system_error.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/files/durable_file.h"
#include "platform/files/file_times.h"
#include "platform/system/end_of_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv::RecordingContainer {
namespace fs = std::filesystem;
using Kind = RecordingContainerError::Kind;
using Finding = RecordingContainerError::Finding;

namespace {

using platform::lastError;

// Gives the extension without its dot, so "talk.WAV" gives "wav" and a name without an extension
// gives an empty string. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of UTF-8 names can be.
std::string lowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A container that does not open with a key made in place of one the keyring lost was sealed
// with the lost one: said so, rather than that it came from elsewhere.
template <typename T>
ContainerResult<T> sayingLostKey(ContainerResult<T> result, RecordingKeyProvider& keys) {
    // The provider is asked last, so a success or a different finding passes through unchanged
    // without that question.
    if (result || result.error().finding != Finding::otherKey || !keys.replacesLostKey())
        return result;
    RecordingContainerError error = result.error();
    error.finding = Finding::lostKey;
    return error;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
// name.
bool pathExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes the plain file once its container is durable. A failure is logged, not returned:
// the container already holds the recording, and a later seal of the plain file finds it.
void removePlain(const fs::path& plain, const fs::path& container) {
    // The rename that put the container in place may not survive a power cut until its folder is
    // synced. Removing the plain file before that could lose both, so a failed sync keeps the
    // plain file.
    if (auto ec = platform::syncDirectory(container.parent_path())) {
        storeLog().warning("Keeping %s until its container is durable: %s",
                           plain.filename().c_str(), ec.message().c_str());
        return;
    }
    if (::unlink(plain.c_str()) != 0) {
        // errno is copied at once, since the calls that build the log line may change it.
        int err = errno;
        storeLog().warning("Sealed %s but could not remove it: %s", plain.filename().c_str(),
                           std::strerror(err));
        return;
    }
    (void)platform::syncDirectory(plain.parent_path());
}

std::error_code writeAll(int fd, std::span<const uint8_t> bytes) {
    // One write may take fewer bytes than asked, so the loop goes on from `done`, and a call
    // interrupted by a signal is simply repeated.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        done += static_cast<size_t>(n);
    }
    return {};
}

// Decrypts a whole container into the sink `sinkFor` makes once the plain size is known.
ContainerResult<LocalRecordingHeader> decryptPieces(
    const fs::path& container, const RecordingKey& key, const std::function<bool()>& cancelled,
    const std::function<stream::PieceSink(uint64_t plainSize)>& sinkFor) {
    FileReader reader;
    if (auto ec = reader.open(container)) return RecordingContainerError::fileSystem(ec);
    auto layout = stream::readLayout(reader);
    if (!layout) return layout.error();
    // GCM adds no padding, so the ciphertext size is the plain size and the sink can be told the
    // total before the first piece arrives.
    if (auto error =
            stream::authenticate(reader, *layout, key, cancelled, sinkFor(layout->cipherSize)))
        return *error;
    return std::move(layout->header);
}

// A sink that compares each decrypted piece with the next bytes of the plain file, read anew.
stream::PieceSink sameAs(FileReader& plain, std::vector<uint8_t>& scratch) {
    // The sink keeps references, so `plain` and `scratch` must outlive it. It compares from the
    // reader's current position onward, which means the reader has to be freshly opened and the
    // pieces have to come in file order. A plain file that ends early gives a short read and
    // counts as a mismatch.
    return [&plain,
            &scratch](std::span<const uint8_t> piece) -> std::optional<RecordingContainerError> {
        if (auto ec = plain.read(piece.size(), scratch))
            return RecordingContainerError::fileSystem(ec);
        if (scratch.size() != piece.size() ||
            std::memcmp(scratch.data(), piece.data(), piece.size()) != 0)
            return RecordingContainerError::of(Kind::verificationFailed);
        return std::nullopt;
    };
}

// Whether the container holds exactly the plain file's bytes, its tag checked.
bool holdsSameBytes(const fs::path& container, const fs::path& plain, const RecordingKey& key) {
    FileReader reader, plainReader;
    if (reader.open(container) || plainReader.open(plain)) return false;
    auto layout = stream::readLayout(reader);
    // Comparing sizes first turns down most wrong candidates without decrypting anything.
    if (!layout || layout->cipherSize != plainReader.size()) return false;
    std::vector<uint8_t> scratch;
    if (stream::authenticate(reader, *layout, key, {}, sameAs(plainReader, scratch))) return false;
    // The pieces only prove that the plain file starts with the container's bytes. One more read
    // must succeed and come back empty, or the plain file has grown since its size was taken and
    // the container lacks its end.
    return !plainReader.read(1, scratch) && scratch.empty();
}

// An earlier seal of this very file that got its container into place but could not delete
// the plain file: a container on the name sequence with the same original name and bytes.
std::optional<fs::path> earlierSeal(const fs::path& plain, const RecordingKey& key) {
    fs::path wanted = containerPathFor(plain);
    fs::path stem = wanted.stem();
    // Walks the same names uniqueURL() hands out: for "talk.wav" the stems "talk", "talk-1",
    // "talk-2" and so on. The first free name ends the search, so a match that lies beyond a gap
    // is not found and the file is sealed again.
    for (uint64_t n = 0;; ++n) {
        fs::path candidate = n == 0 ? wanted
                                    : wanted.parent_path() / (stem.string() + "-" +
                                                              std::to_string(n) + "." + kExtension);
        if (!pathExists(candidate)) return std::nullopt;
        auto header = readHeader(candidate);
        // The header can be read without the key, so the costly comparison of contents runs only
        // for containers that carry this file's name. An unreadable candidate is passed over, not
        // reported.
        if (!header || header->originalFileName != plain.filename().string()) continue;
        if (holdsSameBytes(candidate, plain, key)) return candidate;
    }
}

struct NewHeader {
    LocalRecordingHeader header;
    std::vector<uint8_t> aad;
    uint8_t nonce[platform::kAesGcmNonceSize];
};

// Builds the header and, in `aad`, the exact bytes that open the container: magic, length, JSON.
// writeContainer() both writes those bytes and authenticates them, so a later change to any of
// them makes the tag check fail.
ContainerResult<NewHeader> newHeader(const fs::path& plain, std::optional<Date> created) {
    NewHeader made;
    LocalRecordingHeader& header = made.header;
    header.version = 1;
    header.algorithm = "AES-256-GCM";
    header.originalFileName = plain.filename().string();
    header.contentType =
        contentTypeForExtension(plain.extension().string().substr(plain.has_extension() ? 1 : 0));
    // Whole seconds, as the header holds it and the container's own time is set to it.
    header.createdUtc = std::chrono::floor<std::chrono::seconds>(
        created ? *created : platform::creationTime(plain).value_or(currentDate()));
    // A nonce must not repeat under one key, as GCM then loses both secrecy and authenticity. Each
    // container therefore draws a new random one, and sealing stops if none can be had.
    if (!platform::secureRandom({made.nonce, sizeof made.nonce}))
        return RecordingContainerError::cipher(platform::describe(platform::CipherStatus::failed));
    header.nonceBase64Url = encodeNonceText({made.nonce, sizeof made.nonce});
    std::string json = header.encode();
    // Readers refuse a length outside 1 to kMaxHeaderLength, so a header they could not read back
    // is refused before anything is written.
    if (json.empty() || json.size() > kMaxHeaderLength)
        return RecordingContainerError::of(Kind::invalidHeader);
    made.aad.insert(made.aad.end(), kMagic, kMagic + kMagicSize);
    uint32_t n = static_cast<uint32_t>(json.size());
    // Lowest byte first: a header of 300 bytes (0x012C) is stored as 2C 01 00 00, which
    // headerLengthValid() puts together again as 44 + 256.
    for (int i = 0; i < 4; ++i) made.aad.push_back(static_cast<uint8_t>(n >> (8 * i)));
    made.aad.insert(made.aad.end(), json.begin(), json.end());
    return made;
}

// Writes the container for the plain file to the new, empty file `fd`, encrypting it piece by
// piece as it is read, and fsyncs it. The caller removes a partly written file.
std::optional<RecordingContainerError> writeContainer(FileReader& plain, const NewHeader& made,
                                                      const RecordingKey& key, int fd) {
    platform::AesGcmStreamSealer sealer({key.data(), RecordingKey::kSize},
                                        {made.nonce, sizeof made.nonce}, made.aad);
    std::optional<RecordingContainerError> error;
    // Only the first error is kept, and it ends the loop and skips the tag and the fsync. The
    // caller so learns what went wrong first.
    auto fail = [&](RecordingContainerError e) {
        if (!error) error = std::move(e);
    };
    if (auto ec = writeAll(fd, made.aad)) fail(RecordingContainerError::fileSystem(ec));
    std::vector<uint8_t> piece;
    while (!error) {
        if (auto ec = plain.read(stream::kPiece, piece)) {
            fail(RecordingContainerError::fileSystem(ec));
            break;
        }
        // An empty piece is the end of the plain file. An empty recording leaves the loop here at
        // once and gets a container with a tag and no ciphertext.
        if (piece.empty()) break;
        // Encrypts in place: after this call `piece` holds ciphertext, and the plain bytes are no
        // longer in memory. That is one reason the proof afterwards has to read the plain file
        // again.
        if (!sealer.update(piece, piece.data()))
            fail(RecordingContainerError::cipher(platform::describe(sealer.status())));
        else if (auto ec = writeAll(fd, piece))
            fail(RecordingContainerError::fileSystem(ec));
    }
    uint8_t tag[platform::kAesGcmTagSize];
    if (!error) {
        auto status = sealer.finish(tag);
        if (status != platform::CipherStatus::ok)
            fail(RecordingContainerError::cipher(platform::describe(status)));
        else if (auto ec = writeAll(fd, {tag, sizeof tag}))
            fail(RecordingContainerError::fileSystem(ec));
    }
    // The contents have to reach the disk before seal() renames the file; otherwise a crash could
    // leave the final name on an incomplete container.
    if (!error && ::fsync(fd) != 0) fail(RecordingContainerError::fileSystem(lastError()));
    return error;
}

// Proves the file as written: it opens under the key, names the plain file, and every piece
// of it equals the plain file read anew, to its end.
bool provesOut(const fs::path& temp, const fs::path& plain, const RecordingKey& key) {
    // This reader serves only to check the name in the header; holdsSameBytes() opens both files
    // for itself and starts at their beginning.
    FileReader reader;
    if (reader.open(temp)) return false;
    auto layout = stream::readLayout(reader);
    if (!layout || layout->header.originalFileName != plain.filename().string()) return false;
    return holdsSameBytes(temp, plain, key);
}

// Checks the layout and decodes the header; on success `headerEnd` is 13 + N.
ContainerResult<LocalRecordingHeader> parseLayout(std::span<const uint8_t> bytes,
                                                  size_t& headerEnd) {
    const size_t size = bytes.size();
    // The size is checked first, so the magic and the four length bytes are known to be there when
    // they are read below.
    if (size < kFixedOverhead || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0)
        return RecordingContainerError::of(Kind::notARecording);
    uint32_t n = 0;
    if (!headerLengthValid({bytes.data() + kMagicSize, 4}, n))
        return RecordingContainerError::of(Kind::invalidHeader);
    headerEnd = 13 + size_t{n};
    // Exactly this size is allowed: it is the container of an empty recording, with a tag and no
    // ciphertext.
    if (size < headerEnd + platform::kAesGcmTagSize)
        return RecordingContainerError::of(Kind::invalidHeader);
    return LocalRecordingHeader::decode({reinterpret_cast<const char*>(bytes.data() + 13), n});
}

// Decrypts the container's bytes where they are and makes them the audio, so a recording is
// held once, not twice.
ContainerResult<Opened> openInPlace(std::vector<uint8_t> bytes, const RecordingKey& key) {
    size_t headerEnd = 0;
    auto header = parseLayout(bytes, headerEnd);
    if (!header) return header.error();
    std::vector<uint8_t> nonce;
    if (!decodeNonceText(header->nonceBase64Url, nonce))
        return RecordingContainerError::of(Kind::invalidHeader);

    // The subtraction cannot wrap, because parseLayout() has checked that the header and a tag
    // fit. With a header of 200 bytes `headerEnd` is 213, so 1229 bytes with a 16-byte tag leave
    // 1000 of ciphertext.
    const size_t cipherSize = bytes.size() - headerEnd - platform::kAesGcmTagSize;
    uint8_t* cipher = bytes.data() + headerEnd;
    uint8_t tag[platform::kAesGcmTagSize];
    std::memcpy(tag, cipher + cipherSize, sizeof tag);
    auto status =
        platform::aesGcmOpen({key.data(), RecordingKey::kSize}, nonce, {bytes.data(), headerEnd},
                             {cipher, cipherSize}, {tag, sizeof tag}, cipher);
    if (status != platform::CipherStatus::ok)
        return RecordingContainerError::cipher(platform::describe(status));
    // The audio moves to the front over the header, and the two ranges may overlap, which memcpy
    // does not allow.
    std::memmove(bytes.data(), cipher, cipherSize);
    bytes.resize(cipherSize);
    return Opened{std::move(bytes), std::move(header.value())};
}

// Reads the magic, length and header apart from the rest, so the ciphertext lands at the start
// of its own buffer and is decrypted where it is: one copy of the recording in memory, no move.
ContainerResult<Opened> openFile(const fs::path& container, const RecordingKey& key) {
    FileReader reader;
    if (auto ec = reader.open(container)) return RecordingContainerError::fileSystem(ec);
    const uint64_t statSize = reader.size();
    std::vector<uint8_t> aad;
    // Thirteen bytes are the magic and the length. The read may return fewer at the end of the
    // file, so the magic is checked before the length: a short file with the right magic is
    // reported as cut short, any other as no recording at all.
    if (auto ec = reader.read(13, aad)) return RecordingContainerError::fileSystem(ec);
    if (aad.size() < kMagicSize || std::memcmp(aad.data(), kMagic, kMagicSize) != 0)
        return RecordingContainerError::of(Kind::notARecording);
    if (aad.size() < 13) return RecordingContainerError::of(Kind::notARecording, Finding::cutShort);
    uint32_t n = 0;
    // A bad length in a file too small to be any container says it is not a recording; in a larger
    // one it says the header is damaged.
    if (!headerLengthValid({aad.data() + kMagicSize, 4}, n))
        return RecordingContainerError::of(statSize < kFixedOverhead ? Kind::notARecording
                                                                     : Kind::invalidHeader);
    std::vector<uint8_t> header;
    if (auto ec = reader.read(n, header)) return RecordingContainerError::fileSystem(ec);
    std::vector<uint8_t> body;
    // The comparison keeps the unsigned subtraction from wrapping when the file is shorter than
    // its header claims. The body is then sized as 0 and the checks below report the file as cut
    // short.
    const uint64_t expected = statSize > 13 + uint64_t{n} ? statSize - 13 - n : 0;
    if (auto ec = reader.read(static_cast<size_t>(expected), body))
        return RecordingContainerError::fileSystem(ec);
    // The tag is the last bytes of the file, so reading must reach the true end before the tag is
    // split off. Stopping at the earlier size would take ciphertext for the tag.
    for (std::vector<uint8_t> more;;) {  // the file grew since it was sized
        if (auto ec = reader.read(64 << 10, more)) return RecordingContainerError::fileSystem(ec);
        if (more.empty()) break;
        body.insert(body.end(), more.begin(), more.end());
    }
    // The sizes used here are of the bytes really read, not the size reported at opening, so a
    // file that shrank in between is caught too.
    if (13 + header.size() + body.size() < kFixedOverhead)
        return RecordingContainerError::of(Kind::notARecording, Finding::cutShort);
    if (header.size() < n || body.size() < platform::kAesGcmTagSize)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    auto decoded =
        LocalRecordingHeader::decode({reinterpret_cast<const char*>(header.data()), header.size()});
    if (!decoded) return decoded.error();
    std::vector<uint8_t> nonce;
    if (!decodeNonceText(decoded->nonceBase64Url, nonce))
        return RecordingContainerError::of(Kind::invalidHeader);

    // The additional data must be the header bytes as they stand in the file. Encoding the decoded
    // header again could give other bytes, since unknown keys are dropped, and the tag would not
    // match.
    aad.insert(aad.end(), header.begin(), header.end());
    const size_t cipherSize = body.size() - platform::kAesGcmTagSize;
    uint8_t tag[platform::kAesGcmTagSize];
    std::memcpy(tag, body.data() + cipherSize, sizeof tag);
    auto status = platform::aesGcmOpen({key.data(), RecordingKey::kSize}, nonce, aad,
                                       {body.data(), cipherSize}, {tag, sizeof tag}, body.data());
    if (status == platform::CipherStatus::authenticationFailed) {
        // diagnose() reads from the file again to find out why the tag failed, and needs a layout
        // that this path has not built. The file size is set from the bytes read, after
        // construction, because headerEnd() needs the other fields in place.
        stream::Layout layout{{}, std::move(aad), std::move(nonce), 0, cipherSize};
        layout.fileSize = layout.headerEnd() + body.size();
        return RecordingContainerError::cipher(platform::describe(status),
                                               stream::diagnose(reader, layout, key));
    }
    if (status != platform::CipherStatus::ok)
        return RecordingContainerError::cipher(platform::describe(status));
    body.resize(cipherSize);
    return Opened{std::move(body), std::move(decoded.value())};
}

}  // namespace

// Goes by the name alone, in any letter case; the contents are not looked at. seal() returns such
// a path unchanged.
bool isContainerPath(const fs::path& path) {
    return lowerExtension(path) == kExtension;
}

// Accepts exactly four bytes, so a short read can be passed in and is refused. Callers check the
// length here before they read that many bytes, which bounds how much a damaged file can make them
// allocate. `length` is set even when it is out of range, so it is of use only when this returns
// true.
bool headerLengthValid(std::span<const uint8_t> bytes, uint32_t& length) {
    if (bytes.size() != 4) return false;
    length = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
             uint32_t(bytes[3]) << 24;
    return length >= 1 && length <= kMaxHeaderLength;
}

fs::path containerPathFor(const fs::path& plain) {
    // Room for the "-" and up to 7 digits uniqueURL() may add.
    static constexpr size_t kFreeNameRoom = 8;
    const std::string suffix = std::string(".") + kExtension;
    std::string stem = plain.stem().string();
    const size_t room = platform::kNameMax - suffix.size() - kFreeNameRoom;
    if (stem.size() > room) {
        // The cut must not split a UTF-8 character, whose later bytes look like 10xxxxxx. If
        // `keep` falls on the A9 of "é" (C3 A9), it steps back to C3, and the resize drops the
        // whole character. stem[keep] exists because the stem is longer than `room`.
        size_t keep = room;
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem.resize(keep);
    }
    return plain.parent_path() / (stem + suffix);
}

// With "talk.m4a" taken it tries "talk-1.m4a", then "talk-2.m4a". The name is only free at the
// time of asking: another process may take it meanwhile, so seal() still moves its file with a
// rename that refuses to replace.
fs::path uniqueURL(const fs::path& wanted) {
    if (!pathExists(wanted)) return wanted;
    std::string stem = wanted.stem().string();
    std::string ext = wanted.extension().string();
    for (uint64_t n = 1;; ++n) {
        fs::path candidate = wanted.parent_path() / (stem + "-" + std::to_string(n) + ext);
        if (!pathExists(candidate)) return candidate;
    }
}

// Passes on only the path, so a caller that must know whether an earlier container was found uses
// seal().
ContainerResult<fs::path> protect(const fs::path& plain, RecordingKeyProvider& keys) {
    auto sealed = seal(plain, keys);
    if (!sealed) return sealed.error();
    return sealed->container;
}

ContainerResult<fs::path> protect(const fs::path& plain, const RecordingKey& key) {
    auto sealed = seal(plain, key);
    if (!sealed) return sealed.error();
    return sealed->container;
}

ContainerResult<Sealed> seal(const fs::path& plain, RecordingKeyProvider& keys,
                             std::optional<Date> created) {
    // A container is returned as it is, without asking the keyring.
    if (isContainerPath(plain)) return Sealed{plain, false};
    // Only a key the keyring holds now: one it lost would leave a recording nothing can open
    // after this run.
    auto key = keys.sealingKey();
    if (!key) return key.error();
    auto sealed = seal(plain, key.value(), created);
    // The keyring may have come to hold another key while this one sealed.
    if (sealed) keys.sealedWith(key.value(), sealed->container.filename().string());
    return sealed;
}

ContainerResult<Sealed> seal(const fs::path& plain, const RecordingKey& key,
                             std::optional<Date> created) {
    if (isContainerPath(plain)) return Sealed{plain, false};
    FileReader plainReader;
    // Opened before anything is created, so a missing or unreadable plain file fails without
    // leaving a trace.
    if (auto ec = plainReader.open(plain)) return RecordingContainerError::fileSystem(ec);

    // Without this, sealing again after a failed removal would make a second container, "talk-1",
    // of the same recording. A match only needs the removal tried once more.
    if (auto existing = earlierSeal(plain, key)) {
        removePlain(plain, *existing);
        return Sealed{*existing, true};
    }
    auto made = newHeader(plain, created);
    if (!made) return made.error();

    // Named at the end of a run cut short by its deadline: the plain file stays, unsealed.
    platform::EndOfRun::Pending pending("the encrypted copy of " +
                                        fs::path(plain).filename().string());
    fs::path destination = uniqueURL(containerPathFor(plain));
    // Locked while it is written, proved and moved: the start-up sweep of another run leaves it.
    platform::OwnTemporary temp;
    if (auto ec = temp.create(destination, 0600)) return RecordingContainerError::fileSystem(ec);
    if (auto error = writeContainer(plainReader, made.value(), key, temp.fd())) {
        temp.discard();
        return *error;
    }
    // The plain file is deleted at the end, so the copy has to prove itself while both exist. A
    // plain file that changed during sealing also fails here, and it stays where it is.
    if (!provesOut(temp.path(), plain, key)) {
        temp.discard();
        return RecordingContainerError::of(Kind::verificationFailed);
    }
    // On failure the temporary stays, marked: the next start's sweep removes it.
    if (auto ec = platform::renameNoReplace(temp.path(), destination))
        return RecordingContainerError::fileSystem(ec);
    temp.committed();
    (void)platform::setCreationTime(destination, made->header.createdUtc);
    // Comes last, once the container has its final name. A failure here does not fail the seal;
    // the next one finds the container through earlierSeal().
    removePlain(plain, destination);
    return Sealed{destination, false};
}

ContainerResult<Opened> open(const fs::path& container, RecordingKeyProvider& keys) {
    auto key = keys.recordingKey();
    if (!key) return key.error();
    return sayingLostKey(openFile(container, key.value()), keys);
}

ContainerResult<Opened> open(const fs::path& container, const RecordingKey& key) {
    return openFile(container, key);
}

ContainerResult<LocalRecordingHeader> decryptTo(const fs::path& container, int out,
                                                RecordingKeyProvider& keys,
                                                const std::function<bool()>& cancelled,
                                                const DecryptProgress& written) {
    auto key = keys.recordingKey();
    if (!key) return key.error();
    return sayingLostKey(decryptTo(container, out, key.value(), cancelled, written), keys);
}

ContainerResult<LocalRecordingHeader> decryptTo(const fs::path& container, int out,
                                                const RecordingKey& key,
                                                const std::function<bool()>& cancelled,
                                                const DecryptProgress& written) {
    uint64_t done = 0;
    // `total` is copied because it is a parameter of the outer function, which has returned by the
    // time pieces arrive. `done` and `written` can be held by reference, as the decryption ends
    // before this call returns.
    return decryptPieces(container, key, cancelled, [out, &done, &written](uint64_t total) {
        return [out, &done, total, &written](
                   std::span<const uint8_t> piece) -> std::optional<RecordingContainerError> {
            if (auto ec = writeAll(out, piece)) return RecordingContainerError::fileSystem(ec);
            // Progress counts bytes already written to `out`, so it moves only after a successful
            // write. Decrypting 1000 bytes reports up to 1000 of 1000, and an empty `written` is
            // skipped.
            done += piece.size();
            if (written) written(done, total);
            return std::nullopt;
        };
    });
}

ContainerResult<LocalRecordingHeader> decryptTo(const fs::path& container, const PlainSink& sink,
                                                RecordingKeyProvider& keys,
                                                const std::function<bool()>& cancelled) {
    auto key = keys.recordingKey();
    if (!key) return key.error();
    return sayingLostKey(decryptTo(container, sink, key.value(), cancelled), keys);
}

ContainerResult<LocalRecordingHeader> decryptTo(const fs::path& container, const PlainSink& sink,
                                                const RecordingKey& key,
                                                const std::function<bool()>& cancelled) {
    // The total is ignored, as a PlainSink is given only the bytes.
    return decryptPieces(container, key, cancelled, [&sink](uint64_t) {
        return [&sink](std::span<const uint8_t> piece) -> std::optional<RecordingContainerError> {
            if (auto ec = sink(piece)) return RecordingContainerError::fileSystem(ec);
            return std::nullopt;
        };
    });
}

SealedAudio::~SealedAudio() {
    platform::wipe(piece_.data(), piece_.size());
}

bool SealedAudio::readAt(uint64_t offset, std::span<uint8_t> out) {
    // Written as a subtraction so that a huge offset cannot overflow the sum. With a size of 1000,
    // 20 bytes at offset 990 fail because only 10 remain, while 0 bytes at offset 1000 are
    // allowed.
    if (offset > size_ || out.size() > size_ - offset) return false;
    // Offsets count from the start of the audio, so the header's length is added for the file.
    // `piece_` is reused by each call, so calls on one object must not overlap.
    if (reader_->readAt(headerEnd_ + offset, out.size(), piece_) || piece_.size() != out.size())
        return false;
    // GCM encrypts in counter mode, which lets any offset be decrypted without the bytes before
    // it. The tag covers the whole recording and is not checked here; openAudio() did that before
    // it made this object.
    return platform::aesGcmDecryptAt({key_.data(), RecordingKey::kSize}, nonce_, offset, piece_,
                                     out.data()) == platform::CipherStatus::ok;
}

ContainerResult<std::unique_ptr<SealedAudio>> openAudio(const fs::path& container,
                                                        RecordingKeyProvider& keys,
                                                        const std::function<bool()>& cancelled) {
    auto key = keys.recordingKey();
    if (!key) return key.error();
    return sayingLostKey(openAudio(container, key.value(), cancelled), keys);
}

ContainerResult<std::unique_ptr<SealedAudio>> openAudio(const fs::path& container,
                                                        const RecordingKey& key,
                                                        const std::function<bool()>& cancelled) {
    auto reader = std::make_unique<FileReader>();
    if (auto ec = reader->open(container)) return RecordingContainerError::fileSystem(ec);
    auto layout = stream::readLayout(*reader);
    if (!layout) return layout.error();
    // Reads the whole ciphertext once with an empty sink, just to check the tag. Opening therefore
    // takes time in proportion to the recording, but no SealedAudio exists for one that fails.
    if (auto error = stream::authenticate(*reader, *layout, key, cancelled, {})) return *error;
    std::unique_ptr<SealedAudio> audio(new SealedAudio);
    // The reader that was just checked is handed on, so later reads use the same open file even if
    // the path is renamed or comes to name another.
    audio->reader_ = std::move(reader);
    audio->key_ = key;
    audio->nonce_ = std::move(layout->nonce);
    audio->header_ = std::move(layout->header);
    audio->headerEnd_ = layout->headerEnd();
    audio->size_ = layout->cipherSize;
    return audio;
}

// Decryption overwrites its input, so the caller's bytes are copied first.
ContainerResult<Opened> openBytes(std::span<const uint8_t> bytes, const RecordingKey& key) {
    return openInPlace(std::vector<uint8_t>(bytes.begin(), bytes.end()), key);
}

// Needs no key and checks no tag, so the header is only what the file claims. `chunk` is reused
// for the magic, the length and the JSON in turn, and each has to be used before the next read.
ContainerResult<LocalRecordingHeader> readHeader(const fs::path& container) {
    FileReader reader;
    if (auto ec = reader.open(container)) return RecordingContainerError::fileSystem(ec);
    std::vector<uint8_t> chunk;
    if (auto ec = reader.read(kMagicSize, chunk)) return RecordingContainerError::fileSystem(ec);
    if (chunk.size() != kMagicSize || std::memcmp(chunk.data(), kMagic, kMagicSize) != 0)
        return RecordingContainerError::of(Kind::notARecording);
    if (auto ec = reader.read(4, chunk)) return RecordingContainerError::fileSystem(ec);
    uint32_t n = 0;
    if (chunk.size() < 4)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    if (!headerLengthValid(chunk, n)) return RecordingContainerError::of(Kind::invalidHeader);
    if (auto ec = reader.read(n, chunk)) return RecordingContainerError::fileSystem(ec);
    if (chunk.size() != n)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    return LocalRecordingHeader::decode(
        {reinterpret_cast<const char*>(chunk.data()), chunk.size()});
}

ContainerResult<Summary> readSummary(const fs::path& container, uint64_t fileSize) {
    constexpr size_t kFirstRead = 4096;  // magic, length and any header written here
    FileReader reader;
    if (auto ec = reader.open(container)) return RecordingContainerError::fileSystem(ec);
    std::vector<uint8_t> bytes;
    if (auto ec = reader.readAt(0, kFirstRead, bytes))
        return RecordingContainerError::fileSystem(ec);
    if (bytes.size() < kMagicSize || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0)
        return RecordingContainerError::of(Kind::notARecording);
    uint32_t n = 0;
    if (bytes.size() < kMagicSize + 4)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    if (!headerLengthValid({bytes.data() + kMagicSize, 4}, n))
        return RecordingContainerError::of(Kind::invalidHeader);
    const size_t end = kMagicSize + 4 + size_t{n};
    // A first read that was not full means the file ended there, so only a full one is followed by
    // a second. A header of 5000 bytes, where the limit allows it, ends at 5013, so 917 more are
    // read after the first 4096.
    if (bytes.size() < end && bytes.size() == kFirstRead) {
        std::vector<uint8_t> rest;
        if (auto ec = reader.readAt(bytes.size(), end - bytes.size(), rest))
            return RecordingContainerError::fileSystem(ec);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
    }
    if (bytes.size() < end)
        return RecordingContainerError::of(Kind::invalidHeader, Finding::cutShort);
    auto header = LocalRecordingHeader::decode(
        {reinterpret_cast<const char*>(bytes.data()) + kMagicSize + 4, n});
    if (!header) return header.error();
    // The size is the caller's `fileSize`, not one measured here. A file smaller than its own
    // overhead gives 0, where a plain subtraction would wrap to a huge number.
    const uint64_t overhead = kFixedOverhead + uint64_t{n};
    return Summary{std::move(header.value()), fileSize > overhead ? fileSize - overhead : 0};
}

// Works from the file's size and the four length bytes alone. The magic and the JSON are not
// looked at, so the caller has to know already that this is a container; readSummary() checks
// both.
ContainerResult<uint64_t> payloadSize(const fs::path& container) {
    platform::FileStatus status;
    if (auto ec = platform::statFile(container, status))
        return RecordingContainerError::fileSystem(ec);
    FileReader reader;
    if (auto ec = reader.open(container)) return RecordingContainerError::fileSystem(ec);
    std::vector<uint8_t> chunk;
    if (auto ec = reader.readAt(kMagicSize, 4, chunk))
        return RecordingContainerError::fileSystem(ec);
    uint32_t n = 0;
    // A file that ends before the length gives fewer than four bytes, which is refused here as an
    // invalid header.
    if (!headerLengthValid(chunk, n)) return RecordingContainerError::of(Kind::invalidHeader);
    uint64_t overhead = kFixedOverhead + uint64_t{n};
    return status.size > overhead ? status.size - overhead : uint64_t{0};
}

}  // namespace bv::RecordingContainer
