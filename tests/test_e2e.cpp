// End to end in real time: the real executable under an X server, against
// the simulated printer-scanner (its libmtp.so.9 in the lib/ beside the
// program) or, built with PELORIN_E2E_USB, against the emulated USB
// printer-scanner through the real MTP library. A click on the start button
// must end in a saved grey JPEG at half the size of the page the device
// leaves for the black-and-white control text.
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef PELORIN_E2E_USB
#include "usbmtp.h"
#endif

namespace {

// The device's pages: both colourful, of different sizes, so that the saved
// file's size shows which control text went and its greyness which colour
// mode the converter got.
struct Pages
{
    QString grey;   // left for "111"
    QString colour; // left for "121"
};

Pages writePages(const QTemporaryDir &tmp)
{
    auto page = [](const QSize &size, const QString &path) {
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixel(x, y, qRgb(x % 256, 40 + y % 160, 200));
        EXPECT_TRUE(image.save(path, "JPEG", 95));
    };
    const Pages pages{tmp.filePath("page111.jpg"), tmp.filePath("page121.jpg")};
    page(QSize(420, 300), pages.grey);
    page(QSize(600, 440), pages.colour);
    return pages;
}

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
            sh(QString("xdotool search --all --onlyvisible --pid %1 --name . 2>/dev/null").arg(pid)).split('\n');
        for (const QByteArray &id : ids) {
            if (!id.isEmpty() && QString::fromUtf8(sh("xdotool getwindowname " + id)) == title)
                return id;
        }
        QThread::msleep(250);
    }
    return QByteArray();
}

// The window is raised first: the click lands on whatever is on top there,
// and other tests' windows share the X server.
void click(const QByteArray &window, int x, int y)
{
    sh(QString("xdotool windowraise %1 mousemove --window %1 %2 %3 click 1").arg(QString(window)).arg(x).arg(y));
}

