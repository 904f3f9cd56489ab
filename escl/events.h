// What the service's main loop waits on: the signals that end it, USB
// devices of the printers' ids coming and going, and the kernel's news of
// addresses on the interfaces it serves.
#ifndef PELORIN_ESCL_EVENTS_H
#define PELORIN_ESCL_EVENTS_H

#include "usbwatch.h"

#include <string>
#include <vector>

namespace escl {

class MainEvents
{
public:
    // Blocks SIGTERM, SIGINT and SIGHUP in every thread made after this.
    MainEvents();
    ~MainEvents();
    MainEvents(const MainEvents &) = delete;
    MainEvents &operator=(const MainEvents &) = delete;

    // False with the reason when the signals cannot be waited for.
    bool start(std::string &error);
    // USB events for these ids; false with the reason when there are none.
    bool watchUsb(const std::vector<UsbId> &ids, std::string &why);
    // Address news; false with the reason when the kernel gives none.
    bool watchAddresses(std::string &why);

    struct Woken
    {
        std::string signal;     // the signal that ends the service
        bool usb = false;       // a printer may have come or gone
        bool addresses = false; // an address came or changed
    };
    // Until something happens or the time is up.
    Woken wait(double seconds);

private:
    int m_signals = -1;
    int m_addresses = -1;
    UsbWatch m_usb;
};

} // namespace escl

#endif
