/*
 * Declares deletion by device path and the console tool's delete command.
 */
#ifndef KXDELFILE_H
#define KXDELFILE_H

#include <libmtp.h>

int delfile_function(const char *path);
void delfile_usage();
LIBMTP_mtpdevice_t *delfile_device(int argc, char **argv);
int delfile_command(int argc, char **argv);

#endif
