#pragma once

#include "app/store/internet_date.h"
#include "app/store/ledger/recording_ledger.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// One recording of the library, as views and sending see it. Identity is `url`; its file
// name is its key in the delivery ledger.
struct RecordingItem {
    std::filesystem::path url;
    uint64_t size = 0;  // sealed: the size of the audio inside
    Date created{};
    std::optional<double> duration;  // seconds
    // `unknown` while the ledger is still being read: the recording may have been sent, so it is
    // neither unsent nor sent, and is not offered for sending until it is known.
    DeliveryStatus status = DeliveryStatus::waiting;
    std::string title;
    std::string defaultTitle;
    std::string pathExtension;         // sealed: the extension of the audio inside ("wav", "m4a")
    std::vector<Delivery> deliveries;  // newest first
    // Why the recording cannot be read (an unreadable header, a container that does not open,
    // audio that cannot be decoded); absent for a readable one and while it is being measured.
    std::optional<std::string> damage;
    // The file itself could not be read (no permission, an I/O error): `damage` says why, and
    // nothing is known of what it holds.
    bool unreadable = false;
    // Sealed with a recording key the keyring no longer holds: `damage` says so; the file may
    // be perfectly good, and opens where that key is.
    bool lostKey = false;

    // As url.filename(), without building a path of it: a scan asks each item several times.
    std::string fileName() const {
        const std::string& path = url.native();
        return path.substr(path.rfind('/') + 1);
    }
    bool deliveryKnown() const { return status != DeliveryStatus::unknown; }
    // What may be chosen for sending: a readable recording whose deliveries are known.
    bool sendable() const { return deliveryKnown() && !damage; }
    bool operator==(const RecordingItem& other) const = default;
};

}  // namespace bv
