/*
 * Keeps edits that could not reach their own file as a small checksummed journal in the first
 * folder that takes it, or leaves a marker when none does. write() has encode() build the bytes,
 * puts them in place durably and then clears the other folders. read() goes through the folders
 * that are this user's own, checks each journal with decode() and merges them by age. remove() is
 * for the caller to run once the edits are saved. Beyond the name and the folder list, the only
 * state is the process-wide function that words a time.
 */
#include "platform/files/edit_journal.h"

#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace platform {
namespace fs = std::filesystem;

namespace {

// decode() compares this line byte for byte, so changing it makes the journals already on disk
// count as damaged.
constexpr std::string_view kHeader = "brindlecast-vezare edit journal 1\n";
// Far above any run's edits; a file larger than this is not one we wrote.
constexpr size_t kMaxBytes = 64u << 20;
constexpr size_t kMaxMarkerBytes = 4096;

// 64-bit FNV-1a: each byte is xored in before the multiplication, whose overflow simply wraps. The
// unsigned char gives the same sum whether plain char is signed or not.
uint64_t checksum(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

void putNumber(std::string& out, uint64_t value, char after) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    out += after;
}

// Takes a number and the character that must follow it off the front of `in`: with '\n' as
// `after`, "12\nab" gives 12 and leaves "ab". A number that runs to the end of the view is
// refused, as digits may have been cut off.
bool takeNumber(std::string_view& in, uint64_t& value, char after, int base = 10) {
    auto [end, error] = std::from_chars(in.data(), in.data() + in.size(), value, base);
    if (error != std::errc() || end == in.data() || end == in.data() + in.size() || *end != after)
        return false;
    in.remove_prefix(static_cast<size_t>(end - in.data()) + 1);
    return true;
}

// Opened without waiting (a FIFO in its place must not hold the start) or following a link, a
// regular file of this user only.
enum class Read { ok, missing, refused };
Read readSmallFile(const fs::path& path, size_t limit, std::string& bytes,
                   fs::file_time_type* modified = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Read::missing : Read::refused;
    struct stat status {};
    Read result = Read::ok;
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        static_cast<uint64_t>(status.st_size) > limit) {
        result = Read::refused;
    } else {
        bytes.assign(static_cast<size_t>(status.st_size), '\0');
        size_t got = 0;
        // An empty file skips the loop and is Read::ok, as a marker without words has to be.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // The file shrank after fstat(), or a read failed: a part is not passed off as the whole.
        if (got != bytes.size()) result = Read::refused;
        if (modified) {
            std::error_code ignored;
            *modified = fs::last_write_time(path, ignored);
        }
    }
    ::close(fd);
    return result;
}

// Best effort: on a full disk the words may not fit, the empty file still tells.
bool leaveMarker(const fs::path& path, const std::string& words) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string_view text = std::string_view(words).substr(0, kMaxMarkerBytes);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        (void)::ftruncate(fd, 0);
    (void)::fsync(fd);
    ::close(fd);
    (void)syncDirectory(path.parent_path());
    // True says that the marker exists, even when its words did not fit.
    return true;
}

// A missing file is no error, and `first` keeps the earliest failure, so a caller can go through
// all its files and still report it.
void removeIfThere(const fs::path& path, std::error_code& first) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first)
        first = std::error_code(errno, std::generic_category());
}

}  // namespace

EditJournal::EditJournal(std::string name, std::vector<fs::path> folders)
    : name_(std::move(name)), folders_(std::move(folders)) {}

std::vector<fs::path> EditJournal::standardFolders() {
    std::vector<fs::path> folders;
    if (fs::path runtime = runtimeFolder(); !runtime.empty()) folders.push_back(runtime);
    if (fs::path state = stateFolderLocation(); !state.empty()) folders.push_back(state);
    return folders;
}

std::vector<fs::path> EditJournal::files() const {
    std::vector<fs::path> files;
    for (const fs::path& folder : folders_) {
        files.push_back(journalIn(folder));
        files.push_back(markerIn(folder));
    }
    return files;
}

fs::path EditJournal::journalIn(const fs::path& folder) const {
    return folder / (name_ + ".journal");
}

fs::path EditJournal::markerIn(const fs::path& folder) const {
    return folder / (name_ + ".journal-lost");
}

// A header line, the count of records, each record as its count of fields and each field as
// its length and bytes, then a checksum of all before it: a journal cut short or changed reads
// as damaged, never as fewer edits.
std::string EditJournal::encode(const std::vector<Record>& records) {
    // One record of "ab" and "c" gives, after the header, "1\n2\n2\nab\n1\nc\n" and then the "end
    // " line. The lengths let a field hold newlines or "end " itself without being misread.
    std::string out(kHeader);
    putNumber(out, records.size(), '\n');
    for (const Record& record : records) {
        putNumber(out, record.size(), '\n');
        for (const std::string& field : record) {
            putNumber(out, field.size(), '\n');
            out += field;
            out += '\n';
        }
    }
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, checksum(out), 16).ptr;
    out += "end ";
    out.append(digits, end);
    out += '\n';
    return out;
}

