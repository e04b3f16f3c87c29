/*
 * Turns recordings from the library into plain files that can be offered for sending, and later
 * answers for their sizes and digests, cuts the selection down and cleans up. prepare() settles
 * the names, then either points at a lone library file as it stands or fills a fresh folder under
 * the outbox through writePlainCopy, which copies or decrypts. Both routes write through
 * DigestingWriter, so a digest is ready once the last byte has landed. The outbox must exist
 * before anything is staged, because folders are made one level at a time; resetOutbox makes it.
 * An unset stagingDirectory means that path is the library file, which cleanup must leave alone.
 */
#include "app/send/send_batch.h"

#include "app/send/file_names.h"
#include "app/send/piped_sha256.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <span>

namespace fs = std::filesystem;

namespace bv {
namespace {

constexpr const char* kMultiFileFolder = "Brindlecast recordings";
constexpr size_t kChunk = 1 << 20;

// Reads errno, so it has to come straight after the failed call. In a return statement the value
// is built before the Fd destructors run, so their close() cannot change it.
std::error_code lastError() {
    return {errno, std::system_category()};
}

// Owns one descriptor and closes it at the end of the scope. It accepts -1, so the result of a
// failed open can be wrapped first and tested afterwards.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Two owners would close the same number twice, and the second close could hit a file opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Unlike create_directories, mkdir fails when the name exists, so success means the folder is new
// and was made by this call.
std::error_code makePrivateDirectory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return lastError();
    return {};
}

// Returns -1 with errno set on failure. O_EXCL refuses a name that exists already, even as a
// dangling link, so nothing is overwritten.
int createPrivateFile(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A write may take less than it was given: if 400,000 bytes of a 1,048,576-byte piece land, the
// loop goes on with the remaining 648,576. Size 0 succeeds without a call.
std::error_code writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so a general I/O error stands in for it; going round again
        // could loop forever.
        if (n <= 0) return n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Writes pieces to a file and, when asked, has each one hashed once its write succeeded: the
// digest is of what the file holds, never of a piece that failed to land. The hashing runs on a
// thread of its own beside the writes, so the digest costs the staging next to no time.
class DigestingWriter {
  public:
    // The descriptor is only borrowed: the caller's Fd has to outlive the writer, which it does
    // when declared first.
    DigestingWriter(int fd, bool hashing) : fd_(fd) {
        if (hashing) hasher_.emplace();
    }
    std::error_code write(const uint8_t* data, size_t size) {
        if (auto ec = writeAll(fd_, data, size)) return ec;
        if (hasher_) hasher_->feed({data, size});
        return {};
    }
    // Valid only when the writer was made with hashing, since it dereferences the hasher
    // unchecked; the callers test their sha256 pointer first. Call it after the last write.
    std::string hex() { return hasher_->finish(); }

  private:
    int fd_;
    std::optional<PipedSha256> hasher_;
};

// A byte-for-byte copy into a new private file. Without a digest to take, the kernel moves the
// bytes where it can; with one, they pass through here to be hashed on their way.
std::error_code copyPlain(const fs::path& from, const fs::path& to, std::string* sha256) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return lastError();
    Fd out(createPrivateFile(to));
    if (out.fd < 0) return lastError();
    DigestingWriter writer(out.fd, sha256 != nullptr);
    // Runs only when no digest is wanted. With null offsets the kernel advances the positions of
    // both files, so if it gives up partway, the read loop below carries on exactly where it
    // stopped.
    while (!sha256) {
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors say that this way of copying is not available here, so plain reads and
        // writes take over. Others, such as a full disk, end the copy.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return lastError();
    }
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) break;
        if (auto ec = writer.write(buffer.data(), static_cast<size_t>(n))) return ec;
    }
    // Reached only at the end of the source, so a failed copy leaves the caller's string as it
    // was.
    if (sha256) *sha256 = writer.hex();
    return {};
}

// Decrypts a sealed recording into a new private file, a piece at a time (memory stays flat).
// On a failure the caller removes the whole staging folder, unauthenticated bytes with it.
std::optional<std::string> decryptInto(const fs::path& container, const fs::path& to,
                                       RecordingKeyProvider& keys, std::string* sha256,
                                       bool* keyLost) {
    // Made before the container is opened: if the name is taken, the system's own text is returned
    // and keyLost is not touched.
    Fd out(createPrivateFile(to));
    if (out.fd < 0) return lastError().message();
    DigestingWriter writer(out.fd, sha256 != nullptr);
    auto header = RecordingContainer::decryptTo(
        container,
        [&writer](std::span<const uint8_t> piece) {
            return writer.write(piece.data(), piece.size());
        },
        keys);
    if (!header) {
        // Written only when decryption fails, true or false by the finding. Callers therefore
        // start it at false, as prepare() does.
        if (keyLost) *keyLost = header.error().finding == RecordingContainerError::Finding::lostKey;
        return unreadableRecordingText(header.error());
    }
    if (sha256) *sha256 = writer.hex();
    return std::nullopt;
}

