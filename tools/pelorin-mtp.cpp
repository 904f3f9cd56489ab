// pelorin-mtp <tool> [arguments]: runs one console front-end of the MTP file
// routines on the first (or the chosen) MTP device.

#include "devicestate.h"
#include "kxdelfile.h"
#include "kxgetfile.h"
#include "kxnewfolder.h"
#include "kxsendfile.h"
#include "kxsendtr.h"

#include <libmtp.h>

#include <cstdio>
#include <cstring>

// The open-device state of this program (see devicestate.h).
LIBMTP_mtpdevice_t *device = nullptr;
LIBMTP_folder_t *folders = nullptr;
LIBMTP_file_t *files = nullptr;

namespace {

struct Tool
{
    const char *name;
    const char *arguments;
    int (*command)(int argc, char **argv);
    // Picks the device from the arguments; null: the first device.
    LIBMTP_mtpdevice_t *(*chooseDevice)(int argc, char **argv);
    // False when the command will only print its usage for these arguments,
    // so that no device is needed for that.
    bool (*needsDevice)(int argc, char **argv);
};

bool getfileNeedsDevice(int argc, char **)
{
    return argc == 3 || argc == 4;
}

bool delfileNeedsDevice(int argc, char **argv)
{
    return (argc >= 3 && argv[1][0] == '-') || argc >= 4;
}

bool sendfileNeedsDevice(int argc, char **)
{
    return argc >= 3;
}

bool newfolderNeedsDevice(int argc, char **)
{
    return argc == 4;
}

bool sendtrNeedsDevice(int argc, char **)
{
    return argc >= 3; // fewer cannot hold the two paths
}

const Tool kTools[] = {
    {"getfile", "[<deviceid>] <fileid/trackid> <filename>", getfile_command, getfile_device,
     getfileNeedsDevice},
    {"delfile", "[<deviceid>] -n <fileid/trackid> | -f <filename> ...", delfile_command,
     delfile_device, delfileNeedsDevice},
    {"sendfile", "<local filename> <remote folder>", sendfile_command, nullptr, sendfileNeedsDevice},
    {"newfolder", "<name> <parent id> <storage id>", newfolder_command, nullptr,
     newfolderNeedsDevice},
    {"sendtr", "[options] <local path> <remote path>", sendtrack_command, nullptr,
     sendtrNeedsDevice},
};

void usage()
{
    fprintf(stderr, "usage: pelorin-mtp <tool> [arguments]\n");
    fprintf(stderr, "tools:\n");
    for (const Tool &tool : kTools)
        fprintf(stderr, "  %-9s %s\n", tool.name, tool.arguments);
}

} // namespace

int main(int argc, char **argv)
{
    const Tool *tool = nullptr;
    if (argc >= 2) {
        for (const Tool &candidate : kTools) {
            if (strcmp(argv[1], candidate.name) == 0)
                tool = &candidate;
        }
    }
    if (tool == nullptr) {
        if (argc >= 2)
            fprintf(stderr, "pelorin-mtp: unknown tool \"%s\"\n", argv[1]);
        usage();
        return 2;
    }

    // The tool sees its own name as element 0.
    const int toolArgc = argc - 1;
    char **toolArgv = argv + 1;
    if (!tool->needsDevice(toolArgc, toolArgv))
        return tool->command(toolArgc, toolArgv);

    LIBMTP_Init();
    device = tool->chooseDevice ? tool->chooseDevice(toolArgc, toolArgv) : LIBMTP_Get_First_Device();
    if (device == nullptr) {
        fprintf(stderr, "pelorin-mtp: no MTP device could be opened\n");
        return 1;
    }
    folders = LIBMTP_Get_Folder_List(device);
    files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);

    const int result = tool->command(toolArgc, toolArgv);
    fflush(stdout);
    releaseOpenDevice();
    return result;
}
