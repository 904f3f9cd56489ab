// The printer-scanners as SANE shows them, through libsane like any front
// end. Only devices of the pelorin backend are used: a "net" or "airscan"
// device may be this very daemon seen from the other side.
#ifndef PELORIN_ESCL_SANEACCESS_H
#define PELORIN_ESCL_SANEACCESS_H

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <mutex>
#include <string>
#include <vector>

namespace escl {

// The dll backend is not thread-safe for these calls: sane_init/exit,
// get_devices, open, close, option descriptors and control_option take this.
// sane_start, sane_read and sane_cancel run without it on one handle.
std::mutex &saneLock();

struct DeviceInfo
{
    std::string name;   // SANE name, "pelorin:..."
    std::string vendor;
    std::string model;
};

struct Capabilities
{
    std::vector<int> resolutions;   // dpi, ascending
    bool resolutionSettable = false;
    int currentResolution = 300;
    double maxWidthMm = 0;          // the glass, from br-x/br-y's ranges
    double maxHeightMm = 0;
    bool gray = true;
    bool color = true;
};

// True for a device the daemon may offer.
bool isOurDevice(const std::string &saneName);

// The pelorin devices present now; false when SANE fails.
bool listDevices(std::vector<DeviceInfo> &devices);

// Opens the device for a look at its options.
bool readCapabilities(const std::string &name, Capabilities &caps, std::string &error);

// Option helpers on an open handle (the caller holds saneLock()).
int findOption(SANE_Handle h, const char *name, const SANE_Option_Descriptor **desc = nullptr);
// Sets a string option when it is settable and offers the value; false
// with the status otherwise.
SANE_Status setString(SANE_Handle h, const char *name, const std::string &value);
SANE_Status setNumber(SANE_Handle h, const char *name, double value); // INT or FIXED
// Reads an INT or FIXED option; false when missing.
bool getNumber(SANE_Handle h, const char *name, double &value);

const char *statusText(SANE_Status status);

// Whether a program holds the printer's lock (the one every Pelorin program
// takes before it opens the device), seen in the kernel's list of locks
// without taking it: a look never keeps anyone from the printer.
bool lockHeld(const std::string &saneName);

} // namespace escl

#endif
