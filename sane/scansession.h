#ifndef PELORIN_SANE_SCANSESSION_H
#define PELORIN_SANE_SCANSESSION_H

#include "config.h"
#include "device.h"
#include "devicelock.h"
#include "page.h"

#include <sane/sane.h>

#include <cstdint>
#include <libmtp.h>
#include <string>
#include <vector>

namespace pelorin_sane {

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
    // For a process that was handed the printer's lock: the device to scan
    // on, without taking the lock again.
    void adopt(const DeviceEntry &target);
    // The scan up to the fetched picture, whose path is given; the device
    // and the lock are given up, the folder stays until the destructor.
    SANE_Status fetch(bool colour, std::string &picture);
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
