// The daemon's log: one line per event on standard error (the journal under
// systemd). Whatever a client sent goes through escapeForLog first.
#ifndef PELORIN_ESCL_LOG_H
#define PELORIN_ESCL_LOG_H

#include <string>

namespace escl {

// Printable ASCII stays; quotes, backslashes, control and non-ASCII bytes
// become \xNN, so a line always stays one line and shows what was sent.
std::string escapeForLog(const std::string &text);

// Writes "pelorin-escl: <text>\n" in one write.
void logLine(const std::string &text);

} // namespace escl

#endif
