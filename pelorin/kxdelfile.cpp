#include "kxdelfile.h"

#include "devicestate.h"
#include "kxpathutils.h"

#include <cstdio>

int delfile_function(const char *path)
{
    const uint32_t id = static_cast<uint32_t>(parse_path(path, files, folders));
    if (id == 0 || id == 0xFFFFFFFFu)
        return 0;
    if (device == nullptr) {
        fprintf(stderr, "No MTP device is open.\n");
        return 1;
    }
    printf("Deleting %s which has item_id:%u\n", path, id);
    fflush(stdout);
    if (LIBMTP_Delete_Object(device, id) != 0) {
        LIBMTP_Dump_Errorstack(device);
        LIBMTP_Clear_Errorstack(device);
        printf("Failed to remove file\n");
        fflush(stdout);
        return 1;
    }
    return 0;
}
