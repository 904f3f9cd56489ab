#include "usbmtp.h"

#include "wire.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace usbmtp {

namespace {

using Clock = std::chrono::steady_clock;

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

void removeTree(const std::string &path)
{
    // Refuses very short paths such as "/" or "/tmp", so that a wrong argument cannot delete a
    // system directory.
    if (path.size() < 8)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        // The "--" keeps a path that begins with a dash from being read as an option.
        execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

// Starts a program with extra environment entries. The child dies with us,
// so a crashed test leaves no responder behind.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
            const std::string &logPath)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // Names are compared up to and including the '=', so an extra "USBMTP_BUS=x" replaces an
        // inherited "USBMTP_BUS=y" but not "USBMTP_BUS2=y". An inherited LD_PRELOAD is dropped
        // even when the caller gives none, so the child preloads only what extraEnv names.
        for (const auto &x : extraEnv)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced && entry.rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of argv and env, so neither vector may change between
    // here and the fork. They are built before it to leave the child little to do but system
    // calls.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; the changed
        // parent id reveals that case.
        if (getppid() != parent)
            _exit(127);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0)
            dup2(nul, 0);
        if (logFd >= 0) {
            // The copies made by dup2 do not inherit close-on-exec, so the log stays open in the
            // new program while logFd itself is closed.
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execve(cargv[0], cargv.data(), cenv.data());
        // A failed exec shows up to the caller only as a child that ended early, which addDevice
        // notices through alive.
        _exit(127);
    }
    if (logFd >= 0)
        close(logFd);
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// True once the responder at the socket hands out its descriptors.
bool responderAnswers(const std::string &sock)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        pollfd pf{fd, POLLIN, 0};
        wire_hdr h{};
        // Connecting alone proves little, since the kernel accepts connections into the backlog.
        // The check therefore waits up to a second for a whole header of type W_DESCS, then hangs
        // up without reading the blob that follows.
        ok = poll(&pf, 1, 1000) == 1 && recv(fd, &h, sizeof h, MSG_WAITALL) == sizeof h && h.type == W_DESCS;
    }
    close(fd);
    return ok;
}

// A bus number no other live bus on this machine has, claimed by binding an
// abstract socket named after it: the kernel frees the name when the holder
// ends, however it ends, and leaves no file behind. The search starts at a
// place of this process's own so that buses rarely have to probe.
int claimBusNumber(int *claim)
{
    static std::atomic<unsigned> made{0};
    // With process id 1000 the first bus starts at 7000 % 254 = 142, giving bus 144, and the
    // second at 145. Results stay within 2 to 255.
    const unsigned start = static_cast<unsigned>(getpid()) * 7u + made++;
    for (unsigned i = 0; i < 254; ++i) {
        const int bus = 2 + static_cast<int>((start + i) % 254); // 1 is the simulated library's
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Writing from the second byte leaves sun_path[0] as NUL, which is what makes the name
        // abstract.
        const int len = snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "pelorin-usbmtp-bus-%03d", bus);
        // Every byte within the given length counts as part of an abstract name, so the length
        // stops right after the text.
        const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), size) == 0) {
            *claim = fd;
            return bus;
        }
        close(fd);
    }
    throw std::runtime_error("no emulated bus number is free");
}

bool alive(pid_t pid)
{
    // Zero means the child exists and has not ended. If it has ended, this call also reaps it.
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

} // namespace

