#include "app/store/ledger/recording_ledger.h"

#include "platform/files/durable_file.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace bv {

size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

namespace {

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Every string in the document is valid UTF-8, so any JSON reader can read it. A byte that is
// not part of a well-formed sequence becomes U+FFFD in texts.
void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        size_t length = utf8SequenceLength(text.substr(i));
        if (length == 0) {
            out += "\ufffd";
            ++i;
            continue;
        }
        i += length;
        if (length > 1) {
            out.append(text.data() + i - length, length);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", u);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// A file name is any byte string without "/" and NUL, so a name that is not valid UTF-8 is kept
// as "/" followed by the name with "%" and each stray byte percent-encoded: still valid JSON, and
// no real file name (which never holds "/") can take the same key.
std::string ledgerKey(const std::string& fileName) {
    if (isValidUtf8(fileName) && (fileName.empty() || fileName[0] != '/')) return fileName;
    static const char kHex[] = "0123456789ABCDEF";
    std::string key = "/";
    std::string_view text = fileName;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8SequenceLength(text.substr(i));
        if (length == 0 || text[i] == '%') {
            auto u = static_cast<unsigned char>(text[i]);
            key += '%';
            key += kHex[u >> 4];
            key += kHex[u & 0xF];
            ++i;
        } else {
            key.append(text.data() + i, length);
            i += length;
        }
    }
    return key;
}

// Writes objects member by member: `"key" : value`, one per line.
class PrettyObject {
  public:
    PrettyObject(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }

    std::string& key(std::string_view name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        indent(depth_ + 1);
        appendString(out_, name);
        out_ += " : ";
        return out_;
    }
    void close() {
        out_ += first_ ? "\n\n" : "\n";
        indent(depth_);
        out_ += '}';
    }
    void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  private:
    std::string& out_;
    int depth_;
    bool first_ = true;
};

bool appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) return false;
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return false;
    out.append(text, end);
    return true;
}

void appendDelivery(std::string& out, const Delivery& d, int depth) {
    PrettyObject object(out, depth);
    appendString(object.key("device"), d.device);
    if (d.deviceType) appendString(object.key("deviceType"), *d.deviceType);
    appendString(object.key("sentAt"), formatInternetDate(d.sentAt));
    object.close();
}

bool appendEntry(std::string& out, const RecordingLedger::Entry& e, int depth) {
    // A state the ledger never knew must not be written as if it did.
    if (e.status == DeliveryStatus::unknown) return false;
    PrettyObject object(out, depth);
    if (e.defaultTitle) appendString(object.key("defaultTitle"), *e.defaultTitle);
    if (e.deliveries) {
        std::string& o = object.key("deliveries");
        o += '[';
        for (size_t i = 0; i < e.deliveries->size(); ++i) {
            o += i == 0 ? "\n" : ",\n";
            object.indent(depth + 2);
            appendDelivery(o, (*e.deliveries)[i], depth + 2);
        }
        o += e.deliveries->empty() ? "\n\n" : "\n";
        object.indent(depth + 1);
        o += ']';
    }
    if (e.duration && !appendNumber(object.key("duration"), *e.duration)) return false;
    if (e.sentAt) appendString(object.key("sentAt"), formatInternetDate(*e.sentAt));
    appendString(object.key("status"), statusText(e.status));
    if (e.title) appendString(object.key("title"), *e.title);
    object.close();
    return true;
}

// At most kMaxLedgerTextBytes, cut before a UTF-8 sequence that would not fit whole.
std::string withinTextLimit(std::string text) {
    if (text.size() <= kMaxLedgerTextBytes) return text;
    size_t end = kMaxLedgerTextBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::optional<std::string> withinTextLimit(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return withinTextLimit(*text);
}

RecordingLedger::Entry& entryFor(RecordingLedger& ledger, const std::string& fileName) {
    return ledger.recordings.try_emplace(fileName).first->second;
}

bool datesEqual(const std::optional<Date>& a, const std::optional<Date>& b) {
    return a == b;
}

}  // namespace

std::string_view statusText(DeliveryStatus status) {
    switch (status) {
        case DeliveryStatus::sent:
            return "sent";
        case DeliveryStatus::unknown:
            return "unknown";
        case DeliveryStatus::waiting:
            break;
    }
    return "waiting";
}

