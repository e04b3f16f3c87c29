#include "app/store/recording_ledger.h"

#include "p2p/base/json.h"

#include <cmath>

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

bool readOptionalString(const Json::Object& object, const char* key,
                        std::optional<std::string>& out) {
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

std::optional<RecordingLedger> RecordingLedger::decode(std::string_view text,
                                                       size_t* entriesLeftOut) {
    Json root = Json::parse(text, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    const auto& object = root.as_object();
    const Json* recordings = object.find("recordings");
    const Json* version = object.find("version");
    const std::optional<int64_t> number = version ? version->exact_int64() : std::nullopt;
    if (!recordings || !recordings->is_object() || !number) return std::nullopt;
    RecordingLedger ledger;
    ledger.version = *number;
    size_t leftOut = 0;
    for (const auto& [name, value] : recordings->as_object()) {
        Entry entry;
        bool partly = false;
        if (name.size() > kMaxLedgerTextBytes || !readEntry(value, entry, partly)) {
            ++leftOut;
            continue;
        }
        if (partly) ++leftOut;
        ledger.recordings[fileNameOfKey(name)] = std::move(entry);
    }
    if (entriesLeftOut) *entriesLeftOut = leftOut;
    return ledger;
}

}  // namespace bv
