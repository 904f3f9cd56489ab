/*
 * Helps tests from the process side: it fits a line to memory samples, runs child programs under a
 * time limit, diverts descriptors 1 and 2 into temporary files, and ties an Xvfb server to an
 * object's lifetime. Failures come back as plain values (zero, an empty array, a default
 * ProcResult, an empty display), so the caller has to check them. XServer probes its server
 * through run(), and both it and StdCapture read their files back through readFile(). A capture
 * diverts the whole process, other threads included.
 */
#include "testutil.h"

#include <cmath>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>

#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace testutil {

long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        // The second field counts resident pages, not bytes: 500 pages of 4096 bytes give 500 * 4
        // = 2000 kB.
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Growth growthOf(const std::vector<long> &samples)
{
    Growth g;
    const size_t n = samples.size();
    // One sample has no slope (sxx would be 0 and divide by zero), so the figures stay 0 and the
    // text empty.
    if (n < 2)
        return g;
    double meanX = 0, meanY = 0;
    for (size_t i = 0; i < n; ++i) {
        meanX += double(i);
        meanY += double(samples[i]);
    }
    meanX /= double(n);
    meanY /= double(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (double(i) - meanX) * (double(samples[i]) - meanY);
        sxx += (double(i) - meanX) * (double(i) - meanX);
    }
    // Samples 100, 104, 102 have means 1 and 102, sxy 2 and sxx 2, so the slope is 1. The line
    // runs 101, 102, 103 and the scatter is 2, from the middle sample.
    g.perStep = sxy / sxx;
    for (size_t i = 0; i < n; ++i)
        g.scatter = std::max(g.scatter, std::fabs(double(samples[i]) - (meanY + g.perStep * (double(i) - meanX))));
    g.text = "samples (kB):";
    for (long v : samples)
        g.text += " " + std::to_string(v);
    // The casts drop fractions: a growth of 0.9 prints as 0, while perStep keeps it.
    g.text += "; growth " + std::to_string(long(g.perStep)) + " kB a step, scatter " + std::to_string(long(g.scatter)) +
              " kB";
    return g;
}

bool provided(const char *what)
{
    const QByteArrayList list = qgetenv("PELORIN_TEST_PROVIDES").split(',');
    return list.contains(QByteArray(what));
}

ProcResult run(const QString &program, const QStringList &args, const QProcessEnvironment &env,
               const QByteArray &input, int timeoutMs, const QString &argv0)
{
    ProcResult result;
    QProcess proc;
    proc.setProcessEnvironment(env);
    if (argv0.isEmpty()) {
        proc.setProgram(program);
        proc.setArguments(args);
    } else {
        // "$0" is the program, "$@" its arguments: nothing is read as shell syntax.
        QStringList shellArgs{"-c", "p=\"$0\"; n=\"$1\"; shift 2; exec -a \"$n\" \"$p\" \"$@\"",
                              program, argv0};
        shellArgs += args;
        proc.setProgram("/bin/bash");
        proc.setArguments(shellArgs);
    }
    proc.start();
    if (!proc.waitForStarted(timeoutMs))
        return result;
    if (!input.isEmpty())
        proc.write(input);
    // Gives the program end of input once the data is written; one that reads to the end would
    // otherwise wait until the timeout.
    proc.closeWriteChannel();
    // The limit counts afresh here, after the wait for the start. On a timeout the output so far
    // is kept, with exitCode still -1.
    if (!proc.waitForFinished(timeoutMs)) {
        proc.kill();
        proc.waitForFinished(5000);
        result.out = proc.readAllStandardOutput();
        result.err = proc.readAllStandardError();
        return result;
    }
    // A program that crashed counts as not finished too, and its exit code then means nothing.
    result.finished = proc.exitStatus() == QProcess::NormalExit;
    result.exitCode = proc.exitCode();
    result.out = proc.readAllStandardOutput();
    result.err = proc.readAllStandardError();
    return result;
}

namespace {
QString makeTemp()
{
    QTemporaryFile tmp(QDir::tempPath() + "/pelorin-capture-XXXXXX");
    // The file must outlast this object, since only its name is returned; StdCapture::stop()
    // removes it.
    tmp.setAutoRemove(false);
    tmp.open();
    return tmp.fileName();
}

int redirect(int fd, const QString &path)
{
    // Text buffered before the capture belongs to the old destination; unflushed, it would land in
    // the file.
    fflush(fd == 1 ? stdout : stderr);
    const int saved = dup(fd);
    const int target = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC);
    dup2(target, fd);
    ::close(target);
    return saved;
}

void restore(int fd, int saved)
{
    // Flushed while the descriptor still points at the file, or the last buffered text would miss
    // the capture.
    fflush(fd == 1 ? stdout : stderr);
    dup2(saved, fd);
    ::close(saved);
}
} // namespace

StdCapture::StdCapture()
    : m_outPath(makeTemp()), m_errPath(makeTemp()), m_active(true)
{
    m_savedOut = redirect(1, m_outPath);
    m_savedErr = redirect(2, m_errPath);
}

StdCapture::~StdCapture()
{
    stop();
}

void StdCapture::stop()
{
    // The destructor calls this again after an explicit stop(); the saved descriptors are closed
    // by then and the texts must stay.
    if (!m_active)
        return;
    m_active = false;
    restore(1, m_savedOut);
    restore(2, m_savedErr);
    m_out = readFile(m_outPath);
    m_err = readFile(m_errPath);
    QFile::remove(m_outPath);
    QFile::remove(m_errPath);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

XServer::XServer(const QString &logFile) : m_log(logFile)
{
    // Its messages go to a file: a pipe nobody reads would stop it once full.
    m_server.setStandardErrorFile(logFile);
    m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!m_server.waitForStarted() || !m_server.waitForReadyRead(20000))
        return;
    // With -displayfd 1 the server writes its chosen number to standard output: "99" and a newline
    // become ":99".
    const QString display = ":" + QString::fromLatin1(m_server.readLine().trimmed());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.remove("XAUTHORITY");
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && m_server.state() == QProcess::Running) {
        // The number alone does not prove that clients are served, so a real one must succeed
        // before m_display is set. If xdotool cannot start, exitCode stays -1 and the display
        // stays empty.
        if (run("xdotool", {"getdisplaygeometry"}, env, {}, 5000).exitCode == 0) {
            m_display = display;
            return;
        }
        QThread::msleep(100);
    }
}

XServer::~XServer()
{
    // Asked to end, so that it removes its lock and socket files.
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(2000);
    }
}

QString XServer::describe() const
{
    return QStringLiteral("the X server %1 (%2) said:\n%3")
        .arg(m_display.isEmpty() ? QStringLiteral("(no display)") : m_display,
             m_server.state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"),
             QString::fromLocal8Bit(readFile(m_log).right(4000)));
}

} // namespace testutil
