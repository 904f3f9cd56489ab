#ifndef PELORIN_SANE_SCANSESSION_H
#define PELORIN_SANE_SCANSESSION_H

#include "config.h"
#include "devicelock.h"
#include "page.h"

#include <sane/sane.h>

#include <atomic>
#include <cstdint>
#include <libmtp.h>
#include <string>
#include <vector>

namespace pelorin_sane {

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

// One scan on one device, start to finish: the control script before every
// opening, the status file, the control file into the scan folder, the
// waits, release / reopen / relist until the picture is there, download and
// decode. The device is released and the private folder (mkdtemp, 0700)
// removed on every way out, at the latest by the destructor.
//
// claim() runs in the caller's thread and takes the printer's lock at once;
// scan() may then run in another thread, which holds the lock until the end
// of the fetch.
class ScanSession
{
public:
    ScanSession(const Config &config, const CancelToken &cancel);
    ~ScanSession();
    ScanSession(const ScanSession &) = delete;
    ScanSession &operator=(const ScanSession &) = delete;

    // GOOD, or DEVICE_BUSY when another program holds the printer.
    SANE_Status claim(const DeviceEntry &target);
    SANE_Status scan(bool colour, Page &page);
    // The size the page is decoded to (its resolution and the glass).
    void setFit(const Fit &fit) { m_fit = fit; }

private:
    bool cancelled() const { return m_cancel.cancelled(); }
    // Waits, looking at the USB bus now and then: an unplugged printer ends
    // the wait with IO_ERROR.
    SANE_Status pause(int ms, const char *what);
    bool attached() const;
    void runControlScript();
    // Runs the control script, detects the target, opens it and lists it.
    // GOOD, CANCELLED, DEVICE_BUSY (claimed by another program),
    // ACCESS_DENIED or IO_ERROR (not attached, or it does not open).
    SANE_Status open();
    void release();
    SANE_Status makeFolder();
    void removeFolder();
    std::string local(const char *name) const;
    SANE_Status readStatus();
    SANE_Status removeOld(const char *name);
    SANE_Status sendControlFile(bool colour);
    SANE_Status download(LIBMTP_file_t *file, const std::string &to);
    SANE_Status fetchPicture(std::string &path);

    const Config &m_config;
    const CancelToken &m_cancel;
    DeviceEntry m_target;
    LIBMTP_mtpdevice_t *m_device = nullptr;
    LIBMTP_folder_t *m_folders = nullptr;
    LIBMTP_file_t *m_files = nullptr;
    std::string m_folder;
    Fit m_fit;
    // Held from before the first opening to the end of the fetch.
    devicelock::DeviceLock m_lock;
};

} // namespace pelorin_sane

#endif
