// The real executable in a real window: size, title, and the exit button
// ending the process with status 0.
#include "testutil.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

QByteArray sh(const QString &command)
{
    const auto r = testutil::run("/bin/bash", {"-c", command}, QProcessEnvironment::systemEnvironment(),
                                 {}, 10000);
    return r.out.trimmed();
}

TEST(RealWindow, FixedSizeTitleAndExitButton)
{
    // An X server of its own: the click goes to a place on the screen, where
    // another test's window could lie.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    testutil::XServer x(tmp.filePath("xserver.log"));
    if (x.display().isEmpty()) {
        ASSERT_FALSE(testutil::provided("display")) << "the test command provides Xvfb, yet "
                                                    << x.describe().toStdString();
        GTEST_SKIP() << "needs Xvfb (package xvfb)";
    }
    qputenv("DISPLAY", x.display().toLocal8Bit());
    qunsetenv("XAUTHORITY");

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    // In the sanitizer build, the X client's exit now and then reports a few
    // bytes of a toolkit plugin already unloaded, which no suppression can
    // name; leaks are checked in process by the window and workflow tests.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    app.setProcessEnvironment(env);
    app.start(PELORIN_EXE, QStringList());
    ASSERT_TRUE(app.waitForStarted());

    QByteArray window;
    QElapsedTimer clock;
    clock.start();
    while (window.isEmpty() && clock.elapsed() < 20000) {
        window = sh(QString("xdotool search --all --sync --onlyvisible --pid %1 --name '^Pelorin$' 2>/dev/null | head -1")
                        .arg(app.processId()));
        if (window.isEmpty())
            QThread::msleep(200);
    }
    ASSERT_FALSE(window.isEmpty()) << "no window titled Pelorin appeared";

    const QByteArray info = sh("xwininfo -id " + window);
    const auto width = QRegularExpression("Width: (\\d+)").match(info).captured(1).toInt();
    const auto height = QRegularExpression("Height: (\\d+)").match(info).captured(1).toInt();
    EXPECT_EQ(width, 970);
    EXPECT_EQ(height, 710);

    // A screenshot for a person to look at when the test runs by hand.
    if (!qgetenv("PELORIN_SCREENSHOT").isEmpty())
        sh("xwd -silent -id " + window + " | convert xwd:- " + qgetenv("PELORIN_SCREENSHOT"));

    // The exit button sits at 810,570 (131 x 51) in the central widget, which
    // lies below the menu bar; the empty bar takes 0 to 28 pixels depending on
    // the style, and y = 609 hits the button either way.
    sh(QString("xdotool windowraise %1 mousemove --window %1 %2 %3 click 1").arg(QString(window)).arg(810 + 65).arg(609));
    ASSERT_TRUE(app.waitForFinished(10000)) << "the exit button did not end the program";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().constData();
}

} // namespace