// Builds the error result only and removes nothing from disk, so it fits failures that come before
// the staging folder exists; later ones go through the fail lambda in prepare().
SendBatch::Prepared failed(std::string text, std::optional<std::string> title = std::nullopt) {
    return {std::nullopt, std::move(text), std::move(title)};
}

}  // namespace

SendBatch::Prepared SendBatch::prepare(const std::vector<Recording>& recordings,
                                       const fs::path& outbox, RecordingKeyProvider& keys) {
    // Names first: a header that cannot be read fails before anything is made.
    std::string error;
    size_t unreadable = 0;
    auto named = batchFileNames(recordings, error, &unreadable);
    // The index is valid here because batchFileNames sets it whenever it returns nothing.
    if (!named) return failed(std::move(error), recordings[unreadable].title);
    const std::vector<std::string>& names = *named;
    SendBatch batch;
    // The names are unique, so no entry replaces another. After a delivery, SendFollowUp uses this
    // map to find the library file behind each offered name.
    for (size_t i = 0; i < recordings.size(); ++i) batch.sources[names[i]] = recordings[i].url;
    // The name on disk must equal the offered one. A lone plain file a.m4a goes out in place if
    // its title yields a.m4a; if the title yields Talk.m4a, it is copied under that name.
    if (recordings.size() == 1 && !RecordingContainer::isContainerPath(recordings[0].url) &&
        recordings[0].url.filename().string() == names[0]) {
        batch.path = recordings[0].url;
        // Neither a digest nor a staging folder is set, so stagedDigests() returns nothing for
        // this batch and removeStaging() leaves the library file alone.
        batch.files = {{names[0], fileSize(recordings[0].url)}};
        return {std::move(batch), {}, {}};
    }

    const fs::path root = outbox / platform::newUuid();
    // Zero recordings count as several here: they give an empty inner folder and a batch without
    // files.
    const fs::path folder = recordings.size() == 1 ? root : root / kMultiFileFolder;
    // Clears the whole root, including files finished before the failure. Errors of the removal
    // are dropped so that the first cause is the one reported.
    auto fail = [&](std::string text, std::optional<std::string> title = std::nullopt,
                    bool keyLost = false) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        Prepared result = failed(std::move(text), std::move(title));
        result.keyLost = keyLost;
        return result;
    };
    // Uses failed(), not fail(): the root was not made by this call, and if the name already
    // existed, removing it would delete a folder that is not ours.
    if (auto ec = makePrivateDirectory(root)) return failed(ec.message());
    if (folder != root) {
        if (auto ec = makePrivateDirectory(folder)) return fail(ec.message());
    }
    // Each file's digest is taken as it is written, so that nothing reads it again for one.
    std::map<std::string, std::string> digests;
    for (size_t i = 0; i < recordings.size(); ++i) {
        bool keyLost = false;
        // The map entry is created first and filled in place on success. On failure the map is
        // dropped along with the rest.
        if (auto copyError = writePlainCopy(recordings[i].url, folder / names[i], keys,
                                            &digests[names[i]], &keyLost))
            return fail(*copyError, recordings[i].title, keyLost);
    }
    batch.stagingDirectory = root;
    if (recordings.size() == 1) {
        batch.path = folder / names[0];
        batch.files = {{names[0], fileSize(batch.path), digests[names[0]]}};
        return {std::move(batch), {}, {}};
    }
    batch.path = folder;
    std::error_code ec;
    // Offer order follows the directory, not the order of the recordings, so digests are matched
    // by name and not by position.
    for (const fs::directory_entry& entry :
         fs::directory_iterator(folder, ec)) {  // the folder's own order
        std::string name = entry.path().filename().string();
        auto digest = digests.find(name);
        batch.files.push_back(
            {name, fileSize(entry.path()),
             digest != digests.end() ? std::optional(digest->second) : std::nullopt});
    }
    // Set when the folder could not be opened; the loop then ran zero times.
    if (ec) return fail(ec.message());
    return {std::move(batch), {}, {}};
}

