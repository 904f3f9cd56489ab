/*
 * Turns libusb's hotplug callbacks into a descriptor that the service can poll. start() registers
 * a callback for each id and runs a thread that handles libusb's events; the callback adds one to
 * an eventfd, and take() reads the sum and so resets it. Several events before a read therefore
 * count as one. stop() undoes whatever stage start() had reached, so start() can be called again.
 */
#include "usbwatch.h"

#include <libusb.h>

#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

namespace escl {

namespace {

// data is the address of m_event, so a UsbWatch must stay where it is while it listens.
int LIBUSB_CALL onHotplug(libusb_context *, libusb_device *, libusb_hotplug_event, void *data)
{
    const uint64_t one = 1;
    if (write(*static_cast<int *>(data), &one, sizeof one) < 0) {
        // Full: an earlier event is still unread, which says the same.
    }
    return 0; // stay registered
}

} // namespace

bool UsbWatch::start(const std::vector<UsbId> &ids, std::string &why)
{
    stop();
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        why = "this libusb gives no USB add and remove events";
        return false;
    }
    // Nonblocking, so that a full counter cannot stall libusb's thread in the callback, and take()
    // returns false at once when nothing came.
    m_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_event < 0) {
        why = "no event descriptor to be had";
        return false;
    }
    const int init = libusb_init(&m_context);
    if (init != 0) {
        m_context = nullptr;
        why = std::string("libusb cannot be started: ") + libusb_error_name(init);
        stop();
        return false;
    }
    for (const UsbId &id : ids) {
        libusb_hotplug_callback_handle handle = 0;
        const int r = libusb_hotplug_register_callback(
            m_context, libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            libusb_hotplug_flag(0), id.vendor, id.product, LIBUSB_HOTPLUG_MATCH_ANY, onHotplug, &m_event, &handle);
        if (r != 0) {
            why = std::string("USB events cannot be had: ") + libusb_error_name(r);
            stop();
            return false;
        }
        m_callbacks.push_back(handle);
    }
    // libusb calls back from whichever thread handles its events: this one.
    // Deregistering and the interruption in stop() wake it for its end.
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            timeval wait{1, 0};
            libusb_handle_events_timeout_completed(m_context, &wait, nullptr);
        }
    });
    return true;
}

bool UsbWatch::take()
{
    uint64_t count = 0;
    return m_event >= 0 && read(m_event, &count, sizeof count) == ssize_t(sizeof count) && count > 0;
}

void UsbWatch::stop()
{
    m_stop.store(1);
    if (m_context) {
        for (int handle : m_callbacks)
            libusb_hotplug_deregister_callback(m_context, handle);
        libusb_interrupt_event_handler(m_context);
    }
    // The thread ends before libusb_exit() takes its context away, and the descriptor is closed
    // after both, as callbacks write to it.
    if (m_thread.joinable())
        m_thread.join();
    m_callbacks.clear();
    if (m_context)
        libusb_exit(m_context);
    m_context = nullptr;
    if (m_event >= 0)
        close(m_event);
    m_event = -1;
    m_stop.store(0);
}

UsbWatch::~UsbWatch()
{
    stop();
}

} // namespace escl