bool EditJournal::decode(std::string_view bytes, std::vector<Record>& records) {
    records.clear();
    // The last "end " is the real one even if a field holds the same text, as only hexadecimal
    // digits and a newline follow it.
    const size_t tail = bytes.rfind("end ");
    if (bytes.substr(0, kHeader.size()) != kHeader || tail == std::string_view::npos ||
        tail < kHeader.size())
        return false;
    std::string_view sum = bytes.substr(tail + 4);
    uint64_t expected = 0;
    if (!takeNumber(sum, expected, '\n', 16) || !sum.empty() ||
        expected != checksum(bytes.substr(0, tail)))
        return false;
    std::string_view in = bytes.substr(kHeader.size(), tail - kHeader.size());
    uint64_t count = 0;
    // Each record takes at least two bytes ("0\n"), so a count above the bytes left cannot be
    // true.
    if (!takeNumber(in, count, '\n') || count > in.size()) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t fields = 0;
        if (!takeNumber(in, fields, '\n') || fields > in.size()) return false;
        Record record;
        for (uint64_t f = 0; f < fields; ++f) {
            uint64_t length = 0;
            // The length is compared first, so in[length] stays inside the view: for "2\nab\n" the
            // view is "ab\n" by now and in[2] is the newline.
            if (!takeNumber(in, length, '\n') || length >= in.size() || in[length] != '\n')
                return false;
            record.emplace_back(in.substr(0, length));
            in.remove_prefix(length + 1);
        }
        records.push_back(std::move(record));
    }
    // Bytes left over mean that the counts do not match the content. After a false, `records` may
    // hold part of a journal.
    return in.empty();
}

EditJournal::Written EditJournal::write(const std::vector<Record>& records,
                                        const std::string& lost) {
    Written written;
    const std::string bytes = encode(records);
    size_t at = 0;
    for (; at < folders_.size(); ++at) {
        std::error_code error = makeOwnFolder(folders_[at]);
        if (!error) error = writeFileDurably(journalIn(folders_[at]), bytes, 0600);
        if (!error) {
            written.file = journalIn(folders_[at]);
            break;
        }
        if (!written.error) written.error = error;
    }
    if (!written.file.empty()) {
        // An earlier folder's failure no longer matters once a later one has the journal. The old
        // files go only after the new journal is on disk, so a crash between the steps leaves an
        // edit twice, not nowhere.
        written.error.clear();
        // What the other folders hold was read at start and is in `records` now.
        for (size_t i = 0; i < folders_.size(); ++i) {
            std::error_code ignored;
            if (i != at && checkOwnFolder(folders_[i])) continue;
            if (i != at) removeIfThere(journalIn(folders_[i]), ignored);
            removeIfThere(markerIn(folders_[i]), ignored);
        }
        return written;
    }
    if (folders_.empty())
        written.error = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const fs::path& folder : folders_) {
        if (makeOwnFolder(folder)) continue;
        if (leaveMarker(markerIn(folder), lost)) {
            written.markerLeft = true;
            break;
        }
    }
    return written;
}

EditJournal::Found EditJournal::read(const Accept& accept, Damaged damaged) const {
    Found found;
    std::vector<std::pair<fs::file_time_type, std::vector<Record>>> journals;
    for (const fs::path& folder : folders_) {
        // What another user left, or a link leads to, is never taken for edits of ours.
        if (checkOwnFolder(folder)) continue;
        const fs::path file = journalIn(folder);
        std::string bytes;
        fs::file_time_type modified{};
        const Read result = readSmallFile(file, kMaxBytes, bytes, &modified);
        std::vector<Record> records;
        if (result == Read::ok && decode(bytes, records) &&
            (!accept || std::all_of(records.begin(), records.end(), accept))) {
            journals.emplace_back(modified, std::move(records));
            found.files.push_back(file);
            const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(modified));
            if (!found.written || *found.written < at) found.written = at;
        } else if (result != Read::missing && damaged == Damaged::setAside) {
            // Reached for a file that was refused, did not decode or held a record `accept` turned
            // down. With Damaged::leave nothing in `found` mentions it.
            std::error_code error;
            fs::path aside = platform::setAside(file, error);
            if (!aside.empty()) found.setAside.push_back(aside);
        }
        std::string words;
        const Read marker = readSmallFile(markerIn(folder), kMaxMarkerBytes, words);
        if (marker == Read::ok) found.lost.push_back(words);
        // An empty entry still tells the caller that a marker was there.
        if (marker == Read::refused) found.lost.emplace_back();
    }
    // Oldest first, so that a later edit is applied after the one it supersedes; journals with
    // equal times keep the order of the folders.
    std::stable_sort(journals.begin(), journals.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [when, records] : journals)
        for (Record& record : records) found.records.push_back(std::move(record));
    return found;
}

namespace {

std::string isoMinute(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    char text[32] = {};
    if (!::localtime_r(&seconds, &local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0)
        return "an earlier run";
    return text;
}

std::atomic<EditJournal::TimeWords> timeWords{isoMinute};

}  // namespace

void EditJournal::setTimeWords(TimeWords words) {
    // Null brings back isoMinute, so the stored pointer can always be called.
    timeWords.store(words ? words : isoMinute);
}

std::string EditJournal::writtenText(const Found& found) {
    if (!found.written) return "in an earlier run";
    return "on " + timeWords.load()(*found.written);
}

std::error_code EditJournal::remove() const {
    std::error_code first;
    for (const fs::path& folder : folders_) {
        // A folder that fails the check is skipped without an error; the others are still emptied.
        if (checkOwnFolder(folder)) continue;
        removeIfThere(journalIn(folder), first);
        removeIfThere(markerIn(folder), first);
        (void)syncDirectory(folder);
    }
    return first;
}

}  // namespace platform
