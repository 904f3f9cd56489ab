/*
 * Gives scans their device list, their cancellable waits and the clean-up of abandoned work
 * folders. A CancelToken joins the side that stops a scan to the side that waits: cancel() sets
 * the flag and writes to the pipe, waitFor() polls that pipe beside the descriptor it waits for,
 * and rearm() resets both before the next scan. Timeouts are measured with nowMs(), so a change of
 * the wall clock does not stretch or cut them.
 */
#include "device.h"

#include "log.h"
#include "usbbus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin_sane {

const char kFolderPrefix[] = "pelorin-sane.";

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

namespace {

// Longest sleep between two looks at the cancel flag when there is no
// cancel pipe to wake us.
const int kSliceMs = 100;

} // namespace

std::string DeviceEntry::name() const
{
    char text[16];
    // The modulo holds the bus to three digits and devnum is at most 255, so the text takes 8
    // bytes with its terminator. Bus 1, address 5 gives "001:005".
    std::snprintf(text, sizeof text, "%03u:%03u", bus % 1000u, unsigned(devnum));
    return text;
}

std::vector<DeviceEntry> detectDevices(const Config &config)
{
    std::vector<DeviceEntry> found;
    std::vector<UsbDevice> usb;
    // A failed listing returns the same empty list as no device attached; only the log tells them
    // apart.
    if (!listUsbDevices(config.usbIds, usb)) {
        debug(1, "cannot read the USB bus");
        return found;
    }
    for (const UsbDevice &u : usb) {
        DeviceEntry d;
        d.bus = u.bus;
        d.devnum = u.address;
        d.vendorId = u.id.vendor;
        d.productId = u.id.product;
        found.push_back(d);
    }
    return found;
}

CancelToken::CancelToken()
{
    // Non-blocking matters at both ends: cancel() must not hang in a signal handler on a full
    // pipe, and the draining loop in rearm() ends when a read finds nothing.
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_pipe[0] = m_pipe[1] = -1;
}

CancelToken::~CancelToken()
{
    for (int fd : m_pipe)
        if (fd >= 0)
            ::close(fd);
}

void CancelToken::cancel()
{
    // Async-signal-safe: an atomic store and a write; errno is the
    // interrupted code's.
    const int saved = errno;
    // The flag is set before the write, so a waiter woken by the pipe already sees it.
    m_flag.store(true);
    if (m_pipe[1] >= 0) {
        const char byte = 1;
        const ssize_t n = ::write(m_pipe[1], &byte, 1); // a full pipe is readable already
        (void)n;
    }
    errno = saved;
}

void CancelToken::rearm()
{
    // Cleared before draining: a cancel() landing in between may lose its byte, but its flag stays
    // set and waitFor() looks at the flag first.
    m_flag.store(false);
    char drain[64];
    while (m_pipe[0] >= 0 && ::read(m_pipe[0], drain, sizeof drain) > 0) {
    }
}

bool waitFor(int fd, short events, const CancelToken &cancel, int timeoutMs)
{
    // A fixed end time keeps interrupted or sliced polls from extending the wait. Without a pipe,
    // 250 ms is slept as about 100, 100 and 50.
    const long long end = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    for (;;) {
        if (cancel.cancelled())
            return false;
        int slice = -1;
        if (end >= 0) {
            const long long left = end - nowMs();
            if (left <= 0)
                return false;
            slice = int(left);
        }
        if (cancel.fd() < 0 && (slice < 0 || slice > kSliceMs))
            slice = kSliceMs;
        // poll() skips negative descriptors, so a token without a pipe needs no separate case.
        pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
        const int n = poll(p, 2, slice);
        if (n < 0 && errno != EINTR)
            return false;
        // Hang-up and error bits count as ready too, leaving the caller's next read or write to
        // report them. If a cancel arrives at the same moment, fd wins.
        if (n > 0 && p[0].revents)
            return true;
    }
}

std::string tempDir()
{
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void removeLeftovers(const std::string &tmpDir)
{
    DIR *dir = opendir(tmpDir.c_str());
    if (!dir)
        return;
    const int at = dirfd(dir);
    const size_t prefix = sizeof kFolderPrefix - 1;
    while (dirent *e = readdir(dir)) {
        // "pelorin-sane.<pid>.XXXXXX"
        const char *name = e->d_name;
        if (std::strncmp(name, kFolderPrefix, prefix) != 0)
            continue;
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(name + prefix, &end, 10);
        // Accepts only the exact shape: "pelorin-sane.1234.Ab12Cd" gives pid 1234 with six
        // characters after the dot.
        if (errno || end == name + prefix || *end != '.' || std::strlen(end + 1) != 6 || pid <= 0)
            continue;
        // Our own scans, and processes that still run (or whose state we
        // may not even ask: another user's), keep theirs.
        if (pid == getpid() || kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        // O_NOFOLLOW refuses a symbolic link under this name. The owner check and the deletions
        // then use the opened folder, even if the name is changed meanwhile.
        const int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat st;
        if (fstat(folder, &st) != 0 || st.st_uid != geteuid()) {
            ::close(folder);
            continue;
        }
        // Only plain files of a scan are in there; fdopendir takes the fd.
        if (DIR *inside = fdopendir(folder)) {
            while (dirent *f = readdir(inside)) {
                if (std::strcmp(f->d_name, ".") != 0 && std::strcmp(f->d_name, "..") != 0)
                    unlinkat(dirfd(inside), f->d_name, 0);
            }
            closedir(inside);
        } else {
            ::close(folder);
        }
        // Removes only an empty folder: if something inside could not be unlinked, such as a
        // subdirectory, the folder stays.
        if (unlinkat(at, name, AT_REMOVEDIR) == 0)
            debug(2, "removed %s/%s, left by process %ld", tmpDir.c_str(), name, pid);
    }
    closedir(dir);
}

} // namespace pelorin_sane
