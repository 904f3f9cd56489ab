/*
 * Deletes objects from the open MTP device, either one by its path or a list from the command line
 * by name or number. The console side picks the device from the arguments, then turns each item
 * into an object id and deletes it. Names are looked up in the shared folder and file lists, so
 * these must be loaded first.
 */
#include "kxdelfile.h"

#include "devicestate.h"
#include "kxpathutils.h"
#include "kxutil.h"

#include <cstdio>

int delfile_function(const char *path)
{
    const uint32_t id = static_cast<uint32_t>(parse_path(path, files, folders));
    // A path that resolves to no object counts as success, even with no device open.
    if (id == 0 || id == 0xFFFFFFFFu)
        return 0;
    if (!requireOpenDevice())
        return 1;
    printf("Deleting %s which has item_id:%u\n", path, id);
    fflush(stdout);
    if (LIBMTP_Delete_Object(device, id) != 0) {
        dump_errorstack();
        printf("Failed to remove file\n");
        fflush(stdout);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- console tool

#include "devicestate.h"
#include "kxargs.h"
#include "kxpathutils.h"

#include <cstdio>
#include <cstring>

void delfile_usage()
{
    printf("Usage: delfile [<deviceid>] -n <fileid/trackid> | -f <filename> ...\n");
    fflush(stdout);
}

LIBMTP_mtpdevice_t *delfile_device(int argc, char **argv)
{
    // An option in first place means no device number was given; "delfile 5 -n 12" has four
    // arguments and passes "5" on instead.
    if (argc >= 3 && argv[1][0] == '-')
        return console_device(nullptr);
    if (argc >= 4)
        return console_device(argv[1]);
    delfile_usage();
    return nullptr;
}

int delfile_command(int argc, char **argv)
{
    // A leading device number has been used to pick the device: skip it.
    if (argc >= 4 && argv[1][0] != '-') {
        // "delfile 5 -n 12" becomes three arguments with "-n" in argv[1], so both forms share the
        // code below.
        --argc;
        ++argv;
    }
    if (argc <= 2) {
        delfile_usage();
        return 0;
    }
    const bool byName = strncmp(argv[1], "-f", 2) == 0;
    const bool byId = strncmp(argv[1], "-n", 2) == 0;
    if (!byName && !byId) {
        delfile_usage();
        return 0;
    }

    int ret = 0;
    for (int i = 2; i < argc; ++i) {
        const char *item = argv[i];
        uint32_t id = 0;
        if (byId) {
            if (!read_decimal_arg(item, &id)) {
                fprintf(stderr, "illegal value %s .. skipping\n", item);
                continue;
            }
        } else {
            if (item[0] == '\0')
                continue;
            id = static_cast<uint32_t>(parse_path(item, files, folders));
        }
        // A typed id of 0 or 4294967295 is skipped like a name that was not found.
        if (id == 0 || id == 0xFFFFFFFFu)
            continue;

        if (!requireOpenDevice())
            return 1;
        printf("Deleting %s\n", item);
        fflush(stdout);
        if (LIBMTP_Delete_Object(device, id) != 0) {
            printf("Failed to delete file:%s\n", item);
            fflush(stdout);
            dump_errorstack();
            ret = 1;
        } else {
            ret = 0;
        }
    }
    return ret;
}
