// An emulated USB bus with MTP printer-scanners for tests: each device is a
// real MTP responder (umtprd) serving a folder of its own, reached by the
// real MTP library through the stand-in libusb of this folder.
#ifndef USBMTP_H
#define USBMTP_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace usbmtp {

struct DeviceSetup
{
    uint16_t vendor = 0x2a5c;
    uint16_t product = 0x6200;
    std::string manufacturer = "Pelorin";
    std::string productName = "Emulated printer-scanner";
    std::string serial;         // empty: made from the device number
    bool openFails = false;     // opening the device is refused (no access)
    bool claimBusy = false;     // the interface is held by someone else
    bool scanner = true;        // run the scanner firmware beside the store
    int scanDelayMs = 300;      // from "scanStart.txt" arriving to "01.jpg" written
    std::string initialStatus = "1"; // content of "scan/scanning.txt" ("0" = busy)
    // Files whose bytes the firmware leaves as "scan/01.jpg" for "121" and
    // "111"; both empty: a generated 320 x 240 page.
    std::string colourPicture;
    std::string greyPicture;
    bool events = false;        // let the responder watch its folder and send
                                // MTP events (it can crash doing so)
};

class Bus
{
public:
    // Makes a temporary directory for the bus, its devices and their stores.
    Bus();
    // Ends every process started for the bus and removes the directory.
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Plugs in a device and waits until it answers; returns its index.
    // Throws std::runtime_error when the responder does not come up.
    int addDevice(const DeviceSetup &setup = DeviceSetup());
    // Pulls the device out: it leaves the bus and its responder ends.
    void unplug(int index);

    // The folder a device serves; "scan" and "scan/scanning.txt" are made
    // there when the scanner firmware runs.
    std::string store(int index) const;
    std::string root() const { return m_root; }
    // The bus number its devices report, and a device's number on it: the
    // pair names the printer's lock. No two live buses on the machine share
    // a bus number, so two launches never meet in one lock.
    int busNumber() const { return m_busNumber; }
    static int deviceNumber(int index) { return index + 2; }
    std::string busDir() const { return m_root + "/bus"; }
    std::string responderLog(int index) const;

    // Points the stand-in libusb of this process at this bus. A test program
    // linked with the stand-in (see usbmtp_add_test) needs nothing else.
    void activate() const;
    // Environment entries for a child process: USBMTP_BUS and LD_LIBRARY_PATH
    // (the stand-in's directory, then this process's own LD_LIBRARY_PATH) so
    // that its libmtp loads the stand-in.
    std::vector<std::string> childEnvironment() const;
    // Directory holding the stand-in libusb-1.0.so.0.
    static std::string libraryDir();

    // Process ids still running for this bus (responders and firmware).
    std::vector<pid_t> processes() const;

private:
    struct Device
    {
        DeviceSetup setup;
        std::string dir;
        pid_t responder = -1;
        pid_t firmware = -1;
        bool plugged = false;
    };
    void stopDevice(Device &d);
    std::string preloadable(const std::string &library) const;

    std::string m_root;
    std::vector<Device> m_devices;
    int m_busNumber = 0;
    int m_busClaim = -1; // held while the bus lives
};

// Ends a child by its process id: SIGTERM, then SIGKILL after graceMs; reaps it.
void stopProcess(pid_t pid, int graceMs = 2000);

} // namespace usbmtp

#endif
