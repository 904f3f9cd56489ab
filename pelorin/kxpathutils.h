#ifndef KXPATHUTILS_H
#define KXPATHUTILS_H

#include <libmtp.h>
#include <cstdint>

// Resolve device references against a folder tree and a flat file listing.
uint32_t lookup_folder_id(LIBMTP_folder_t *folder, const char *path, const char *parent);
int parse_path(const char *path, LIBMTP_file_t *files, LIBMTP_folder_t *folders);

#endif
