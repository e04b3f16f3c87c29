#pragma once

#include "app/store/internet_date.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bv {

// `unknown` is only ever what a listed recording shows while the ledger that knows it is still
// being read: the ledger holds waiting and sent alone, and encode() writes nothing else.
enum class DeliveryStatus { waiting, sent, unknown };

// "waiting" / "sent" (and "unknown", which no ledger holds).
std::string_view statusText(DeliveryStatus status);

// One successful delivery of a recording.
struct Delivery {
    std::string device;
    std::optional<std::string>
        deviceType;  // "iphone", "ipad", "mac", "android-phone", "android-tablet"
    Date sentAt{};

    bool operator==(const Delivery& other) const = default;
};

bool deliveriesEqual(const std::vector<Delivery>& a, const std::vector<Delivery>& b);

// Length of the well-formed UTF-8 sequence at the start of `text` (not empty), 0 when it is not
// one (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view text);

// A text that may be absent, as std::optional<std::string> reads, at the cost of a pointer when
// absent: a large ledger holds hundreds of thousands of entries, most of them without a title of
// the user's, and each optional string would cost five pointers.
class OptionalText {
  public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    OptionalText(const char* text) : OptionalText(std::string(text)) {}
    OptionalText(const std::optional<std::string>& text) {
        if (text) text_ = std::make_unique<std::string>(*text);
    }
    OptionalText(std::optional<std::string>&& text) {
        if (text) text_ = std::make_unique<std::string>(std::move(*text));
    }
    OptionalText(const OptionalText& other)
        : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    OptionalText(OptionalText&&) noexcept = default;
    OptionalText& operator=(const OptionalText& other) {
        if (this != &other)
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    OptionalText& operator=(OptionalText&&) noexcept = default;

    explicit operator bool() const { return text_ != nullptr; }
    bool has_value() const { return text_ != nullptr; }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    std::string value_or(std::string fallback) const { return text_ ? *text_ : fallback; }
    void reset() { text_.reset(); }
    operator std::optional<std::string>() const {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }

    friend bool operator==(const OptionalText& a, const OptionalText& b) {
        return a.text_ ? b.text_ && *a.text_ == *b.text_ : !b.text_;
    }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
        return a.text_ ? b && *a.text_ == *b : !b;
    }
    friend bool operator==(const OptionalText& a, const std::string& b) {
        return a.text_ && *a.text_ == b;
    }
    friend bool operator==(const OptionalText& a, const char* b) {
        return a.text_ && *a.text_ == b;
    }
    friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.text_; }

  private:
    std::unique_ptr<std::string> text_;
};

// What a ledger may hold. A library of 10,000 recordings writes a few MB, one of 350,000 with a
// delivery each some 90 MB; a file beyond this is not read at all. It is read a chunk at a time,
// so what reading it holds is what it decodes to, not its text.
inline constexpr uint64_t kMaxLedgerFileBytes = uint64_t{1} << 30;
// Each text in it (a file name, a title, a device's name or type): far beyond any title the
// rename field takes (32,767 UTF-16 units) and any device name. The mutators cut longer texts
// here, so that a ledger this application writes can always be read back.
inline constexpr size_t kMaxLedgerTextBytes = size_t{128} << 10;

// Each entry: an entry larger or deeper than this is left out alone. Far beyond what this
// application writes (a few texts, one small object per delivery, three levels).
inline constexpr size_t kMaxLedgerEntryBytes = size_t{4} << 20;
inline constexpr size_t kMaxLedgerEntryDepth = 64;

// The delivery ledger ("transfer-state.json"): per recording file name, its delivery state,
// titles, deliveries and (for sealed recordings) its length. A plain value, used on the main
// thread by the recording library.
struct RecordingLedger {
    struct Entry {
        DeliveryStatus status = DeliveryStatus::waiting;
        std::optional<Date> sentAt;
        OptionalText title;
        OptionalText defaultTitle;
        std::optional<std::vector<Delivery>> deliveries;  // oldest first
        std::optional<double> duration;                   // seconds

        // Durations compare numerically (a NaN equals nothing); dates at full precision.
        bool operator==(const Entry& other) const;
    };

    int64_t version = 1;
    std::map<std::string, Entry> recordings;  // key: the recording's file name

    // Each mutator first creates a waiting entry for a name that has none; none of them saves.
    void markSent(const std::vector<std::string>& fileNames,
                  const std::optional<std::string>& device,
                  const std::optional<std::string>& deviceType, Date at);
    void setDefaultTitle(const std::string& title, const std::string& fileName);
    void setTitle(const std::optional<std::string>& title, const std::string& fileName);
    void setDuration(double seconds, const std::string& fileName);
    std::optional<std::string> displayTitle(const std::string& fileName) const;

