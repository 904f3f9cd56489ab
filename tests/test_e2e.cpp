// End to end in real time: the real executable, staged with the simulated
// printer-scanner's libmtp.so.9 in the lib/ beside it, under an X server.
// A click on the start button must end in a saved grey JPEG at half size.
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

QByteArray sh(const QString &command)
{
    return testutil::run("/bin/bash", {"-c", command}, QProcessEnvironment::systemEnvironment(), {}, 20000)
        .out.trimmed();
}

// The first visible window of the process with exactly this title, or "".
// Titles are compared here: xdotool's own name pattern does not handle
// Chinese titles.
QByteArray waitForWindow(qint64 pid, const QString &title, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const QList<QByteArray> ids =
            sh(QString("xdotool search --onlyvisible --pid %1 --name . 2>/dev/null").arg(pid)).split('\n');
        for (const QByteArray &id : ids) {
            if (!id.isEmpty() && QString::fromUtf8(sh("xdotool getwindowname " + id)) == title)
                return id;
        }
        QThread::msleep(250);
    }
    return QByteArray();
}

void click(const QByteArray &window, int x, int y)
{
    sh(QString("xdotool mousemove --window %1 %2 %3 click 1").arg(QString(window)).arg(x).arg(y));
}

TEST(EndToEnd, StartButtonSavesAGreyHalfSizeJpeg)
{
    if (qgetenv("DISPLAY").isEmpty())
        GTEST_SKIP() << "needs an X server (the test command runs the suite under xvfb-run)";

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString stage = tmp.filePath("pelorin");
    const QString home = tmp.filePath("home");
    ASSERT_TRUE(QDir().mkpath(stage + "/lib"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QFile::copy(PELORIN_EXE, stage + "/pelorin"));
    ASSERT_TRUE(QFile::copy(PELORIN_SIM_LIB, stage + "/lib/libmtp.so.9"));
    // A control script that says what it did, as the installed one does.
    ASSERT_TRUE(testutil::writeFile(stage + "/getctrl.sh", "#!/bin/bash\necho prepared\n"));
    QFile::setPermissions(stage + "/getctrl.sh", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("HOME", home);
    env.insert("PELORIN_MTPSIM_SCENARIO", PELORIN_DEMO_SCENARIO);
    env.insert("PELORIN_MTPSIM_LOG", tmp.filePath("calls.log"));
    // In the sanitizer build, LeakSanitizer's own tracer crashes at the exit
    // of this multi-threaded X client; leaks are checked in process by the
    // workflow tests instead.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(stage + "/pelorin", QStringList());
    ASSERT_TRUE(app.waitForStarted());

    const QByteArray window = waitForWindow(app.processId(), "Pelorin", 20000);
    ASSERT_FALSE(window.isEmpty()) << "the main window did not appear";

    // The start button sits at 620,570 (131 x 51) below a menu bar of 0 to
    // 28 pixels; y = 609 hits it either way.
    QElapsedTimer run;
    run.start();
    click(window, 620 + 65, 609);

    // Black-and-white: 5 s after the upload, 24 one-second frames, then
    // three frames and 6 s before the first fetch: about 38 s in all.
    const QByteArray box = waitForWindow(app.processId(), "系统提示", 120000);
    const qint64 elapsed = run.elapsed();
    ASSERT_FALSE(box.isEmpty()) << "no result box; console:\n" << app.readAllStandardOutput().constData();
    EXPECT_GE(elapsed, 38000) << "the fixed waits were not waited";

    // Answer the box (its OK button is the default) and press the exit
    // button; both are retried, since under load a key or click may land
    // before the window takes it.
    QElapsedTimer answer;
    answer.start();
    while (!waitForWindow(app.processId(), "系统提示", 500).isEmpty() && answer.elapsed() < 20000)
        sh("xdotool windowfocus --sync " + box + " key Return");
    while (app.state() != QProcess::NotRunning && answer.elapsed() < 40000) {
        click(window, 810 + 65, 609);
        app.waitForFinished(1000);
    }
    ASSERT_EQ(app.state(), QProcess::NotRunning) << "the exit button did not end the program";
    const QByteArray console = app.readAllStandardOutput();
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();

    for (const char *line : {"The location of getctrl.sh : \n", "The result of getctrl.sh is \nprepared\n",
                             "Listing raw device(s)\n", "   Found 1 device(s):\n",
                             "   (null): (null) (2a5c:6200) @ bus ", "Sending file...\n", "New file ID: ",
                             "data/01.jpg\n"})
        EXPECT_TRUE(console.contains(line)) << "missing: " << line << "\nconsole:\n" << console.constData();

    const QStringList saved = QDir(home).entryList({"PelorinPic_*"}, QDir::Files);
    ASSERT_EQ(saved.size(), 1) << console.constData();
    EXPECT_TRUE(QRegularExpression("^PelorinPic_\\d{14}\\.jpeg$").match(saved[0]).hasMatch());
    QImageReader reader(QDir(home).filePath(saved[0]));
    EXPECT_EQ(reader.format(), "jpeg");
    const QImage picture = reader.read();
    EXPECT_EQ(picture.size(), QSize(420, 594).scaled(210, 297, Qt::KeepAspectRatio));
    EXPECT_TRUE(picture.allGray());

    // The device received the black-and-white control text in /scan.
    const QByteArray calls = testutil::readFile(tmp.filePath("calls.log"));
    EXPECT_TRUE(calls.contains("filename=\"scanStart.txt\"")) << calls.constData();
}

} // namespace
