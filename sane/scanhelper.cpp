// pelorin-scan-session: one scan's session with the printer, for the SANE
// backend, in a process of its own. The backend starts it with the
// printer's lock on descriptor 3; it runs the control script, opens the
// printer, runs the protocol and its waits, fetches the picture and writes
// its bytes to descriptor 4; its messages go as lines "<level> <text>" to
// descriptor 5. Its exit code is the scan's SANE status. SIGTERM stops it
// (its work folder is removed); it also ends with the program that started
// it.
#include "config.h"
#include "device.h"
#include "helpersession.h"
#include "log.h"
#include "scansession.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace pelorin_sane;

namespace {

const int kPictureFd = 4;
const int kMessageFd = 5;

CancelToken *stopToken = nullptr;

void onStop(int)
{
    if (stopToken)
        stopToken->cancel();
}

bool number(const char *text, unsigned long &value, unsigned long limit)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value <= limit;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

SANE_Status handOver(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        debug(1, "cannot read %s: %s", path.c_str(), std::strerror(errno));
        return SANE_STATUS_IO_ERROR;
    }
    char chunk[65536];
    ssize_t n;
    SANE_Status st = SANE_STATUS_GOOD;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !writeAll(kPictureFd, chunk, size_t(n))) {
            st = SANE_STATUS_IO_ERROR;
            break;
        }
    }
    ::close(fd);
    return st;
}

// The exit code, said on the message pipe too: a host that collects
// every child itself (or ignores SIGCHLD) takes the exit code from the
// backend, but not this line.
int finish(SANE_Status st)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%s%d\n", kHelperStatusWord, int(st));
    if (fcntl(kMessageFd, F_GETFD) >= 0)
        writeAll(kMessageFd, line, size_t(n));
    return st;
}

} // namespace

int main(int argc, char **argv)
{
    // Arguments: bus, device number, vendor:product, "color" or "gray", the
    // starting process's id.
    unsigned long bus = 0, devnum = 0, vendor = 0, product = 0, parent = 0;
    const char *ids = argc == 6 ? std::strchr(argv[3], ':') : nullptr;
    if (argc != 6 || !ids || !number(argv[1], bus, 0xFFFFFFFFul) || !number(argv[2], devnum, 255) ||
        !number(std::string(argv[3], size_t(ids - argv[3])).c_str(), vendor, 0xFFFF) || !number(ids + 1, product, 0xFFFF) ||
        !number(argv[5], parent, 0x7FFFFFFFul) || (std::strcmp(argv[4], "color") != 0 && std::strcmp(argv[4], "gray") != 0)) {
        std::fprintf(stderr, "%s is started by the SANE backend \"pelorin\" only\n", argc > 0 ? argv[0] : "pelorin-scan-session");
        return SANE_STATUS_INVAL;
    }
    // A writer that is gone ends nothing but the write.
    signal(SIGPIPE, SIG_IGN);
    if (fcntl(kMessageFd, F_GETFD) >= 0)
        setDebugSink(kMessageFd);

    CancelToken cancel;
    stopToken = &cancel;
    struct sigaction stop;
    std::memset(&stop, 0, sizeof stop);
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    // The front end killed outright ends the scan too; checked after
    // asking, since it may have died before.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != pid_t(parent))
        return finish(SANE_STATUS_CANCELLED);

    const Config config = loadConfig();
    DeviceEntry target;
    target.bus = uint32_t(bus);
    target.devnum = uint8_t(devnum);
    target.vendorId = uint16_t(vendor);
    target.productId = uint16_t(product);

    SANE_Status st;
    {
        ScanSession session(config, cancel);
        session.adopt(target);
        std::string picture;
        st = session.fetch(std::strcmp(argv[4], "color") == 0, picture);
        if (st == SANE_STATUS_GOOD && !cancel.cancelled())
            st = handOver(picture);
        if (cancel.cancelled())
            st = SANE_STATUS_CANCELLED;
    } // device, work folder and picture are given up here
    ::close(kPictureFd);
    stopToken = nullptr;
    return finish(st);
}
