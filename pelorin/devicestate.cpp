/*
 * Guards and tears down the shared device state: lists first, then the device, with each pointer
 * nulled so that later calls find null, not freed memory.
 */
#include "devicestate.h"

#include "scanprotocol.h"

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
    scanprotocol::destroyFileList(files);
    files = nullptr;
}

void releaseOpenDevice()
{
    dropDeviceLists();
    if (device)
        LIBMTP_Release_Device(device);
    device = nullptr;
}
