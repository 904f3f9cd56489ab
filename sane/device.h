#ifndef PELORIN_SANE_DEVICE_H
#define PELORIN_SANE_DEVICE_H

#include "config.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin_sane {

// Milliseconds on the monotonic clock.
long long nowMs();

// An attached printer-scanner as the USB bus lists it; nothing is opened.
struct DeviceEntry
{
    uint32_t bus = 0;
    uint8_t devnum = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string name() const; // "BBB:DDD", as SANE lists it
    UsbId id() const { return {vendorId, productId}; }
};

// Every attached device with one of the configured ids, in the bus's order.
// Only those are ever handed to the MTP library: its own detection would
// open and probe every other USB device of the machine.
std::vector<DeviceEntry> detectDevices(const Config &config);

// A request to stop a scan: a flag, and a pipe that turns readable so that
// every wait can sleep in poll() and still wake at once. cancel() is safe in
// a signal handler and from any thread; rearm() is for the owner between
// scans.
class CancelToken
{
public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken &) = delete;
    CancelToken &operator=(const CancelToken &) = delete;

    void cancel();
    bool cancelled() const { return m_flag.load(); }
    // Readable once cancelled; -1 when no pipe could be made (the flag
    // still works, checked between slices of the waits).
    int fd() const { return m_pipe[0]; }
    void rearm();

private:
    std::atomic<bool> m_flag{false};
    int m_pipe[2] = {-1, -1};
};

// Waits until fd is ready for events (POLLIN or POLLOUT), the token is
// cancelled or timeoutMs passes (-1: no limit). True when fd is ready.
bool waitFor(int fd, short events, const CancelToken &cancel, int timeoutMs);

// Work folders of scans are named "pelorin-sane.<pid>.XXXXXX" in the
// temporary folder. Removes those of this user whose process has ended
// (killed in the middle of a scan); others are left alone.
void removeLeftovers(const std::string &tmpDir);
std::string tempDir();
extern const char kFolderPrefix[];

} // namespace pelorin_sane

#endif
