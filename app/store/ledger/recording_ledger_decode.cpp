#include "app/store/ledger/recording_ledger.h"

#include "p2p/base/json.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bv {
namespace {

using libvell::Json;

// A member that may be absent or null (both "absent").
const Json* optionalMember(const Json::Object& object, const char* key) {
    const Json* value = object.find(key);
    return value && !value->is_null() ? value : nullptr;
}

// A text within kMaxLedgerTextBytes.
bool isText(const Json* value) {
    return value && value->is_string() && value->as_string().size() <= kMaxLedgerTextBytes;
}

// Only a date that the ledger can be written with again: in UTC, within the four-digit years.
bool readDate(const Json& value, Date& out) {
    if (!value.is_string()) return false;
    auto date = parseInternetDate(value.as_string(), false);
    if (!date) return false;
    using namespace std::chrono;
    const year utcYear = year_month_day(floor<days>(*date)).year();
    if (utcYear < year(0) || utcYear > year(9999)) return false;
    out = *date;
    return true;
}

template <typename Text>
bool readOptionalString(const Json::Object& object, const char* key, Text& out) {
    const Json* value = optionalMember(object, key);
    if (!value) return true;
    if (!isText(value)) return false;
    out = value->as_string();
    return true;
}

// A delivery needs its device and its date; a deviceType that cannot be read is left out
// alone (the delivery happened all the same). False: the delivery is left out.
bool readDelivery(const Json& value, Delivery& out, bool& partly) {
    if (!value.is_object()) return false;
    const auto& object = value.as_object();
    const Json* device = object.find("device");
    const Json* sentAt = object.find("sentAt");
    if (!isText(device) || !sentAt || !readDate(*sentAt, out.sentAt)) return false;
    out.device = device->as_string();
    if (!readOptionalString(object, "deviceType", out.deviceType)) partly = true;
    return true;
}

// An entry needs its status; each optional member that cannot be read is left out alone, and
// so is each delivery that cannot be read, so one damaged field never costs the rest. False:
// the entry is left out; `partly`: something of it was.
bool readEntry(const Json& value, RecordingLedger::Entry& out, bool& partly) {
    if (!value.is_object()) return false;
    const auto& object = value.as_object();
    const Json* status = object.find("status");
    if (!status || !status->is_string()) return false;
    if (status->as_string() == "waiting")
        out.status = DeliveryStatus::waiting;
    else if (status->as_string() == "sent")
        out.status = DeliveryStatus::sent;
    else
        return false;
    if (const Json* sentAt = optionalMember(object, "sentAt")) {
        Date date;
        if (readDate(*sentAt, date))
            out.sentAt = date;
        else
            partly = true;
    }
    if (!readOptionalString(object, "title", out.title)) partly = true;
    if (!readOptionalString(object, "defaultTitle", out.defaultTitle)) partly = true;
    if (const Json* deliveries = optionalMember(object, "deliveries")) {
        if (deliveries->is_array()) {
            out.deliveries.emplace();
            for (const Json& item : deliveries->as_array()) {
                Delivery delivery;
                if (readDelivery(item, delivery, partly))
                    out.deliveries->push_back(std::move(delivery));
                else
                    partly = true;
            }
        } else {
            partly = true;
        }
    }
    if (const Json* duration = optionalMember(object, "duration")) {
        // A number beyond a double reads as infinite, which no ledger can be written with.
        if (duration->is_number() && std::isfinite(duration->as_double()))
            out.duration = duration->as_double();
        else
            partly = true;  // measured again when listed
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The file name of a key: "/" and a percent-encoded name for names that are not valid UTF-8;
// any other key (ledgers written before, which held such names as raw bytes, included) as is.
std::string fileNameOfKey(const std::string& key) {
    if (key.empty() || key[0] != '/') return key;
    std::string name;
    for (size_t i = 1; i < key.size(); ++i) {
        if (key[i] != '%') {
            name += key[i];
            continue;
        }
        int high = i + 2 < key.size() ? hexValue(key[i + 1]) : -1;
        int low = high < 0 ? -1 : hexValue(key[i + 2]);
        if (low < 0) return key;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return name;
}

}  // namespace

namespace {

// The document read member by member, without building it whole: each entry is parsed on its
// own, so one that is too deep or too large is left out alone (the others keep their titles and
// deliveries), and reading costs the text and what it holds, not a tree of it.
class LedgerText {
  public:
    static bool endsScalar(char c) {
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    explicit LedgerText(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    }

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }
    // A string's text, quotes included; empty when there is none here.
    std::string_view stringSpan() {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '"') return {};
        const size_t start = at_++;
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_ >= text_.size()) return {};
        ++at_;
        return text_.substr(start, at_ - start);
    }
    // One value's text, however deep, and its depth; empty when the text ends first or the
    // brackets do not match. Only the brackets are checked here: the value is parsed later.
    std::string_view valueSpan(size_t& depth) {
        skipSpace();
        depth = 0;
        const size_t start = at_;
        if (at_ >= text_.size()) return {};
        if (text_[at_] == '"') return stringSpan();
        if (text_[at_] != '{' && text_[at_] != '[') {
            while (at_ < text_.size() && !endsScalar(text_[at_])) ++at_;
            return text_.substr(start, at_ - start);
        }
        std::vector<char> open;  // not the call stack: the depth is the text's to choose
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (stringSpan().empty()) return {};
                continue;
            }
            if (c == '{' || c == '[') {
                open.push_back(c == '{' ? '}' : ']');
                depth = std::max(depth, open.size());
            } else if (c == '}' || c == ']') {
                if (open.back() != c) return {};
                open.pop_back();
                if (open.empty()) {
                    ++at_;
                    return text_.substr(start, at_ - start);
                }
            }
            ++at_;
        }
        return {};
    }

