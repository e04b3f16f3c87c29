#include "platform/settings_store.h"

#include "platform/app_folders.h"
#include "platform/durable_file.h"
#include "platform/key_file_text.h"
#include "platform/system_log.h"
#include "platform/unicode_text.h"

#include "p2p/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Parses one line into key and value. False for a line that is not ours.
bool parseLine(const std::string& line, std::string& key, std::string& value) {
    key.clear();
    value.clear();
    std::string* target = &key;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\') {
            if (++i == line.size()) return false;
            switch (line[i]) {
                case '\\':
                    *target += '\\';
                    break;
                case 'n':
                    *target += '\n';
                    break;
                case 'r':
                    *target += '\r';
                    break;
                case '=':
                    *target += '=';
                    break;
                default:
                    return false;
            }
        } else if (c == '=' && target == &key) {
            target = &value;
        } else {
            *target += c;
        }
    }
    return target == &value && !key.empty();
}

enum class LoadOutcome { loaded, missing, unreadable, undecodable };

// Reads the whole file, or nothing when it holds more than kMaxSettingsFileBytes. `error` says
// why a file could not be read. A FIFO, socket or device never holds settings: it is set aside
// like a damaged file. A folder may hold anything and is left alone, as a file that cannot be read.
LoadOutcome readFile(const fs::path& file, std::string& text, std::error_code& error) {
    int fd = libvell::open_regular_file(file.c_str());
    if (fd < 0 && errno == ENOTSUP) return LoadOutcome::undecodable;
    // A folder's place taken by a file: no settings file there either.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return LoadOutcome::missing;
    if (fd < 0) {
        error = {errno, std::generic_category()};
        return LoadOutcome::unreadable;
    }
    LoadOutcome outcome = LoadOutcome::loaded;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes)
        outcome = LoadOutcome::undecodable;
    char buffer[4096];
    while (outcome == LoadOutcome::loaded) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = {errno, std::generic_category()};
            outcome = LoadOutcome::unreadable;
        }
        if (n <= 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxSettingsFileBytes)
            outcome = LoadOutcome::undecodable;  // grew while being read
        else
            text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (outcome != LoadOutcome::loaded) text.clear();
    return outcome;
}

LoadOutcome loadFile(const fs::path& file, std::map<std::string, std::string>& values,
                     std::error_code& error) {
    std::string text;
    if (LoadOutcome read = readFile(file, text, error); read != LoadOutcome::loaded) return read;
    auto decoded = decodeSettingsText(text);
    if (!decoded) return LoadOutcome::undecodable;
    values = std::move(*decoded);
    return LoadOutcome::loaded;
}

}  // namespace

std::optional<std::map<std::string, std::string>> decodeSettingsText(std::string_view text) {
    // What this store writes is UTF-8 text: NUL bytes or broken sequences are damage (or
    // another program's file), never settings to carry over.
    if (!isPlainUtf8Text(text)) return std::nullopt;
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::string key, value;
        if (!parseLine(line, key, value) || key.size() > kMaxSettingsTextBytes ||
            value.size() > kMaxSettingsTextBytes)
            return std::nullopt;
        values[key] = value;
    }
    return values;
}

std::string encodeSettingsText(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [key, value] : values)
        text += escapeKeyFileText(key, {.equals = true}) + "=" + escapeKeyFileText(value) + "\n";
    return text;
}

