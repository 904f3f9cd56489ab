#ifndef PELORIN_SANE_HELPERSESSION_H
#define PELORIN_SANE_HELPERSESSION_H

#include "childprocess.h"
#include "config.h"
#include "device.h"
#include "devicelock.h"
#include "page.h"

#include <sane/sane.h>

#include <string>
#include <sys/types.h>

namespace pelorin_sane {

// Name of the program that runs a scan's session with the printer.
constexpr const char kScanHelperName[] = "pelorin-scan-session";
// The helper's last message line: "status <code>", its exit code, for a
// host that takes its children's exit statuses itself.
constexpr const char kHelperStatusWord[] = "status ";

// Where that program is: PELORIN_SCAN_HELPER when set, else beside this
// library (a build tree), else where the package installs it. Empty when
// none of them is an executable file.
std::string scanHelperPath();

// One scan whose session with the printer runs in a process of its own:
// the MTP library, libusb and their messages, faults and hangs stay out of
// the front end. The helper inherits the printer's lock, which this side
// keeps as well until the helper has been reaped; it hands over the
// fetched picture's bytes on one pipe and its messages as lines on another.
class HelperSession
{
public:
    HelperSession(const Config &config, const CancelToken &cancel);
    ~HelperSession();
    HelperSession(const HelperSession &) = delete;
    HelperSession &operator=(const HelperSession &) = delete;

    // GOOD, or DEVICE_BUSY when another program holds the printer.
    SANE_Status claim(const DeviceEntry &target);
    SANE_Status scan(bool colour, Page &page);
    void setFit(const Fit &fit) { m_fit = fit; }

private:
    SANE_Status run(bool colour, std::vector<unsigned char> &picture);
    // Asks the helper to stop, kills it after a second, reaps it.
    void stop();
    bool reap(int timeoutMs, SANE_Status &st);
    void hear(const std::string &line);

    const Config &m_config;
    const CancelToken &m_cancel;
    DeviceEntry m_target;
    Fit m_fit;
    devicelock::DeviceLock m_lock;
    ChildProcess m_child;
    int m_said = -1; // the status the helper said last; -1: none
};

} // namespace pelorin_sane

#endif
