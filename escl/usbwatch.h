// Tells the service when a printer-scanner may have come or gone: USB
// add and remove events for the printers' ids, from libusb's hotplug
// support, so that SANE is asked for its devices only then.
#ifndef PELORIN_ESCL_USBWATCH_H
#define PELORIN_ESCL_USBWATCH_H

#include <atomic>
#include "scanprotocol.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct libusb_context;

namespace escl {

using UsbId = scanprotocol::UsbId;
using scanprotocol::parseUsbIds;

class UsbWatch
{
public:
    UsbWatch() = default;
    ~UsbWatch();
    UsbWatch(const UsbWatch &) = delete;
    UsbWatch &operator=(const UsbWatch &) = delete;

    // Starts listening; false with the reason when this libusb or system
    // gives no such events (the caller then has to look by itself).
    bool start(const std::vector<UsbId> &ids, std::string &why);
    // Readable once a device of those ids came or went.
    int fd() const { return m_event; }
    // Drains fd(); true when something came since the last call.
    bool take();

private:
    void stop();

    libusb_context *m_context = nullptr;
    std::vector<int> m_callbacks;
    std::thread m_thread;
    std::atomic<int> m_stop{0};
    int m_event = -1;
};

} // namespace escl

#endif
