#include "devicelock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devicelock {

namespace {

// Opens the lock file, making it if it is not there yet. Everybody who may
// use the printer must be able to lock it, whoever made the file: it is made
// readable by all (an flock needs no more), and an existing file is opened
// without O_CREAT, which the kernel refuses on another user's file in a
// sticky folder (protected_regular). O_NOFOLLOW and O_NONBLOCK keep a planted
// link or fifo from leading us elsewhere or hanging us.
int openLockFile(const std::string &path)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST)
                continue; // made by someone else just now
            if (fd >= 0)
                fchmod(fd, 0644); // whatever the umask
        }
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        return fd;
    }
    return -1;
}

void toStderr(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

std::atomic<Reporter> reporter{toStderr};

void report(const char *format, const std::string &path, int err)
{
    char text[1024];
    std::snprintf(text, sizeof text, format, path.c_str(), std::strerror(err));
    reporter.load()(text);
}

} // namespace

void setReporter(Reporter r)
{
    reporter = r ? r : toStderr;
}

std::string lockFolder()
{
    const char *dir = std::getenv("PELORIN_LOCK_DIR");
    return dir && *dir ? dir : "/run/lock";
}

std::string lockPath(uint32_t bus, uint32_t devnum)
{
    char name[64];
    std::snprintf(name, sizeof name, "/pelorin-usb-%03u-%03u.lock", unsigned(bus), unsigned(devnum));
    return lockFolder() + name;
}

DeviceLock::~DeviceLock()
{
    release();
}

Outcome DeviceLock::take(uint32_t bus, uint32_t devnum)
{
    if (m_fd >= 0) {
        if (m_bus == bus && m_devnum == devnum)
            return Outcome::Taken;
        release();
    }
    const std::string path = lockPath(bus, devnum);
    const int fd = openLockFile(path);
    if (fd < 0) {
        report("Cannot use the lock file %s (%s); the printer-scanner is not guarded against other programs.", path,
               errno);
        return Outcome::Unavailable;
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Outcome::Busy;
        report("Cannot lock %s (%s); the printer-scanner is not guarded against other programs.", path, err);
        return Outcome::Unavailable;
    }
    m_fd = fd;
    m_bus = bus;
    m_devnum = devnum;
    return Outcome::Taken;
}

void DeviceLock::release()
{
    if (m_fd < 0)
        return;
    // Closing the last descriptor frees the lock; the file stays for the
    // next holder (removing it would let two holders lock two files).
    ::close(m_fd);
    m_fd = -1;
}

} // namespace devicelock
