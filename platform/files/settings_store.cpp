#include "platform/files/settings_store.h"

#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"
#include "platform/system/system_log.h"
#include "platform/text/key_file_text.h"
#include "platform/text/sentence_text.h"
#include "platform/text/unicode_text.h"

#include "p2p/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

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
        return new FileSettingsStore(
            place.empty() ? fs::path() : place / FileSettingsStore::kFileName,
            FileSettingsStore::standardJournal());
    }();
    return *store;
}

namespace {

bool keptRecordFits(const std::string& text) {
    return text.size() <= kMaxSettingsTextBytes && isPlainUtf8Text(text);
}

std::string settingsCount(size_t count) {
    return std::to_string(count) + (count == 1 ? " setting" : " settings");
}

}  // namespace

EditJournal FileSettingsStore::standardJournal() {
    return EditJournal("settings", EditJournal::standardFolders());
}

FileSettingsStore::FileSettingsStore(fs::path file, std::optional<EditJournal> journal)
    : file_(std::move(file)),
      saves_(
          {.label = "bv-settings",
           .what = file_.empty() ? "the settings" : "the settings (" + file_.string() + ")",
           .folder = file_.parent_path(),
           .words =
               [this](std::error_code error) { return failureText(file_, error, keptJournal()); },
           .log =
               [](std::error_code error) {
                   settingsLog().warning("Settings not saved: %s", error.message().c_str());
               },
           .freeSpace = {}}) {
    if (file_.empty()) {
        unreadable_ = std::make_error_code(std::errc::no_such_file_or_directory);
        saves_.holdBack(unreadable_, failureText(kFileName, unreadable_));
        return;
    }
    std::error_code readError;
    LoadOutcome outcome = loadFile(file_, values_, readError);
    // A file we could not read may be fine (a passing I/O or permission fault): leave it alone
    // for this run, and say so. One we read but cannot parse is kept aside before a new one is
    // written.
    if (outcome == LoadOutcome::unreadable) {
        unreadable_ = readError ? readError : std::make_error_code(std::errc::io_error);
        // What the last run kept waits for this file: said, and left as it is.
        std::string text = unreadableText(file_, unreadable_);
        if (journal) {
            EditJournal::Found kept =
                journal->read(EditJournal::Accept(), EditJournal::Damaged::leave);
            if (!kept.records.empty() && !kept.files.empty())
                text += " Changes to your settings that the app could not save " +
                        EditJournal::writtenText(kept) + " are kept in " +
                        kept.files.front().string() +
                        " and will be applied once the file can be read (" +
                        settingsCount(kept.records.size()) + ").";
        }
        saves_.holdBack(unreadable_, std::move(text));
    }
    mustSetAside_ = outcome == LoadOutcome::undecodable;
    // Moved at once, so the user can be told where it went; a failure is tried again before
    // the first write.
    if (mustSetAside_) (void)moveAsideLocked();
    onDisk_ = values_;
    // The journal is a few short records in the runtime folder, read as cheaply as the file
    // above (when there is none: two opens that fail in each of its folders).
    if (journal && !unreadable_) {
        journal_ = std::make_shared<Journal>(std::move(*journal));
        carryOver();
    }
}

// At creation, before any setter: what the last run could not write is laid over what the file
// holds, written, and its journal removed once that write is on disk. A start cut before then
// applies the same changes again.
void FileSettingsStore::carryOver() {
    std::shared_ptr<Journal> kept = journal_;
    // On the save thread: the journal goes once the file holds all it kept.
    saves_.whenWritten([kept](uint64_t generation) {
        std::lock_guard lock(kept->mutex);
        if (!kept->onDisk || kept->covers > generation) return;
        if (std::error_code error = kept->journal.remove())
            settingsLog().warning("The kept settings could not be removed: %s",
                                  error.message().c_str());
        kept->onDisk = false;
        kept->setKeptIn({});
    });
    // The user is told the change applies only until they quit; a run cut short after that
    // keeps it all the same.
    saves_.whenFailed([this] { (void)keepUnwritten(); });
    EditJournal::Found found = kept->journal.read();
    size_t carried = 0;
    for (const EditJournal::Record& record : found.records) {
        if (record.size() == 3 && record[0] == "set" && keptRecordFits(record[1]) &&
            keptRecordFits(record[2])) {
            values_[record[1]] = record[2];
            carriedKeys_.insert(record[1]);
            ++carried;
        } else if (record.size() == 2 && record[0] == "removed") {
            values_.erase(record[1]);
            carriedKeys_.insert(record[1]);
            ++carried;
        }
    }
    std::vector<std::string> said;
    if (carried > 0 && !found.files.empty())
        said.push_back("Changes to your settings that the app could not save " +
                       EditJournal::writtenText(found) + " were kept in " +
                       found.files.front().string() + " and are applied now (" +
                       settingsCount(carried) + ").");
    if (!found.lost.empty()) {
        std::string what;
        for (const std::string& words : found.lost)
            if (!words.empty()) what = words;
        said.push_back(
            "Some changes to your settings made before the app last ended could not be kept: "
            "there was no space to save them" +
            (what.empty() ? std::string() : " (" + what + ")") + ". Check your settings.");
    }
    for (const fs::path& aside : found.setAside)
        said.push_back(
            "Changes to your settings kept when the app last ended could not be read; "
            "the file was kept as " +
            aside.string() + ".");
    if (!said.empty()) {
        std::string text;
        for (const std::string& sentence : said) text += (text.empty() ? "" : " ") + sentence;
        carriedNotice_ = std::move(text);
    }
    if (carried > 0)
        settingsLog().info("Applied %zu settings kept when the last run ended", carried);
    if (found.files.empty() && found.lost.empty()) return;
    {
        std::lock_guard lock(kept->mutex);
        kept->onDisk = true;
        kept->covers = saves_.asked() + 1;
    }
    std::lock_guard lock(mutex_);
    (void)changedLocked();
}

