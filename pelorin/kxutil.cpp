#include "kxutil.h"

// Filled in with its issue.
