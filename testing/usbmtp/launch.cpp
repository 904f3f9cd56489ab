// Runs one command with emulated printer-scanners plugged in, then unplugs
// them. The command's libmtp finds them through USBMTP_BUS and the stand-in
// libusb on LD_LIBRARY_PATH.
//
//   usbmtp-launch [--device VID:PID]... [--store-from DIR] [--folder PATH]...
//                 [--pictures COLOUR GREY] [--env-file FILE] -- command [args...]
//
// --folder makes a folder (with its parents) in every device's store.
// --env-file writes the command's bus environment into FILE, one NAME=VALUE
// a line, so that other programs can reach the same devices while the
// command runs; the file is removed afterwards.
#include "usbmtp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// cp -a, run without a shell so that no path is read as shell syntax.
bool copyTree(const std::string &from, const std::string &to)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string source = from + "/.";
        execlp("cp", "cp", "-a", "--", source.c_str(), to.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// mkdir -p of a path below the store; ".." is refused, so it stays there.
bool makeFolder(const std::string &store, const std::string &path)
{
    std::string at = store;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        at += "/" + part;
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    std::vector<usbmtp::DeviceSetup> setups;
    std::string copyFrom;
    std::vector<std::string> folders;
    std::string colour, grey;
    std::string envFile;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (!strcmp(argv[i], "--device") && i + 1 < argc) {
            usbmtp::DeviceSetup s;
            unsigned v = 0, p = 0;
            if (sscanf(argv[++i], "%x:%x", &v, &p) != 2) {
                fprintf(stderr, "usbmtp-launch: bad --device %s\n", argv[i]);
                return 2;
            }
            s.vendor = static_cast<uint16_t>(v);
            s.product = static_cast<uint16_t>(p);
            setups.push_back(s);
        } else if (!strcmp(argv[i], "--store-from") && i + 1 < argc) {
            copyFrom = argv[++i];
        } else if (!strcmp(argv[i], "--folder") && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else if (!strcmp(argv[i], "--pictures") && i + 2 < argc) {
            colour = argv[++i];
            grey = argv[++i];
        } else if (!strcmp(argv[i], "--env-file") && i + 1 < argc) {
            envFile = argv[++i];
        } else {
            fprintf(stderr, "usage: usbmtp-launch [--device VID:PID]... [--store-from DIR] [--folder PATH]... "
                            "[--pictures COLOUR GREY] [--env-file FILE] -- command [args...]\n");
            return 2;
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usbmtp-launch: no command given\n");
        return 2;
    }
    if (setups.empty())
        setups.push_back(usbmtp::DeviceSetup());
    for (auto &s : setups) {
        s.colourPicture = colour;
        s.greyPicture = grey;
    }

    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    int status = 1;
    try {
        usbmtp::Bus bus;
        for (const auto &s : setups) {
            int n = bus.addDevice(s);
            if (!copyFrom.empty() && !copyTree(copyFrom, bus.store(n)))
                fprintf(stderr, "usbmtp-launch: could not copy %s\n", copyFrom.c_str());
            for (const auto &f : folders)
                if (!makeFolder(bus.store(n), f))
                    fprintf(stderr, "usbmtp-launch: could not make the folder %s\n", f.c_str());
            fprintf(stderr, "usbmtp-launch: device %d serves %s\n", n, bus.store(n).c_str());
        }
        if (!envFile.empty()) {
            std::ofstream out(envFile, std::ios::trunc);
            for (const auto &e : bus.childEnvironment())
                out << e << '\n';
            if (!out.flush())
                fprintf(stderr, "usbmtp-launch: could not write %s\n", envFile.c_str());
        }
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            for (const auto &e : bus.childEnvironment())
                putenv(strdup(e.c_str()));
            execvp(argv[i + 1], argv + i + 1);
            perror(argv[i + 1]);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (!envFile.empty())
            unlink(envFile.c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "usbmtp-launch: %s\n", e.what());
        return 1;
    }
    return status;
}
