#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// What a run could not write to its own file (the ledger, the settings), kept for the next start
// where space normally remains: the user's runtime folder ($XDG_RUNTIME_DIR, memory on most
// systems), else the state folder. It holds the edits themselves, a few records of text fields,
// never a copy of the file they belong to, so it is small and quick to write durably. The next
// start reads it, applies the edits to what it read, and removes it once its own save of them
// has succeeded; the edits are written so that applying them twice changes nothing, as a start
// may be cut between the two steps.
//
// When no folder takes the journal, a marker is left where one can be (an empty file needs no
// free block), with a few words on what was lost when they fit, so that the next start can tell.
//
// Files: "<name>.journal" and "<name>.journal-lost" in each folder, 0600, in folders made 0700;
// a folder of another user's, or a link in a folder's place, is passed over, and a file there
// that is a link or another user's counts as damaged.
// A journal that cannot be read as written is moved aside ("<name>.journal.unreadable-<UTC>").
//
// Threads: no state beyond the paths; every call does disk work, so none belongs to the window's
// thread. Two objects for the same name must not write at the same time.
class EditJournal {
  public:
    // One edit: its fields, any bytes each.
    using Record = std::vector<std::string>;

    EditJournal(std::string name, std::vector<std::filesystem::path> folders);
    // runtimeFolder() when it is the user's own, then stateFolderLocation(). Whatever the list,
    // a folder is written, read or emptied only while it is the user's own (makeOwnFolder()).
    static std::vector<std::filesystem::path> standardFolders();
    // Every file this journal may leave: its journal and its marker, in each of its folders.
    std::vector<std::filesystem::path> files() const;

    struct Written {
        std::filesystem::path file;  // where the records are; empty when nowhere
        std::error_code error;       // the first folder's error, when nowhere
        bool markerLeft = false;     // when nowhere: a marker tells the next start
    };
    // Replaces the journal with `records`, in the first folder that takes them (older journals
    // in the other folders go, as the caller read them at start). `lost`: the words a marker
    // holds if no folder takes them.
    Written write(const std::vector<Record>& records, const std::string& lost);

    struct Found {
        std::vector<Record> records;  // of every journal found, oldest first
        std::vector<std::filesystem::path> files;
        std::vector<std::string> lost;  // each marker's words (empty when it held none)
        std::vector<std::filesystem::path> setAside;  // damaged journals moved out of the way
        // When the newest journal found was last written: the run that kept its edits, which
        // need not be the last one (a run that could not apply them leaves them).
        std::optional<std::chrono::system_clock::time_point> written;
    };
    // When `found`'s newest journal was written, as the user reads it: "on " and the time in the
    // words of setTimeWords ("on Mar 5, 2025, 2:05 PM"; until it is called "on 2025-03-05
    // 14:05").
    static std::string writtenText(const Found& found);
    // The application's words for a time, set once before any journal is read (the text
    // libraries are not this floor's to reach).
    using TimeWords = std::string (*)(std::chrono::system_clock::time_point);
    static void setTimeWords(TimeWords words);
    // Whether a record is one the owner writes; a journal holding any other is damaged.
    using Accept = std::function<bool(const Record& record)>;
    // What read() does with a damaged journal: moves it aside (and lists it in `setAside`), or
    // leaves it where it is (a run that may not act on the journal only looks at it).
    enum class Damaged { setAside, leave };
    // Reads what earlier runs left. A FIFO or anything else that is not a regular file in the
    // journal's place is never opened to wait on: it counts as damaged, as does one holding a
    // record `accept` (when given) refuses; none of a damaged journal's records is read.
    Found read(const Accept& accept = {}, Damaged damaged = Damaged::setAside) const;
    // Removes the journals and markers in every folder (once their edits are saved).
    std::error_code remove() const;

    const std::string& name() const { return name_; }
    // The bytes a journal of `records` is, and back; false when `bytes` is not a whole journal.
    static std::string encode(const std::vector<Record>& records);
    static bool decode(std::string_view bytes, std::vector<Record>& records);

  private:
    std::filesystem::path journalIn(const std::filesystem::path& folder) const;
    std::filesystem::path markerIn(const std::filesystem::path& folder) const;

    std::string name_;
    std::vector<std::filesystem::path> folders_;
};

}  // namespace platform
