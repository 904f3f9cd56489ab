#include "kxnewfolder.h"

#include "devicestate.h"
#include "kxpathutils.h"
#include "kxutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h> // POSIX dirname and basename

namespace {

// The library gives 0 when the device refuses the folder. A device may also
// accept a parent it does not have and answer with 0xFFFFFFFF, the handle
// PTP keeps for "no object" (the library hands it on as the new id): no
// folder was made then either.
bool folder_created(uint32_t newid)
{
    return newid != 0 && newid != 0xFFFFFFFFu;
}

} // namespace

int newfolder_function(const char *path)
{
    printf("Creating new folder %s\n", path);
    fflush(stdout);
    if (!requireOpenDevice())
        return 1;
    // dirname and basename may change their argument; the caller's text stays as it is.
    char *parentcopy = strdup(path);
    char *foldercopy = strdup(path);
    if (parentcopy == nullptr || foldercopy == nullptr) {
        free(parentcopy);
        free(foldercopy);
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    const char *parent = dirname(parentcopy);
    char *folder = basename(foldercopy);
    const uint32_t id = static_cast<uint32_t>(parse_path(parent, files, folders));
    // The library reads 0xFFFFFFFF as the root: a missing parent would put
    // the folder somewhere the user did not ask for.
    if (id == 0xFFFFFFFFu) {
        printf("Parent folder could not be found, skipping\n");
        fflush(stdout);
        free(parentcopy);
        free(foldercopy);
        return 1;
    }
    const uint32_t newid = LIBMTP_Create_Folder(device, folder, id, 0);
    int result = 0;
    if (!folder_created(newid)) {
        printf("Folder creation failed.\n");
        fflush(stdout);
        dump_errorstack();
        result = 1;
    } else {
        printf("New folder created with ID: %u\n", newid);
        fflush(stdout);
    }
    free(parentcopy);
    free(foldercopy);
    return result;
}

// ---------------------------------------------------------------- console tool

#include "devicestate.h"

#include <cstdio>
#include <cstdlib>

namespace {

void newfolder_usage()
{
    printf("Usage: newfolder name <parent> <storage>\n");
    printf("  parent = parent folder or 0 to create the new folder in the root dir\n");
    printf("  storage = storage id or 0 to create the new folder on the primary storage\n");
    fflush(stdout);
}

// Leading decimal digits as atol reads them (no digits: 0), cut to 32 bits;
// strtol saturates where atol's overflow would be undefined.
uint32_t leading_number(const char *text)
{
    return static_cast<uint32_t>(strtol(text, nullptr, 10));
}

} // namespace

int newfolder_command(int argc, char **argv)
{
    if (argc != 4) {
        newfolder_usage();
        return 0;
    }
    if (!requireOpenDevice())
        return 1;
    const uint32_t parent = leading_number(argv[2]);
    const uint32_t storage = leading_number(argv[3]);
    const uint32_t newid = LIBMTP_Create_Folder(device, argv[1], parent, storage);
    if (!folder_created(newid)) {
        printf("Folder creation failed.\n");
        fflush(stdout);
        return 1;
    }
    printf("New folder created with ID: %d\n", static_cast<int>(newid));
    fflush(stdout);
    return 0;
}
