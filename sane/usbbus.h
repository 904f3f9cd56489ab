#ifndef PELORIN_SANE_USBBUS_H
#define PELORIN_SANE_USBBUS_H

#include "scanprotocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin_sane {

using UsbId = scanprotocol::UsbId;

// A device on the USB bus, as the bus's device list shows it.
struct UsbDevice
{
    uint32_t bus = 0;
    uint8_t address = 0;
    UsbId id;
};

// The devices on the bus with one of the given ids, in libusb's order. Only
// the bus's device list and the descriptors it keeps are read: no device is
// opened, so nothing else on the machine is disturbed. False when libusb
// cannot be started.
bool listUsbDevices(const std::vector<UsbId> &ids, std::vector<UsbDevice> &found);

// Whether a device with that id is still at that bus and address; the same
// look at the bus's list, never an opening. An unreadable bus counts as
// attached (the next opening finds out).
bool usbAttached(uint32_t bus, uint8_t address, UsbId id);

// The product string a USB device reports of itself (its iProduct
// descriptor), read through libusb: the device is opened for that one
// standard request only, never claimed, so a program scanning on it is not
// disturbed. Empty when the device is not found, cannot be opened (no
// permission) or has no such string.
std::string usbProductName(uint32_t bus, uint8_t devnum);

} // namespace pelorin_sane

#endif
