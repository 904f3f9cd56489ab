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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (!m_child.started() || m_child.ended())
        return;
    m_child.signal(SIGTERM);
    SANE_Status ignored;
    if (reap(kStopGraceMs, ignored))
        return;
    debug(1, "the scan's helper did not stop within %d ms and is killed", kStopGraceMs);
    m_child.signal(SIGKILL);
    m_child.wait(-1);
    removeLeftovers(tempDir());
}

// Waits up to timeoutMs for the helper's end: false while it still runs.
// Its exit code is the scan's status; when the host took that from us
// (it ignores SIGCHLD, or collects every child itself), the status the
// helper said last stands for it.
bool HelperSession::reap(int timeoutMs, SANE_Status &st)
{
    if (!m_child.wait(timeoutMs))
        return false;
    st = SANE_STATUS_IO_ERROR;
    int code = -1;
    if (m_child.statusKnown()) {
        const int status = m_child.status();
        if (WIFEXITED(status)) {
            code = WEXITSTATUS(status);
        } else {
            debug(1, "the scan's helper ended by %s", describeStatus(status).c_str());
            // It could not remove its work folder itself.
            removeLeftovers(tempDir());
            return true;
        }
    } else if (m_said >= 0) {
        code = m_said;
    } else {
        debug(1, "the scan's helper ended without a word, and the host program collected its exit status");
        removeLeftovers(tempDir());
        return true;
    }
    // The statuses a scan ends with; any other code is a fault.
    switch (code) {
    case SANE_STATUS_GOOD:
    case SANE_STATUS_CANCELLED:
    case SANE_STATUS_DEVICE_BUSY:
    case SANE_STATUS_IO_ERROR:
    case SANE_STATUS_NO_MEM:
    case SANE_STATUS_ACCESS_DENIED:
        st = SANE_Status(code);
        break;
    default:
        debug(1, "the scan's helper failed with code %d", code);
    }
    return true;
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

    const std::string bus = std::to_string(m_target.bus);
    const std::string devnum = std::to_string(m_target.devnum);
    const std::string ids = std::to_string(m_target.vendorId) + ":" + std::to_string(m_target.productId);
    const long long started = nowMs();
    // Standard streams on /dev/null; the lock, the picture and the messages
    // at 3, 4 and 5; whatever else the front end has open stays with it.
    const int spawned = m_child.start(helper,
                                      {kScanHelperName, bus, devnum, ids, colour ? "color" : "gray",
                                       std::to_string(getpid())},
                                      {{0, -1}, {1, -1}, {2, -1}, {kLockFd, m_lock.fd()},
                                       {kPictureFd, pictureFds[1]}, {kMessageFd, messageFds[1]}});
    closeFd(pictureFds[1]);
    closeFd(messageFds[1]);
    if (spawned != 0) {
        closeFd(pictureFds[0]);
        closeFd(messageFds[0]);
        debug(1, "cannot run %s: %s", helper.c_str(), std::strerror(spawned));
        return SANE_STATUS_IO_ERROR;
    }
    m_said = -1;
    debug(2, "scan's helper %s started as process %d in %lld ms", helper.c_str(), int(m_child.pid()),
          nowMs() - started);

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
            debug(1, "waiting for the scan's helper: %s", std::strerror(errno));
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
                    hear(said.substr(0, line));
                    said.erase(0, line + 1);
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

// One line from the helper: "<level> <text>" for the debug log, or its
// last word "status <code>".
void HelperSession::hear(const std::string &line)
{
    if (line.compare(0, std::strlen(kHelperStatusWord), kHelperStatusWord) == 0) {
        char *rest = nullptr;
        const long code = std::strtol(line.c_str() + std::strlen(kHelperStatusWord), &rest, 10);
        if (rest && *rest == '\0' && code >= 0 && code < 256)
            m_said = int(code);
        return;
    }
    char *rest = nullptr;
    const long level = std::strtol(line.c_str(), &rest, 10);
    if (rest && *rest == ' ')
        debug(int(level), "%s", rest + 1);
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
