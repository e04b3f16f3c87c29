#pragma once

#include "app/send/send_settings.h"
#include "app/store/internet_date.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SettingsStore;
}

namespace bv {

// The kind of a receiving device, from the device-type text a device announces.
enum class DeviceKind { iphone, ipad, mac, phone, tablet, unknown };

// Exact, case-sensitive: "iphone", "ipad", "mac", "android-phone", "android-tablet"; anything
// else, or nothing, is unknown.
DeviceKind deviceKindFromType(const std::optional<std::string>& deviceType);
// The device-type text booked with a delivery; nothing for unknown.
std::optional<std::string> deviceTypeText(DeviceKind kind);

// The name sent to receivers: the trimmed kDeviceNameKey setting, else the computer's name, else
// "Mac"; normalized. Read afresh at every use.
std::string localDeviceName(const platform::SettingsStore& settings);
// Trimmed; at most 63 bytes of UTF-8 (cut at a character boundary, then trimmed of white space);
// "Mac" when nothing is left.
std::string normalizedDeviceName(std::string_view name);

// "Today, 14:05", "Yesterday, 14:05", "Mon, 14:05" (within the last six calendar days, same
// clock time excluded) or "Mar 5, 14:05", in the local calendar and the process's locale.
std::string relativeDateText(Date date, Date now);
// The same tests as a phrase inside a sentence: "today 14:05", "yesterday", "Mon", "Mar 5".
std::string relativeDayPhrase(Date date, Date now);

// Whole seconds, halves away from zero, at least 1: "45s", "3m", "2m 5s".
std::string durationText(double seconds);
// A rate in the byte-count file style followed by "/s"; negative rates read as 0.
std::string rateText(double bytesPerSecond);
// "0:07", "59:59", "1:02:05"; negative and non-finite values read as 0.
std::string clockText(double seconds);

}  // namespace bv
