/*
 * Turns edits of the delivery ledger into records of plain strings, and applies such records to a
 * ledger. A record's first field names the kind of edit, and the others stand in a fixed order
 * that the builders, accepted() and apply() have to agree on. accepted() judges names, paths and
 * field forms, while apply() changes the entries and counts what it carried over in Carried.
 * describe() and notice() turn those counts into text for the user.
 */
#include "app/store/ledger/ledger_edits.h"

#include "app/store/library_membership.h"

#include <algorithm>
#include <charconv>

namespace bv::ledger_edits {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTitle = "title", kSent = "sent", kErased = "erase", kDeleted = "delete",
                           kMoved = "move";

// The "+" tells an empty value from none: no value is written as "", an empty string as "+", and
// "Mic" as "+Mic".
std::string optionalField(const std::optional<std::string>& value) {
    return value ? "+" + *value : std::string();
}
std::optional<std::string> fromOptionalField(const std::string& field) {
    if (field.empty()) return std::nullopt;
    // Drops the first character without looking at it; isOptionalField() is where the "+" is
    // checked.
    return field.substr(1);
}

std::string dateField(Date at) {
    // Room for any 64-bit count: a sign and at most 19 digits. to_chars writes no terminator, so
    // the string is built from both ends.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, at.time_since_epoch().count()).ptr;
    return std::string(digits, end);
}
std::optional<Date> fromDateField(const std::string& field) {
    int64_t count = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), count);
    // The number has to fill the whole field: "", "12x" and a count too large for 64 bits all give
    // nothing.
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return Date(std::chrono::microseconds(count));
}

// The ledger keeps whole seconds: a delivery read back from it is the one the journal names.
bool sameDelivery(const Delivery& a, const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, Date at) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // Both times are floored, so 14:05:09.250 in a record matches 14:05:09 in the ledger.
    return a.device == device && a.deviceType == deviceType &&
           floor<seconds>(a.sentAt) == floor<seconds>(at);
}

// A recording's own name in its folder, as the library lists it.
bool isRecordingName(const std::string& name) {
    // A slash would make the name a path into another folder, and a zero byte would end it early
    // wherever it is passed on as a C string.
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && libraryMemberKind(name) != MemberKind::none;
}

bool isOptionalField(const std::string& field) {
    return field.empty() || field[0] == '+';
}

std::string plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

Record title(const std::string& fileName, const std::optional<std::string>& title) {
    return {std::string(kTitle), fileName, optionalField(title)};
}
Record sent(const std::string& fileName, const std::optional<std::string>& device,
            const std::optional<std::string>& deviceType, Date at) {
    return {std::string(kSent), fileName, optionalField(device), optionalField(deviceType),
            dateField(at)};
}
Record erased(const std::string& fileName) {
    return {std::string(kErased), fileName};
}
Record deleted(const fs::path& url) {
    return {std::string(kDeleted), url.string()};
}
Record moved(const std::string& from, const std::string& to, bool alreadySealed) {
    return {std::string(kMoved), from, to, alreadySealed ? "1" : "0"};
}

std::optional<fs::path> deletedFile(const Record& record) {
    // Only the form is checked here: the kind, two fields and an absolute path. Whether the path
    // lies in the recordings folder is for accepted() to decide.
    if (record.size() == 2 && record[0] == kDeleted && fs::path(record[1]).is_absolute())
        return fs::path(record[1]);
    return std::nullopt;
}

bool accepted(const Record& record, const std::optional<fs::path>& recordingsFolder) {
    // Keeps record[0] below valid; each kind then checks its field count before it reads further
    // fields.
    if (record.empty()) return false;
    const std::string_view kind = record[0];
    if (kind == kTitle)
        return record.size() == 3 && isRecordingName(record[1]) && isOptionalField(record[2]);
    if (kind == kSent)
        return record.size() == 5 && isRecordingName(record[1]) && isOptionalField(record[2]) &&
               isOptionalField(record[3]) && fromDateField(record[4]).has_value();
    if (kind == kErased) return record.size() == 2 && isRecordingName(record[1]);
    if (kind == kMoved)
        return record.size() == 4 && isRecordingName(record[1]) && isRecordingName(record[2]) &&
               (record[3] == "0" || record[3] == "1");
    // Unknown kinds end here too, so whatever passes this line is a deletion with one path and a
    // folder to compare it with.
    if (kind != kDeleted || record.size() != 2 || !recordingsFolder) return false;
    // Written as the recording's whole path: taken only as one directly in the folder, the
    // same folder component by component, without "." or ".." anywhere.
    const fs::path file(record[1]);
    for (const fs::path& part : file)
        if (part == "." || part == "..") return false;
    // Adding a name and taking the parent drops a trailing slash: "/a/rec/" and "/a/rec" both give
    // "/a/rec", which is what parent_path() of a file in it gives.
    const fs::path folder = (*recordingsFolder / "x").parent_path();
    return file.is_absolute() && isRecordingName(file.filename().string()) &&
           file.parent_path() == folder;
}

bool holdsUserInfo(const RecordingLedger::Entry& entry) {
    // A list of deliveries that is present but empty counts as no user information.
    return entry.title || (entry.deliveries && !entry.deliveries->empty()) ||
           entry.status == DeliveryStatus::sent;
}

