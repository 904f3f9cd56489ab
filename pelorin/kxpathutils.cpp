#include "kxpathutils.h"

// Filled in with its issue.