  private:
    std::string_view text_;
    size_t at_ = 0;
};

// The four hex digits at `at` as a UTF-16 code unit; nothing when there are none.
std::optional<uint32_t> escapedUnit(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    uint32_t unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit << 4 | static_cast<uint32_t>(digit);
    }
    return unit;
}

// The text of a JSON value with its strings made readable: each lone surrogate escape becomes
// "\ufffd" and (unless `escapesOnly`) each byte that is not part of well-formed UTF-8 becomes
// U+FFFD, so a damaged text costs only itself. False, and `out` untouched, when nothing was
// repaired.
bool repairTexts(std::string_view value, std::string& out, bool escapesOnly = false) {
    bool repaired = false;
    size_t copied = 0;
    auto replace = [&](size_t from, size_t to, std::string_view with) {
        if (!repaired) {
            out.clear();
            out.reserve(value.size() + 16);
            repaired = true;
        }
        out.append(value.substr(copied, from - copied));
        out.append(with);
        copied = to;
    };
    bool inString = false;
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const size_t length = utf8SequenceLength(value.substr(i));
            if (length == 0 && !escapesOnly) replace(i, i + 1, "\xEF\xBF\xBD");
            i += std::max<size_t>(length, 1);
        } else if (c == '"') {
            inString = !inString;
            ++i;
        } else if (c != '\\' || !inString) {
            ++i;
        } else if (i + 1 < value.size() && value[i + 1] == 'u') {
            const std::optional<uint32_t> unit = escapedUnit(value, i + 2);
            if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
                i += 2;
                continue;
            }
            // A high surrogate is whole with the low one that follows it.
            const bool paired = *unit <= 0xDBFF && value.substr(i + 6, 2) == "\\u" && [&] {
                const std::optional<uint32_t> low = escapedUnit(value, i + 8);
                return low && *low >= 0xDC00 && *low <= 0xDFFF;
            }();
            if (!paired) replace(i, i + 6, "\\ufffd");
            i += paired ? 12 : 6;
        } else {
            i += 2;
        }
    }
    if (repaired) out.append(value.substr(copied));
    return repaired;
}

// A key is at most six bytes of text per byte it reads as (a "\u0000" escape): one whose text
// is longer than this reads as more than any text a ledger holds.
constexpr size_t kMaxLedgerKeySpanBytes = 6 * kMaxLedgerTextBytes + 2;

// A member's key, as both readers take it, from its text with the quotes; `kept`: the text was
// no longer than kMaxLedgerKeySpanBytes. False when it is no JSON string: the document is
// refused. `name` stays empty for a key that names nothing this application wrote: one holding a
// lone surrogate, and one too long to be kept, which is not parsed at all (the chunked reader
// never holds it), whatever its text.
bool memberKey(std::string_view span, bool kept, std::optional<std::string>& name) {
    name.reset();
    if (!kept) return true;
    std::string repaired;
    const bool damaged = repairTexts(span, repaired, true);
    Json key = Json::parse(damaged ? std::string_view(repaired) : span, nullptr, false);
    if (!key.is_string()) return false;
    if (!damaged) name = key.as_string();
    return true;
}

// The document's version from its value's text; `kept`: the text was no longer than
// kMaxLedgerEntryBytes (one longer is refused, as the chunked reader does not hold it).
bool readVersion(std::string_view text, bool kept, int64_t& version) {
    const std::optional<int64_t> number =
        kept ? Json::parse(text, nullptr, false).exact_int64() : std::nullopt;
    if (!number) return false;
    version = *number;
    return true;
}

