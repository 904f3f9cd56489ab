// pelorin-escl: offers each Pelorin printer-scanner that SANE finds as a
// driverless network scanner (eSCL over HTTP, announced as _uscan._tcp).
#include "announce.h"
#include "config.h"
#include "events.h"
#include "log.h"
#include "registry.h"
#include "saneaccess.h"
#include "server.h"
#include "spool.h"

#include <sane/sane.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace escl;

namespace {

const char kDefaultConfig[] = "/etc/pelorin/escl.conf";
// The loop's pace when USB events tell of printers.
const double kRoundSeconds = 1;

// Stream formatting drops needless zeros: 2.5 gives "2.5" and 5 gives "5", where std::to_string
// would give "5.000000".
std::string formatSeconds(double seconds)
{
    std::ostringstream text;
    text << seconds;
    return text.str();
}

void usage(std::ostream &out)
{
    out << "Usage: pelorin-escl [--config FILE]\n"
           "Offers the Pelorin printer-scanners SANE finds as network scanners (eSCL)\n"
           "on port " << kDefaultPort << ", on loopback unless the configuration names addresses\n"
           "or interfaces. Default configuration: " << kDefaultConfig << "\n";
}

// The length passed is one less than the buffer, so the last byte stays zero and a cut name still
// ends. Only the part before the first dot is kept: "desk.lan" gives "desk".
std::string hostName()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost";
    return std::string(host).substr(0, std::string(host).find('.'));
}

// SANE for the life of the service.
struct SaneLibrary
{
    bool ok = false;
    SaneLibrary()
    {
        SANE_Int version = 0;
        ok = sane_init(&version, nullptr) == SANE_STATUS_GOOD;
    }
    ~SaneLibrary()
    {
        if (ok)
            sane_exit();
    }
};

// The folder where finished pages wait for their client; nothing else is
// written. Removed at the end, with what it holds.
struct SpoolFolder
{
    std::string path;
    explicit SpoolFolder(std::string &error)
    {
        const char *base = std::getenv("RUNTIME_DIRECTORY");
        if (!base || !*base)
            base = std::getenv("TMPDIR");
        if (!base || !*base)
            base = "/tmp";
        removeLeftovers(base);
        path = makeSpool(base, error);
    }
    bool remove()
    {
        const bool ok = path.empty() || removeSpool(path);
        if (!ok)
            logLine("cannot remove the folder for pages " + escapeForLog(path) + ": " + std::strerror(errno));
        path.clear();
        return ok;
    }
    ~SpoolFolder() { remove(); }
};

