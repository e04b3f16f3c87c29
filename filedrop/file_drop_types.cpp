/*
 * Supplies the working parts of the module's value types: default folders, translations from
 * libvell's numbers, transfer progress and error texts. Folder lookup goes from an environment
 * variable to the home folder, and gives up with an error code rather than a relative path.
 * Numeric codes are matched as unsigned values, or by explicit cases, so an unfamiliar number
 * lands on a defined fallback. An error builds its description once, at construction, from its
 * code and details.
 */
#include "filedrop/file_drop_types.h"

#include "platform/files/app_folders.h"
#include "vell/vell.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace filedrop {

namespace {

// An empty HOME counts as unset, and the password database is asked next. If that has no folder
// either, the result is an empty path, which callers must test.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

// An absolute path from the environment, else `fallback` below the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    // A relative value is ignored, since its meaning would change with the working directory. With
    // XDG_CACHE_HOME set to "cache" and a home of /home/u, the result is /home/u/.cache.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    std::filesystem::path home = homeFolder();
    // Joining the fallback to an empty home would give a relative path such as ".cache", so the
    // emptiness is passed on instead.
    return home.empty() ? std::filesystem::path() : home / fallback;
}

// The error for an empty xdgFolder result, which occurs when the variable gives no absolute path
// and no home folder is found.
std::error_code missingHome() {
    return std::make_error_code(std::errc::no_such_file_or_directory);
}

}  // namespace

// The parameter order differs from the member order: protocol comes after the three folders here.
// Those folders share one type, so the compiler cannot notice two of them swapped. receivesFiles
// has no parameter and keeps its default of true.
FileDropConfig::FileDropConfig(std::string displayName, std::filesystem::path dataDir,
                               std::filesystem::path downloadDir, std::filesystem::path tempDir,
                               std::string protocol, uint16_t listenPort, bool enableListen,
                               FileDropTransport preferredTransport)
    : displayName(std::move(displayName)),
      protocol(std::move(protocol)),
      dataDir(std::move(dataDir)),
      downloadDir(std::move(downloadDir)),
      tempDir(std::move(tempDir)),
      listenPort(listenPort),
      enableListen(enableListen),
      preferredTransport(preferredTransport) {}

FileDropConfig::DirectoriesResult FileDropConfig::defaultDirectories(const std::string& name) {
    DirectoriesResult result;
    std::filesystem::path dataHome = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (dataHome.empty()) return {{}, missingHome()};
    // This already touches the disk. If a later lookup fails, the folder made here remains,
    // although the caller gets an error and unset directories.
    if (auto error = platform::createPrivateDirectories(dataHome)) return {{}, error};

    std::filesystem::path downloads = xdgFolder("XDG_DOWNLOAD_DIR", "Downloads");
    if (downloads.empty()) return {{}, missingHome()};

    // Staging for incoming files is on disk: the runtime folder is a small in-memory one that a
    // large recording could fill.
    const std::filesystem::path staging = xdgFolder("XDG_CACHE_HOME", ".cache");
    if (staging.empty()) return {{}, missingHome()};

    // Filled in once all three base folders are known. For the name "x" and a home of /home/u with
    // no variables set, tempDir becomes /home/u/.cache/x/incoming.
    result.directories.dataDir = dataHome / name;
    result.directories.downloadDir = downloads;
    result.directories.tempDir = staging / name / "incoming";
    if (auto error = platform::createPrivateDirectories(result.directories.dataDir))
        return {{}, error};
    return result;
}

// Explicit cases instead of a cast keep an unknown number from becoming an enum value that no
// other code expects.
std::optional<FileDropTransport> transportFromNumber(int32_t number) {
    switch (number) {
        case 0:
            return FileDropTransport::tcp;
        case 1:
            return FileDropTransport::udp;
        case 2:
            return FileDropTransport::relay;
        default:
            return std::nullopt;
    }
}

const char* transportName(FileDropTransport transport) {
    switch (transport) {
        case FileDropTransport::tcp:
            return "tcp";
        case FileDropTransport::udp:
            return "udp";
        case FileDropTransport::relay:
            return "relay";
    }
    // Reached only by a value outside the enum. With no default label above, compilers that check
    // enum switches can point out a transport that was left out.
    return "unknown";
}

TransferStatus transferStatusFromState(int32_t state) {
    // A negative state becomes a large unsigned number and takes the default. Active is not final,
    // so a transfer with an unfamiliar state can still be paused or finished later.
    switch (static_cast<uint32_t>(state)) {
        case 0:
            return TransferStatus::pending;
        case 1:
            return TransferStatus::active;
        case 2:
            return TransferStatus::paused;
        case 3:
            return TransferStatus::completed;
        case 4:
            return TransferStatus::failed;
        case 5:
            return TransferStatus::cancelled;
        default:
            return TransferStatus::active;
    }
}

