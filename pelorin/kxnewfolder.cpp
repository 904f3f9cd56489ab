#include "kxnewfolder.h"

// Filled in with its issue.

// ---------------------------------------------------------------- console tool

#include "devicestate.h"

#include <cstdio>
#include <cstdlib>

namespace {

void newfolder_usage()
{
    printf("Usage: newfolder name <parent> <storage>\n");
    printf("  parent = parent folder or 0 to create the new folder in the root dir\n");
    printf("  storage = storage id or 0 to create the new folder on the primary storage\n");
    fflush(stdout);
}

// Leading decimal digits as atol reads them (no digits: 0), cut to 32 bits;
// strtol saturates where atol's overflow would be undefined.
uint32_t leading_number(const char *text)
{
    return static_cast<uint32_t>(strtol(text, nullptr, 10));
}

} // namespace

int newfolder_command(int argc, char **argv)
{
    if (argc != 4) {
        newfolder_usage();
        return 0;
    }
    const uint32_t parent = leading_number(argv[2]);
    const uint32_t storage = leading_number(argv[3]);
    const uint32_t newid = LIBMTP_Create_Folder(device, argv[1], parent, storage);
    if (newid == 0) {
        printf("Folder creation failed.\n");
        fflush(stdout);
        return 1;
    }
    printf("New folder created with ID: %d\n", static_cast<int>(newid));
    fflush(stdout);
    return 0;
}
