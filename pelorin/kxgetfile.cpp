#include "kxgetfile.h"

// Filled in with its issue.
