#include "quietmtp.h"

#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pelorin_sane {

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
    keepDiagnosticsIn(m_capture->realErr);
    // The C library reads these variables at every call, so the MTP
    // library's printf and perror land in memory.
    if (m_capture->out.file)
        stdout = m_capture->out.file;
    if (m_capture->err.file)
        stderr = m_capture->err.file;
}

QuietMtp::~QuietMtp()
{
    stdout = m_capture->realOut;
    stderr = m_capture->realErr;
    keepDiagnosticsIn(nullptr);
    passOn("output", m_capture->out.contents());
    passOn("errors", m_capture->err.contents());
    delete m_capture;
}

std::string QuietMtp::errors()
{
    return m_capture->err.contents();
}

} // namespace pelorin_sane
