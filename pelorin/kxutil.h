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

#endif
