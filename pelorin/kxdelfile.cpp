#include "kxdelfile.h"

// Filled in with its issue.
