/*
 * Answers questions about the USB bus through libusb: which devices have a wanted id, whether one
 * is still in its place, and what product name it reports. The first two use a Bus object, which
 * takes a context and the device list when built and gives both back when destroyed, so their
 * early returns need no cleanup; usbProductName() does the same by hand. If libusb cannot start,
 * the answers are false, true and an empty string.
 */
#include "usbbus.h"

#include "log.h"

#include <libusb.h>

namespace pelorin_sane {

namespace {

// A context of its own for each look: the MTP library keeps its own, and
// a context held between scans would keep libusb's event thread in the
// front end.
struct Bus
{
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    // -1 means that there is no list. An empty list has count 0 and still has to be freed.
    ssize_t count = -1;
    Bus()
    {
        if (libusb_init(&context) != 0) {
            context = nullptr;
            return;
        }
        count = libusb_get_device_list(context, &list);
    }
    ~Bus()
    {
        // The list goes before its context, and the 1 also drops the reference held on each device
        // in it.
        if (count >= 0)
            libusb_free_device_list(list, 1);
        if (context)
            libusb_exit(context);
    }
    bool ok() const { return count >= 0; }
};

bool idOf(libusb_device *device, UsbId &id)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return false;
    id.vendor = descriptor.idVendor;
    id.product = descriptor.idProduct;
    return true;
}

} // namespace

bool listUsbDevices(const std::vector<UsbId> &ids, std::vector<UsbDevice> &found)
{
    found.clear();
    Bus bus;
    if (!bus.ok())
        return false;
    for (ssize_t i = 0; i < bus.count; ++i) {
        UsbDevice d;
        // One unreadable descriptor skips that device and does not fail the whole look.
        if (!idOf(bus.list[i], d.id))
            continue;
        for (const UsbId &wanted : ids) {
            if (wanted.vendor == d.id.vendor && wanted.product == d.id.product) {
                d.bus = libusb_get_bus_number(bus.list[i]);
                d.address = libusb_get_device_address(bus.list[i]);
                found.push_back(d);
                // Stops at the first match, so an id given twice does not add the device twice.
                break;
            }
        }
    }
    return true;
}

bool usbAttached(uint32_t busNumber, uint8_t address, UsbId id)
{
    Bus bus;
    if (!bus.ok())
        return true;
    for (ssize_t i = 0; i < bus.count; ++i) {
        UsbId seen;
        // The descriptor is read last, for the device at the right place only. If that fails the
        // search goes on and normally ends in false.
        if (libusb_get_bus_number(bus.list[i]) == busNumber && libusb_get_device_address(bus.list[i]) == address
            && idOf(bus.list[i], seen))
            return seen.vendor == id.vendor && seen.product == id.product;
    }
    return false;
}

std::string usbProductName(uint32_t bus, uint8_t devnum)
{
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0)
        return std::string();
    std::string name;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = list[i];
        if (libusb_get_bus_number(device) != bus || libusb_get_device_address(device) != devnum)
            continue;
        libusb_device_descriptor descriptor;
        libusb_device_handle *handle = nullptr;
        if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.iProduct == 0)
            break;
        const int opened = libusb_open(device, &handle);
        if (opened != 0) {
            debug(2, "no product name for %03u:%03u: %s", unsigned(bus), unsigned(devnum), libusb_error_name(opened));
            break;
        }
        unsigned char text[128];
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text);
        // A negative length is a libusb error code and leaves the name empty.
        if (length > 0)
            name.assign(reinterpret_cast<const char *>(text), size_t(length));
        libusb_close(handle);
        break;
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    // Some devices pad their strings.
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

} // namespace pelorin_sane
