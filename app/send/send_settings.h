#pragma once

// The user defaults the send flow reads, named apart so that the settings sheet can write them
// without the send model behind it.

namespace bv {

// The name this computer shows to receivers; blank means the computer's name.
inline constexpr const char* kDeviceNameKey = "BrindlecastDeviceName";
// Delete recordings once they were delivered.
inline constexpr const char* kDeleteAfterSendKey = "BrindlecastDeleteAfterSend";

}  // namespace bv
