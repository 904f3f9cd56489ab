/*
 * Sends each diagnostic to a listener, which hears it at every level, and then to one output,
 * which gets it only at or under the level set in the environment. A descriptor set as the sink
 * takes the place of the stream. The three settings are atomics, so one thread may change them
 * while others are in debug().
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace pelorin_sane {

int debugLevel()
{
    // Read once, at the first call: a later change of the variable has no effect. Unset, or text
    // that is no number, gives 0.
    static const int level = [] {
        const char *text = std::getenv("SANE_DEBUG_PELORIN");
        return text ? std::atoi(text) : 0;
    }();
    return level;
}

namespace {

std::atomic<int> sink{-1};
// Standard error while a QuietMtp scope has replaced it.
std::atomic<FILE *> realStderr{nullptr};

std::atomic<DebugListener> listener{nullptr};

} // namespace

void setDebugListener(DebugListener l)
{
    listener = l;
}

void setDebugSink(int fd)
{
    sink = fd;
}

void keepDiagnosticsIn(FILE *stream)
{
    realStderr = stream;
}

void debug(int level, const char *format, ...)
{
    const DebugListener heard = listener.load();
    if (heard) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        heard(text);
    }
    if (level > debugLevel())
        return;
    const int to = sink.load();
    if (to >= 0) {
        // One line, written at once: "<level> <text>".
        char line[600];
        va_list args;
        va_start(args, format);
        const int head = std::snprintf(line, sizeof line, "%d ", level);
        int n = head + std::vsnprintf(line + head, sizeof line - head - 1, format, args);
        va_end(args);
        // vsnprintf returns the length the text would have had, even when it was cut. Held to 598,
        // n leaves room for the line break at the last index but one.
        if (n > int(sizeof line) - 2)
            n = int(sizeof line) - 2;
        // The reader takes one line as one message, so breaks inside the text become spaces.
        for (int i = head; i < n; ++i)
            if (line[i] == '\n')
                line[i] = ' ';
        line[n++] = '\n';
        const ssize_t written = ::write(to, line, size_t(n));
        (void)written;
        return;
    }
    FILE *real = realStderr.load();
    FILE *out = real ? real : stderr;
    va_list args;
    va_start(args, format);
    std::fprintf(out, "[pelorin] ");
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
    va_end(args);
}

} // namespace pelorin_sane