bool deliveriesEqual(const std::vector<Delivery>& a, const std::vector<Delivery>& b) {
    return a == b;
}

bool RecordingLedger::Entry::operator==(const Entry& other) const {
    bool durationsEqual = duration.has_value() == other.duration.has_value() &&
                          (!duration || *duration == *other.duration);  // NaN != NaN
    return status == other.status && datesEqual(sentAt, other.sentAt) && title == other.title &&
           defaultTitle == other.defaultTitle && deliveries == other.deliveries && durationsEqual;
}

bool ledgerEntriesEqual(const std::map<std::string, RecordingLedger::Entry>& a,
                        const std::map<std::string, RecordingLedger::Entry>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, entry] : a) {
        auto it = b.find(name);
        if (it == b.end() || !(it->second == entry)) return false;
    }
    return true;
}

bool RecordingLedger::operator==(const RecordingLedger& other) const {
    return version == other.version && ledgerEntriesEqual(recordings, other.recordings);
}

void RecordingLedger::markSent(const std::vector<std::string>& fileNames,
                               const std::optional<std::string>& device,
                               const std::optional<std::string>& deviceType, Date at) {
    for (const auto& name : fileNames) {
        Entry& entry = entryFor(*this, name);
        entry.status = DeliveryStatus::sent;
        entry.sentAt = at;
        if (device) {
            if (!entry.deliveries) entry.deliveries.emplace();
            entry.deliveries->push_back(
                Delivery{withinTextLimit(*device), withinTextLimit(deviceType), at});
        }
    }
}

void RecordingLedger::setDefaultTitle(const std::string& title, const std::string& fileName) {
    entryFor(*this, fileName).defaultTitle = withinTextLimit(title);
}

void RecordingLedger::setTitle(const std::optional<std::string>& title,
                               const std::string& fileName) {
    entryFor(*this, fileName).title = withinTextLimit(title);
}

void RecordingLedger::setDuration(double seconds, const std::string& fileName) {
    entryFor(*this, fileName).duration = seconds;
}

std::optional<std::string> RecordingLedger::displayTitle(const std::string& fileName) const {
    auto it = recordings.find(fileName);
    if (it == recordings.end()) return std::nullopt;
    return it->second.title ? it->second.title : it->second.defaultTitle;
}

LedgerDocument::LedgerDocument(std::string& out) : out_(out) {
    out_ += "{\n  \"recordings\" : {";
}

bool LedgerDocument::add(const std::string& fileName, const RecordingLedger::Entry& entry) {
    out_ += first_ ? "\n    " : ",\n    ";
    first_ = false;
    appendString(out_, ledgerKey(fileName));
    out_ += " : ";
    return appendEntry(out_, entry, 2);
}

void LedgerDocument::finish(int64_t version) {
    out_ += first_ ? "\n\n  },\n  \"version\" : " : "\n  },\n  \"version\" : ";
    out_ += std::to_string(version);
    out_ += "\n}";
}

namespace {

// A plain ledger's document, which nothing changes while it is read.
class ValuePieces final : public LedgerPieces {
  public:
    explicit ValuePieces(const RecordingLedger& ledger) : ledger_(ledger) {}

    bool next(std::string& out, size_t piece, bool& end) override {
        if (!document_) {
            document_.emplace(out);
            at_ = ledger_.recordings.begin();
        }
        for (; at_ != ledger_.recordings.end() && out.size() < piece; ++at_)
            if (!document_->add(at_->first, at_->second)) return false;
        end = at_ == ledger_.recordings.end();
        if (end) document_->finish(ledger_.version);
        return true;
    }
    void rewind(Pass) override { document_.reset(); }

  private:
    const RecordingLedger& ledger_;
    std::optional<LedgerDocument> document_;
    std::map<std::string, RecordingLedger::Entry>::const_iterator at_;
};

// What a save holds of the text at once (beside one entry's).
constexpr size_t kSavePieceBytes = size_t{1} << 20;

// The document's length, counted a piece at a time; past `atMost` counting stops. Nothing when
// an entry cannot be written.
std::optional<uint64_t> documentSize(LedgerPieces& pieces, uint64_t atMost) {
    std::string out;
    out.reserve(2 * kSavePieceBytes);
    uint64_t total = 0;
    pieces.rewind(LedgerPieces::Pass::count);
    for (bool end = false; !end && total <= atMost;) {
        out.clear();
        if (!pieces.next(out, kSavePieceBytes, end)) return std::nullopt;
        total += out.size();
    }
    return total;
}

}  // namespace

