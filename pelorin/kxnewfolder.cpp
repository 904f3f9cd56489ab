#include "kxnewfolder.h"

// Filled in with its issue.
