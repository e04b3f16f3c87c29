/*
 * Hands recordings to the companion app through batch folders in its inbox, and tells whether a
 * discovered device is this very computer. writeBatch() fills a folder and returns its id,
 * openMainApp() starts the companion with a URL, and isDelivered() then watches for the folder to
 * disappear. removeBatch() and removeExpiredBatches() clear what was not taken. The object holds
 * only its Environment callbacks; the state of a batch lives on disk.
 */
#include "app/send/local_brindlecast.h"

#include "app/send/formatting.h"
#include "app/send/local_handoffs.h"
#include "p2p/base/json.h"
#include "platform/crypto/uuid.h"
#include "platform/desktop/url_handlers.h"
#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace bv {

const std::vector<std::string>& LocalBrindlecast::companionIds() {
    static const std::vector<std::string> ids = {"com.morvane.brindle-cast.desktop",
                                                 "com.morvane.brindle-cast.dev.desktop"};
    return ids;
}

LocalBrindlecast::Environment LocalBrindlecast::standardEnvironment() {
    Environment environment;
    environment.container = []() -> std::optional<fs::path> {
        // Beside our own data folder, in the user's XDG data folder.
        platform::FolderResult support = platform::applicationSupportFolder();
        if (!support.ok()) return std::nullopt;
        return support.path.parent_path() / kAppGroupIdentifier;
    };
    environment.schemeHandler = [] { return platform::defaultApplicationForScheme(kScheme); };
    environment.open = [](const std::string& id, const std::string& url) {
        // The error text is dropped; a companion that failed to start shows only in its batch
        // staying in the inbox.
        std::string ignored;
        (void)platform::openUrlWithApplication(id, url, ignored);
    };
    return environment;
}

LocalBrindlecast::LocalBrindlecast(Environment environment)
    : environment_(std::move(environment)) {}

std::optional<std::string> LocalBrindlecast::mainApp() const {
    if (!environment_.schemeHandler) return std::nullopt;
    auto handler = environment_.schemeHandler();
    if (!handler) return std::nullopt;
    const auto& ids = companionIds();
    // Another program may have claimed the scheme; it must not be opened with a batch meant for
    // the companion.
    if (std::find(ids.begin(), ids.end(), *handler) == ids.end()) return std::nullopt;
    return handler;
}

std::optional<fs::path> LocalBrindlecast::inboxURL() const {
    if (!environment_.container) return std::nullopt;
    auto container = environment_.container();
    if (!container) return std::nullopt;
    return *container / "Inbox";
}

void LocalBrindlecast::openMainApp(const std::string& path) const {
    auto app = mainApp();
    // The handler is looked up afresh, since the user can change the default application between
    // two calls.
    if (!app || !environment_.open) return;
    environment_.open(*app, std::string(kScheme) + "://" + path);
}

LocalBrindlecast::Written LocalBrindlecast::writeBatch(
    const std::vector<SendBatch::Recording>& recordings, RecordingKeyProvider& keys,
    const std::atomic<bool>* cancelled) const {
    auto inbox = inboxURL();
    if (!inbox)
        return {std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory).message()};
    const std::string id = platform::newUuid();
    const fs::path folder = *inbox / id;
    if (auto ec = platform::createPrivateDirectories(*inbox)) return {std::nullopt, ec.message()};
    // Plain mkdir() fails when the folder exists, so a batch never mixes with older files, and the
    // folder is private from its first moment.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return {std::nullopt, std::error_code(errno, std::generic_category()).message()};
    // Defined only after mkdir() succeeded, so it deletes nothing but the folder made by this
    // call. Errors of the removal are ignored to keep the first one for the caller.
    auto fail = [&](std::string error) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return Written{std::nullopt, std::move(error)};
    };
    std::string error;
    // All names are settled before the first copy; `names` and `recordings` share their index from
    // here on.
    auto names = batchFileNames(recordings, error);
    if (!names) return fail(error);
    libvell::Json files = libvell::Json::array();
    for (size_t i = 0; i < recordings.size(); ++i) {
        // Looked at before each copy, so a flag set during the last one goes unnoticed and the
        // batch is completed.
        if (cancelled && cancelled->load()) return fail("Cancelled");
        if (auto copyError = writePlainCopy(recordings[i].url, folder / (*names)[i], keys))
            return fail(*copyError);
        files.push_back(libvell::Json((*names)[i]));
    }
    libvell::Json batch = libvell::Json::object();
    batch["senderName"] = kSenderName;
    batch["files"] = std::move(files);
    // Written last, so a companion that finds this file also finds every recording it lists.
    if (auto ec = platform::writeFileDurably(folder / kBatchFileName, batch.dump(), 0600))
        return fail(ec.message());
    return {id, {}};
}

bool LocalBrindlecast::isDelivered(const std::string& id) const {
    auto inbox = inboxURL();
    // Only a batch id may be joined to the inbox path: an empty text or ".." would name the inbox
    // itself or its parent.
    if (!inbox || !isBatchId(id)) return false;
    struct stat info {};
    // Only ENOENT proves the folder gone; another error, such as a denied permission, counts as
    // not delivered. A folder deleted by removeBatch() looks delivered too, so ask before
    // removing.
    return ::lstat((*inbox / id).c_str(), &info) != 0 && errno == ENOENT;
}

void LocalBrindlecast::removeBatch(const std::string& id) const {
    auto inbox = inboxURL();
    if (!inbox || !isBatchId(id)) return;
    std::error_code ignored;
    fs::remove_all(*inbox / id, ignored);  // a link named like the batch goes, not its target
}

std::vector<std::string> LocalBrindlecast::removeExpiredBatches(
    std::chrono::system_clock::time_point now) const {
    std::vector<std::string> removed;
    auto inbox = inboxURL();
    if (!inbox) return removed;
    std::error_code ec;
    // With `ec` passed, an inbox that does not exist gives an empty loop instead of an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(*inbox, ec)) {
        const std::string id = entry.path().filename().string();
        struct stat info {};
        // lstat() does not follow links, so a link named like a batch is skipped here.
        if (!isBatchId(id) || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        // A folder's time changes when entries are added or removed. At exactly 168 hours the
        // batch goes.
        if (now - changed < kBatchLifetime) continue;
        removeBatch(id);
        removed.push_back(id);
    }
    return removed;
}

std::set<std::string> thisComputerAddresses() {
    std::set<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address.
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[1025];
        const socklen_t size =
            family == AF_INET ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
        // NI_NUMERICHOST gives the address as digits, with no name lookup that could block.
        if (::getnameinfo(entry->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        std::string text = host;
        // "fe80::1%eth0" is kept as "fe80::1"; without a "%" find() gives npos and the whole text
        // stays.
        addresses.insert(text.substr(0, text.find('%')));
    }
    ::freeifaddrs(list);
    return addresses;
}

bool isThisComputer(const filedrop::DiscoveredDevice& device,
                    const std::set<std::string>& addresses) {
    // The kind is tested first, so a phone or tablet is refused whatever its address.
    const DeviceKind kind = deviceKindFromType(device.deviceType);
    if (kind != DeviceKind::mac && kind != DeviceKind::unknown) return false;
    if (device.host.rfind("127.", 0) == 0 || device.host == "::1") return true;
    // A comparison of texts: the host must be written in the numeric form that
    // thisComputerAddresses() produces, without a zone.
    return addresses.count(device.host) > 0;
}

}  // namespace bv
