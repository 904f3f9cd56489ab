/*
 * Declares the track upload, its console command, usage text and option letters.
 */
#ifndef KXSENDTR_H
#define KXSENDTR_H

#include <cstdint>

// A null tag text or a zero track number, length or year means absent.
int sendtrack_function(const char *from_path, const char *to_path, const char *partist,
                       const char *palbumartist, const char *ptitle, const char *pgenre,
                       const char *palbum, const char *pcomposer, uint16_t tracknum,
                       uint16_t length, uint16_t year, uint32_t storageid, uint16_t quiet);
void sendtrack_usage();
int sendtrack_command(int argc, char **argv);
// The option letters of sendtrack_command, for getopt.
extern const char sendtrack_options[];

#endif
