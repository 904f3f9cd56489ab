#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <string>
#include <vector>
#include <QStringList>

namespace testutil {

// Exit status of a test program that skipped a test (ctest's SKIP_RETURN_CODE).
constexpr int kSkippedExitCode = 77;

// True when the test command declares that it provides `what` ("display",
// "root") in PELORIN_TEST_PROVIDES (a comma-separated list): a test must then
// fail instead of skipping for want of it.
bool provided(const char *what);

struct ProcResult
{
    bool finished = false; // false: timed out and killed, or did not start
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program and collects its output. With argv0 set, the program sees
// that text as its own name (through bash's exec -a).
ProcResult run(const QString &program, const QStringList &args,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               const QByteArray &input = QByteArray(), int timeoutMs = 30000,
               const QString &argv0 = QString());

// Captures what this process writes to its standard output and error
// (file descriptors 1 and 2, so printf and library output are both caught).
class StdCapture
{
public:
    StdCapture();
    ~StdCapture();
    // Ends the capture; afterwards out() and err() hold what was written.
    void stop();
    const QByteArray &out() const { return m_out; }
    const QByteArray &err() const { return m_err; }

private:
    int m_savedOut = -1;
    int m_savedErr = -1;
    QString m_outPath;
    QString m_errPath;
    QByteArray m_out;
    QByteArray m_err;
    bool m_active = false;
};

// Resident memory of this process in kB (0 when it cannot be read).
long residentKb();

// How memory moves over a run: samples taken at rest after each step of
// work. A leak shows as growth per step (the least-squares slope); the
// allocator's noise as the samples' scatter around that line. One sample
// against another would mistake the noise for either.
struct Growth
{
    double perStep = 0;  // kB per step
    double scatter = 0;  // kB, the largest distance of a sample from the line
    std::string text;    // the samples and both figures, for the test's output
};
Growth growthOf(const std::vector<long> &samplesKb);

// An X server of the test's own (Xvfb, on a display number it picks
// itself): on one shared by the suite, another test's window can cover a
// window that a click is aimed at, or take the focus from a key.
class XServer
{
public:
    // Starts the server, its messages going to logFile, and waits until it
    // answers; display() is empty when it does not.
    explicit XServer(const QString &logFile);
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    // ":N", or empty.
    const QString &display() const { return m_display; }
    // Whether it is running, and what it said, for a failure's message.
    QString describe() const;

private:
    QProcess m_server;
    QString m_log;
    QString m_display;
};

// Whole content of a file, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

} // namespace testutil

// Readable texts in test failure messages.
#include <ostream>
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << '"' << bytes.toStdString() << '"';
}

#endif
