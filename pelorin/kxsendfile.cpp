#include "kxsendfile.h"

// Filled in with its issue.

// ---------------------------------------------------------------- console tool

#include "kxutil.h"

#include <cstdio>

void sendfile_usage()
{
    fprintf(stderr, "usage: sendfile <local filename> <remote filename>\n");
}

int sendfile_command(int argc, char **argv)
{
    if (argc < 3) {
        sendfile_usage();
        return 0;
    }
    checklang();
    return sendfile_function(argv[1], argv[2]);
}
