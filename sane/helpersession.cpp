#include "helpersession.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace pelorin_sane {

namespace {

// The descriptors the helper is given: the lock, the picture, the messages.
const int kLockFd = 3;
const int kPictureFd = 4;
const int kMessageFd = 5;
// How long a helper asked to stop may take before it is killed.
const int kStopGraceMs = 1000;
// Beyond the printer's own waits, what a working helper never needs.
const int kHangMarginMs = 60000;

bool executable(const char *path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool executable(const std::string &path)
{
    return executable(path.c_str());
}

// Kept whole in the library, where the package's checks look for it.
const char kInstalledHelper[] = PELORIN_SCAN_HELPER_PATH;

// The longest a scan of this configuration can take when nothing is wrong.
long long longestScanMs(const Config &c)
{
    const long long perTry = c.fetchPauseMs + c.releasePauseMs + c.scriptTimeoutMs;
    return c.scriptTimeoutMs + c.uploadPauseMs + std::max(c.scanWaitColorMs, c.scanWaitGrayMs) +
           c.fetchTries * perTry + kHangMarginMs;
}

// A descriptor moved out of the way of 0..5, close-on-exec.
int high(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

std::string scanHelperPath()
{
    if (const char *set = std::getenv("PELORIN_SCAN_HELPER"))
        return executable(set) ? set : std::string();
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&scanHelperPath), &info) && info.dli_fname) {
        std::string beside = info.dli_fname;
        const size_t slash = beside.rfind('/');
        if (slash != std::string::npos) {
            beside = beside.substr(0, slash + 1) + kScanHelperName;
            if (executable(beside))
                return beside;
        }
    }
    return executable(kInstalledHelper) ? std::string(kInstalledHelper) : std::string();
}

HelperSession::HelperSession(const Config &config, const CancelToken &cancel)
    : m_config(config), m_cancel(cancel)
{
}

HelperSession::~HelperSession()
{
    stop();
}

SANE_Status HelperSession::claim(const DeviceEntry &target)
{
    m_target = target;
    if (m_lock.take(target.bus, target.devnum) == devicelock::Outcome::Busy) {
        debug(1, "device %s: %s", target.name().c_str(), devicelock::kBusyMessage);
        return SANE_STATUS_DEVICE_BUSY;
    }
    return SANE_STATUS_GOOD;
}

void HelperSession::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    SANE_Status ignored;
    if (reap(kStopGraceMs, ignored))
        return;
    debug(1, "the scan's helper did not stop within %d ms and is killed", kStopGraceMs);
    kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    removeLeftovers(tempDir());
}

// Waits up to timeoutMs for the helper's end: false while it still runs.
// Its exit code is the scan's status.
bool HelperSession::reap(int timeoutMs, SANE_Status &st)
{
    const long long end = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno == ECHILD)) {
            m_pid = -1;
            st = SANE_STATUS_IO_ERROR;
            if (done > 0 && WIFEXITED(status)) {
                // The statuses a scan ends with; any other code is a fault.
                switch (WEXITSTATUS(status)) {
                case SANE_STATUS_GOOD:
                case SANE_STATUS_CANCELLED:
                case SANE_STATUS_DEVICE_BUSY:
                case SANE_STATUS_IO_ERROR:
                case SANE_STATUS_NO_MEM:
                case SANE_STATUS_ACCESS_DENIED:
                    st = SANE_Status(WEXITSTATUS(status));
                    break;
                default:
                    debug(1, "the scan's helper failed with code %d", WEXITSTATUS(status));
                }
            } else if (done > 0) {
                debug(1, "the scan's helper ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
                // It could not remove its work folder itself.
                removeLeftovers(tempDir());
            }
            return true;
        }
        if (nowMs() >= end)
            return false;
        usleep(10000);
    }
}

