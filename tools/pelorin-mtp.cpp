// pelorin-mtp <tool> [arguments]: runs one console front-end of the MTP file
// routines on the first (or the chosen) MTP device.

#include "devicelock.h"
#include "devicestate.h"
#include "kxargs.h"
#include "kxdelfile.h"
#include "kxfiles.h"
#include "kxgetfile.h"
#include "kxnewfolder.h"
#include "kxsendfile.h"
#include "kxsendtr.h"
#include "kxutil.h"

#include <libmtp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The open-device state of this program (see devicestate.h).
LIBMTP_mtpdevice_t *device = nullptr;
LIBMTP_folder_t *folders = nullptr;
LIBMTP_file_t *files = nullptr;

namespace {

// What the arguments call for, decided before any device is opened.
enum class Plan {
    Open,     // the command has work for the device
    NoDevice, // it only prints its usage or refuses a number: run it without one
    Refused,  // the check has said what is wrong: fail without a device
};

struct Tool
{
    const char *name;
    const char *arguments;
    int (*command)(int argc, char **argv);
    LIBMTP_mtpdevice_t *(*chooseDevice)(int argc, char **argv);
    Plan (*plan)(int argc, char **argv);
};

// A device number given first must be one, or nothing is opened.
Plan device_number_plan(const char *number)
{
    int n = 0;
    return number == nullptr || read_device_number(number, &n) ? Plan::Open : Plan::Refused;
}

// A local file to send must be there; said as the routines say it.
bool local_file_there(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) == 0)
        return true;
    const int err = errno;
    fprintf(stderr, "%s: ", path);
    errno = err;
    perror("stat");
    return false;
}

// A download target that cannot be written is said to be one before the
// device is opened; otherwise the library's failure would blame the device.
bool local_target_writable(const char *path)
{
    struct stat sb;
    const bool exists = stat(path, &sb) == 0;
    int err = 0;
    if (exists && S_ISDIR(sb.st_mode)) {
        err = EISDIR;
    } else if (exists) {
        if (access(path, W_OK) != 0)
            err = errno;
    } else {
        std::string copy(path);
        const char *folder = dirname(&copy[0]);
        if (access(folder, W_OK | X_OK) != 0)
            err = errno;
    }
    if (err == 0)
        return true;
    fprintf(stderr, "pelorin-mtp: cannot write the local file %s: %s\n", path, strerror(err));
    return false;
}

Plan getfile_plan(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        return Plan::NoDevice;
    if (device_number_plan(argc == 4 ? argv[1] : nullptr) == Plan::Refused)
        return Plan::Refused;
    uint32_t id = 0;
    if (!read_decimal_arg(argv[argc - 2], &id) || id == 0)
        return Plan::NoDevice;
    return local_target_writable(argv[argc - 1]) ? Plan::Open : Plan::Refused;
}

Plan delfile_plan(int argc, char **argv)
{
    const bool numbered = !(argc >= 3 && argv[1][0] == '-') && argc >= 4;
    if (numbered && device_number_plan(argv[1]) == Plan::Refused)
        return Plan::Refused;
    const int first = numbered ? 2 : 1; // the mode word
    if (argc - first < 2)
        return Plan::NoDevice;
    const bool byName = strncmp(argv[first], "-f", 2) == 0;
    const bool byId = strncmp(argv[first], "-n", 2) == 0;
    for (int i = first + 1; i < argc && (byName || byId); ++i) {
        uint32_t id = 0;
        if (byName ? argv[i][0] != '\0' : read_decimal_arg(argv[i], &id) && id != 0 && id != 0xFFFFFFFFu)
            return Plan::Open;
    }
    return Plan::NoDevice; // only the usage, or nothing but skipped items
}

Plan sendfile_plan(int argc, char **argv)
{
    // A missing local file: the routine says so before it needs the device.
    struct stat sb;
    return argc >= 3 && stat(argv[1], &sb) == 0 ? Plan::Open : Plan::NoDevice;
}

Plan newfolder_plan(int argc, char **)
{
    return argc == 4 ? Plan::Open : Plan::NoDevice;
}

Plan sendtr_plan(int argc, char **argv)
{
    // The operands as the command will find them, read from a copy: the
    // option reader reorders what it is given, and must say nothing here.
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    const int savedOpterr = opterr;
    opterr = 0;
    optind = 0;
    while (getopt(argc, args.data(), sendtrack_options) != -1) {
    }
    opterr = savedOpterr;
    if (argc - optind != 2)
        return Plan::NoDevice;
    return local_file_there(args[optind]) ? Plan::Open : Plan::Refused;
}

Plan files_plan(int argc, char **argv)
{
    if (argc != 1 && argc != 2)
        return Plan::NoDevice;
    return device_number_plan(argc == 2 ? argv[1] : nullptr);
}

