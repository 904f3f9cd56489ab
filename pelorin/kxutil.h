#ifndef KXUTIL_H
#define KXUTIL_H

#include <libmtp.h>
#include <cstdint>

// Transfer progress line, handed to the MTP library as its callback.
int progress(uint64_t const sent, uint64_t const total, void const *const data);
// The library's file type for a file name, by its extension.
LIBMTP_filetype_t find_filetype(const char *filename);
// Warn when the console's locale is not UTF-8.
void checklang();
// After a failed library call: reports the open device's error stack, then
// empties it so that the next failure starts afresh.
void dump_errorstack();
// The device a console tool works on: the first detected device, or the one
// the text numbers (null when the text is no device number, or when another
// program holds that printer). The printer's lock is kept until the tool ends.
LIBMTP_mtpdevice_t *console_device(const char *number);
// True when console_device left the device alone because another program
// holds it.
bool console_device_held_elsewhere();
// What the last console_device call found: the number it looked for and how
// many MTP devices were attached (-1 when detection itself failed).
struct ConsoleDetection
{
    int wanted = 0;
    int attached = -1;
};
ConsoleDetection console_device_detection();

#endif