SANE_Status HelperSession::run(bool colour, std::vector<unsigned char> &picture)
{
    const std::string helper = scanHelperPath();
    if (helper.empty()) {
        debug(1, "the program %s is not installed", kScanHelperName);
        return SANE_STATUS_IO_ERROR;
    }
    int pictureFds[2] = {-1, -1};
    int messageFds[2] = {-1, -1};
    if (pipe2(pictureFds, O_CLOEXEC) != 0 || pipe2(messageFds, O_CLOEXEC) != 0) {
        debug(1, "no pipe for the scan's helper: %s", std::strerror(errno));
        for (int fd : {pictureFds[0], pictureFds[1], messageFds[0], messageFds[1]})
            if (fd >= 0)
                ::close(fd);
        return SANE_STATUS_NO_MEM;
    }
    // Placed at 3, 4 and 5 in the helper; sources above those numbers so
    // that no dup2 overwrites another's source.
    int lockSource = m_lock.fd() >= 0 ? high(m_lock.fd()) : -1;
    int pictureSource = high(pictureFds[1]);
    int messageSource = high(messageFds[1]);
    closeFd(pictureFds[1]);
    closeFd(messageFds[1]);

    const std::string bus = std::to_string(m_target.bus);
    const std::string devnum = std::to_string(m_target.devnum);
    const std::string ids = std::to_string(m_target.vendorId) + ":" + std::to_string(m_target.productId);
    const std::string parent = std::to_string(getpid());
    const char *argv[] = {kScanHelperName, bus.c_str(), devnum.c_str(), ids.c_str(), colour ? "color" : "gray",
                          parent.c_str(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (lockSource >= 0)
        posix_spawn_file_actions_adddup2(&actions, lockSource, kLockFd);
    else
        posix_spawn_file_actions_addopen(&actions, kLockFd, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pictureSource, kPictureFd);
    posix_spawn_file_actions_adddup2(&actions, messageSource, kMessageFd);
    // Whatever else the front end has open and did not mark close-on-exec
    // (its output file, its sockets) stays with the front end.
    posix_spawn_file_actions_addclosefrom_np(&actions, kMessageFd + 1);
    // The reader thread blocks every signal; the helper gets them back, and
    // the default action for those the front end handles or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const long long started = nowMs();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, helper.c_str(), &actions, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    closeFd(lockSource);
    closeFd(pictureSource);
    closeFd(messageSource);
    if (spawned != 0) {
        closeFd(pictureFds[0]);
        closeFd(messageFds[0]);
        debug(1, "cannot run %s: %s", helper.c_str(), std::strerror(spawned));
        return SANE_STATUS_IO_ERROR;
    }
    m_pid = pid;
    debug(2, "scan's helper %s started as process %d in %lld ms", helper.c_str(), int(pid), nowMs() - started);

    // No page of this printer is larger than its raw pixels.
    const Size largest = largestPicture(m_config);
    const size_t bound = size_t(largest.width) * size_t(largest.height) * 3 + (1u << 20);
    const long long deadline = nowMs() + longestScanMs(m_config);
    std::string said;
    SANE_Status st = SANE_STATUS_GOOD;
    while (pictureFds[0] >= 0 || messageFds[0] >= 0) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            debug(1, "the scan's helper has not ended in %lld s", longestScanMs(m_config) / 1000);
            st = SANE_STATUS_IO_ERROR;
            break;
        }
        pollfd p[3] = {{pictureFds[0], POLLIN, 0}, {messageFds[0], POLLIN, 0}, {m_cancel.fd(), POLLIN, 0}};
        const int n = poll(p, 3, int(std::min<long long>(left, 100)));
        if (n < 0 && errno != EINTR) {
            st = SANE_STATUS_IO_ERROR;
            break;
        }
        if (m_cancel.cancelled()) {
            st = SANE_STATUS_CANCELLED;
            break;
        }
        char chunk[65536];
        if (pictureFds[0] >= 0 && p[0].revents) {
            const ssize_t got = read(pictureFds[0], chunk, sizeof chunk);
            if (got > 0) {
                if (picture.size() + size_t(got) > bound) {
                    debug(1, "the picture is larger than any page of this printer");
                    st = SANE_STATUS_IO_ERROR;
                    break;
                }
                picture.insert(picture.end(), chunk, chunk + got);
            } else if (got == 0 || errno != EINTR) {
                closeFd(pictureFds[0]);
            }
        }
        if (messageFds[0] >= 0 && p[1].revents) {
            const ssize_t got = read(messageFds[0], chunk, sizeof chunk);
            if (got > 0) {
                said.append(chunk, size_t(got));
                size_t line;
                while ((line = said.find('\n')) != std::string::npos) {
                    const std::string text = said.substr(0, line);
                    said.erase(0, line + 1);
                    char *rest = nullptr;
                    const long level = std::strtol(text.c_str(), &rest, 10);
                    if (rest && *rest == ' ')
                        debug(int(level), "%s", rest + 1);
                }
                if (said.size() > 4096)
                    said.clear(); // no line of ours is that long
            } else if (got == 0 || errno != EINTR) {
                closeFd(messageFds[0]);
            }
        }
    }
    closeFd(pictureFds[0]);
    closeFd(messageFds[0]);
    if (st != SANE_STATUS_GOOD) {
        stop();
        return st;
    }
    // Both pipes closed: the helper is ending.
    if (!reap(kStopGraceMs, st)) {
        debug(1, "the scan's helper closed its pipes but does not end");
        stop();
        return SANE_STATUS_IO_ERROR;
    }
    if (st == SANE_STATUS_GOOD && picture.empty()) {
        debug(1, "the scan's helper gave no picture");
        return SANE_STATUS_IO_ERROR;
    }
    return st;
}

SANE_Status HelperSession::scan(bool colour, Page &page)
{
    std::vector<unsigned char> picture;
    SANE_Status st = run(colour, picture);
    // The helper is gone: the printer is free for others now.
    m_lock.release();
    if (st == SANE_STATUS_GOOD) {
        std::string error;
        const Size largest = largestPicture(m_config);
        if (!decodeJpeg(picture, !colour, page, error, m_fit.resolution > 0 ? &m_fit : nullptr, &largest)) {
            debug(1, "%s", error.c_str());
            st = SANE_STATUS_IO_ERROR;
        }
    }
    if (st == SANE_STATUS_CANCELLED)
        debug(2, "scan cancelled");
    return st;
}

} // namespace pelorin_sane
