#ifndef PELORIN_SANE_CONFIG_H
#define PELORIN_SANE_CONFIG_H

#include "usbbus.h"

#include <string>
#include <vector>

namespace pelorin_sane {

// Settings of pelorin.conf. The defaults are the application's own timing:
// 8 (grey) or 16 (colour) cycles of three one-second frames while the device
// scans, up to six fetch tries each after three one-second frames, 5 s after
// the upload and 6 s after releasing the device.
// The installed application's control script.
std::string defaultControlScript();
// The printer-scanner's USB ids.
std::vector<UsbId> defaultUsbIds();

struct Config
{
    std::string controlScript = defaultControlScript();
    int scriptTimeoutMs = 10000;
    int uploadPauseMs = 5000;
    int scanWaitGrayMs = 24000;
    int scanWaitColorMs = 48000;
    int fetchTries = 6;
    int fetchPauseMs = 3000;
    int releasePauseMs = 6000;
    // The printer's own density: the highest resolution offered and the
    // one a scan is predicted at before its page arrives.
    int nativeDpi = 300;
    // The printer scans its whole glass; a picture without a density of its
    // own covers exactly this much.
    double glassWidthMm = 210.0;
    double glassHeightMm = 297.0;
    // Only devices with these ids are ever looked at, opened or handed to
    // the MTP library.
    std::vector<UsbId> usbIds = defaultUsbIds();
};

// Directories searched for pelorin.conf, in order: SANE_CONFIG_DIR
// (colon-separated; a trailing colon appends the defaults), else the
// defaults "." and the system's SANE directory.
std::vector<std::string> configDirs(const char *saneConfigDir, const std::string &systemDir);

// Applies one line ("key value"; blank lines and "#" comments are skipped).
// False, with the reason, for an unknown key or a bad value.
bool applyConfigLine(const std::string &line, Config &config, std::string &error);

// Reads the first pelorin.conf found in configDirs(saneConfigDir,
// systemDir); the defaults stand for what is missing.
Config loadConfig(const char *saneConfigDir, const std::string &systemDir);
// The same, where SANE_CONFIG_DIR and the system's SANE directory say.
Config loadConfig();

// From the start of a scan to the first look for its picture, as the waits
// are set: when a printer that keeps to them has the page ready.
int firstLookMs(const Config &config, bool colour);

} // namespace pelorin_sane

#endif