const Tool kTools[] = {
    {"files", "[<deviceid>]  (prints id, parent id, size, path; tab-separated)", files_command,
     files_device, files_plan},
    {"getfile", "[<deviceid>] <fileid/trackid> <filename>", getfile_command, getfile_device, getfile_plan},
    {"delfile", "[<deviceid>] -n <fileid/trackid> | -f <filename> ...", delfile_command, delfile_device,
     delfile_plan},
    {"sendfile", "<local filename> <remote folder>", sendfile_command, nullptr, sendfile_plan},
    {"newfolder", "<name> <parent id> <storage id>", newfolder_command, nullptr, newfolder_plan},
    {"sendtr", "[options] <local path> <remote path>", sendtrack_command, nullptr, sendtr_plan},
};

void usage(FILE *to)
{
    fprintf(to, "usage: pelorin-mtp <tool> [arguments]\n"
                "       pelorin-mtp --help | --version\n");
    for (const Tool &tool : kTools)
        fprintf(to, "  %-9s %s\n", tool.name, tool.arguments);
    fputs("\n"
          "<deviceid>  the attached MTP device to use, counted from 0 in the order the\n"
          "            devices are detected; without it the first one (0) is used.\n"
          "            sendfile, newfolder and sendtr use the first device.\n"
          "<fileid/trackid>, <parent id>  object ids as the files tool prints them.\n"
          "delfile     -n deletes by object id, -f by device path (/scan/01.jpg),\n"
          "            name or id; any number of items may follow.\n"
          "sendfile    <remote folder> is a device path (/scan) or a folder id.\n"
          "newfolder   <parent id> 0 is the root folder, <storage id> 0 the primary storage.\n"
          "sendtr      options (the tags not given are asked for on the console):\n"
          "  -q                  ask for nothing that is missing\n"
          "  -t <title>          -a <artist>         -A <album artist>\n"
          "  -w <writer or composer>                 -l <album>\n"
          "  -g <genre>          -n <track number>   -y <year>\n"
          "  -d <duration in seconds>                -s <storage id> (0x for hexadecimal)\n"
          "  -c <codec>          accepted, not used  -D <level>  shows the tool's usage\n",
          to);
}

// Why no device was opened, told as precisely as the detection allows.
void report_no_device(bool numberGiven)
{
    const ConsoleDetection found = console_device_detection();
    if (numberGiven && found.attached >= 0 && found.wanted >= found.attached) {
        fprintf(stderr, "pelorin-mtp: device %d not found (%d device%s attached)\n", found.wanted,
                found.attached, found.attached == 1 ? "" : "s");
    } else if (found.attached == 0) {
        fprintf(stderr, "pelorin-mtp: no MTP device attached\n");
    } else {
        fprintf(stderr, "pelorin-mtp: no MTP device could be opened\n");
    }
}

// Whether the tool's arguments name a device (the tools that take one).
bool device_number_given(const Tool &tool, int argc, char **argv)
{
    if (tool.command == getfile_command)
        return argc == 4;
    if (tool.command == files_command)
        return argc == 2;
    if (tool.command == delfile_command)
        return argc >= 4 && argv[1][0] != '-';
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("pelorin-mtp %s\n", PELORIN_VERSION);
        return 0;
    }
    if (argc < 2) {
        // Nothing asked for: the list, but a script that forgot the tool fails.
        usage(stdout);
        return 2;
    }
    const Tool *tool = nullptr;
    for (const Tool &candidate : kTools) {
        if (strcmp(argv[1], candidate.name) == 0)
            tool = &candidate;
    }
    if (tool == nullptr) {
        fprintf(stderr, "pelorin-mtp: unknown tool \"%s\"\n", argv[1]);
        usage(stderr);
        return 2;
    }

    // The tool sees its own name as element 0.
    const int toolArgc = argc - 1;
    char **toolArgv = argv + 1;
    switch (tool->plan(toolArgc, toolArgv)) {
    case Plan::Refused:
        return 1;
    case Plan::NoDevice:
        return tool->command(toolArgc, toolArgv);
    case Plan::Open:
        break;
    }

    // What the library says while the device is opened (such as "Android
    // device detected") goes to standard error: standard output keeps only
    // the tool's own lines, for the scripts that read them.
    fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    LIBMTP_Init();
    device = tool->chooseDevice ? tool->chooseDevice(toolArgc, toolArgv) : console_device(nullptr);
    if (device != nullptr) {
        folders = LIBMTP_Get_Folder_List(device);
        files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    }
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    if (device == nullptr && console_device_held_elsewhere()) {
        fprintf(stderr, "pelorin-mtp: %s\n", devicelock::kBusyMessage);
        return 1;
    }
    if (device == nullptr) {
        report_no_device(device_number_given(*tool, toolArgc, toolArgv));
        return 1;
    }

    const int result = tool->command(toolArgc, toolArgv);
    fflush(stdout);
    releaseOpenDevice();
    return result;
}
