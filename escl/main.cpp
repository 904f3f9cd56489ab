// pelorin-escl: offers each Pelorin printer-scanner that SANE finds as a
// driverless network scanner (eSCL over HTTP, announced as _uscan._tcp).
#include "announce.h"
#include "config.h"
#include "log.h"
#include "printer.h"
#include "saneaccess.h"
#include "server.h"
#include "spool.h"
#include "usbwatch.h"
#include "webui.h"

#include <sane/sane.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The same for a printer on every start: name-based (SHA-1) from the host
// and what the device says it is, not from its place on the bus.
std::string stableUuid(const std::string &host, const DeviceInfo &d, int ordinal)
{
    // The name space is fixed. Another value here, or another order of the parts below, would give
    // every printer a new identity on the next start.
    uuid_t space, out;
    uuid_parse("6c1d7c52-9a0e-4f4a-8d0b-2b7f3e9d5a61", space);
    // The ordinal tells two devices of one model apart; the line breaks keep "ab" + "c" from
    // reading like "a" + "bc".
    const std::string name = host + "\n" + d.vendor + "\n" + d.model + "\n" + std::to_string(ordinal);
    uuid_generate_sha1(out, space, name.data(), name.size());
    char text[37];
    uuid_unparse_lower(out, text);
    return text;
}

// What the main loop knows of one printer. The entry outlives the device: once gone is set, goneAt
// holds the time, and the entry keeps its slot until downSeconds have passed or the device comes
// back.
struct Entry
{
    std::shared_ptr<Printer> printer;
    int slot = 0; // base path "/eSCL" for 0, "/eSCL-<slot+1>" after
    bool gone = false;
    std::chrono::steady_clock::time_point goneAt;
};


} // namespace

