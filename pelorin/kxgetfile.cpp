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
    if (device == nullptr) {
        fprintf(stderr, "No MTP device is open.\n");
        return 1;
    }
    printf("Getting %s to %s\n", from_path, to_path);
    fflush(stdout);
    if (LIBMTP_Get_File_To_File(device, id, to_path, progress, nullptr) != 0) {
        printf("\nError getting file from MTP device.\n");
        fflush(stdout);
        LIBMTP_Dump_Errorstack(device);
        LIBMTP_Clear_Errorstack(device);
        return 1;
    }
    return 0;
}
