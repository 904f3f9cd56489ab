// Real GUI front ends end to end on the emulated USB printer-scanner, each
// on an X server of the test's own (keys go to the focused window, which no
// other test may move), driven with xdotool and the front end's own keyboard
// shortcuts, with a home and settings of its own. simple-scan lists the
// printer under its USB name, scans, saves a PDF, and the PDF holds the
// device's page at its true size. Both stop a scan during the printer's
// wait: XSane through the select fd, simple-scan (which acts on its Stop only
// between blocking reads) because those reads come back empty meanwhile.
#include "sanetest.h"
#include "testutil.h"
#include "usbmtp.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <sstream>
#include <cmath>
#include <dlfcn.h>
#include <fcntl.h>
#include <sane/sane.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The backend's name of a printer on an emulated bus: each bus has a number
// of its own.
QString saneName(const usbmtp::Bus &bus, int index = 0)
{
    return QString::asprintf("pelorin:%03d:%03d", bus.busNumber(), usbmtp::Bus::deviceNumber(index));
}

using namespace sanetest;


// What every front end needs: an X server, a home, the backend's
// configuration and the printer's page.
class FrontEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString();
        xserver = std::make_unique<testutil::XServer>(QString::fromStdString(dir + "/xserver.log"));
        display = xserver->display();
        if (display.isEmpty()) {
            ASSERT_FALSE(testutil::provided("display")) << "the test command provides Xvfb, yet "
                                                        << xserver->describe().toStdString();
            GTEST_SKIP() << "needs Xvfb (package xvfb)";
        }
        scratch = dir + "/tmp";
        home = dir + "/home";
        for (const std::string &d : {scratch, home, home + "/run", dir + "/lock"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        testutil::writeFile(QString::fromStdString(dir + "/dll.conf"), "pelorin\n");
        // What the printer leaves: a whole A4 glass at 300 dpi, no density in
        // the file (as the demo pages), colour.
        page = dir + "/page.jpg";
        ASSERT_TRUE(writeJpeg(page, chart(2480, 3508, 210, 297), 0));
    }

    void TearDown() override
    {
        if (HasFailure()) {
            const QByteArray log = testutil::readFile(QString::fromStdString(logFile()));
            std::fprintf(stderr, "the front end said (end):\n%s\n", log.right(4000).constData());
            if (xserver)
                std::fprintf(stderr, "%s\n", xserver->describe().toLocal8Bit().constData());
        }
        for (QProcess *p : {&app, &bus}) {
            if (p->state() != QProcess::NotRunning) {
                usbmtp::stopProcess(pid_t(p->processId()));
                p->waitForFinished(2000);
            }
        }
    }

    QProcessEnvironment environment(const usbmtp::Bus &printers) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const std::string &e : printers.childEnvironment()) {
            const size_t eq = e.find('=');
            env.insert(QString::fromStdString(e.substr(0, eq)), QString::fromStdString(e.substr(eq + 1)));
        }
        env.insert("LD_LIBRARY_PATH", QString::fromStdString(usbmtp::Bus::libraryDir()) + ":" + SANE_BACKEND_DIR);
        env.insert("SANE_CONFIG_DIR", QString::fromStdString(dir));
        env.insert("TMPDIR", QString::fromStdString(scratch));
        env.insert("PELORIN_LOCK_DIR", QString::fromStdString(dir + "/lock"));
        // A home, settings and a session bus of its own.
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        env.insert("XDG_CACHE_HOME", QString::fromStdString(home + "/.cache"));
        env.insert("XDG_DATA_HOME", QString::fromStdString(home + "/.local/share"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home + "/run"));
        env.insert("DISPLAY", display);
        env.insert("GSETTINGS_BACKEND", "memory");
        env.insert("NO_AT_BRIDGE", "1");
        env.insert("GTK_A11Y", "none");
        env.remove("SANE_DEBUG_PELORIN");
        env.remove("QT_QPA_PLATFORM");
        // The front ends' own words are looked for (window titles, its log):
        // in English, whatever language the caller has.
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("LANG", "C.UTF-8");
        env.remove("LANGUAGE");
        return env;
    }

    std::string logFile() const { return dir + "/front-end.log"; }

    // A command on the test's X server.
    QByteArray sh(const QString &command) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        return testutil::run("/bin/bash", {"-c", command}, env, {}, 20000).out.trimmed();
    }

    QByteArray waitForWindow(const QString &title, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            const QByteArray id = sh(QString("xdotool search --all --onlyvisible --pid %1 --name '%2' 2>/dev/null | head -1")
                                         .arg(app.processId())
                                         .arg(title));
            if (!id.isEmpty())
                return id;
            QThread::msleep(200);
        } while (clock.elapsed() < ms);
        return QByteArray();
    }

    // Waits until the front end's log has a line matching the pattern.
    bool logSays(const QString &pattern, int ms)
    {
        const QRegularExpression re(pattern);
        QElapsedTimer clock;
        clock.start();
        do {
            if (re.match(QString::fromUtf8(testutil::readFile(QString::fromStdString(logFile()))))
                    .hasMatch())
                return true;
            QThread::msleep(100);
        } while (clock.elapsed() < ms);
        return false;
    }

    void keys(const QByteArray &target, const QString &what)
    {
        // GTK takes keys from the X test extension, sent to the focus.
        sh(QString("xdotool windowfocus --sync %1 key %2").arg(QString(target)).arg(what));
    }

    void writeConfig(const std::string &extra = std::string())
    {
        sanetest::writeConfig(dir, extra);
    }

    QTemporaryDir tmp;
    std::string dir, scratch, home, page;
    std::unique_ptr<testutil::XServer> xserver;
    QProcess bus, app;
    QString display;
    QByteArray window;
};