// Sets up in a fixed order (arguments, configuration, signal mask, spool folder, SANE, service),
// then loops until a signal or the idle limit, and takes everything down in an order that lets the
// workers end before SANE does. Returns 2 for bad arguments or configuration, 1 when something
// fails at run time, otherwise 0.
int main(int argc, char **argv)
{
    std::string configPath = kDefaultConfig;
    bool explicitConfig = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Without a value after it, "--config" falls through to the unknown argument branch.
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
    // The second argument is true only while the path is the built-in default, not one named by
    // the user.
    if (!loadConfig(configPath, !explicitConfig, config, error)) {
        logLine(error);
        return 2;
    }

    // Signals are taken in the main loop; a client gone mid-answer is no signal.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Before SANE and the service start, because new threads inherit the mask. In a thread that
    // had SIGTERM unblocked, the signal would end the process at once instead of waiting for
    // signalfd.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Finished pages wait here for their client; nothing else is written.
    const char *base = std::getenv("RUNTIME_DIRECTORY");
    // A variable that is set but empty counts as not set.
    if (!base || !*base)
        base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    // Before this run's own folder is made, so that the sweep cannot meet it.
    removeLeftovers(base);
    const std::string spool = makeSpool(base, error);
    if (spool.empty()) {
        logLine(error);
        return 1;
    }

    SANE_Int version = 0;
    // From here on an early return has to undo what is already there: the spool folder, and SANE
    // too once this call has succeeded.
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) {
        logLine("SANE cannot be initialised");
        removeSpool(spool);
        return 1;
    }

    int exitCode = 0;
    Service service(config);
    if (!service.start(error)) {
        logLine(error);
        sane_exit();
        removeSpool(spool);
        return 1;
    }
    std::string where;
    for (const std::string &e : service.endpoints())
        where += " " + e;
    logLine("serving eSCL on" + where);

    // Stays null when nothing is to be announced; the calls through it further down test for that.
    std::unique_ptr<Announcer> announcer;
    if (!config.announce)
        logLine("announcing is switched off in the configuration: not announced");
    else if (service.loopbackOnly() && config.interfaces.empty())
        logLine("listening on loopback only: not announced (name addresses or interfaces in " +
                escapeForLog(configPath) + " to share)");
    else
        announcer.reset(new Announcer([&service](const std::string &fqdn) { service.hostNames().setPublishedName(fqdn); }));

    // The kernel's news of addresses, when interfaces are served by name.
    int addressEvents = -1;
    if (!config.interfaces.empty()) {
        addressEvents = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        // Binding with these groups subscribes the socket to IPv4 and IPv6 address changes.
        groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (addressEvents >= 0 && bind(addressEvents, reinterpret_cast<sockaddr *>(&groups), sizeof groups) != 0) {
            close(addressEvents);
            addressEvents = -1;
        }
        if (addressEvents < 0)
            logLine(std::string("addresses that come later are not followed: ") + std::strerror(errno));
        // Whatever came between the start and now.
        service.followInterfaces();
    }
    bool interfacesChanged = false;
    // A failure does not return here: the loop below ends at once, and the common teardown runs
    // with exit code 1.
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        logLine(std::string("cannot wait for signals: ") + std::strerror(errno));
        exitCode = 1;
    }

    // Printers are looked for at the start and when a USB device of their
    // ids comes or goes; without such events, every poll-interval.
    UsbWatch usb;
    const bool usbEvents =
        signalFd >= 0 && usb.start(printerUsbIds(std::getenv("SANE_CONFIG_DIR"), PELORIN_SANE_CONFIG_DIR), error);
    if (signalFd >= 0 && !usbEvents)
        logLine("printers are looked for every " + formatSeconds(config.pollSeconds) + " s: " + error);

    const std::string host = hostName();
    std::map<std::string, Entry> printers; // by SANE name
    auto lastSeen = std::chrono::steady_clock::now();
    // Makes the first round hand over its list even if it is empty.
    bool first = true;
    bool lookForPrinters = true;
    for (;;) {
        if (signalFd < 0)
            break;
        bool busy = false;
        for (auto &p : printers)
            busy = busy || p.second.printer->scanning();
        std::vector<DeviceInfo> devices;
        bool changed = false;
        // A scan going on means its printer is there; SANE is left to it
        // and the look waits for the scan's end.
        if (lookForPrinters && !busy && listDevices(devices)) {
            // With USB events one successful look is enough until the next event; without them the
            // flag stays set and each round looks again. A look that fails or is put off by a scan
            // leaves the flag as it was, so it is made up for later.
            lookForPrinters = !usbEvents;
            std::map<std::string, DeviceInfo> now;
            for (const DeviceInfo &d : devices)
                now[d.name] = d;
            for (auto &p : printers) {
                if (!now.count(p.first) && !p.second.gone) {
                    logLine("printer " + escapeForLog(p.first) + " is gone");
                    // The busy check was made a moment ago and a job may have started since; this
                    // cancels it and makes the printer refuse new ones.
                    p.second.printer->unplugged();
                    p.second.gone = true;
                    p.second.goneAt = std::chrono::steady_clock::now();
                    changed = true;
                }
            }
            // Counted over all devices, known ones included, and so before the skip below: the
            // second of two equal models gets 1 even when the first has long been served. Its UUID
            // depends on that number.
            std::map<std::string, int> sameModel;
            for (const DeviceInfo &d : devices) {
                const int ordinal = sameModel[d.vendor + "\n" + d.model]++;
                const auto known = printers.find(d.name);
                if (known != printers.end() && !known->second.gone)
                    continue;
                PrinterSetup setup;
                setup.device = d;
                // A failure skips the device before its old entry is touched, so a printer shown
                // as Down stays so.
                if (!readCapabilities(d.name, setup.caps, error)) {
                    logLine("printer " + escapeForLog(d.name) + " left out: " + error);
                    continue;
                }
                int slot = 0;
                if (known != printers.end()) {
                    // Back while still shown as Down: in its old place.
                    slot = known->second.slot;
                    // The slot is copied first, since erasing ends the iterator's life. A fresh
                    // Printer takes the place, because one marked as gone does not come back to
                    // life.
                    printers.erase(known);
                } else {
                    // Finds the lowest free slot. The map is ordered by name, not slot, so a hit
                    // raises the number and calls for another full pass: with slots 1 and 0 in map
                    // order, the passes end at 1, then at 2, and the third finds 2 free.
                    for (bool taken = true; taken; ) {
                        taken = false;
                        for (auto &p : printers)
                            if (p.second.slot == slot)
                                taken = true, ++slot;
                    }
                }
                // Slot 0 gives "/eSCL", slot 1 "/eSCL-2".
                setup.basePath = slot == 0 ? "/eSCL" : "/eSCL-" + std::to_string(slot + 1);
                setup.uuid = stableUuid(host, d, ordinal);
                setup.spoolDir = spool;
                setup.pageKeepSeconds = config.pageKeepSeconds;
                setup.pageWaitSeconds = config.pageWaitSeconds;
                printers[d.name] = Entry{std::make_shared<Printer>(setup), slot, false, {}};
                logLine("printer " + escapeForLog(d.name) + " (" + escapeForLog(d.vendor + " " + d.model) +
                        ") at " + setup.basePath + ", uuid " + setup.uuid);
                changed = true;
            }
        }
        // An entry that has been Down long enough goes, and its slot is free for another printer.
        for (auto it = printers.begin(); it != printers.end();) {
            if (it->second.gone && std::chrono::steady_clock::now() - it->second.goneAt >= std::chrono::seconds(config.downSeconds)) {
                it = printers.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        // One pass builds two lists: the service gets every entry, the announcer just those not
        // gone.
        if (changed || first || interfacesChanged) {
            interfacesChanged = false;
            std::vector<std::shared_ptr<Printer>> list;
            std::vector<Announcement> announcements;
            for (auto &p : printers) {
                const PrinterSetup &s = p.second.printer->setup();
                list.push_back(p.second.printer);
                // Down is shown to those who ask, no longer announced.
                if (p.second.gone)
                    continue;
                Announcement a;
                const std::string model = s.device.vendor + " " + s.device.model;
                a.name = model + " (" + host + ")";
                // Keeps the names of two equal models apart: slot 1 gives "<model> 2 (<host>)".
                if (p.second.slot > 0)
                    a.name = model + " " + std::to_string(p.second.slot + 1) + " (" + host + ")";
                a.port = config.port;
                // With both modes this reads "color,grayscale".
                std::string cs;
                if (s.caps.color)
                    cs = "color";
                if (s.caps.gray)
                    cs += cs.empty() ? "grayscale" : ",grayscale";
                // The rs entry is the base path without its leading slash, "eSCL-2" for slot 1.
                a.txt = {"txtvers=1", "vers=2.63", "rs=" + s.basePath.substr(1), "ty=" + model,
                         "uuid=" + s.uuid, "cs=" + cs, "pdl=application/pdf,image/jpeg,image/png",
                         "is=platen", "duplex=F",
                         std::string("adminurl=http://") + kPublishedHost + ":" + std::to_string(config.port) + "/",
                         std::string("representation=http://") + kPublishedHost + ":" +
                             std::to_string(config.port) + kIconPath};
                if (!config.note.empty())
                    a.txt.push_back("note=" + config.note);
                a.interfaces = service.interfaceIndexes();
                announcements.push_back(a);
            }
            // The service knows the printers before they are announced, so a client that follows
            // an announcement finds its path served.
            service.setPrinters(list);
            if (announcer)
                announcer->publish(announcements);
        }
        first = false;
        const auto now = std::chrono::steady_clock::now();
        bool present = busy;
        for (auto &p : printers)
            present = present || !p.second.gone;
        // Printers shown as Down do not count as present. An exitIdleSeconds of zero or less
        // switches the idle end off.
        if (present)
            lastSeen = now;
        else if (config.exitIdleSeconds > 0 && now - lastSeen > std::chrono::seconds(config.exitIdleSeconds)) {
            logLine("no printer for " + std::to_string(config.exitIdleSeconds) + " s: ending");
            break;
        }
        for (auto &p : printers)
            p.second.printer->housekeeping();
        if (announcer)
            announcer->retry();

        // A signal, an address of a served interface come or changed (an
        // IPv6 address whose duplicate check has ended), a USB device of the
        // printers' ids come or gone, or the next round: with USB events a
        // round only keeps time (pages kept, printers shown Down, the end
        // when idle) and asks SANE nothing.
        pollfd waits[3] = {{signalFd, POLLIN, 0}, {usb.fd(), POLLIN, 0}, {addressEvents, POLLIN, 0}};
        // Without USB events the round is also the pace of the search for printers.
        const double round = usbEvents ? kRoundSeconds : config.pollSeconds;
        // Seconds to milliseconds, 1 giving 1000. A timeout (0) and an interrupted wait (-1) both
        // just lead to the next round. An entry with a negative descriptor is ignored by poll, so
        // addressEvents may be -1.
        const int ready = poll(waits, 3, int(round * 1000));
        if (ready > 0 && (waits[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            // Reading takes the pending signal away. The three blocked signals are treated alike:
            // SIGHUP ends the daemon too, it does not reload.
            if (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                logLine(std::string("ending on ") + strsignal(int(info.ssi_signo)));
                break;
            }
        }
        if (ready > 0 && (waits[1].revents & POLLIN) && usb.take())
            lookForPrinters = true;
        if (ready > 0 && addressEvents >= 0 && (waits[2].revents & POLLIN)) {
            char buffer[8192];
            // The messages only say that something changed, so their content is dropped. Reading
            // until none is left keeps the next poll from waking at once for the same news;
            // followInterfaces finds out what is different.
            while (recv(addressEvents, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            interfacesChanged = service.followInterfaces();
        }
    }

    // Scans end first, so that clients waiting for their page hear of it and
    // the HTTP threads can finish.
    for (auto &p : printers)
        p.second.printer->unplugged();
    // The service lets go of the printers before it stops.
    service.setPrinters({});
    service.stop();
    // The empty list takes back what was announced.
    if (announcer)
        announcer->publish({});
    // The announcer's callback refers to service, so it has to end while service still lives.
    announcer.reset();
    // Waits for the workers, which still use SANE handles; sane_exit must not come before.
    for (auto &p : printers)
        p.second.printer->shutdown();
    // The printers remove pages left unfetched as they are destroyed, so this comes before the
    // folder is removed.
    printers.clear();
    sane_exit();
    if (addressEvents >= 0)
        close(addressEvents);
    if (signalFd >= 0)
        close(signalFd);
    if (!removeSpool(spool)) {
        logLine("cannot remove the folder for pages " + escapeForLog(spool) + ": " + std::strerror(errno));
        exitCode = 1;
    }
    return exitCode;
}
