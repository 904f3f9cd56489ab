#include "kxsendtr.h"

// Filled in with its issue.