std::optional<std::vector<std::string>> batchFileNames(
    const std::vector<SendBatch::Recording>& recordings, std::string& error, size_t* failed) {
    std::set<std::string> taken;
    std::vector<std::string> names;
    for (const SendBatch::Recording& recording : recordings) {
        std::string extension;
        if (RecordingContainer::isContainerPath(recording.url)) {
            auto header = RecordingContainer::readHeader(recording.url);
            if (!header) {
                error = unreadableRecordingText(header.error());
                // Each pass adds one name, so the count so far is the index of the current
                // recording: with 0 and 1 named, a failure at the third gives 2.
                if (failed) *failed = names.size();
                return std::nullopt;
            }
            extension = stagedExtension(header->originalFileName);
        } else {
            extension = stagedExtension(recording.url.filename().string());
        }
        // The set carries the names given so far from one recording to the next, which is what
        // keeps equal titles apart.
        names.push_back(uniqueFileName(recording.title, extension, taken));
    }
    return names;
}

// An empty result means success here, the reverse of batchFileNames.
std::optional<std::string> writePlainCopy(const fs::path& recording, const fs::path& to,
                                          RecordingKeyProvider& keys, std::string* sha256,
                                          bool* keyLost) {
    if (RecordingContainer::isContainerPath(recording))
        return decryptInto(recording, to, keys, sha256, keyLost);
    if (auto ec = copyPlain(recording, to, sha256)) return ec.message();
    return std::nullopt;
}

// All or nothing, so that entry i belongs to files[i]. A batch without files gives an empty list,
// not nothing.
std::optional<std::vector<std::string>> SendBatch::stagedDigests() const {
    std::vector<std::string> digests;
    for (const SendFile& file : files) {
        if (!file.sha256) return std::nullopt;
        digests.push_back(*file.sha256);
    }
    return digests;
}

std::optional<std::vector<std::string>> SendBatch::fileHashes() const {
    std::vector<std::string> hashes;
    for (const SendFile& file : files) {
        // With one file, path is the file itself; with several it is their folder. restage() keeps
        // to this rule when it cuts a batch down to one.
        auto hash = sha256Hex(files.size() == 1 ? path : path / file.name);
        if (!hash) return std::nullopt;
        hashes.push_back(std::move(*hash));
    }
    return hashes;
}

std::vector<uint64_t> SendBatch::fileSizes() const {
    std::vector<uint64_t> sizes;
    for (const SendFile& file : files) sizes.push_back(file.size);
    return sizes;
}

// Of files a, b and c with b and x chosen, b is kept, x is ignored, and path becomes that of b.
// This object still lists the removed files, so the caller has to go on with the returned batch.
std::optional<SendBatch> SendBatch::restage(const std::vector<std::string>& chosen) const {
    if (!stagingDirectory || files.size() < 2) return std::nullopt;
    const std::set<std::string> wanted(chosen.begin(), chosen.end());
    std::vector<SendFile> kept;
    for (const SendFile& file : files) {
        if (wanted.count(file.name)) kept.push_back(file);
    }
    // Decided before the first removal, so a result of nothing leaves the folder untouched.
    if (kept.empty() || kept.size() == files.size()) return std::nullopt;
    for (const SendFile& file : files) {
        std::error_code ignored;
        if (!wanted.count(file.name)) fs::remove(path / file.name, ignored);  // our own name
    }
    // The copy keeps stagingDirectory, so cleanup still takes the whole root. Its sources keep the
    // dropped names too; a delivery looks up only the names in files.
    SendBatch cut = *this;
    cut.path = kept.size() == 1 ? path / kept[0].name : path;
    cut.files = std::move(kept);
    return cut;
}

// Copies of a batch share one folder, so removing it through one removes it for all. A second call
// finds nothing and does no harm to the result.
void SendBatch::removeStaging() const {
    if (!stagingDirectory) return;
    std::error_code ignored;
    fs::remove_all(*stagingDirectory, ignored);
}

// An empty file has a digest too, that of zero bytes; nothing is returned only when opening or
// reading fails.
std::optional<std::string> sha256Hex(const fs::path& file) {
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::nullopt;
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::Sha256 hasher;
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<size_t>(n));
    }
    return hasher.finishHex();
}

// A result of 0 does not tell an empty file from one that could not be examined.
uint64_t fileSize(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::error_code resetOutbox(const fs::path& outbox) {
    std::error_code ignored;
    fs::remove_all(outbox, ignored);  // a link named outbox goes, not what it points to
    std::error_code ec;
    fs::create_directories(outbox.parent_path(), ec);
    if (ec) return ec;
    // A removal that failed above shows up here, since mkdir refuses an outbox that still exists.
    // The mode is given at creation, so the folder is never open to others in between.
    if (::mkdir(outbox.c_str(), 0700) != 0) return lastError();
    return {};
}

}  // namespace bv