    // The document: keys sorted, two-space pretty print with " : ", absent fields left out,
    // whole-second UTC dates, "/" escaped. Nothing when a duration is not a finite number or a
    // status is unknown.
    std::optional<std::string> encode() const;
    // Nothing when the text is not a ledger at all (not JSON, or no "recordings" object or no
    // integer "version"). Otherwise an entry that cannot be read (not an object, no valid
    // status, a key longer than kMaxLedgerTextBytes or holding a lone surrogate, larger than
    // kMaxLedgerEntryBytes or deeper than kMaxLedgerEntryDepth) is left out alone, and so is any
    // optional member of an entry or delivery that cannot be read (mistyped, a date in another
    // form or beyond the years 0000-9999 in UTC, a text longer than kMaxLedgerTextBytes, a
    // duration beyond a double's range) and any delivery without a device or a date: the rest is
    // kept. A text of an entry holding a lone surrogate escape or bytes that are not UTF-8 is
    // kept with U+FFFD in their place. Of a file name given twice, the later entry read is kept.
    // `entriesLeftOut`: how many entries were left out or repaired in whole or in part, or
    // replaced by a later one of the same name. Never throws.
    static std::optional<RecordingLedger> decode(std::string_view text,
                                                 size_t* entriesLeftOut = nullptr);

    // Fills its argument with the next bytes of a text, none at its end.
    using ChunkSource = std::function<std::error_code(std::vector<uint8_t>& chunk)>;
    // decode() of the text `next` hands over, chunk by chunk, holding no more of it at once
    // than one chunk and one entry (an entry beyond kMaxLedgerEntryBytes is passed over, not
    // kept). Nothing also when `next` fails, with its error in `readError`.
    static std::optional<RecordingLedger> read(const ChunkSource& next, std::error_code& readError,
                                               size_t* entriesLeftOut = nullptr);

    // Encodes and writes durably (temporary file, fsync, rename; mode 0600). A text longer than
    // `maxBytes` is not written (errc::file_too_large), and the file stays as it was: no ledger is
    // written that could not be read back. That is found before anything is written.
    [[nodiscard]] std::error_code save(const std::filesystem::path& file,
                                       uint64_t maxBytes = kMaxLedgerFileBytes) const;
    // Whether its text is written (no entry that cannot be) within `maxBytes`. Holds no more of
    // the text at once than a save does.
    bool fitsIn(uint64_t maxBytes) const;

    bool operator==(const RecordingLedger& other) const;
};

// The document written entry by entry, in the order of their names: what encode() and save()
// write, for a save that reads the entries as it goes.
class LedgerDocument {
  public:
    // Appends the document's opening to `out`, which every later call appends to.
    explicit LedgerDocument(std::string& out);
    // Appends the entry; false when it cannot be written (see encode()).
    bool add(const std::string& fileName, const RecordingLedger::Entry& entry);
    // Appends the document's end.
    void finish(int64_t version);

  private:
    std::string& out_;
    bool first_ = true;
};

// A ledger's document as a save reads it, a piece at a time, so that neither the text nor a
// copy of the ledger is ever held whole.
class LedgerPieces {
  public:
    virtual ~LedgerPieces() = default;
    // Appends to `out` the document's next entries until it holds `piece` bytes or more, and its
    // end after the last (`end` then set); false when an entry cannot be written.
    virtual bool next(std::string& out, size_t piece, bool& end) = 0;
    // Why the document is read from its start: to count it, then to write it.
    enum class Pass { count, write };
    // The next call to next() starts the document again.
    virtual void rewind(Pass pass) = 0;
};

// Writes the document of `pieces` durably, as RecordingLedger::save() does. Unless the caller
// knows it fits (`fits`), it is read twice: first only to count it, so that a text longer than
// `maxBytes` is refused before anything is written (errc::file_too_large). `size`: the text's
// length, once known.
[[nodiscard]] std::error_code saveLedgerDocument(LedgerPieces& pieces,
                                                 const std::filesystem::path& file,
                                                 uint64_t maxBytes, bool fits = false,
                                                 std::optional<uint64_t>* size = nullptr);
// At least the length an entry adds to the document (with its name), from its texts' lengths.
uint64_t ledgerEntryBound(const std::string& fileName, const RecordingLedger::Entry& entry);
// At least the length of the document's opening and end.
uint64_t ledgerFrameBound(int64_t version);

bool ledgerEntriesEqual(const std::map<std::string, RecordingLedger::Entry>& a,
                        const std::map<std::string, RecordingLedger::Entry>& b);

}  // namespace bv
