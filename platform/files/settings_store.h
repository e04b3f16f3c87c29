#pragma once

#include "platform/files/edit_journal.h"
#include "platform/files/kept_saves.h"
#include "platform/threads/scheduler.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A per-user store of named settings: the application's user defaults. Values are texts;
// booleans and numbers are stored as their text forms ("true"/"false", locale-independent
// decimal). All methods are thread-safe. A setter applies the change in memory at once and
// has the store written through; an error it can tell at once is returned, and the in-memory
// value stays. Every failure, told at once or found by a later write, also reaches the one
// tell given to whenSaveFails(), so a caller that cannot act on a setter's error leaves it
// there.
class SettingsStore {
  public:
    using Tell = std::function<void(const std::string& text)>;

    virtual ~SettingsStore() = default;

    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    virtual std::error_code setString(const std::string& key, const std::string& value) = 0;
    virtual std::error_code remove(const std::string& key) = 0;

    // Absent, or a text other than the forms below, reads as absent.
    // Booleans: "true"/"1" and "false"/"0". Numbers: a whole decimal number text.
    std::optional<bool> boolForKey(const std::string& key) const;
    std::error_code setBool(const std::string& key, bool value);
    std::optional<double> doubleForKey(const std::string& key) const;
    std::error_code setDouble(const std::string& key, double value);

    // Where this store, when it was made, kept a settings file it could not read, if it did.
    virtual std::optional<std::filesystem::path> setAsideFile() const { return std::nullopt; }
    // Returns once every change made before the call is on disk (or its write has failed).
    virtual void waitForSaves() {}
    // Where a failure to keep the settings is told, in the user's words: once, on `mainThread`
    // (a failure found before is told now), until a write succeeds again.
    virtual void whenSaveFails(Scheduler& mainThread, Tell tell) {
        (void)mainThread;
        (void)tell;
    }
    // The start of the end of a run, before anything there waits for a disk: a change not
    // written yet is kept for the next start, so a budget spent on another file's wait still
    // finds it kept.
    virtual void keepForTheEnd() {}
    // The end of a run: a change not written yet is tried once more and waited for; what still
    // fails is named to EndOfRun.
    virtual void finishSaves() { waitForSaves(); }

    // The store of this user's application settings (the file store below at
    // configurationFolder() / "settings.conf"), made on first use.
    static SettingsStore& standard();
};

// What a settings file may hold: a few short values, and lists of a few hundred entries at
// most. A file beyond the first limit is not read at all; a key or a value beyond the second
// makes the file unreadable, and a setter refuses one (errc::value_too_large); so it does a text
// that is not UTF-8 or holds a NUL (errc::illegal_byte_sequence).
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{4} << 20;
inline constexpr size_t kMaxSettingsTextBytes = size_t{1} << 20;

// The settings file's text: one "key=value" line per setting (escapes as below), blank lines and
// lines starting with "#" skipped, a later line for a key replacing an earlier one. Nothing when
// a line is not of that form, has an empty key, or a key or value beyond kMaxSettingsTextBytes.
std::optional<std::map<std::string, std::string>> decodeSettingsText(std::string_view text);
// The text the store writes for `values`, which decodeSettingsText() reads back as they are
// (but for a key that is empty or starts with "#", names no setting has).
std::string encodeSettingsText(const std::map<std::string, std::string>& values);

