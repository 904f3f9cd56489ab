#ifndef DEVICESTATE_H
#define DEVICESTATE_H

#include <libmtp.h>

// The open-device state, shared by the device link and the MTP routines.
// Each program's entry point defines these three; they are complete (and the
// device may be touched) only when all three are set.
extern LIBMTP_mtpdevice_t *device;
extern LIBMTP_folder_t *folders;
extern LIBMTP_file_t *files;

// True when a device is open; otherwise standard error says so. The routines
// ask before their first library call, which a null device would crash.
bool requireOpenDevice();
// Frees the folder tree and the file listing and empties both.
void dropDeviceLists();
// The same, then releases the open device: the state is empty afterwards.
void releaseOpenDevice();

#endif
