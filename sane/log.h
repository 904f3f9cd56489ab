#ifndef PELORIN_SANE_LOG_H
#define PELORIN_SANE_LOG_H

#include <cstdio>
#include <string>

namespace pelorin_sane {

// Diagnostics go to standard error, and only as far as SANE_DEBUG_PELORIN
// asks for them (1 faults, 2 the steps of a scan, 3 the MTP library's own
// messages, 4 every call). Standard output is never written: front ends
// such as scanimage write the image there.
int debugLevel();
void debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// For tests: every message, whatever the level, is also handed to this
// function in the thread that says it, before that thread goes on.
using DebugListener = void (*)(const char *message);
void setDebugListener(DebugListener listener);

// In the scan's helper process: every message said at or under the level
// goes to this descriptor as a line "<level> <text>" instead.
void setDebugSink(int fd);
// While the MTP library's streams are caught: where messages still go.
void keepDiagnosticsIn(FILE *stream);

} // namespace pelorin_sane

#endif