class SimpleScan : public FrontEnd
{
protected:
    // Starts a session bus and simple-scan on it; waits for its window.
    void start(const usbmtp::Bus &printers)
    {
        QProcessEnvironment env = environment(printers);
        bus.setProcessEnvironment(env);
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.waitForStarted()) << "dbus-daemon (package dbus-daemon) is missing";
        ASSERT_TRUE(bus.waitForReadyRead(10000));
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus.readLine().trimmed()));
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(QString::fromStdString(dir));
        app.setStandardErrorFile(QString::fromStdString(logFile()));
        app.start(SIMPLE_SCAN, {"--debug"});
        ASSERT_TRUE(app.waitForStarted());
        window = waitForWindow("^Document Scanner$", 30000);
        ASSERT_FALSE(window.isEmpty()) << "no simple-scan window appeared";
    }
};

// User and system time of a process so far.
double cpuSeconds(pid_t pid)
{
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt
        fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

usbmtp::DeviceSetup printerWith(const std::string &page)
{
    usbmtp::DeviceSetup setup;
    setup.colourPicture = page;
    setup.greyPicture = page;
    setup.scanDelayMs = 100;
    return setup;
}

TEST_F(SimpleScan, ScansAndSavesTheDevicesPageAtItsTrueSize)
{
    writeConfig();
    usbmtp::Bus printers;
    const int dev = printers.addDevice(printerWith(page));
    ASSERT_NO_FATAL_FAILURE(start(printers));
    // Listed under the name the device gives itself over USB.
    EXPECT_TRUE(logSays("Device: name=\"" + saneName(printers) + "\" vendor=\"Pelorin\" model=\"Emulated printer-scanner\"",
                        20000));

    // Waiting for the user, it uses no processor: GUsb's event thread sleeps
    // in the emulated bus's libusb as in the real one.
    const double before = cpuSeconds(pid_t(app.processId()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpuSeconds(pid_t(app.processId())) - before, 0.5) << "simple-scan spins while idle";

    keys(window, "ctrl+1"); // one page from the flatbed
    ASSERT_TRUE(logSays("sane_read \\(\\d+\\) -> \\(SANE_STATUS_EOF", 60000)) << "the scan did not finish";
    // No feeder is offered, so the flatbed is asked for once.
    EXPECT_TRUE(logSays("source=\"Flatbed\"\\) -> \\(SANE_STATUS_GOOD", 0));
    ASSERT_TRUE(logSays("resolution=300\\) -> \\(SANE_STATUS_GOOD, 300\\)", 0))
        << "simple-scan asked another resolution than its default for photos";

    keys(window, "ctrl+s");
    const QByteArray dialog = waitForWindow("^Save As", 10000);
    ASSERT_FALSE(dialog.isEmpty()) << "no save dialog";
    const std::string pdf = dir + "/scanned.pdf";
    keys(dialog, "ctrl+a");
    sh(QString("xdotool windowfocus --sync %1 type --delay 10 '%2'").arg(QString(dialog)).arg(QString::fromStdString(pdf)));
    keys(dialog, "Return");

    // The PDF's page: A4, 210 x 297 mm.
    QByteArray info;
    for (int i = 0; i < 100 && !info.contains("Page size"); ++i) {
        QThread::msleep(200);
        info = testutil::run("pdfinfo", {QString::fromStdString(pdf)}).out;
    }
    const QRegularExpressionMatch size = QRegularExpression("Page size:\\s+([0-9.]+) x ([0-9.]+) pts").match(info);
    ASSERT_TRUE(size.hasMatch()) << info.constData();
    EXPECT_NEAR(size.captured(1).toDouble() * 25.4 / 72, 210, 1);
    EXPECT_NEAR(size.captured(2).toDouble() * 25.4 / 72, 297, 1);

    // Its picture: the device's page, pixel for pixel but for compression.
    const testutil::ProcResult images =
        testutil::run("pdfimages", {"-png", QString::fromStdString(pdf), QString::fromStdString(dir + "/image")});
    ASSERT_EQ(images.exitCode, 0) << images.err.constData();
    const QImage image = QImage(QString::fromStdString(dir + "/image-000.png")).convertToFormat(QImage::Format_RGB888);
    ASSERT_FALSE(image.isNull());
    Picture got;
    got.width = image.width();
    got.height = image.height();
    got.channels = 3;
    for (int y = 0; y < image.height(); ++y)
        got.pixels.insert(got.pixels.end(), image.constScanLine(y), image.constScanLine(y) + image.width() * 3);
    const Picture onDevice = decodeJpeg(printers.store(dev) + "/scan/01.jpg", false);
    EXPECT_EQ(readText(printers.store(dev) + "/scan/01.jpg"), readText(page)) << "the firmware left the wrong page";
    EXPECT_EQ(got.width, onDevice.width);
    EXPECT_EQ(got.height, onDevice.height);
    EXPECT_LT(meanDifference(got, 300, 0, 0, onDevice, 300, 300), 2);
    EXPECT_TRUE(entries(scratch).empty()) << "the backend left files behind";
}

// "All Pages From Feeder", which simple-scan offers for this flatbed too:
// one page, then the batch ends (it went on scanning the glass every 38 s).
TEST_F(SimpleScan, TheFeedersBatchIsTheOnePageOnTheGlass)
{
    writeConfig();
    usbmtp::Bus printers;
    printers.addDevice(printerWith(page));
    ASSERT_NO_FATAL_FAILURE(start(printers));
    ASSERT_TRUE(logSays("Device: name=\"" + saneName(printers) + "\"", 20000));
    keys(window, "ctrl+f");
    ASSERT_TRUE(logSays("sane_start \\(page=1, pass=0\\) -> SANE_STATUS_NO_DOCS", 60000))
        << "the batch did not end after the first page";
    EXPECT_TRUE(logSays("sane_start \\(page=0, pass=0\\) -> SANE_STATUS_GOOD", 0));
    // Nothing after it: no third start.
    EXPECT_FALSE(logSays("sane_start \\(page=2", 3000));
    EXPECT_TRUE(entries(scratch).empty()) << "the backend left files behind";
}

// The backend can hand a scan to a select loop only with its reader thread.
bool backendHasReaderThread(const usbmtp::Bus &printers)
{
    printers.activate();
    void *lib = dlopen((std::string(SANE_BACKEND_DIR) + "/libsane-pelorin.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    using Init = SANE_Status (*)(SANE_Int *, SANE_Auth_Callback);
    using Open = SANE_Status (*)(SANE_String_Const, SANE_Handle *);
    using Fd = SANE_Status (*)(SANE_Handle, SANE_Int *);
    using Close = void (*)(SANE_Handle);
    using Exit = void (*)();
    const auto init = reinterpret_cast<Init>(dlsym(lib, "sane_pelorin_init"));
    const auto open = reinterpret_cast<Open>(dlsym(lib, "sane_pelorin_open"));
    const auto fd = reinterpret_cast<Fd>(dlsym(lib, "sane_pelorin_get_select_fd"));
    const auto close = reinterpret_cast<Close>(dlsym(lib, "sane_pelorin_close"));
    const auto exit = reinterpret_cast<Exit>(dlsym(lib, "sane_pelorin_exit"));
    bool has = false;
    SANE_Handle h = nullptr;
    if (init && open && fd && close && exit && init(nullptr, nullptr) == SANE_STATUS_GOOD) {
        if (open("", &h) == SANE_STATUS_GOOD) {
            SANE_Int n = -1;
            has = fd(h, &n) != SANE_STATUS_UNSUPPORTED;
            close(h);
        }
        exit();
    }
    dlclose(lib);
    return has;
}

// Is the printer's lock free (nobody between opening and fetching)?
bool printerFree(const std::string &lockDir, const usbmtp::Bus &printers)
{
    char name[64];
    std::snprintf(name, sizeof name, "/pelorin-usb-%03d-%03d.lock", printers.busNumber(), usbmtp::Bus::deviceNumber(0));
    const int fd = ::open((lockDir + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The backend's work folders under the scratch folder (a front end may keep
// files of its own there).
std::vector<std::string> workFolders(const std::string &scratch)
{
    std::vector<std::string> found;
    for (const std::string &name : entries(scratch))
        if (name.rfind("pelorin-sane.", 0) == 0)
            found.push_back(name);
    return found;
}

// simple-scan acts on its Stop only between SANE calls, and reads in blocking
// mode: while the page is awaited each read comes back empty within 250 ms,
// so Stop during the printer's wait frees the printer within a second, with
// nothing left behind.
TEST_F(SimpleScan, StopDuringThePrintersWaitFreesThePrinterWithinASecond)
{
    // The printer takes a minute for the page; the user gives up.
    writeConfig("scan-wait-color 60\nscan-wait-gray 60\n");
    usbmtp::Bus printers;
    const int dev = printers.addDevice(printerWith(page));
    ASSERT_NO_FATAL_FAILURE(start(printers));
    ASSERT_TRUE(logSays("Device: name=\"" + saneName(printers) + "\"", 20000));
    keys(window, "ctrl+1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((workFolders(scratch).empty() || readText(printers.store(dev) + "/scan/scanning.txt") != "0")
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(workFolders(scratch).empty()) << "the scan did not start";
    ASSERT_TRUE(logSays("sane_read \\(\\d+\\) -> \\(SANE_STATUS_GOOD, 0\\)", 5000))
        << "the blocking read did not come back while the page was awaited";
    ASSERT_FALSE(printerFree(dir + "/lock", printers));

    const auto asked = std::chrono::steady_clock::now();
    keys(window, "Escape"); // "Stop scan in progress"
    const auto limit = asked + std::chrono::seconds(5);
    while (!(printerFree(dir + "/lock", printers) && workFolders(scratch).empty()) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took.count(), 1000) << "the printer was still held";
    EXPECT_TRUE(workFolders(scratch).empty()) << "the backend left its work folder behind";
    EXPECT_TRUE(logSays("sane_cancel \\(\\)", 2000)) << "the stop never reached the scan";
    EXPECT_FALSE(logSays("SANE_STATUS_EOF", 0)) << "the page was read to its end before the stop";
    std::fprintf(stderr, "simple-scan: printer free %lld ms after Stop\n", static_cast<long long>(took.count()));
}

// XSane runs SANE in its GUI thread, asks for non-blocking mode and watches
// the select fd, and its Cancel calls sane_cancel there and then.
class XSane : public FrontEnd
{
protected:
    void start(const usbmtp::Bus &printers)
    {
        QProcessEnvironment env = environment(printers);
        env.insert("SANE_DEBUG_DLL", "3"); // the dll backend logs every call
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(QString::fromStdString(dir));
        app.setStandardErrorFile(QString::fromStdString(logFile()));
        app.setStandardOutputFile(QString::fromStdString(dir + "/xsane.out"));
        app.start(XSANE, {"--save", "--no-mode-selection", "--force-filename",
                          QString::fromStdString(dir + "/scanned.pnm"), saneName(printers)});
        ASSERT_TRUE(app.waitForStarted()) << "xsane (package xsane) is missing";
        if (getuid() == 0) { // it warns root first
            const QByteArray warning = waitForWindow("^Warning$", 30000);
            ASSERT_FALSE(warning.isEmpty()) << "no warning for root";
            keys(warning, "Return"); // "Continue at your own risk"
        }
        // The preview window comes last; before it, other windows may still
        // carry the main window's title.
        ASSERT_FALSE(waitForWindow("^Preview Emulated printer-scanner", 30000).isEmpty()) << "no preview window";
        window = waitForWindow("^xsane [0-9.]+ Emulated printer-scanner", 30000);
        ASSERT_FALSE(window.isEmpty()) << "no XSane window appeared";
    }
};

TEST_F(XSane, CancelDuringTheWaitFreesThePrinter)
{
    // The printer takes a minute for the page; the user gives up at once.
    writeConfig("scan-wait-color 60\nscan-wait-gray 60\n");
    usbmtp::Bus printers;
    const int dev = printers.addDevice(printerWith(page));
    ASSERT_TRUE(backendHasReaderThread(printers)) << "the backend offers no select fd";
    ASSERT_NO_FATAL_FAILURE(start(printers));
    keys(window, "ctrl+Return"); // Scan
    // Under way: the work folder exists and the firmware says it is busy.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((workFolders(scratch).empty() || readText(printers.store(dev) + "/scan/scanning.txt") != "0")
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(workFolders(scratch).empty()) << "the scan did not start";
    ASSERT_FALSE(printerFree(dir + "/lock", printers));
    // XSane stays live only through the select fd in non-blocking mode.
    ASSERT_TRUE(logSays("sane_set_io_mode\\(handle=[^,]+,nonblocking=1\\)", 10000));
    ASSERT_TRUE(logSays("sane_get_select_fd\\(", 0));
    ASSERT_FALSE(logSays("sane_cancel\\(", 0));

    const auto asked = std::chrono::steady_clock::now();
    keys(window, "Escape"); // Cancel
    const auto limit = asked + std::chrono::seconds(5);
    while (!(printerFree(dir + "/lock", printers) && workFolders(scratch).empty()) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took.count(), 500) << "the printer was still held";
    EXPECT_TRUE(logSays("sane_cancel\\(", 2000)) << "XSane did not call sane_cancel";
}

} // namespace
