#include "kxsendfile.h"

// Filled in with its issue.
