// The USB bus as libusb shows it, for programs that run on the simulated
// library: every attached simulated device is listed with its ids, bus and
// address. Only the calls that list devices and read their descriptors
// are provided; a device does not open here (it only answers MTP through
// the simulated library), so opening is refused as without permission.

#include "world.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>
#include <new>

using namespace mtpsim::detail;

#define USBSIM_EXPORT extern "C" __attribute__((visibility("default")))

// libusb declares this type without a body, so the layout is free to choose here. The records come
// from calloc and go back through free, so the members must stay plain data with no constructor or
// destructor.
struct libusb_device
{
    int refs;
    uint8_t bus;
    uint8_t address;
    uint16_t vendor;
    uint16_t product;
};

namespace {
// A token that is not null, so that a caller's check of its context passes. It points at nothing
// and must not be dereferenced; the calls here ignore the context they are given.
libusb_context *const kContext = reinterpret_cast<libusb_context *>(1);
}

USBSIM_EXPORT int libusb_init(libusb_context **context)
{
    if (context)
        *context = kContext;
    return 0;
}

USBSIM_EXPORT void libusb_exit(libusb_context *) {}

USBSIM_EXPORT ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    // Listing the bus may be the first thing a program does, before any MTP call. Without this, a
    // scenario named in the environment would not be loaded yet and the bus would look empty.
    ensureLoaded();
    size_t n = 0;
    for (const auto &d : world().devs)
        n += d->attached;
    // One slot more than there are attached devices: calloc leaves the last one null, and
    // libusb_free_device_list stops there. With three devices of which one is detached, n is 2 and
    // three slots are made.
    auto **out = static_cast<libusb_device **>(std::calloc(n + 1, sizeof(libusb_device *)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    size_t k = 0;
    for (const auto &d : world().devs) {
        if (!d->attached)
            continue;
        auto *u = static_cast<libusb_device *>(std::calloc(1, sizeof(libusb_device)));
        // When memory runs out the list just ends early. It is still terminated by null, and the
        // count returned is k, the entries really filled, not n.
        if (!u)
            break;
        *u = {1, uint8_t(d->setup.busLocation), d->setup.devnum, d->setup.vendorId, d->setup.productId};
        out[k++] = u;
    }
    *list = out;
    return ssize_t(k);
}

// Keeps a device beyond its list: the list holds one reference, this makes two, and freeing the
// list with unref set drops it back to one. The caller then ends it with libusb_unref_device.
USBSIM_EXPORT libusb_device *libusb_ref_device(libusb_device *device)
{
    ++device->refs;
    return device;
}

USBSIM_EXPORT void libusb_unref_device(libusb_device *device)
{
    // Null is accepted. The record is freed by whoever gives up the last reference, so the pointer
    // must not be used after that.
    if (device && --device->refs == 0)
        std::free(device);
}

USBSIM_EXPORT void libusb_free_device_list(libusb_device **list, int unref)
{
    if (!list)
        return;
    // With unref 0 the array goes but the devices stay, each still holding the list's reference,
    // which the caller then has to give up.
    if (unref)
        for (libusb_device **p = list; *p; ++p)
            libusb_unref_device(*p);
    std::free(list);
}

USBSIM_EXPORT uint8_t libusb_get_bus_number(libusb_device *device)
{
    return device->bus;
}

USBSIM_EXPORT uint8_t libusb_get_device_address(libusb_device *device)
{
    return device->address;
}

// Builds the descriptor from the ids copied when the list was made, so it still answers after the
// simulated device was detached. The fields not set below stay zero from the memset.
USBSIM_EXPORT int libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor)
{
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->idVendor = device->vendor;
    descriptor->idProduct = device->product;
    // Any index but 0 says that a product string exists. A program that wants to read it has to
    // open the device first, and libusb_open refuses that.
    descriptor->iProduct = 2;
    descriptor->bNumConfigurations = 1;
    return 0;
}

// The handle pointer is left unwritten, so a caller must go by the result. As no handle is ever
// given out, the calls below that take one merely return a fixed error.
USBSIM_EXPORT int libusb_open(libusb_device *, libusb_device_handle **)
{
    return LIBUSB_ERROR_ACCESS;
}

USBSIM_EXPORT void libusb_close(libusb_device_handle *) {}

USBSIM_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle *, uint8_t, unsigned char *, int)
{
    return LIBUSB_ERROR_INVALID_PARAM;
}

USBSIM_EXPORT const char *libusb_error_name(int code)
{
    // Tells the refused opening apart from the rest; other codes, such as LIBUSB_ERROR_NO_MEM,
    // share one name.
    return code == LIBUSB_ERROR_ACCESS ? "LIBUSB_ERROR_ACCESS" : "LIBUSB_ERROR_OTHER";
}

// What SANE's dll backend (libsane.so.1) binds at load time besides the
// above. Nothing reaches a simulated device through them.
USBSIM_EXPORT int libusb_set_option(libusb_context *, enum libusb_option, ...)
{
    return 0;
}

USBSIM_EXPORT int libusb_get_config_descriptor(libusb_device *, uint8_t, libusb_config_descriptor **)
{
    // The output pointer is not touched, and there is nothing for libusb_free_config_descriptor to
    // free.
    return LIBUSB_ERROR_NOT_FOUND;
}

USBSIM_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor *) {}

USBSIM_EXPORT int libusb_get_configuration(libusb_device_handle *, int *)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_set_configuration(libusb_device_handle *, int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_claim_interface(libusb_device_handle *, int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_release_interface(libusb_device_handle *, int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle *, int, int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_clear_halt(libusb_device_handle *, unsigned char)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_reset_device(libusb_device_handle *)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_bulk_transfer(libusb_device_handle *, unsigned char, unsigned char *, int, int *,
                                       unsigned int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_interrupt_transfer(libusb_device_handle *, unsigned char, unsigned char *, int, int *,
                                            unsigned int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

USBSIM_EXPORT int libusb_control_transfer(libusb_device_handle *, uint8_t, uint8_t, uint16_t, uint16_t,
                                          unsigned char *, uint16_t, unsigned int)
{
    return LIBUSB_ERROR_NO_DEVICE;
}

// The simulated bus tells of no devices coming or going: a program that
// asks (the network scanner service) looks for them on its own.
USBSIM_EXPORT int libusb_has_capability(uint32_t capability)
{
    // Answers 1 for the question whether this call itself exists and 0 for anything else, hotplug
    // included.
    return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

USBSIM_EXPORT int libusb_hotplug_register_callback(libusb_context *, int, int, int, int, int,
                                                   libusb_hotplug_callback_fn, void *,
                                                   libusb_hotplug_callback_handle *)
{
    // Matches the answer of libusb_has_capability: the callback is not stored and will not be
    // called, and the callback handle is not written.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

USBSIM_EXPORT void libusb_hotplug_deregister_callback(libusb_context *, libusb_hotplug_callback_handle) {}

USBSIM_EXPORT int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *, int *)
{
    // Returns success at once, without waiting for the given time and without touching the
    // completed flag, since no transfer can be pending.
    return 0;
}

USBSIM_EXPORT void libusb_interrupt_event_handler(libusb_context *) {}