namespace {

const SystemLog& settingsLog() {
    static const SystemLog channel(applicationIdentifier(), "settings");
    return channel;
}

// The system's words for an error, as the middle of a sentence: "permission denied".
std::string reason(std::error_code error) {
    std::string text = error.message();
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::optional<bool> SettingsStore::boolForKey(const std::string& key) const {
    auto text = stringForKey(key);
    if (!text) return std::nullopt;
    if (*text == "true" || *text == "1") return true;
    if (*text == "false" || *text == "0") return false;
    return std::nullopt;
}

std::error_code SettingsStore::setBool(const std::string& key, bool value) {
    return setString(key, value ? "true" : "false");
}

std::optional<double> SettingsStore::doubleForKey(const std::string& key) const {
    auto text = stringForKey(key);
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars also reads "inf" and "nan", which no setter writes and no caller can use.
    if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::error_code SettingsStore::setDouble(const std::string& key, double value) {
    if (!std::isfinite(value)) return std::make_error_code(std::errc::invalid_argument);
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return std::make_error_code(ec);
    return setString(key, std::string(text, end));
}

SettingsStore& SettingsStore::standard() {
    static FileSettingsStore* store = [] {
        FolderResult folder = configurationFolder();
        // Where the folder cannot be made now (a file in its place, say), the store keeps the
        // file's place and makes the folder at each write, so the failure is told and tried
        // again like any other.
        fs::path place = folder.ok() ? folder.path : configurationFolderLocation();
        // With no place at all the settings live in memory for this run.
        return new FileSettingsStore(place.empty() ? fs::path() : place / "settings.conf");
    }();
    return *store;
}

FileSettingsStore::FileSettingsStore(fs::path file)
    : file_(std::move(file)),
      saves_({.label = "bv-settings",
              .what = file_.empty() ? "the settings" : "the settings (" + file_.string() + ")",
              .folder = file_.parent_path(),
              .words = [this](std::error_code error) { return failureText(file_, error); },
              .log =
                  [](std::error_code error) {
                      settingsLog().warning("Settings not saved: %s", error.message().c_str());
                  },
              .freeSpace = {}}) {
    if (file_.empty()) {
        unreadable_ = std::make_error_code(std::errc::no_such_file_or_directory);
        saves_.holdBack(unreadable_, failureText("settings.conf", unreadable_));
        return;
    }
    std::error_code readError;
    LoadOutcome outcome = loadFile(file_, values_, readError);
    // A file we could not read may be fine (a passing I/O or permission fault): leave it alone
    // for this run, and say so. One we read but cannot parse is kept aside before a new one is
    // written.
    if (outcome == LoadOutcome::unreadable) {
        unreadable_ = readError ? readError : std::make_error_code(std::errc::io_error);
        saves_.holdBack(unreadable_, unreadableText(file_, unreadable_));
    }
    mustSetAside_ = outcome == LoadOutcome::undecodable;
    // Moved at once, so the user can be told where it went; a failure is tried again before
    // the first write.
    if (mustSetAside_) (void)moveAsideLocked();
}

std::string FileSettingsStore::failureText(const fs::path& file, std::error_code error) {
    return "Your settings can't be saved: " + file.string() + ": " + reason(error) +
           ". Changes apply until you quit.";
}

std::string FileSettingsStore::unreadableText(const fs::path& file, std::error_code error) {
    return "Your settings can't be read: " + file.string() + ": " + reason(error) +
           ". Changes apply until you quit.";
}

void FileSettingsStore::whenSaveFails(Scheduler& mainThread, Tell tell) {
    {
        std::lock_guard lock(mutex_);
        mainThread_ = &mainThread;
        tell_ = tell;
    }
    saves_.runOn(mainThread);
    saves_.whenSaveFails(std::move(tell));
}

std::optional<fs::path> FileSettingsStore::setAsideFile() const {
    std::lock_guard lock(mutex_);
    if (setAside_.empty()) return std::nullopt;
    return setAside_;
}

std::error_code FileSettingsStore::moveAsideLocked() {
    std::error_code ec;
    fs::path moved = setAside(file_, ec);
    if (!moved.empty()) setAside_ = moved;
    if (ec && ec != std::errc::no_such_file_or_directory && moved.empty()) return ec;
    mustSetAside_ = false;
    return {};
}

std::optional<std::string> FileSettingsStore::stringForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::error_code FileSettingsStore::setString(const std::string& key, const std::string& value) {
    // What this store would not read back is never written.
    std::error_code refusal;
    if (key.size() > kMaxSettingsTextBytes || value.size() > kMaxSettingsTextBytes)
        refusal = std::make_error_code(std::errc::value_too_large);
    else if (!isPlainUtf8Text(key) || !isPlainUtf8Text(value))
        refusal = std::make_error_code(std::errc::illegal_byte_sequence);
    if (refusal) {
        refused(refusal);
        return refusal;
    }
    std::lock_guard lock(mutex_);
    values_[key] = value;
    return changedLocked();
}

std::error_code FileSettingsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    return changedLocked();
}

// A change the store will not make is told too (once a run): no caller's error goes unseen.
void FileSettingsStore::refused(std::error_code error) {
    Scheduler* mainThread = nullptr;
    Tell tell;
    {
        std::lock_guard lock(mutex_);
        if (refusedTold_ || !mainThread_ || !tell_) return;
        refusedTold_ = true;
        mainThread = mainThread_;
        tell = tell_;
    }
    settingsLog().warning("A setting was refused: %s", error.message().c_str());
    mainThread->post([tell = std::move(tell),
                      text = "A setting can't be saved in " + file_.string() + ": " +
                             reason(error) + ". That change was not made."] { tell(text); });
}

std::error_code FileSettingsStore::changedLocked() {
    // Kept in memory while a held-back store says so, and named at the end of the run.
    saves_.save([this] { return write(); });
    return unreadable_;
}

// On the save thread: the values as they are now, so the newest change wins.
std::error_code FileSettingsStore::write() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (mustSetAside_) {
            if (std::error_code error = moveAsideLocked()) {
                settingsLog().warning("Could not set aside the unreadable settings file");
                return error;
            }
        }
        text = encodeSettingsText(values_);
    }
    if (text.size() > kMaxSettingsFileBytes) return std::make_error_code(std::errc::file_too_large);
    // The folder may have gone since the start, or never been made.
    if (std::error_code error = createPrivateDirectories(file_.parent_path())) return error;
    return writeFileDurably(file_, text, 0600);
}

std::optional<std::string> FakeSettingsStore::stringForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::error_code FakeSettingsStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    return failWrites ? std::make_error_code(std::errc::io_error) : std::error_code{};
}

std::error_code FakeSettingsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    return failWrites ? std::make_error_code(std::errc::io_error) : std::error_code{};
}

}  // namespace platform
