// What the service takes from the SANE backend's settings: its
// pelorin.conf, found and read as the backend finds and reads it.
#ifndef PELORIN_ESCL_BACKENDCONF_H
#define PELORIN_ESCL_BACKENDCONF_H

#include "scanprotocol.h"

#include <string>
#include <vector>

namespace escl {

struct BackendFacts
{
    // The printers' USB ids.
    std::vector<scanprotocol::UsbId> usbIds;
    // From the start of a scan to its page as the backend's waits are set,
    // grey and colour.
    double firstPageSeconds[2] = {0, 0};
};

// Read in SANE_CONFIG_DIR's folders (saneConfigDir), else in the working
// folder and configDir, the system's SANE folder.
BackendFacts backendFacts(const char *saneConfigDir, const std::string &configDir);

} // namespace escl

#endif