std::optional<std::string> RecordingLedger::encode() const {
    // Room for the whole text at once: growing a large ledger's text step by step copies it
    // again and again, which costs seconds at a few hundred thousand entries. An over-estimate
    // costs nothing, as the room left over is never touched.
    size_t room = 64;
    for (const auto& [name, entry] : recordings) {
        room += 256 + 2 * name.size() + 2 * (entry.title ? entry.title->size() : 0) +
                2 * (entry.defaultTitle ? entry.defaultTitle->size() : 0);
        if (entry.deliveries)
            for (const auto& delivery : *entry.deliveries)
                room += 192 + 2 * delivery.device.size() +
                        (delivery.deviceType ? delivery.deviceType->size() : 0);
    }
    std::string out;
    out.reserve(room);
    ValuePieces pieces(*this);
    bool end = false;
    if (!pieces.next(out, SIZE_MAX, end)) return std::nullopt;
    return out;
}

bool RecordingLedger::fitsIn(uint64_t maxBytes) const {
    ValuePieces pieces(*this);
    std::optional<uint64_t> size = documentSize(pieces, maxBytes);
    return size && *size <= maxBytes;
}

// Counted first only when the bound of its text does not show that it fits: the bound costs a
// look at each text, far less than encoding it.
std::error_code RecordingLedger::save(const std::filesystem::path& file, uint64_t maxBytes) const {
    uint64_t bound = ledgerFrameBound(version);
    for (auto at = recordings.begin(); at != recordings.end() && bound <= maxBytes; ++at)
        bound += ledgerEntryBound(at->first, at->second);
    ValuePieces pieces(*this);
    return saveLedgerDocument(pieces, file, maxBytes, bound <= maxBytes);
}

// Written a piece at a time: the text of a large ledger costs more than half of what it decodes
// to, and a save holds the ledger all the while. Counted first: writing a temporary the size of
// the largest read only to refuse it costs the disk a gigabyte and the save seconds.
std::error_code saveLedgerDocument(LedgerPieces& pieces, const std::filesystem::path& file,
                                   uint64_t maxBytes, bool fits, std::optional<uint64_t>* size) {
    if (!fits) {
        std::optional<uint64_t> counted = documentSize(pieces, maxBytes);
        if (!counted) return std::make_error_code(std::errc::invalid_argument);
        if (size) *size = counted;
        if (*counted > maxBytes) return std::make_error_code(std::errc::file_too_large);
    }
    auto write = [&](const platform::PutBytes& put) -> std::error_code {
        std::string out;
        out.reserve(2 * kSavePieceBytes);
        uint64_t written = 0;
        pieces.rewind(LedgerPieces::Pass::write);
        for (bool end = false; !end;) {
            out.clear();
            if (!pieces.next(out, kSavePieceBytes, end))
                return std::make_error_code(std::errc::invalid_argument);
            // What was counted is what is written; still, no file past the largest read.
            written += out.size();
            if (written > maxBytes) return std::make_error_code(std::errc::file_too_large);
            if (std::error_code failed = put(out)) return failed;
        }
        if (size) *size = written;
        return {};
    };
    return platform::writeFileDurably(file, write, 0600);
}

namespace {

// A text written as it is, or at most six bytes a byte ("\u001f").
uint64_t textBound(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '/')
            return 6 * uint64_t{text.size()} + 2;
    }
    return text.size() + 2;
}

}  // namespace

uint64_t ledgerFrameBound(int64_t) {
    return 96;  // the opening, the end, and "version" with up to 20 digits
}

// The frames (indents, member names, quotes, a date, a number) of an entry and of a delivery at
// their longest, rounded up, and each text at its longest.
uint64_t ledgerEntryBound(const std::string& fileName, const RecordingLedger::Entry& entry) {
    uint64_t bound = 256 + textBound(fileName);
    if (entry.title) bound += textBound(*entry.title);
    if (entry.defaultTitle) bound += textBound(*entry.defaultTitle);
    if (entry.deliveries)
        for (const Delivery& delivery : *entry.deliveries)
            bound += 160 + textBound(delivery.device) +
                     (delivery.deviceType ? textBound(*delivery.deviceType) : 0);
    return bound;
}

}  // namespace bv
