/*
 * Reads the product string of the USB device at a given bus and address. It walks libusb's device
 * list to the match, opens it, asks for the one string and closes it again. Once libusb has
 * started, failures leave the loop by break, so that list and context are freed in one place and
 * the name stays empty.
 */
#include "usbnames.h"

#include "log.h"

#include <libusb.h>

namespace pelorin_sane {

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
        // In a USB descriptor, string index 0 means that there is no such string, so the device
        // need not be opened.
        if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.iProduct == 0)
            break;
        const int opened = libusb_open(device, &handle);
        if (opened != 0) {
            debug(2, "no product name for %03u:%03u: %s", unsigned(bus), unsigned(devnum), libusb_error_name(opened));
            break;
        }
        unsigned char text[128];
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text);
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
