// The folder where finished pages wait for their clients. Each service
// makes its own, named after the process that made it, so that a later one
// can take away what a killed one left.
#ifndef PELORIN_ESCL_SPOOL_H
#define PELORIN_ESCL_SPOOL_H

#include <string>

namespace escl {

// Makes "<base>/pelorin-escl.<pid>-<start time>.XXXXXX" for this
// process; empty with a message on failure.
std::string makeSpool(const std::string &base, std::string &error);

// Removes the spool folders in base of services of this user that no
// longer run, with the pages in them; returns how many.
int removeLeftovers(const std::string &base);

// Removes a spool folder and the files in it; false when something stayed.
bool removeSpool(const std::string &dir);

} // namespace escl

#endif
