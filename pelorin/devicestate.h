#ifndef DEVICESTATE_H
#define DEVICESTATE_H

#include <libmtp.h>

// The open-device state, shared by the device link and the MTP routines.
// Each program's entry point defines these three; they are complete (and the
// device may be touched) only when all three are set.
extern LIBMTP_mtpdevice_t *device;
extern LIBMTP_folder_t *folders;
extern LIBMTP_file_t *files;

// Frees the folder tree and the file listing and empties both.
void dropDeviceLists();
// The same, then releases the open device: the state is empty afterwards.
void releaseOpenDevice();

#endif
