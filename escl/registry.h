// The printers the service offers: one for each pelorin device SANE shows,
// each at a base path of its own that it keeps while it is unplugged and
// shown Down, and the DNS-SD announcements that go with them.
#ifndef PELORIN_ESCL_REGISTRY_H
#define PELORIN_ESCL_REGISTRY_H

#include "announce.h"
#include "backendconf.h"
#include "config.h"
#include "printer.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace escl {

// The same for a printer on every start: name-based (SHA-1) from the host
// and what the device says it is, not from its place on the bus.
std::string stableUuid(const std::string &host, const DeviceInfo &device, int ordinal);

class PrinterRegistry
{
public:
    PrinterRegistry(const Config &config, const BackendFacts &backend, const std::string &host,
                    const std::string &spoolDir);
    // Ends every scan, joins every worker.
    ~PrinterRegistry();
    PrinterRegistry(const PrinterRegistry &) = delete;
    PrinterRegistry &operator=(const PrinterRegistry &) = delete;

    // Takes the devices SANE shows now; true when a printer came or went.
    bool update(const std::vector<DeviceInfo> &devices);
    // Forgets printers shown Down long enough; true when one went.
    bool expire();
    std::vector<std::shared_ptr<Printer>> printers() const;
    // The printers that are there, as DNS-SD services on these interfaces;
    // over TLS too when tls is true.
    std::vector<Announcement> announcements(const std::vector<int> &interfaces, bool tls) const;
    bool scanning() const;
    // Whether any printer is there (or scans).
    bool present() const;
    void housekeeping();
    // Every printer Down: their scans end and clients hear of it.
    void unplugAll();

private:
    struct Entry
    {
        std::shared_ptr<Printer> printer;
        int slot = 0; // base path "/eSCL" for 0, "/eSCL-<slot+1>" after
        bool gone = false;
        std::chrono::steady_clock::time_point goneAt;
    };
    const Config m_config;
    const BackendFacts m_backend;
    const std::string m_host;
    const std::string m_spool;
    std::map<std::string, Entry> m_entries; // by SANE name
};

} // namespace escl

#endif