// Settings kept in a small text file of our own: one "key=value" line per setting, with "\\",
// "\n", "\r" and "=" in keys escaped. Loaded once at creation; every change has the whole file
// rewritten durably (temporary file, fsync, rename; mode 0600; its folder made again when
// missing) on the store's own save thread, so a setter never waits for the disk: changes made
// while a write runs are written together after it. A setter reports what it knows at once (a
// text over the limits, a file this store may not write). A write that fails later keeps the
// change in memory and is told once ("Your settings can't be saved: <file>: <reason>. Changes
// apply until you quit.", or, once the journal below holds them, that they are kept there and
// applied at the next start), then tried again with the next change, when the disk has more
// free space, and at the end of the run (KeptSaves). A file that exists but cannot be parsed (a
// line of another form, a NUL byte, text that is not UTF-8), is over the limits above, or is a
// FIFO, socket or device (opened so that it never waits), is renamed aside at creation (its name +
// ".unreadable-" + a time stamp; when that fails, again before the first write, and writes fail
// while it does). A file that exists but cannot even be read is never written by this store: the
// settings then live in memory, which is told the same way
// ("Your settings can't be read: …"), and every setter reports the reading's error.
//
// With a `journal`, the changes a write could not make are kept there (each setting changed or
// removed since the file last held it) as soon as the write fails, so that a run cut short
// after that keeps them, and again at the end of the run, where what is still unwritten is
// named to EndOfRun with it; the next store made reads it with the file, lays its changes over
// what the file holds, has them written, and removes it once that write succeeded. What was
// carried over, or could not be kept, is told once through the tell given to whenSaveFails().
// A store whose file could not be read (held back) neither applies nor writes the journal: it is
// left for a run that can write the file, and what it holds is said with "can't be read".
class FileSettingsStore final : public SettingsStore {
  public:
    explicit FileSettingsStore(std::filesystem::path file,
                               std::optional<EditJournal> journal = std::nullopt);

    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::error_code setString(const std::string& key, const std::string& value) override;
    std::error_code remove(const std::string& key) override;

    const std::filesystem::path& file() const { return file_; }
    std::optional<std::filesystem::path> setAsideFile() const override;
    void waitForSaves() override { saves_.flush(); }
    void whenSaveFails(Scheduler& mainThread, Tell tell) override;
    void keepForTheEnd() override;
    void finishSaves() override;

    // What the user reads when the settings could not be written, or read, for `error`; with
    // `keptIn`, the journal that holds the changes for the next start.
    static std::string failureText(const std::filesystem::path& file, std::error_code error,
                                   const std::filesystem::path& keptIn = {});
    static std::string unreadableText(const std::filesystem::path& file, std::error_code error);

    // The standard store's file, in configurationFolder().
    static constexpr const char* kFileName = "settings.conf";
    // The standard store's journal: "settings" in EditJournal::standardFolders().
    static EditJournal standardJournal();

  private:
    std::error_code changedLocked();
    std::error_code write();
    std::error_code moveAsideLocked();
    void refused(std::error_code error);
    void carryOver();
    std::string keepUnwritten();
    // The journal that holds the changes no write has made yet, or empty.
    std::filesystem::path keptJournal() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> onDisk_;  // what the file held when last read or written
    std::set<std::string> carriedKeys_;  // set or removed by the last run's journal, unwritten
    bool mustSetAside_ = false;          // the file on disk could not be parsed and is still there
    std::filesystem::path setAside_;
    std::error_code unreadable_;  // why the file on disk could not be read at all
    Scheduler* mainThread_ = nullptr;
    Tell tell_;
    bool refusedTold_ = false;
    std::optional<std::string> carriedNotice_;  // told once, with the first tell
    // The journal, shared with the save thread, which removes it once the file holds all it
    // kept.
    struct Journal {
        explicit Journal(EditJournal kept) : journal(std::move(kept)) {}
        std::mutex mutex;
        EditJournal journal;
        bool onDisk = false;  // a journal or marker may be there
        // The journal written last, while it holds the changes. Its own lock: the failure's
        // words read it under the saves' lock, which keeping the journal takes after `mutex`.
        void setKeptIn(std::filesystem::path file) {
            std::lock_guard lock(keptInMutex);
            keptIn = std::move(file);
        }
        std::filesystem::path keptInNow() const {
            std::lock_guard lock(keptInMutex);
            return keptIn;
        }
        mutable std::mutex keptInMutex;
        std::filesystem::path keptIn;
        uint64_t covers = 0;  // the save that writes all it holds
    };
    std::shared_ptr<Journal> journal_;
    KeptSaves saves_;  // last: its saves use the members above
};

// In-memory store for tests. `failWrites` makes setters return an error (values still change).
class FakeSettingsStore final : public SettingsStore {
  public:
    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::error_code setString(const std::string& key, const std::string& value) override;
    std::error_code remove(const std::string& key) override;

    bool failWrites = false;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace platform
