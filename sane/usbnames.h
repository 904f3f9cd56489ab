#ifndef PELORIN_SANE_USBNAMES_H
#define PELORIN_SANE_USBNAMES_H

#include <cstdint>
#include <string>

namespace pelorin_sane {

// The product string a USB device reports of itself (its iProduct
// descriptor), read through libusb: the device is opened for that one
// standard request only, never claimed, so a program scanning on it is not
// disturbed. Empty when the device is not found, cannot be opened (no
// permission) or has no such string.
std::string usbProductName(uint32_t bus, uint8_t devnum);

} // namespace pelorin_sane

#endif
