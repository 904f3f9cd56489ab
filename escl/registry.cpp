/*
 * Keeps one entry per device name and turns each new device list into Printer objects with stable
 * paths and UUIDs. update() marks missing devices as gone and adds new ones; gone entries stay
 * visible and keep their slot until expire() drops them or the device returns. The other methods
 * walk the same entries to list, announce or maintain the printers. No method here takes a lock,
 * so callers must not let update() or expire() run beside another use of the registry.
 */
#include "registry.h"

#include "log.h"
#include "webui.h"

#include <uuid/uuid.h>

#include <cstring>

namespace escl {

// Derived by hashing, so the same host, vendor, model and ordinal give the same UUID after a
// restart. The device name is left out, and a device that returns under another name can keep its
// identity.
std::string stableUuid(const std::string &host, const DeviceInfo &d, int ordinal)
{
    uuid_t space, out;
    // The fixed namespace is part of every result; another value would give all printers new
    // UUIDs.
    uuid_parse("6c1d7c52-9a0e-4f4a-8d0b-2b7f3e9d5a61", space);
    // The line breaks keep the parts apart: without them "AB" with "C" would hash like "A" with
    // "BC".
    const std::string name = host + "\n" + d.vendor + "\n" + d.model + "\n" + std::to_string(ordinal);
    uuid_generate_sha1(out, space, name.data(), name.size());
    char text[37];
    uuid_unparse_lower(out, text);
    return text;
}

PrinterRegistry::PrinterRegistry(const Config &config, const BackendFacts &backend, const std::string &host,
                                 const std::string &spoolDir)
    : m_config(config), m_backend(backend), m_host(host), m_spool(spoolDir)
{
}

PrinterRegistry::~PrinterRegistry()
{
    // All printers are told to cancel before the first one is waited for, so their workers wind
    // down side by side.
    unplugAll();
    for (auto &e : m_entries)
        e.second.printer->shutdown();
}

// Expects the full list of devices, as an entry whose name is absent is taken as unplugged.
// Returns true when a printer was added, came back or left.
bool PrinterRegistry::update(const std::vector<DeviceInfo> &devices)
{
    bool changed = false;
    std::map<std::string, DeviceInfo> now;
    for (const DeviceInfo &d : devices)
        now[d.name] = d;
    for (auto &p : m_entries) {
        if (!now.count(p.first) && !p.second.gone) {
            logLine("printer " + escapeForLog(p.first) + " is gone");
            p.second.printer->unplugged();
            p.second.gone = true;
            p.second.goneAt = std::chrono::steady_clock::now();
            changed = true;
        }
    }
    std::map<std::string, int> sameModel;
    for (const DeviceInfo &d : devices) {
        // Counted before known devices are skipped, so that the second of two equal models gets
        // ordinal 1 even when the first is already registered.
        const int ordinal = sameModel[d.vendor + "\n" + d.model]++;
        const auto known = m_entries.find(d.name);
        if (known != m_entries.end() && !known->second.gone)
            continue;
        PrinterSetup setup;
        setup.device = d;
        std::string error;
        // Nothing is stored for a device that fails here, so the next update() tries it again.
        if (!readCapabilities(d.name, setup.caps, error)) {
            logLine("printer " + escapeForLog(d.name) + " left out: " + error);
            continue;
        }
        int slot = 0;
        if (known != m_entries.end()) {
            // Back while still shown as Down: in its old place.
            slot = known->second.slot;
            // The slot was copied first, since erasing invalidates known.
            m_entries.erase(known);
        } else {
            // Finds a free slot, repeating the pass until no entry clashes, because raising slot
            // may hit one already passed. With slots 1 and 0 visited in that order, the first pass
            // ends at 1, the second at 2 and the third confirms 2.
            for (bool taken = true; taken;) {
                taken = false;
                for (auto &p : m_entries)
                    if (p.second.slot == slot)
                        taken = true, ++slot;
            }
        }
        // Slot 0 gives "/eSCL", slot 1 gives "/eSCL-2".
        setup.basePath = slot == 0 ? "/eSCL" : "/eSCL-" + std::to_string(slot + 1);
        setup.uuid = stableUuid(m_host, d, ordinal);
        setup.spoolDir = m_spool;
        setup.pageKeepSeconds = m_config.pageKeepSeconds;
        setup.searchablePdf = m_config.searchablePdf;
        setup.ocrLanguages = m_config.ocrLanguages;
        setup.firstPageSeconds[0] = m_backend.firstPageSeconds[0];
        setup.firstPageSeconds[1] = m_backend.firstPageSeconds[1];
        m_entries[d.name] = Entry{std::make_shared<Printer>(setup), slot, false, {}};
        logLine("printer " + escapeForLog(d.name) + " (" + escapeForLog(d.vendor + " " + d.model) + ") at " +
                setup.basePath + ", uuid " + setup.uuid);
        changed = true;
    }
    return changed;
}

// A returned device has a fresh entry with gone false, so it is not dropped for its earlier
// absence.
bool PrinterRegistry::expire()
{
    bool changed = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.gone && now - it->second.goneAt >= std::chrono::seconds(m_config.downSeconds)) {
            it = m_entries.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

// Includes printers that are gone but not expired. The shared pointers keep a printer alive for
// the caller even after its entry is erased.
std::vector<std::shared_ptr<Printer>> PrinterRegistry::printers() const
{
    std::vector<std::shared_ptr<Printer>> list;
    for (const auto &p : m_entries)
        list.push_back(p.second.printer);
    return list;
}

std::vector<Announcement> PrinterRegistry::announcements(const std::vector<int> &interfaces, bool tls) const
{
    std::vector<Announcement> out;
    const std::string port = std::to_string(m_config.port);
    for (const auto &p : m_entries) {
        // Down is shown to those who ask, no longer announced.
        if (p.second.gone)
            continue;
        const PrinterSetup &s = p.second.printer->setup();
        Announcement a;
        const std::string model = s.device.vendor + " " + s.device.model;
        a.name = model + " (" + m_host + ")";
        if (p.second.slot > 0)
            a.name = model + " " + std::to_string(p.second.slot + 1) + " (" + m_host + ")";
        a.port = m_config.port;
        std::string cs;
        if (s.caps.color)
            cs = "color";
        if (s.caps.gray)
            cs += cs.empty() ? "grayscale" : ",grayscale";
        // The rs value is the base path without its leading slash, such as "eSCL-2".
        a.txt = {"txtvers=1", "vers=2.63", "rs=" + s.basePath.substr(1), "ty=" + model, "uuid=" + s.uuid,
                 "cs=" + cs, "pdl=application/pdf,image/jpeg,image/png", "is=platen", "duplex=F",
                 std::string("adminurl=http://") + kPublishedHost + ":" + port + "/",
                 std::string("representation=http://") + kPublishedHost + ":" + port + kIconPath};
        if (!m_config.note.empty())
            a.txt.push_back("note=" + m_config.note);
        a.interfaces = interfaces;
        if (tls) {
            // The same, with the page and the icon over TLS.
            const std::string tlsPort = std::to_string(m_config.tlsPort);
            a.tlsPort = m_config.tlsPort;
            a.tlsTxt = a.txt;
            for (std::string &entry : a.tlsTxt) {
                for (const char *key : {"adminurl=http://", "representation=http://"}) {
                    if (entry.compare(0, std::strlen(key), key) != 0)
                        continue;
                    entry.insert(std::strlen(key) - 3, "s");
                    // The colon and slash ensure that the whole port number is matched, not digits
                    // inside a longer one.
                    const std::string from = ":" + port + "/", to = ":" + tlsPort + "/";
                    const size_t at = entry.find(from);
                    if (at != std::string::npos)
                        entry.replace(at, from.size(), to);
                }
            }
        }
        out.push_back(a);
    }
    return out;
}

bool PrinterRegistry::scanning() const
{
    for (const auto &p : m_entries)
        if (p.second.printer->scanning())
            return true;
    return false;
}

// A gone printer still counts while its cancelled scan is winding down.
bool PrinterRegistry::present() const
{
    for (const auto &p : m_entries)
        if (!p.second.gone)
            return true;
    return scanning();
}

void PrinterRegistry::housekeeping()
{
    for (auto &p : m_entries)
        p.second.printer->housekeeping();
}

void PrinterRegistry::unplugAll()
{
    for (auto &p : m_entries)
        p.second.printer->unplugged();
}

} // namespace escl
