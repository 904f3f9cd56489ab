/*
 * Makes text fit for one log line by escaping it byte by byte, and sends finished lines straight
 * to the standard error descriptor.
 */
#include "log.h"

#include <cstdio>
#include <unistd.h>

namespace escl {

std::string escapeForLog(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            // Four characters and the terminator: a newline becomes \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void logLine(const std::string &text)
{
    const std::string line = "pelorin-escl: " + text + "\n";
    // One write per line keeps lines from threads whole.
    size_t done = 0;
    // A partial write is carried on; an error drops the rest.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
}

} // namespace escl