// Stages a copy of the program in <tmp>/pelorin (empty lib/ unless a
// library is given, a control script that reports itself), clicks start,
// answers the result box, leaves through the exit button and checks the
// saved picture against the device's page.
void scanEndToEnd(const QTemporaryDir &tmp, QProcessEnvironment env, const QString &privateMtpLib,
                  const QString &devicePage)
{
    const QString stage = tmp.filePath("pelorin");
    const QString home = tmp.filePath("home");
    ASSERT_TRUE(QDir().mkpath(stage + "/lib"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QFile::copy(PELORIN_EXE, stage + "/pelorin"));
    if (!privateMtpLib.isEmpty()) {
        ASSERT_TRUE(QFile::copy(privateMtpLib, stage + "/lib/libmtp.so.9"));
    }
    ASSERT_TRUE(testutil::writeFile(stage + "/getctrl.sh", "#!/bin/bash\necho prepared\n"));
    QFile::setPermissions(stage + "/getctrl.sh", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    env.remove("QT_QPA_PLATFORM");
    env.insert("HOME", home);
    // In the sanitizer build, LeakSanitizer's own tracer crashes at the exit
    // of this multi-threaded X client; leaks are checked in process by the
    // workflow tests instead.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");

    // The program's work folder has a fixed name in /tmp. With root the
    // program gets a mount namespace of its own whose /tmp is a folder of
    // this test: a test of another checkout cannot meet it there, and
    // nothing outside (a cleaner of /tmp, another user's run) can remove it
    // or the mount. Without root the suite's resource lock keeps this
    // checkout's tests apart.
    const QString ownTmp = tmp.filePath("tmp");
    const QString work = ownTmp + "/Pelorintmp";
    const bool privateWork = geteuid() == 0;
    if (!privateWork) {
        ASSERT_FALSE(testutil::provided("root")) << "root is provided, yet the test does not run as root";
    }
    QProcess app;
    app.setProcessEnvironment(env);
    if (privateWork) {
        ASSERT_TRUE(QDir().mkpath(ownTmp));
        ASSERT_EQ(chmod(QFile::encodeName(ownTmp).constData(), 01777), 0);
        // unshare runs the command in its own process, and the script
        // replaces itself with the program, so the window keeps the pid.
        // The build tree (the stand-in libusb) is carried in should it lie
        // in /tmp.
        app.start("unshare", {"--mount", "--", "/bin/bash", PELORIN_SOURCE_DIR "/tests/support/private-tmp.sh",
                              ownTmp, PELORIN_BINARY_DIR, PELORIN_SOURCE_DIR, "--", stage + "/pelorin"});
    } else {
        app.start(stage + "/pelorin", QStringList());
    }
    ASSERT_TRUE(app.waitForStarted());

    // A sanitizer build starting beside a busy suite on two cores can take
    // well over 20 s to show its window.
    const QByteArray window = waitForWindow(app.processId(), "Pelorin", 60000);
    if (window.isEmpty())
        app.waitForFinished(1000); // what it said, if it has ended
    ASSERT_FALSE(window.isEmpty()) << "the main window did not appear; program state " << app.state()
                                   << "\nconsole:\n" << app.readAllStandardOutput().constData()
                                   << "\nerrors:\n" << app.readAllStandardError().constData();

    // The start button sits at 620,570 (131 x 51) below a menu bar of 0 to
    // 28 pixels; y = 609 hits it either way.
    QElapsedTimer run;
    run.start();
    click(window, 620 + 65, 609);

    // Black-and-white: 5 s after the upload, 24 one-second frames, then
    // three frames and 6 s before the first fetch: about 38 s in all.
    const QByteArray box = waitForWindow(app.processId(), "系统提示", 120000);
    const qint64 elapsed = run.elapsed();
    ASSERT_FALSE(box.isEmpty()) << "no result box; console:\n" << app.readAllStandardOutput().constData()
                                << "\nerrors:\n" << app.readAllStandardError().constData();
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
    // The MTP library's error stack goes to standard error.
    const QByteArray errors = app.readAllStandardError();
    EXPECT_EQ(app.exitCode(), 0) << errors.constData();

    for (const char *line : {"The location of getctrl.sh : \n", "The result of getctrl.sh is \nprepared\n",
                             "Listing raw device(s)\n", "   Found 1 device(s):\n",
                             "   (null): (null) (2a5c:6200) @ bus ", "Sending file...\n", "New file ID: ",
                             "data/01.jpg\n"})
        EXPECT_TRUE(console.contains(line)) << "missing: " << line << "\nconsole:\n" << console.constData();

    const QStringList saved = QDir(home).entryList({"PelorinPic_*"}, QDir::Files);
    ASSERT_EQ(saved.size(), 1) << console.constData() << "\nerrors:\n" << errors.constData();
    EXPECT_TRUE(QRegularExpression("^PelorinPic_\\d{14}\\.jpeg$").match(saved[0]).hasMatch());
    QImageReader reader(QDir(home).filePath(saved[0]));
    EXPECT_EQ(reader.format(), "jpeg");
    const QImage picture = reader.read();
    const QSize page = QImage(devicePage).size();
    ASSERT_FALSE(page.isEmpty()) << devicePage.toStdString();
    EXPECT_EQ(picture.size(), page.scaled(page.width() / 2, page.height() / 2, Qt::KeepAspectRatio))
        << "not the page for the black-and-white control text";
    EXPECT_TRUE(picture.allGray()) << "the converter was not given black-and-white";

    // What stays in the work folder after the program has ended: the page as
    // fetched, the status file and the control text, readable by the user
    // alone (the folders are the user's only).
    if (privateWork) {
        const QFileInfo folder(work), data(work + "/data");
        EXPECT_EQ(folder.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(data.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(QImage(work + "/data/01.jpg").size(), page);
        EXPECT_EQ(testutil::readFile(work + "/scanStart.txt"), QByteArray("111"));
        EXPECT_TRUE(QFile::exists(work + "/scanning.txt"));
        EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 3);
    }
}

// Each run on an X server of its own: the clicks go to places on the screen
// and the keys to the focused window, which no other test's window may then
// take.
class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        x = std::make_unique<testutil::XServer>(tmp.filePath("xserver.log"));
        if (x->display().isEmpty()) {
            ASSERT_FALSE(testutil::provided("display")) << "the test command provides Xvfb, yet "
                                                        << x->describe().toStdString();
            GTEST_SKIP() << "needs Xvfb (package xvfb)";
        }
        // The program and every xdotool call take it from here.
        qputenv("DISPLAY", x->display().toLocal8Bit());
        qunsetenv("XAUTHORITY");
    }

    void TearDown() override
    {
        if (HasFailure() && x)
            std::fprintf(stderr, "%s\n", x->describe().toLocal8Bit().constData());
    }

    QTemporaryDir tmp;
    std::unique_ptr<testutil::XServer> x;
};

#ifndef PELORIN_E2E_USB
// Against the simulated printer-scanner's libmtp.so.9.
TEST_F(EndToEnd, StartButtonSavesAGreyHalfSizeJpeg)
{
    // The demo printer-scanner with colourful pages of its own.
    const Pages pages = writePages(tmp);
    QByteArray scenario = testutil::readFile(PELORIN_DEMO_SCENARIO "/scenario.txt");
    ASSERT_TRUE(scenario.contains("scanner grey grey.jpg") && scenario.contains("scanner colour colour.jpg"));
    scenario.replace("scanner grey grey.jpg", "scanner grey page111.jpg");
    scenario.replace("scanner colour colour.jpg", "scanner colour page121.jpg");
    ASSERT_TRUE(testutil::writeFile(tmp.filePath("scenario.txt"), scenario));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELORIN_MTPSIM_SCENARIO", tmp.filePath("scenario.txt"));
    env.insert("PELORIN_MTPSIM_LOG", tmp.filePath("calls.log"));
    scanEndToEnd(tmp, env, PELORIN_SIM_LIB, pages.grey);

    // The device received the black-and-white control text in /scan.
    const QByteArray calls = testutil::readFile(tmp.filePath("calls.log"));
    EXPECT_TRUE(calls.contains("filename=\"scanStart.txt\"")) << calls.constData();
}
#else
// The real MTP library talking real MTP to the emulated USB printer-scanner.
TEST_F(EndToEnd, StartButtonSavesAGreyHalfSizeJpegOverRealMtp)
{
    const Pages pages = writePages(tmp);
    usbmtp::Bus bus;
    usbmtp::DeviceSetup setup;
    setup.colourPicture = pages.colour.toStdString();
    setup.greyPicture = pages.grey.toStdString();
    setup.scanDelayMs = 2000;
    const int dev = bus.addDevice(setup);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const std::string &entry : bus.childEnvironment()) {
        const QString e = QString::fromStdString(entry);
        env.insert(e.section('=', 0, 0), e.section('=', 1));
    }
    scanEndToEnd(tmp, env, QString(), pages.grey);
    if (HasFailure()) {
        std::fprintf(stderr, "the responder said:\n%s\nthe firmware said:\n%s\n", bus.responderLog(dev).c_str(),
                     testutil::readFile(QString::fromStdString(bus.store(dev) + "/../scanner.log")).constData());
    }

    // The firmware took the control file and left the page.
    const QString scan = QString::fromStdString(bus.store(dev)) + "/scan";
    EXPECT_TRUE(QFile::exists(scan + "/01.jpg"));
    EXPECT_FALSE(QFile::exists(scan + "/scanStart.txt"));
}
#endif

} // namespace
