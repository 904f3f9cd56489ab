#ifndef PELORIN_SANE_QUIETMTP_H
#define PELORIN_SANE_QUIETMTP_H

#include <string>

namespace pelorin_sane {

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
