#ifndef PELORIN_SANE_LOG_H
#define PELORIN_SANE_LOG_H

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

// Runs the MTP library's calls of one scope with its standard output and
// error caught in memory: the library prints to both. What it printed is
// passed on as level-3 diagnostics when the scope ends. One scope at a time
// in the process; other threads printing meanwhile lose that text, so it is
// kept to the calls that print (detection, opening and listing, release,
// initialisation), never a transfer, which only reports on the error stack.
class QuietMtp
{
public:
    QuietMtp();
    ~QuietMtp();
    QuietMtp(const QuietMtp &) = delete;
    QuietMtp &operator=(const QuietMtp &) = delete;

    // What the library wrote to standard error so far.
    std::string errors();

private:
    struct Capture;
    Capture *m_capture;
};

} // namespace pelorin_sane

#endif
