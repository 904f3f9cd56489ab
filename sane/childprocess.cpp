#include "childprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace pelorin_sane {

namespace {

// waitid's id type for a pidfd (Linux 5.4); the C library of Debian 12
// does not name it yet.
const idtype_t kPidfdIdType = idtype_t(3);

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A wait status from what waitid reports.
int waitStatus(const siginfo_t &info)
{
    switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xFF) << 8;
    case CLD_DUMPED: return (info.si_status & 0x7F) | 0x80;
    default: return info.si_status & 0x7F;
    }
}

// By system call: the C library's wrappers of Debian 12 cannot be linked
// from C++ (its header lacks C linkage).
int openPidfd(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

int sendSignal(int pidfd, int sig)
{
    return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

} // namespace

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

ChildProcess::~ChildProcess()
{
    if (started() && !m_ended) {
        signalGroup(SIGKILL);
        signal(SIGKILL);
        wait(-1);
    }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

int ChildProcess::start(const std::string &path, const std::vector<std::string> &argv,
                        const std::vector<Descriptor> &fds, bool ownGroup)
{
    int highest = 2;
    for (const Descriptor &d : fds)
        highest = std::max(highest, d.target);
    // Sources moved above every target, so that no dup2 overwrites the
    // source of another; the copies are close-on-exec, the targets not.
    std::vector<int> copies;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int failed = 0;
    for (int target = 0; target <= highest && !failed; ++target) {
        const auto given = std::find_if(fds.begin(), fds.end(), [&](const Descriptor &d) { return d.target == target; });
        if (given == fds.end()) {
            // A number between the given ones carries nothing of ours either.
            posix_spawn_file_actions_addclose(&actions, target);
        } else if (given->source < 0) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        } else {
            const int copy = fcntl(given->source, F_DUPFD_CLOEXEC, highest + 1);
            if (copy < 0) {
                failed = errno;
                break;
            }
            copies.push_back(copy);
            posix_spawn_file_actions_adddup2(&actions, copy, target);
        }
    }
    // Whatever else is open and not close-on-exec (the host's files and
    // sockets, the printer's lock) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);

    // The caller's mask and the host's dispositions (SIGPIPE or SIGCHLD
    // ignored, its own handlers) are not the program's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (!failed)
        failed = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : copies)
        ::close(fd);
    if (failed)
        return failed;

    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pid = pid;
    m_group = ownGroup;
    m_ended = m_statusKnown = false;
    m_pidfd = openPidfd(pid);
    if (m_pidfd < 0 && errno == ESRCH) {
        // Ended and already collected by the host in this short moment.
        m_ended = true;
    }
    return 0;
}

void ChildProcess::collect()
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int done;
    do
        done = m_pidfd >= 0 ? waitid(kPidfdIdType, id_t(m_pidfd), &info, WEXITED)
                            : waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0 && info.si_pid == m_pid) {
        m_status = waitStatus(info);
        m_statusKnown = true;
        m_ended = true;
    } else if (done < 0 && errno == ECHILD) {
        // The host ignores SIGCHLD or has collected it itself.
        m_ended = true;
    }
}

bool ChildProcess::wait(int timeoutMs)
{
    if (!started() || m_ended)
        return true;
    const long long end = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    for (;;) {
        const long long left = end < 0 ? -1 : std::max(0LL, end - nowMs());
        if (m_pidfd >= 0) {
            // Readable once the program has ended, whoever collects it.
            pollfd p = {m_pidfd, POLLIN, 0};
            const int n = poll(&p, 1, int(left));
            if (n > 0)
                collect();
            else if (n < 0 && errno != EINTR)
                return m_ended;
        } else {
            // A kernel without pidfds: looked at by pid.
            collect();
            if (!m_ended && left != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 ? 10 : std::min(left, 10LL)));
        }
        if (m_ended || (end >= 0 && nowMs() >= end))
            return m_ended;
    }
}

void ChildProcess::signal(int sig)
{
    if (!started() || m_ended)
        return;
    if (m_pidfd >= 0)
        sendSignal(m_pidfd, sig);
    else
        kill(m_pid, sig);
}

void ChildProcess::signalGroup(int sig)
{
    // Until the program is collected its id is taken, so the group's id
    // cannot name anyone else's group.
    if (started() && m_group && !m_ended)
        kill(-m_pid, sig);
}

} // namespace pelorin_sane