void stopProcess(pid_t pid, int graceMs)
{
    // Device ids are -1 when nothing runs, and kill(-1) would signal every process the user may
    // signal.
    if (pid <= 0)
        return;
    if (kill(pid, SIGTERM) != 0)
        return;
    auto end = Clock::now() + std::chrono::milliseconds(graceMs);
    while (Clock::now() < end) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means the child was already reaped elsewhere, so there is nothing left to wait
        // for.
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Bus::Bus()
{
    // The responder's configuration names folders of the bus unquoted: a
    // temporary folder whose path holds a space is passed over for /tmp.
    const char *tmp = getenv("TMPDIR");
    const bool usable = tmp && *tmp && std::string(tmp).find_first_of(" \t\n") == std::string::npos;
    std::string pattern = std::string(usable ? tmp : "/tmp") + "/usbmtp-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot make a temporary directory");
    m_root = buf.data();
    mkdir(busDir().c_str(), 0755);
    try {
        m_busNumber = claimBusNumber(&m_busClaim);
    } catch (...) {
        removeTree(m_root);
        throw;
    }
}

Bus::~Bus()
{
    for (auto &d : m_devices)
        stopDevice(d);
    // USBMTP_KEEP keeps the stores and logs for a look after a failure.
    if (!getenv("USBMTP_KEEP"))
        removeTree(m_root);
    // Released last, so no other bus can take the number while devices of this one still run.
    close(m_busClaim);
}

// LD_PRELOAD takes no path with a space (it splits there): a build folder
// that has one is named through a link in the bus's own folder, which never
// has one.
std::string Bus::preloadable(const std::string &library) const
{
    if (library.find_first_of(" \t\n") == std::string::npos)
        return library;
    const std::string link = m_root + "/" + library.substr(library.rfind('/') + 1);
    if (symlink(library.c_str(), link.c_str()) != 0 && errno != EEXIST)
        return library;
    return link;
}

std::string Bus::libraryDir()
{
    return USBMTP_LIBDIR;
}

std::string Bus::store(int index) const
{
    return m_devices.at(index).dir + "/store";
}

