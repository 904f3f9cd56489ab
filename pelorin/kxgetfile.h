/*
 * Declares download by device path and the console tool's download by id.
 */
#ifndef KXGETFILE_H
#define KXGETFILE_H

#include <libmtp.h>

int getfile_function(const char *from_path, const char *to_path);
void getfile_usage();
LIBMTP_mtpdevice_t *getfile_device(int argc, char **argv);
int getfile_command(int argc, char **argv);

#endif
