#ifndef DEVICELOCK_H
#define DEVICELOCK_H

// One owner per printer-scanner across programs and users: the application,
// the SANE backend (in whatever front end or service loads it) and the
// console tools take this lock before they open the device and keep it until
// their scan is fetched. Without it, a second program could open the printer
// in the pause between a scan and its fetch and each would fetch the other's
// page.
//
// The lock is an flock on a file named after the USB bus and device number
// (what every program reads from detection alike) in the system's lock
// folder, so the kernel frees it when its holder dies.

#include <cstdint>
#include <string>

namespace devicelock {

enum class Outcome {
    Taken,       // this object holds the printer now
    Busy,        // another holder has it; nothing was waited for
    Unavailable, // no lock file could be had: the caller goes on without one
};

class DeviceLock
{
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // Takes the lock of the printer at that bus and device number without
    // waiting. Holding it already is Taken; holding another printer's lock
    // gives that one up first.
    Outcome take(uint32_t bus, uint32_t devnum);
    void release();
    bool held() const { return m_fd >= 0; }
    // The lock file's descriptor (-1 when not held): a child process that
    // inherits it holds the lock with this object until both let go.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint32_t m_bus = 0;
    uint32_t m_devnum = 0;
};

// Where a holder's trouble with the lock file is said: standard error
// unless the program has a log of its own (a library inside another
// program never writes there of its own accord).
using Reporter = void (*)(const char *message);
void setReporter(Reporter reporter);

// "/run/lock", or the folder PELORIN_LOCK_DIR names (tests run emulated
// printers that share bus and device numbers side by side).
std::string lockFolder();
std::string lockPath(uint32_t bus, uint32_t devnum);

// What a program says when it meets a printer that another one holds.
constexpr const char kBusyMessage[] = "The printer-scanner is busy with a scan by another program.";

} // namespace devicelock

#endif
