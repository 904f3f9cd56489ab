#ifndef PELORIN_SANE_CHILDPROCESS_H
#define PELORIN_SANE_CHILDPROCESS_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pelorin_sane {

// A program started by the backend or its helper. It gets the descriptors
// it is given and no other, every signal back at its default action and
// unblocked. Its end is learned through a pidfd, whatever the host does
// with SIGCHLD (ignores it, or reaps every child itself): the exit status
// is then known only when this side could still collect it. Signals go
// through the pidfd, so they never reach a process that took over the pid.
class ChildProcess
{
public:
    struct Descriptor
    {
        int target; // the number in the program
        int source; // ours; -1 for /dev/null
    };

    ChildProcess() = default;
    // A program still running is killed (with its group when it has one).
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] at path. With ownGroup the program leads a process
    // group of its own, so that whatever it starts can be ended with it.
    // 0, or the errno of the failure.
    int start(const std::string &path, const std::vector<std::string> &argv, const std::vector<Descriptor> &fds,
              bool ownGroup = false);

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Waits up to timeoutMs (-1: for good) for the program's end; true once
    // it has ended. Collects it when it is this side's to collect.
    bool wait(int timeoutMs);
    bool ended() const { return m_ended; }
    // The wait status (as waitpid gives it), when it could be collected.
    bool statusKnown() const { return m_statusKnown; }
    int status() const { return m_status; }

    // To the program only; nothing once it has ended.
    void signal(int sig);
    // To the program's whole group (started with ownGroup), while the
    // program has not been collected: its group's id is still its own then.
    void signalGroup(int sig);

private:
    void collect();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_group = false;
    bool m_ended = false;
    bool m_statusKnown = false;
    int m_status = 0;
};

// A wait status in words, for the debug log ("exit code 3", "signal 9").
std::string describeStatus(int status);

} // namespace pelorin_sane

#endif