// When a write failed (on the save thread), and at the end of a run (the window's thread may
// wait for the disk then): each setting changed or removed since the file last held it, and each
// one the last run kept that no write has made yet (the file this run read may not be the one
// the next reads), kept in the journal as it is now. Where it was kept, or nothing.
std::string FileSettingsStore::keepUnwritten() {
    std::vector<EditJournal::Record> records;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> keys = carriedKeys_;
        for (const auto& [key, value] : values_)
            if (auto it = onDisk_.find(key); it == onDisk_.end() || it->second != value)
                keys.insert(key);
        for (const auto& [key, value] : onDisk_)
            if (!values_.contains(key)) keys.insert(key);
        for (const std::string& key : keys) {
            auto it = values_.find(key);
            if (it != values_.end())
                records.push_back({"set", key, it->second});
            else
                records.push_back({"removed", key});
        }
    }
    std::lock_guard lock(journal_->mutex);
    const uint64_t covers = saves_.asked();
    if (records.empty()) {
        if (journal_->onDisk && !journal_->journal.remove()) {
            journal_->onDisk = false;
            journal_->setKeptIn({});
        }
        return {};
    }
    const std::string what = "changes to " + settingsCount(records.size());
    EditJournal::Written written = journal_->journal.write(records, what);
    if (written.file.empty()) {
        settingsLog().warning("The %s could not be kept for the next start: %s", what.c_str(),
                              written.error.message().c_str());
        if (!written.markerLeft) return {};
    }
    journal_->onDisk = true;
    journal_->covers = covers;
    journal_->setKeptIn(written.file);
    return written.file.string();
}

fs::path FileSettingsStore::keptJournal() const {
    return journal_ ? journal_->keptInNow() : fs::path();
}

void FileSettingsStore::keepForTheEnd() {
    if (journal_ && saves_.written() < saves_.asked()) (void)keepUnwritten();
}

void FileSettingsStore::finishSaves() {
    std::string keptIn;
    // Before any wait: a budget that runs out, or a disk that hangs, finds the changes kept.
    if (journal_ && saves_.written() < saves_.asked()) keptIn = keepUnwritten();
    saves_.finish(keptIn);
    if (!journal_) return;
    // A write that landed while the journal was written: the file holds what it kept.
    std::lock_guard lock(journal_->mutex);
    if (journal_->onDisk && saves_.written() >= journal_->covers && !journal_->journal.remove()) {
        journal_->onDisk = false;
        journal_->setKeptIn({});
    }
}

std::string FileSettingsStore::failureText(const fs::path& file, std::error_code error,
                                           const fs::path& keptIn) {
    const std::string cause =
        "Your settings can't be saved: " + file.string() + ": " + errorWords(error) + ".";
    // Kept in the journal, the changes outlive this run: the next start applies them.
    if (!keptIn.empty())
        return cause + " Changes apply now and are kept in " + keptIn.string() +
               " to be applied at the next start.";
    return cause + " Changes apply until you quit.";
}

std::string FileSettingsStore::unreadableText(const fs::path& file, std::error_code error) {
    return "Your settings can't be read: " + file.string() + ": " + errorWords(error) +
           ". Changes apply until you quit.";
}

void FileSettingsStore::whenSaveFails(Scheduler& mainThread, Tell tell) {
    std::optional<std::string> notice;
    {
        std::lock_guard lock(mutex_);
        mainThread_ = &mainThread;
        tell_ = tell;
        notice = std::exchange(carriedNotice_, std::nullopt);
    }
    // What was carried over first: a failure to write it, told next, is about it too.
    if (notice && tell) mainThread.post([tell, text = std::move(*notice)] { tell(text); });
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
                             errorWords(error) + ". That change was not made."] { tell(text); });
}

std::error_code FileSettingsStore::changedLocked() {
    // Kept in memory while a held-back store says so, and named at the end of the run.
    saves_.save([this] { return write(); });
    return unreadable_;
}

// On the save thread: the values as they are now, so the newest change wins.
std::error_code FileSettingsStore::write() {
    std::string text;
    std::map<std::string, std::string> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (mustSetAside_) {
            if (std::error_code error = moveAsideLocked()) {
                settingsLog().warning("Could not set aside the unreadable settings file");
                return error;
            }
        }
        snapshot = values_;
    }
    text = encodeSettingsText(snapshot);
    if (text.size() > kMaxSettingsFileBytes) return std::make_error_code(std::errc::file_too_large);
    // The folder may have gone since the start, or never been made.
    if (std::error_code error = createPrivateDirectories(file_.parent_path())) return error;
    std::error_code error = writeFileDurably(file_, text, 0600);
    if (!error) {
        std::lock_guard lock(mutex_);
        onDisk_ = std::move(snapshot);
        carriedKeys_.clear();  // written with the rest
    }
    return error;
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