// One entry of "recordings", kept in `ledger` or counted in `leftOut`. `name`: null when the key
// is too long to have been kept; `tooLarge`: the value was not kept whole.
void addEntry(RecordingLedger& ledger, size_t& leftOut, const std::string* name,
              std::string_view value, bool tooLarge, size_t depth) {
    RecordingLedger::Entry read;
    bool partly = false;
    if (!name || name->size() > kMaxLedgerTextBytes || tooLarge || depth > kMaxLedgerEntryDepth) {
        ++leftOut;
        return;
    }
    std::string repaired;
    if (repairTexts(value, repaired)) {
        partly = true;
        value = repaired;
    }
    Json parsed = Json::parse(value, nullptr, false);
    if (parsed.is_discarded() || !readEntry(parsed, read, partly)) {
        ++leftOut;
        return;
    }
    // As JSON readers do, the later of two entries of the same name stands; the earlier one is
    // lost to it, and told as such.
    const bool fresh =
        ledger.recordings.insert_or_assign(fileNameOfKey(*name), std::move(read)).second;
    if (partly || !fresh) ++leftOut;
}

// An object's members, each handed to `member` with its key's span and its value's span and
// depth; false when the text is not an object.
template <typename Member>
bool readMembers(LedgerText& text, Member&& member) {
    if (!text.take('{')) return false;
    if (text.take('}')) return true;
    for (;;) {
        std::string_view key = text.stringSpan();
        if (key.empty() || !text.take(':')) return false;
        size_t depth = 0;
        if (!member(key, text, depth)) return false;
        if (text.take(',')) continue;
        return text.take('}');
    }
}

}  // namespace

std::optional<RecordingLedger> RecordingLedger::decode(std::string_view text,
                                                       size_t* entriesLeftOut) {
    LedgerText document(text);
    RecordingLedger ledger;
    bool hasVersion = false, hasRecordings = false;
    size_t leftOut = 0;
    auto entry = [&](std::string_view keySpan, LedgerText& in, size_t& depth) {
        std::string_view value = in.valueSpan(depth);
        if (value.empty()) return false;
        std::optional<std::string> name;
        if (!memberKey(keySpan, keySpan.size() <= kMaxLedgerKeySpanBytes, name)) return false;
        addEntry(ledger, leftOut, name ? &*name : nullptr, value,
                 value.size() > kMaxLedgerEntryBytes, depth);
        return true;
    };
    auto member = [&](std::string_view keySpan, LedgerText& in, size_t& depth) {
        std::optional<std::string> key;
        if (!memberKey(keySpan, keySpan.size() <= kMaxLedgerKeySpanBytes, key)) return false;
        if (key && *key == "recordings") {
            if (hasRecordings) return false;
            hasRecordings = true;
            return readMembers(in, entry);
        }
        std::string_view value = in.valueSpan(depth);
        if (value.empty()) return false;
        if (key && *key == "version") {
            if (!readVersion(value, value.size() <= kMaxLedgerEntryBytes, ledger.version))
                return false;
            hasVersion = true;
        }
        return true;
    };
    if (!readMembers(document, member) || !document.atEnd() || !hasVersion || !hasRecordings)
        return std::nullopt;
    if (entriesLeftOut) *entriesLeftOut = leftOut;
    return ledger;
}

namespace {

// The document of LedgerText, read chunk by chunk as it comes. What was read and is not being
// kept is dropped at the next chunk, and a value is kept only up to the size it may have, so
// the memory held is one chunk and one entry at most, whatever the file's size. A value beyond
// that is still scanned to its end, brackets and strings checked as LedgerText does.
class LedgerChunks {
  public:
    explicit LedgerChunks(const RecordingLedger::ChunkSource& next) : next_(next) {}

    const std::error_code& error() const { return error_; }

    void skipBom() {
        while (buffer_.size() - at_ < 3 && fill()) {
        }
        if (std::string_view(buffer_).substr(at_, 3) == "\xEF\xBB\xBF") at_ += 3;
    }
    void skipSpace() {
        for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++at_;
    }
    bool take(char c) {
        skipSpace();
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return peek() < 0;
    }

    // From here on, what is passed over is kept, up to `limit` bytes.
    void keep(size_t limit) {
        keeping_ = true;
        keptWhole_ = true;
        keptFrom_ = at_;
        keepLimit_ = limit;
    }
    // What was passed over since keep(), valid until the next step; false when it was more than
    // the limit (and so was not kept).
    bool kept(std::string_view& out) {
        const bool whole = keeping_ && keptWhole_ && at_ - keptFrom_ <= keepLimit_;
        if (whole) out = std::string_view(buffer_).substr(keptFrom_, at_ - keptFrom_);
        keeping_ = false;
        return whole;
    }