// markTransfer relies on this to protect finished transfers. A new end status must be added here,
// or a late pause or resume would overwrite it.
bool isFinal(TransferStatus status) {
    return status == TransferStatus::completed || status == TransferStatus::failed ||
           status == TransferStatus::cancelled;
}

double Transfer::fractionCompleted() const {
    // Avoids dividing by zero for empty files and unknown sizes. The status matters only here;
    // with a total, the bytes alone decide.
    if (totalBytes == 0) return status == TransferStatus::completed ? 1.0 : 0.0;
    double fraction = static_cast<double>(bytesTransferred) / static_cast<double>(totalBytes);
    // 150 of 200 bytes gives 0.75; 210 of 200 would give 1.05 and is held at 1.
    return fraction > 1.0 ? 1.0 : fraction;
}

namespace {

// Only sendFailed and unsupported show the detail, and only abiMismatch shows the numbers; for
// other codes those arguments have no effect on the text.
std::string describe(FileDropError::Code code, const std::string& detail, uint32_t expected,
                     uint32_t actual) {
    using Code = FileDropError::Code;
    switch (code) {
        case Code::sendFailed:
            return "Could not start the transfer: " + detail;
        case Code::abiMismatch:
            return "libvell ABI major " + std::to_string(actual) + " does not match the " +
                   std::to_string(expected) + " FileDropKit was built against.";
        case Code::unsupported:
            return "Not supported: " + detail;
        case Code::invalidArgument:
            return "Invalid argument (bad peer id, path, or JSON).";
        case Code::notStarted:
            return "The node is not started.";
        case Code::alreadyStarted:
            return "The node is already started.";
        case Code::notEnabled:
            return "That libvell subsystem was not enabled before start().";
        case Code::noSuchPeer:
            return "No such peer, or no such transfer.";
        case Code::bindFailed:
            return "Could not bind the listen port.";
        case Code::internalError:
            return "libvell reported an internal error.";
    }
    return "libvell reported an internal error.";
}

}  // namespace

// The description must be built from the members, because the detail parameter has been moved from
// by then. This works because description_ is declared last, after the members it reads.
FileDropError::FileDropError(Code code, std::string detail, uint32_t expected, uint32_t actual)
    : code_(code),
      detail_(std::move(detail)),
      expected_(expected),
      actual_(actual),
      description_(describe(code_, detail_, expected_, actual_)) {}

// Both arguments are plain integers, so their order matters: expected 2 and actual 3 reads "ABI
// major 3 does not match the 2".
FileDropError FileDropError::abiMismatch(uint32_t expected, uint32_t actual) {
    return FileDropError(Code::abiMismatch, {}, expected, actual);
}

// No number leads to sendFailed, abiMismatch or unsupported; those are made through their own
// factories. A negative code turns into a large unsigned one and gives internalError.
std::optional<FileDropError> FileDropError::fromCode(int32_t code) {
    switch (static_cast<uint32_t>(code)) {
        case 0:
            return std::nullopt;
        case 1:
            return invalidArgument();
        case 2:
            return notStarted();
        case 3:
            return alreadyStarted();
        case 4:
            return notEnabled();
        case 5:
            return noSuchPeer();
        case 6:
            return bindFailed();
        default:
            return internalError();
    }
}

const char* FileDropError::caseName() const {
    switch (code_) {
        case Code::sendFailed:
            return "sendFailed";
        case Code::abiMismatch:
            return "abiMismatch";
        case Code::unsupported:
            return "unsupported";
        case Code::invalidArgument:
            return "invalidArgument";
        case Code::notStarted:
            return "notStarted";
        case Code::alreadyStarted:
            return "alreadyStarted";
        case Code::notEnabled:
            return "notEnabled";
        case Code::noSuchPeer:
            return "noSuchPeer";
        case Code::bindFailed:
            return "bindFailed";
        case Code::internalError:
            return "internalError";
    }
    return "internalError";
}

std::string closeReasonText(int32_t code) {
    // The position in the table is the code: 3 gives "dial never completed". Inserting or
    // reordering entries would shift the meaning of those after them.
    static const char* const kTexts[] = {
        "closed locally",
        "peer closed the connection",
        "connection reset by peer",
        "dial never completed",
        "secure handshake failed (check that both ends use the same protocol id)",
        "protocol error (malformed frame or decryption failure)",
        "dropped as a slow consumer (we kept sending past the queue limit)",
        "the node is stopping",
        "superseded by another link to the same peer",
        "inbound refused, peer limit reached",
        "datagram link went silent",
        "a racing dial over the other transport won",
    };
    // The cast makes a negative code larger than the table, so one comparison covers both ends.
    // The twelve entries serve codes 0 to 11.
    uint32_t index = static_cast<uint32_t>(code);
    if (index < std::size(kTexts)) return kTexts[index];
    return vell_close_reason_str(code);  // the library's own name for the codes we have no text for
}

}  // namespace filedrop