std::string Bus::responderLog(int index) const
{
    std::ifstream f(m_devices.at(index).dir + "/umtprd.log");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Bus::activate() const
{
    setenv("USBMTP_BUS", busDir().c_str(), 1);
}

std::vector<std::string> Bus::childEnvironment() const
{
    // The stand-in comes first; directories the caller already named follow.
    const char *inherited = getenv("LD_LIBRARY_PATH");
    std::string path = libraryDir();
    // An empty value is left out because the loader reads an empty entry as the current directory.
    if (inherited && *inherited)
        path += std::string(":") + inherited;
    return {"USBMTP_BUS=" + busDir(), "LD_LIBRARY_PATH=" + path};
}

std::vector<pid_t> Bus::processes() const
{
    std::vector<pid_t> out;
    for (const auto &d : m_devices)
        for (pid_t p : {d.responder, d.firmware})
            if (p > 0 && kill(p, 0) == 0)
                out.push_back(p);
    return out;
}

int Bus::addDevice(const DeviceSetup &setup)
{
    const int index = static_cast<int>(m_devices.size());
    Device d;
    d.setup = setup;
    char name[32];
    snprintf(name, sizeof name, "/dev%d", index);
    d.dir = m_root + name;
    mkdir(d.dir.c_str(), 0755);
    const std::string storeDir = d.dir + "/store";
    mkdir(storeDir.c_str(), 0755);
    snprintf(name, sizeof name, "1-%03d", index + 1);
    const std::string sock = busDir() + "/" + name + ".sock";
    const std::string serial = setup.serial.empty() ? "PLR" + std::to_string(1000 + index) : setup.serial;

    // The responder's own USB strings only matter with a kernel gadget; the
    // emulated host builds the device descriptor from the .dev file.
    std::string conf;
    conf += "loop_on_disconnect 1\n";
    conf += "storage \"" + storeDir + "\" \"scanner\" \"rw\"\n";
    conf += "manufacturer \"" + setup.manufacturer + "\"\n";
    conf += "product \"" + setup.productName + "\"\n";
    conf += "serial \"" + serial + "\"\n";
    conf += "firmware_version \"1.0\"\n";
    conf += "interface \"MTP\"\n";
    conf += "usb_vendor_id " + std::to_string(setup.vendor) + "\n";
    conf += "usb_product_id " + std::to_string(setup.product) + "\n";
    conf += "usb_class 0x6\nusb_subclass 0x1\nusb_protocol 0x1\nusb_dev_version 0x3008\n";
    conf += "usb_functionfs_mode 0x1\n";
    const std::string ffs = d.dir + "/ffs";
    conf += "usb_dev_path \"" + ffs + "/ep0\"\n";
    conf += "usb_epin_path \"" + ffs + "/ep1\"\n";
    conf += "usb_epout_path \"" + ffs + "/ep2\"\n";
    conf += "usb_epint_path \"" + ffs + "/ep3\"\n";
    conf += "usb_max_packet_size 0x200\n";
    // The responder's change events (inotify) can crash it when a file
    // changes while a session closes; a new session reads the folder anew.
    if (!setup.events)
        conf += "no_inotify 0x1\n";
    writeText(d.dir + "/umtprd.conf", conf);

    if (setup.scanner) {
        mkdir((storeDir + "/scan").c_str(), 0755);
        writeText(storeDir + "/scan/scanning.txt", setup.initialStatus);
    }

    const char *responder = getenv("USBMTP_RESPONDER"); // e.g. a wrapper that traces it
    d.responder = spawn({responder && *responder ? responder : USBMTP_UMTPRD, "-conf", d.dir + "/umtprd.conf"},
                        {"LD_PRELOAD=" + preloadable(USBMTP_SHIM), "USBMTP_FFS=" + ffs, "USBMTP_SOCKET=" + sock},
                        d.dir + "/umtprd.log");
    m_devices.push_back(d);
    Device &dev = m_devices.back();

    auto end = Clock::now() + std::chrono::seconds(10);
    while (!responderAnswers(sock)) {
        if (Clock::now() > end || !alive(dev.responder)) {
            stopDevice(dev);
            throw std::runtime_error("the MTP responder did not come up:\n" + responderLog(index));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (setup.scanner) {
        std::vector<std::string> firmware{USBMTP_SCANNER, storeDir, std::to_string(setup.scanDelayMs), d.dir};
        if (!setup.colourPicture.empty() || !setup.greyPicture.empty()) {
            firmware.push_back(setup.colourPicture);
            firmware.push_back(setup.greyPicture);
        }
        dev.firmware = spawn(firmware, {}, d.dir + "/scanner.log");
    }

    char devFile[512];
    snprintf(devFile, sizeof devFile,
             "socket %s\nvendor 0x%04x\nproduct 0x%04x\nbus %d\naddress %d\nmanufacturer %s\n"
             "product_name %s\nserial %s\nopen %s\nclaim %s\n",
             sock.c_str(), setup.vendor, setup.product, m_busNumber, deviceNumber(index), setup.manufacturer.c_str(),
             setup.productName.c_str(), serial.c_str(), setup.openFails ? "fail" : "ok",
             setup.claimBusy ? "busy" : "ok");
    // Written under another name first so that no enumeration sees half a file.
    writeText(busDir() + "/" + name + ".tmp", devFile);
    rename((busDir() + "/" + name + ".tmp").c_str(), (busDir() + "/" + name + ".dev").c_str());
    dev.plugged = true;
    return index;
}

void Bus::unplug(int index)
{
    stopDevice(m_devices.at(index));
}

void Bus::stopDevice(Device &d)
{
    // Withdrawn first, so that no new enumeration finds a device whose responder is ending.
    // Clearing the flag and the ids lets the destructor call this again after unplug without
    // effect.
    if (d.plugged) {
        char name[32];
        // The number comes from the element's position, so d must refer into m_devices and not to
        // a copy; the third element gives "/1-003.dev".
        snprintf(name, sizeof name, "/1-%03d.dev", static_cast<int>(&d - m_devices.data()) + 1);
        unlink((busDir() + name).c_str());
        d.plugged = false;
    }
    stopProcess(d.firmware);
    d.firmware = -1;
    stopProcess(d.responder);
    d.responder = -1;
}

} // namespace usbmtp