    // Passes over a string; false when there is none here or the text ends first.
    bool string() {
        skipSpace();
        if (peek() != '"') return false;
        ++at_;
        for (;;) {
            const int c = peek();
            if (c < 0) return false;
            ++at_;
            if (c == '"') return true;
            if (c == '\\') {
                if (peek() < 0) return false;
                ++at_;
            }
        }
    }
    // Passes over one value, however deep, and tells its depth; false when the text ends first
    // or the brackets do not match, or when there is no value here.
    bool value(size_t& depth) {
        skipSpace();
        depth = 0;
        int c = peek();
        if (c < 0) return false;
        if (c == '"') return string();
        if (c != '{' && c != '[') {
            size_t length = 0;
            for (; (c = peek()) >= 0 && !LedgerText::endsScalar(static_cast<char>(c)); ++length)
                ++at_;
            return length > 0;
        }
        std::vector<bool> open;  // true: an object's; a bit each, as the depth is the text's
        for (;;) {
            c = peek();
            if (c < 0) return false;
            if (c == '"') {
                if (!string()) return false;
                continue;
            }
            if (c == '{' || c == '[') {
                open.push_back(c == '{');
                depth = std::max(depth, open.size());
            } else if (c == '}' || c == ']') {
                if (open.back() != (c == '}')) return false;
                open.pop_back();
                if (open.empty()) {
                    ++at_;
                    return true;
                }
            }
            ++at_;
        }
    }

  private:
    // The next byte, -1 at the end of the text or once reading failed.
    int peek() {
        if (at_ == buffer_.size() && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[at_]);
    }
    bool fill() {
        if (error_ || ended_) return false;
        if (keeping_ && keptWhole_ && at_ - keptFrom_ > keepLimit_) keptWhole_ = false;
        const size_t from = keeping_ && keptWhole_ ? keptFrom_ : at_;
        buffer_.erase(0, from);
        at_ -= from;
        keptFrom_ -= std::min(keptFrom_, from);
        chunk_.clear();
        error_ = next_(chunk_);
        if (error_) return false;
        if (chunk_.empty()) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk_.begin(), chunk_.end());
        return true;
    }

    const RecordingLedger::ChunkSource& next_;
    std::string buffer_;
    std::vector<uint8_t> chunk_;
    size_t at_ = 0;
    bool keeping_ = false, keptWhole_ = false;
    size_t keptFrom_ = 0, keepLimit_ = 0;
    std::error_code error_;
    bool ended_ = false;
};

// readMembers over chunks: `member` is handed the key, or null for a key too long to be kept
// (no name this document knows, nor an entry's that can be read).
template <typename Member>
bool readMembers(LedgerChunks& in, Member&& member) {
    if (!in.take('{')) return false;
    if (in.take('}')) return true;
    for (;;) {
        in.skipSpace();
        in.keep(kMaxLedgerKeySpanBytes);
        const bool isString = in.string();
        std::string_view span;
        const bool whole = in.kept(span);
        if (!isString) return false;
        std::optional<std::string> key;
        if (!memberKey(span, whole, key)) return false;
        if (!in.take(':') || !member(key ? &*key : nullptr, in)) return false;
        if (in.take(',')) continue;
        return in.take('}');
    }
}

}  // namespace

std::optional<RecordingLedger> RecordingLedger::read(const ChunkSource& next,
                                                     std::error_code& readError,
                                                     size_t* entriesLeftOut) {
    LedgerChunks in(next);
    RecordingLedger ledger;
    bool hasVersion = false, hasRecordings = false;
    size_t leftOut = 0;
    // Each value kept only while it may still be one that is read.
    auto value = [&](LedgerChunks& in, size_t limit, std::string_view& kept, bool& whole,
                     size_t& depth) {
        in.skipSpace();
        in.keep(limit);
        const bool read = in.value(depth);
        whole = in.kept(kept);
        return read;
    };
    auto entry = [&](const std::string* name, LedgerChunks& in) {
        std::string_view text;
        bool whole = false;
        size_t depth = 0;
        if (!value(in, kMaxLedgerEntryBytes, text, whole, depth)) return false;
        addEntry(ledger, leftOut, name, text, !whole, depth);
        return true;
    };
    auto member = [&](const std::string* key, LedgerChunks& in) {
        if (key && *key == "recordings") {
            if (hasRecordings) return false;
            hasRecordings = true;
            return readMembers(in, entry);
        }
        const bool isVersion = key && *key == "version";
        std::string_view text;
        bool whole = false;
        size_t depth = 0;
        if (!value(in, isVersion ? kMaxLedgerEntryBytes : 0, text, whole, depth)) return false;
        if (isVersion) {
            if (!readVersion(text, whole, ledger.version)) return false;
            hasVersion = true;
        }
        return true;
    };
    in.skipBom();
    const bool read = readMembers(in, member) && in.atEnd() && hasVersion && hasRecordings;
    readError = in.error();
    if (!read || readError) return std::nullopt;
    if (entriesLeftOut) *entriesLeftOut = leftOut;
    return ledger;
}

}  // namespace bv
