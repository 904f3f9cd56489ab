#ifndef KXFILES_H
#define KXFILES_H

#include <libmtp.h>

// Lists the open device's folders and files, one line each, sorted by path:
// id, parent id, size ("-" for a folder) and full device path, separated by
// tabs. Reads the folder tree and file listing of the open-device state and
// changes nothing on the device.
int files_function();
void files_usage();
LIBMTP_mtpdevice_t *files_device(int argc, char **argv);
int files_command(int argc, char **argv);

#endif
