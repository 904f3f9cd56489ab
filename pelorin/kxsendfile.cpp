/*
 * Uploads one local file to the open device under its own base name. The destination is resolved
 * against the global files and folders, so these must be loaded before the call. The console
 * command only checks its arguments and the locale, then hands over to sendfile_function.
 */
#include "kxsendfile.h"

#include "devicestate.h"
#include "guipause.h"
#include "kxpathutils.h"
#include "kxutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h> // POSIX basename
#include <sys/stat.h>

int sendfile_function(const char *from_path, const char *to_path)
{
    printf("Sending %s to %s\n", from_path, to_path);
    fflush(stdout);

    struct stat sb;
    if (stat(from_path, &sb) == -1) {
        // The fprintf below may change errno, so stat's value is kept for perror.
        const int err = errno;
        fprintf(stderr, "%s: ", from_path);
        errno = err;
        perror("stat");
        return 1;
    }

    const int parent_id = parse_path(to_path, files, folders);
    // A destination that cannot be resolved counts as skipped: the result is 0, and nothing is
    // sent.
    if (parent_id == -1) {
        printf("Parent folder could not be found, skipping\n");
        fflush(stdout);
        return 0;
    }
    if (!requireOpenDevice())
        return 1;

    // The device stores the file under the local path's last component.
    char *pathcopy = strdup(from_path);
    LIBMTP_file_t *genfile = LIBMTP_new_file_t();
    if (pathcopy == nullptr || genfile == nullptr) {
        free(pathcopy);
        LIBMTP_destroy_file_t(genfile);
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    // basename may point into pathcopy, so the name is duplicated before pathcopy is freed.
    // genfile owns the duplicate.
    genfile->filename = strdup(basename(pathcopy));
    free(pathcopy);
    genfile->filesize = static_cast<uint64_t>(sb.st_size);
    genfile->filetype = find_filetype(genfile->filename);
    genfile->parent_id = static_cast<uint32_t>(parent_id);
    // Storage 0 names no particular storage and leaves the choice to the library.
    genfile->storage_id = 0;

    printf("Sending file...\n");
    fflush(stdout);
    const int ret = LIBMTP_Send_File_From_File(device, from_path, genfile, progress, nullptr);

    // The device needs time to take the file in, whatever the upload gave.
    guiPause(5000);

    // The progress line ends in a carriage return; this newline keeps later text from overwriting
    // it.
    printf("\n");
    int result = 0;
    if (ret != 0) {
        printf("Error sending file.\n");
        fflush(stdout);
        dump_errorstack();
        result = 1;
    } else {
        // The library fills in item_id during a successful send.
        printf("New file ID: %u\n", genfile->item_id);
        fflush(stdout);
    }
    LIBMTP_destroy_file_t(genfile);
    return result;
}

// ---------------------------------------------------------------- console tool

#include "kxutil.h"

#include <cstdio>

void sendfile_usage()
{
    fprintf(stderr, "usage: sendfile <local filename> <remote filename>\n");
}

int sendfile_command(int argc, char **argv)
{
    // argv[0] is the command name, so two operands make argc 3.
    if (argc < 3) {
        sendfile_usage();
        return 0;
    }
    checklang();
    return sendfile_function(argv[1], argv[2]);
}
