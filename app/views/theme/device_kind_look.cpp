/*
 * Turns a device kind into a symbol name that paintSymbol() can draw and into a word for a
 * sentence, through two independent switches without shared state.
 */
#include "app/views/theme/device_kind_look.h"

namespace bv {

std::string deviceKindSymbol(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::iphone:
        case DeviceKind::phone:
            return "iphone";
        case DeviceKind::ipad:
        case DeviceKind::tablet:
            return "ipad";
        case DeviceKind::mac:
            return "laptopcomputer";
        case DeviceKind::unknown:
            // Leaves the switch for the general symbol below, which also answers for a value
            // outside the enumerators.
            break;
    }
    return "laptopcomputer.and.iphone";
}

std::string deviceKindWord(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::iphone:
            return "iPhone";
        case DeviceKind::ipad:
            return "iPad";
        case DeviceKind::mac:
            return "Mac";
        case DeviceKind::phone:
            return "phone";
        case DeviceKind::tablet:
            return "tablet";
        case DeviceKind::unknown:
            // Falls through to "device", which fits any kind.
            break;
    }
    return "device";
}

}  // namespace bv
