#include "spool.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace escl {

namespace {

const char kPrefix[] = "pelorin-escl.";

// When a process started, in clock ticks after boot: a pid alone may have
// been given to another process since.
std::string startTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // State is field 3 of the line, the start time field 22.
    for (int k = 3; k <= 22 && (fields >> field); ++k)
        if (k == 22)
            return field;
    return std::string();
}

} // namespace

std::string makeSpool(const std::string &base, std::string &error)
{
    // Its maker in the name: process id and start time.
    std::string dir = base + "/" + kPrefix + std::to_string(getpid()) + "-" + startTime(getpid()) + ".XXXXXX";
    if (!mkdtemp(&dir[0])) {
        error = "cannot make a folder for pages in " + escapeForLog(base) + ": " + std::strerror(errno);
        return std::string();
    }
    return dir;
}

bool removeSpool(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                ::unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

int removeLeftovers(const std::string &base)
{
    int removed = 0;
    DIR *d = opendir(base.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
            continue;
        // "<pid>-<start time>.XXXXXX"
        long pid = 0;
        char started[32] = "";
        int used = 0;
        if (std::sscanf(name.c_str() + sizeof kPrefix - 1, "%ld-%31[0-9].%n", &pid, started, &used) != 2 ||
            pid <= 0 || name.size() != sizeof kPrefix - 1 + size_t(used) + 6)
            continue;
        const std::string dir = base + "/" + name;
        struct stat info;
        // Only real folders of this user: a shared TMPDIR holds other people's.
        if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
            continue;
        if (startTime(pid_t(pid)) == started)
            continue;
        if (removeSpool(dir)) {
            ++removed;
            logLine("removed " + escapeForLog(dir) + ", left by a service that no longer runs");
        }
    }
    closedir(d);
    return removed;
}

} // namespace escl
