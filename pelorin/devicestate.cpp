#include "devicestate.h"

#include <cstdio>

bool requireOpenDevice()
{
    if (device != nullptr)
        return true;
    fprintf(stderr, "No MTP device is open.\n");
    return false;
}

void dropDeviceLists()
{
    LIBMTP_destroy_folder_t(folders); // frees the whole tree from its head
    folders = nullptr;
    // The library frees one file record per call.
    while (files) {
        LIBMTP_file_t *next = files->next;
        LIBMTP_destroy_file_t(files);
        files = next;
    }
}

void releaseOpenDevice()
{
    dropDeviceLists();
    if (device)
        LIBMTP_Release_Device(device);
    device = nullptr;
}
