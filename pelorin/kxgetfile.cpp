#include "kxgetfile.h"

#include "devicestate.h"
#include "kxpathutils.h"
#include "kxutil.h"

#include <cstdio>

int getfile_function(const char *from_path, const char *to_path)
{
    // The id keeps all 32 bits: ids of 0x80000000 and above are real objects.
    // Only "nothing found" (0, or the not-found value) is skipped.
    const uint32_t id = static_cast<uint32_t>(parse_path(from_path, files, folders));
    if (id == 0 || id == 0xFFFFFFFFu)
        return 0;
    if (!requireOpenDevice())
        return 1;
    printf("Getting %s to %s\n", from_path, to_path);
    fflush(stdout);
    if (LIBMTP_Get_File_To_File(device, id, to_path, progress, nullptr) != 0) {
        printf("\nError getting file from MTP device.\n");
        fflush(stdout);
        dump_errorstack();
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- console tool

#include "devicestate.h"
#include "kxargs.h"
#include "kxutil.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

void getfile_usage()
{
    fprintf(stderr, "getfile [<deviceid>] <fileid/trackid> <filename>\n");
}

LIBMTP_mtpdevice_t *getfile_device(int argc, char **argv)
{
    if (argc == 3 || argc == 4)
        return console_device(argc == 4 ? argv[1] : nullptr);
    getfile_usage();
    return nullptr;
}

namespace {

// A file the download creates gets an ordinary mode; the library's own,
// rwxr----- (less the umask), would mark a picture as a program.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

// Where the library itself writes the target, a file it created is given
// the ordinary mode afterwards; one that was there keeps its own.
int download_in_place(uint32_t id, const char *file)
{
    struct stat st;
    const bool existed = stat(file, &st) == 0;
    const int ret = LIBMTP_Get_File_To_File(device, id, file, progress, nullptr);
    if (ret == 0 && !existed)
        chmod(file, new_file_mode());
    return ret;
}

// The library truncates the local file before it knows whether the object
// exists, and removes it on failure. Downloading into a fresh file beside it
// and renaming that over the target keeps an existing file when the download
// fails. Returns the library's result, or -1 when the local side failed.
int download_keeping_old(uint32_t id, const char *file)
{
    struct stat old;
    const bool exists = lstat(file, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) // a device, a link, a directory: as the library does it
        return download_in_place(id, file);

    std::string temp = std::string(file) + ".part-XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) // e.g. a folder we may not write to: let the library report it
        return download_in_place(id, file);
    // The library keeps the mode of a file that exists.
    fchmod(fd, exists ? (old.st_mode & 07777) : new_file_mode());
    close(fd);

    int ret = LIBMTP_Get_File_To_File(device, id, temp.c_str(), progress, nullptr);
    if (ret == 0 && rename(temp.c_str(), file) != 0) {
        fprintf(stderr, "\n%s: ", file);
        perror("rename");
        ret = -1;
    }
    if (ret != 0)
        unlink(temp.c_str());
    return ret;
}

} // namespace

int getfile_command(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        getfile_usage();
        return 0;
    }
    // With four arguments the first is the device number, already used.
    const int first = argc == 4 ? 2 : 1;
    const char *idtext = argv[first];
    const char *file = argv[first + 1];

    uint32_t id = 0;
    if (!read_decimal_arg(idtext, &id)) {
        fprintf(stderr, "illegal value %s\n", idtext);
        return 1;
    }
    if (id == 0) {
        fprintf(stderr, "bad file/track id %u\n", id);
        return 1;
    }

    if (!requireOpenDevice())
        return 1;

    int ret = 0;
    printf("Getting file/track %d to local file %s\n", static_cast<int>(id), file);
    fflush(stdout);
    if (download_keeping_old(id, file) != 0) {
        printf("\nError getting file from MTP device.\n");
        ret = 1;
    }
    printf("\n");
    fflush(stdout);
    return ret;
}
