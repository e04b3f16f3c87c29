#pragma once

#include "app/store/ledger/recording_ledger.h"
#include "platform/files/edit_journal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// The user's edits of the delivery ledger as records of an EditJournal, for the edits a run
// could not save: each is applied to the ledger the next start reads, and applying one again
// changes nothing (a start cut before it saved them applies them once more).
namespace ledger_edits {

using Record = platform::EditJournal::Record;

Record title(const std::string& fileName, const std::optional<std::string>& title);
Record sent(const std::string& fileName, const std::optional<std::string>& device,
            const std::optional<std::string>& deviceType, Date at);
Record erased(const std::string& fileName);
// The user deleted the recording at `url`: the file goes, and its entry.
Record deleted(const std::filesystem::path& url);
Record moved(const std::string& from, const std::string& to, bool alreadySealed);

// The recording file a deletion names; none for any other edit.
std::optional<std::filesystem::path> deletedFile(const Record& record);

// Whether `record` is one this application writes: a known edit with its fields as written,
// naming recordings of the library by their file names (no folder, no "..") and, for a
// deletion, the recording's path directly in `recordingsFolder` (none: no deletion is). What
// a journal holds is read from disk: anything else makes it damaged, so a changed journal can
// never have a file outside the library deleted.
bool accepted(const Record& record, const std::optional<std::filesystem::path>& recordingsFolder);

// What an entry holds of the user's own (a title they gave, a delivery), and how it joins
// another entry of the same recording.
bool holdsUserInfo(const RecordingLedger::Entry& entry);
void mergeUserInfo(const RecordingLedger::Entry& from, RecordingLedger::Entry& into);
// The move of an entry to a sealed recording's name (see LedgerKeeper::moveSealed); nothing when
// `from` has no entry.
void moveEntry(RecordingLedger& ledger, const std::string& from, const std::string& to,
               bool alreadySealed);

// What the user is told of the edits carried over.
struct Carried {
    size_t titles = 0, deliveries = 0, deletions = 0, others = 0;
    size_t total() const { return titles + deliveries + deletions + others; }
};
// Applies `record`; false (and nothing changed) for a record this version does not know.
bool apply(const Record& record, RecordingLedger& ledger, Carried& carried);

// "2 titles, 1 deletion".
std::string describe(const Carried& carried);
// Told at start, once: the edits carried over from `files`, markers of edits that could not be
// kept (`lost`), journals that could not be read (`setAside`). Nothing when there was none.
// `written` says when the journal was written ("on Mar 5, 2025, 2:05 PM").
std::optional<std::string> notice(const Carried& carried,
                                  const std::vector<std::filesystem::path>& files,
                                  const std::vector<std::string>& lost,
                                  const std::vector<std::filesystem::path>& setAside,
                                  const std::string& written);

}  // namespace ledger_edits
}  // namespace bv
