/*
 * Loads the node's key pair from disk or makes a new one, and supplies the atomic file write that
 * the peer book also uses. The outcome of reading the key file decides everything after it: a good
 * key is used, a missing or wrong-sized one is replaced, and any other failure leaves the file
 * alone. Only the private key is stored; the public key and the peer id are derived from it on
 * every load. Buffers that held the key during a read are wiped on the way out.
 */
#include "p2p/node/node_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/base/regular_file.h"
#include "p2p/crypto/wipe.h"

namespace libvell {

namespace {

constexpr size_t kKeySize = 32;

// Missing and WrongLength allow a new key to be written over the path; Failed forbids it.
enum class ReadOutcome { Ok, Missing, WrongLength, Failed };

// Reads the key without the file helpers: they cannot tell a missing file from an unreadable one.
// Anything but a regular file (a FIFO would hold the start for good) is unreadable.
ReadOutcome read_key(const std::string& path, uint8_t out[kKeySize], int& error) {
    const int fd = open_regular_file(path.c_str());
    if (fd < 0) {
        error = errno;
        // ENOTDIR means a parent in the path is not a folder, so no key can exist there and it
        // counts as missing.
        return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    // The spare byte exposes files that are too long: a 40-byte file stops the loop at 33 bytes,
    // which is not 32, so it is refused rather than cut to a key.
    uint8_t buffer[kKeySize + 1];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            crypto::wipe(buffer, sizeof buffer);
            return ReadOutcome::Failed;
        }
        // A read may return fewer bytes than asked, so the loop goes on until end of file or a
        // full buffer.
        if (n == 0 || (total += static_cast<size_t>(n)) == sizeof buffer) break;
    }
    ::close(fd);
    if (total != kKeySize) {
        crypto::wipe(buffer, sizeof buffer);
        return ReadOutcome::WrongLength;
    }
    std::memcpy(out, buffer, kKeySize);
    crypto::wipe(buffer, sizeof buffer);
    return ReadOutcome::Ok;
}

// Every missing folder of the path, the last one private to its owner.
bool make_private_folder(const std::string& dir) {
    if (is_directory(dir)) return true;
    const std::string parent = get_parent_directory(dir);
    if (!parent.empty() && parent != dir && !is_directory(parent) && !create_directories(parent))
        return false;
    // Another process may create the folder between the check and mkdir, so EEXIST is fine as long
    // as a folder is there.
    return ::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && is_directory(dir));
}

bool sync_folder(const std::string& dir) {
    // An empty folder name stands for a path without a folder part, hence the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

Identity fresh_identity() {
    Identity id;
    if (!noise_generate_keypair(id.keypair))
        VELL_LOG(ERROR, "node", "Could not generate an identity key: the random source failed");
    id.id = PeerId::from_public_key(id.keypair.public_key, sizeof id.keypair.public_key);
    return id;
}

}  // namespace

bool write_file_atomically(const std::string& path, const uint8_t* bytes, size_t size) {
    // The temporary file sits beside the target because rename replaces a file atomically only
    // within one file system.
    std::string tmpl = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    (void)sync_folder(get_parent_directory(path));
    return true;
}

LoadedIdentity load_or_create_identity(const std::string& data_dir) {
    LoadedIdentity out;
    if (data_dir.empty()) {
        out.identity = fresh_identity();
        return out;
    }
    const std::string path = combine_paths(data_dir, "identity.key");
    int error = 0;
    uint8_t key[kKeySize];
    const ReadOutcome read = read_key(path, key, error);
    if (read == ReadOutcome::Ok) {
        std::memcpy(out.identity.keypair.private_key, key, kKeySize);
        crypto::wipe(key, sizeof key);
        noise_derive_public_key(out.identity.keypair.private_key, out.identity.keypair.public_key);
        out.identity.keypair.valid = true;
        out.identity.id = PeerId::from_public_key(out.identity.keypair.public_key, kKeySize);
        out.source = IdentitySource::Loaded;
        return out;
    }
    // Every outcome other than Ok needs a new key, so it is made once here, before the cases part.
    out.identity = fresh_identity();
    if (read == ReadOutcome::Failed) {
        VELL_LOG(WARN, "node",
                 "Could not read identity key at " + path + " (" + std::strerror(error) +
                     "); keeping the file and using a temporary identity for this run");
        out.source = IdentitySource::Temporary;
        return out;
    }
    if (read == ReadOutcome::WrongLength)
        VELL_LOG(WARN, "node", "Ignoring malformed identity key at " + path);
    // The order matters: an invalid key pair never reaches the disk, and the folder must exist
    // before the temporary file can be created in it.
    if (out.identity.keypair.valid && make_private_folder(data_dir) &&
        write_file_atomically(path, out.identity.keypair.private_key, kKeySize)) {
        out.source = IdentitySource::Created;
    } else {
        VELL_LOG(WARN, "node", "Failed to persist identity key to " + path);
        out.source = IdentitySource::Unsaved;
    }
    return out;
}

}  // namespace libvell