void mergeUserInfo(const RecordingLedger::Entry& from, RecordingLedger::Entry& into) {
    // A title already in `into` wins; the one from `from` only fills a gap.
    if (!into.title) into.title = from.title;
    if (from.deliveries) {
        if (!into.deliveries) into.deliveries.emplace();
        into.deliveries->insert(into.deliveries->end(), from.deliveries->begin(),
                                from.deliveries->end());
        // Restores the order by time after the append. The sort is stable, so at equal times the
        // deliveries `into` already had stay first.
        std::stable_sort(into.deliveries->begin(), into.deliveries->end(),
                         [](const Delivery& a, const Delivery& b) { return a.sentAt < b.sentAt; });
    }
    if (from.status == DeliveryStatus::sent) {
        // The status is only ever raised to sent, never lowered, and the later time stays: 10:00
        // joined with 12:00 gives 12:00 whichever entry held it.
        into.status = DeliveryStatus::sent;
        if (from.sentAt && (!into.sentAt || *into.sentAt < *from.sentAt)) into.sentAt = from.sentAt;
    }
}

void moveEntry(RecordingLedger& ledger, const std::string& from, const std::string& to,
               bool alreadySealed) {
    auto& recordings = ledger.recordings;
    auto entry = recordings.find(from);
    // With equal names the erase at the end would remove the very entry being kept. A missing
    // `from` is also what a repeated move meets, so it changes nothing.
    if (entry == recordings.end() || from == to) return;
    auto container = recordings.find(to);
    if (!alreadySealed || container == recordings.end()) {
        // Without `alreadySealed`, an entry already under `to` is replaced, not merged.
        recordings[to] = std::move(entry->second);
    } else {
        // A container that was already in place (an earlier seal cut before the plain file went)
        // keeps its own entry, which a scan may have given a default title meanwhile; what the
        // user gave the plain one joins it, as it would have with the earlier seal's move.
        mergeUserInfo(entry->second, container->second);
    }
    // Reached after a move and after a merge alike, so the information is never left under both
    // names.
    recordings.erase(from);
}

// Checks the kind, the field count and a delivery's date, but not the names, which accepted()
// covers. Each counter goes up only once its edit has been handled.
bool apply(const Record& record, RecordingLedger& ledger, Carried& carried) {
    if (record.empty()) return false;
    const std::string_view kind = record[0];
    if (kind == kTitle && record.size() == 3) {
        ledger.setTitle(fromOptionalField(record[2]), record[1]);
        ++carried.titles;
        return true;
    }
    if (kind == kSent && record.size() == 5) {
        const std::optional<Date> at = fromDateField(record[4]);
        // Returns before the ledger or the counters are touched, so false means nothing changed.
        if (!at) return false;
        const auto device = fromOptionalField(record[2]);
        const auto deviceType = fromOptionalField(record[3]);
        auto found = ledger.recordings.find(record[1]);
        const bool there = found != ledger.recordings.end() && found->second.deliveries &&
                           std::any_of(found->second.deliveries->begin(),
                                       found->second.deliveries->end(), [&](const Delivery& d) {
                                           return sameDelivery(d, device, deviceType, *at);
                                       });
        // Applied already (this start's earlier attempt, or the save that did reach the disk).
        if (!there) ledger.markSent({record[1]}, device, deviceType, *at);
        // Counted even when the delivery was already there, so a repeated start reports the same
        // edits to the user.
        ++carried.deliveries;
        return true;
    }
    if (kind == kErased && record.size() == 2) {
        // Erasing a name without an entry does nothing, which makes a repeat harmless.
        ledger.recordings.erase(record[1]);
        ++carried.others;
        return true;
    }
    if (const auto file = deletedFile(record)) {
        // Entries are keyed by file name, so the folder part is dropped. Only the entry goes here;
        // the file on disk is not touched.
        ledger.recordings.erase(file->filename().string());
        ++carried.deletions;
        return true;
    }
    if (kind == kMoved && record.size() == 4) {
        moveEntry(ledger, record[1], record[2], record[3] == "1");
        ++carried.others;
        return true;
    }
    return false;
}

// Kinds with a count of zero are left out: one delivery and three others give "1 delivery record,
// 3 other changes", and no edits give an empty string.
std::string describe(const Carried& carried) {
    std::vector<std::string> parts;
    if (carried.titles) parts.push_back(plural(carried.titles, "title", "titles"));
    if (carried.deliveries)
        parts.push_back(plural(carried.deliveries, "delivery record", "delivery records"));
    if (carried.deletions) parts.push_back(plural(carried.deletions, "deletion", "deletions"));
    if (carried.others) parts.push_back(plural(carried.others, "other change", "other changes"));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
    }
    return out;
}

std::optional<std::string> notice(const Carried& carried, const std::vector<fs::path>& files,
                                  const std::vector<std::string>& lost,
                                  const std::vector<fs::path>& setAside,
                                  const std::string& written) {
    std::vector<std::string> said;
    // Needs both a carried edit and a file to name; with several files only the first is named,
    // while the counts cover all edits.
    if (carried.total() > 0 && !files.empty())
        said.push_back("Changes to your recordings that the app could not save " + written +
                       " were kept in " + files.front().string() + " and are applied now (" +
                       describe(carried) + ").");
    if (!lost.empty()) {
        std::string what;
        for (const std::string& words : lost)
            if (!words.empty()) what = words;
        said.push_back(
            "Some changes to your recordings made before the app last ended could not be kept: "
            "there was no space to save them" +
            (what.empty() ? std::string() : " (" + what + ")") +
            ". Check the titles, deliveries and deletions of your latest recordings.");
    }
    for (const fs::path& aside : setAside)
        said.push_back(
            "Changes to your recordings kept when the app last ended could not be "
            "read; the file was kept as " +
            aside.string() + ".");
    // Nothing to tell gives no value rather than an empty text, so a caller can test the result
    // itself.
    if (said.empty()) return std::nullopt;
    std::string out;
    for (const std::string& sentence : said) out += (out.empty() ? "" : " ") + sentence;
    return out;
}

}  // namespace bv::ledger_edits
