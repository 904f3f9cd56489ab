#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pelorin_sane {

int debugLevel()
{
    static const int level = [] {
        const char *text = std::getenv("SANE_DEBUG_PELORIN");
        return text ? std::atoi(text) : 0;
    }();
    return level;
}

namespace {

// Standard error while a QuietMtp scope has replaced it.
std::atomic<FILE *> realStderr{nullptr};

FILE *diagnostics()
{
    FILE *real = realStderr.load();
    return real ? real : stderr;
}

std::atomic<DebugListener> listener{nullptr};

} // namespace

void setDebugListener(DebugListener l)
{
    listener = l;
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
    FILE *to = diagnostics();
    va_list args;
    va_start(args, format);
    std::fprintf(to, "[pelorin] ");
    std::vfprintf(to, format, args);
    std::fputc('\n', to);
    va_end(args);
}

namespace {

std::mutex &quietMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A stream in memory, or one that throws its text away when there is no
// memory for that.
struct Sink
{
    char *text = nullptr;
    size_t size = 0;
    FILE *file = nullptr;

    Sink()
    {
        file = open_memstream(&text, &size);
        if (!file)
            file = std::fopen("/dev/null", "w");
    }
    std::string contents()
    {
        if (file)
            std::fflush(file);
        return text ? std::string(text, size) : std::string();
    }
    ~Sink()
    {
        if (file)
            std::fclose(file);
        std::free(text);
    }
};

void passOn(const char *what, const std::string &text)
{
    if (text.empty() || debugLevel() < 3)
        return;
    std::string said = text;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    debug(3, "libmtp %s: %s", what, said.c_str());
}

} // namespace

struct QuietMtp::Capture
{
    std::unique_lock<std::mutex> lock{quietMutex()};
    Sink out;
    Sink err;
    FILE *realOut = stdout;
    FILE *realErr = stderr;
};

QuietMtp::QuietMtp()
    : m_capture(new Capture)
{
    // The C library reads these variables at every call, so the MTP
    // library's printf and perror land in memory.
    realStderr = m_capture->realErr;
    if (m_capture->out.file)
        stdout = m_capture->out.file;
    if (m_capture->err.file)
        stderr = m_capture->err.file;
}

QuietMtp::~QuietMtp()
{
    stdout = m_capture->realOut;
    stderr = m_capture->realErr;
    realStderr = nullptr;
    passOn("output", m_capture->out.contents());
    passOn("errors", m_capture->err.contents());
    delete m_capture;
}

std::string QuietMtp::errors()
{
    return m_capture->err.contents();
}

} // namespace pelorin_sane