// The service from its start to its end: SANE, the printers, the HTTP
// side and the announcements, then the loop that follows the printers.
int serve(const Config &config, const std::string &configPath, MainEvents &events, const std::string &spool)
{
    const BackendFacts backend = backendFacts(std::getenv("SANE_CONFIG_DIR"), PELORIN_SANE_CONFIG_DIR);
    std::string error;
    SaneLibrary sane;
    if (!sane.ok) {
        logLine("SANE cannot be initialised");
        return 1;
    }
    PrinterRegistry registry(config, backend, hostName(), spool);
    Service service(config);
    if (!service.start(error)) {
        logLine(error);
        return 1;
    }
    std::string where;
    for (const std::string &e : service.endpoints())
        where += " " + e;
    logLine("serving eSCL on" + where);
    if (!service.tlsEndpoints().empty()) {
        where.clear();
        for (const std::string &e : service.tlsEndpoints())
            where += " " + e;
        logLine("serving eSCL over HTTPS on" + where);
    }

    std::unique_ptr<Announcer> announcer;
    if (!config.announce)
        logLine("announcing is switched off in the configuration: not announced");
    else if (service.loopbackOnly() && config.interfaces.empty())
        logLine("listening on loopback only: not announced (name addresses or interfaces in " +
                escapeForLog(configPath) + " to share)");
    else
        announcer.reset(new Announcer([&service](const std::string &fqdn) { service.hostNames().setPublishedName(fqdn); }));

    int exitCode = 0;
    if (!events.start(error)) {
        logLine(error);
        exitCode = 1;
    }
    if (!config.interfaces.empty()) {
        if (!events.watchAddresses(error))
            logLine("addresses that come later are not followed: " + error);
        // Whatever came between the start and now.
        service.followInterfaces();
    }
    // Printers are looked for at the start and when a USB device of their
    // ids comes or goes; without such events, every poll-interval.
    const bool usbEvents =
        exitCode == 0 && events.watchUsb(backend.usbIds, error);
    if (exitCode == 0 && !usbEvents)
        logLine("printers are looked for every " + formatSeconds(config.pollSeconds) + " s: " + error);

    auto lastSeen = std::chrono::steady_clock::now();
    bool first = true, lookForPrinters = true, interfacesChanged = false;
    while (exitCode == 0) {
        bool changed = false;
        // A scan going on means its printer is there; SANE is left to it
        // and the look waits for the scan's end.
        std::vector<DeviceInfo> devices;
        if (lookForPrinters && !registry.scanning() && listDevices(devices)) {
            lookForPrinters = !usbEvents;
            changed = registry.update(devices);
        }
        changed = registry.expire() || changed;
        if (changed || first || interfacesChanged) {
            service.setPrinters(registry.printers());
            if (announcer)
                announcer->publish(registry.announcements(service.interfaceIndexes(), !service.tlsEndpoints().empty()));
        }
        first = interfacesChanged = false;
        const auto now = std::chrono::steady_clock::now();
        if (registry.present())
            lastSeen = now;
        else if (config.exitIdleSeconds > 0 && now - lastSeen > std::chrono::seconds(config.exitIdleSeconds)) {
            logLine("no printer for " + std::to_string(config.exitIdleSeconds) + " s: ending");
            break;
        }
        registry.housekeeping();
        if (announcer)
            announcer->retry();

        // With USB events a round only keeps time (pages kept, printers
        // shown Down, the end when idle) and asks SANE nothing.
        const MainEvents::Woken woken = events.wait(usbEvents ? kRoundSeconds : config.pollSeconds);
        if (!woken.signal.empty()) {
            logLine("ending on " + woken.signal);
            break;
        }
        lookForPrinters = lookForPrinters || woken.usb;
        if (woken.addresses)
            interfacesChanged = service.followInterfaces();
    }

    // Scans end first, so that clients waiting for their page hear of it and
    // the HTTP threads can finish.
    registry.unplugAll();
    service.setPrinters({});
    service.stop();
    if (announcer)
        announcer->publish({});
    announcer.reset();
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    std::string configPath = kDefaultConfig;
    bool explicitConfig = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
            explicitConfig = true;
        } else if (arg.compare(0, 9, "--config=") == 0) {
            configPath = arg.substr(9);
            explicitConfig = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg == "--version") {
            std::cout << "pelorin-escl " << PELORIN_VERSION << "\n";
            return 0;
        } else {
            std::cerr << "pelorin-escl: unknown argument \"" << escapeForLog(arg) << "\"\n";
            usage(std::cerr);
            return 2;
        }
    }
    Config config;
    std::string error;
    if (!loadConfig(configPath, !explicitConfig, config, error)) {
        logLine(error);
        return 2;
    }

    // A page's buffers and a crowd's are given back when they go: large
    // blocks always mapped on their own (glibc would otherwise raise the
    // threshold to the size of the first freed page buffer and keep the next
    // ones in its heap), and few arenas for the connections' threads.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 2);

    // Before any thread: the signals are for the main loop alone.
    MainEvents events;
    SpoolFolder spool(error);
    if (spool.path.empty()) {
        logLine(error);
        return 1;
    }
    int exitCode = serve(config, configPath, events, spool.path);
    if (!spool.remove())
        exitCode = 1;
    return exitCode;
}
