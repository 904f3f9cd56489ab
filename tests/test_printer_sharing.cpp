// Two programs at one printer-scanner, on the real MTP library and the
// emulated USB printer: whoever starts a scan first owns the printer until
// its page is fetched. The second program, started at each phase of the
// first one's scan, is told busy at once and touches nothing; the first gets
// its own page. A swap shows: the two modes' pages are different pictures.
#include "cmtpctrl.h"
#include "devicelock.h"
#include "devicestate.h"
#include "sanetest.h"
#include "testutil.h"
#include "usbmtp.h"
#include "windowdriver.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace sanetest;

enum class Program { Window, Scanimage, Delfile, Files };
enum class Phase { BeforeUpload, ScanWait, ReleaseGap, Fetch };

const char *name(Program p)
{
    switch (p) {
    case Program::Window: return "application";
    case Program::Scanimage: return "scanimage";
    case Program::Delfile: return "pelorin-mtp delfile";
    case Program::Files: return "pelorin-mtp files";
    }
    return "?";
}

const char *name(Phase p)
{
    switch (p) {
    case Phase::BeforeUpload: return "before the upload";
    case Phase::ScanWait: return "in the scan wait";
    case Phase::ReleaseGap: return "in the release gap";
    case Phase::Fetch: return "during the fetch";
    }
    return "?";
}

// True when some process holds an flock on one of the lock files.
bool aLockIsHeld()
{
    const QByteArray locks = testutil::readFile("/proc/locks");
    const QDir dir(QString::fromStdString(devicelock::lockFolder()));
    for (const QString &file : dir.entryList({"pelorin-usb-*.lock"}, QDir::Files)) {
        struct stat st;
        if (stat(QFile::encodeName(dir.filePath(file)).constData(), &st) != 0)
            continue;
        for (const QByteArray &line : locks.split('\n')) {
            if (line.contains("FLOCK") && line.contains(":" + QByteArray::number(qulonglong(st.st_ino)) + " "))
                return true;
        }
    }
    return false;
}

// How alike two pages are: mean absolute grey difference on a 64 x 64 copy
// (0 same, 255 opposite); the pages of the two modes differ by far more than
// what JPEG and conversion leave.
double difference(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull())
        return 255;
    const QImage x = a.convertToFormat(QImage::Format_Grayscale8).scaled(64, 64);
    const QImage y = b.convertToFormat(QImage::Format_Grayscale8).scaled(64, 64);
    double sum = 0;
    for (int row = 0; row < 64; ++row)
        for (int col = 0; col < 64; ++col)
            sum += std::abs(int(x.constScanLine(row)[col]) - int(y.constScanLine(row)[col]));
    return sum / (64 * 64);
}

// Before the upload: runs `then` on a thread of its own as soon as the
// printer's lock is seen held.
class LockWatch
{
public:
    LockWatch(bool active, std::function<void()> then)
    {
        if (active)
            m_thread = std::thread([this, then] {
                while (!m_stop && !aLockIsHeld())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!m_stop)
                    then();
            });
    }
    ~LockWatch() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct SecondRun
{
    bool ran = false;
    testutil::ProcResult result;
    qint64 ms = 0;
};

class PrinterSharing : public ::testing::Test, public testutil::WindowDriver
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        config = tmp.path().toStdString();
        scratch = config + "/tmp";
        ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
        testutil::writeFile(QString::fromStdString(config + "/dll.conf"), "pelorin\n");
        // The protocol's steps with shortened waits, so that each phase lasts
        // long enough to be met.
        // The firmware's page comes after the first fetch try, so that a try
        // finds no page and the device stays open for the fetch pause.
        writeConfig(config, "upload-pause 0.5\nscan-wait-gray 1\nscan-wait-color 1\nfetch-tries 4\n"
                            "fetch-pause 0.5\nrelease-pause 1\n");
        ASSERT_TRUE(testutil::writeFile(work.filePath("getctrl.sh"), "#!/bin/bash\necho ready\n"));
        QFile::setPermissions(work.filePath("getctrl.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        CMtpCtrl::setScriptDir(work.path());
        install();
        // A lossless picture of the whole page, to compare with the device's.
        w<QComboBox>("cPagesize")->setCurrentIndex(0);
        w<QComboBox>("cQuality")->setCurrentIndex(0);
        w<QRadioButton>("rPng")->setChecked(true);

        // Pages of different pictures and sizes for the two modes.
        // Pages that say 300 dpi, the backend's default resolution: scanimage
        // hands them on unscaled.
        ASSERT_TRUE(testutil::writeFile(pagePath(true), testutil::jpeg(QSize(600, 440), true, 95, 300)));
        ASSERT_TRUE(testutil::writeFile(pagePath(false), testutil::jpeg(QSize(420, 300), false, 95, 300)));
        usbmtp::DeviceSetup setup;
        setup.colourPicture = pagePath(true).toStdString();
        setup.greyPicture = pagePath(false).toStdString();
        setup.scanDelayMs = 3500;
        dev = bus.addDevice(setup);
        bus.activate();
    }
    void TearDown() override
    {
        uninstall();
        CMtpCtrl::setScriptDir(QString());
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const std::string &entry : bus.childEnvironment()) {
            const size_t eq = entry.find('=');
            env.insert(QString::fromStdString(entry.substr(0, eq)), QString::fromStdString(entry.substr(eq + 1)));
        }
        env.insert("LD_LIBRARY_PATH", env.value("LD_LIBRARY_PATH") + ":" + SANE_BACKEND_DIR);
        env.insert("SANE_CONFIG_DIR", QString::fromStdString(config));
        env.insert("TMPDIR", QString::fromStdString(scratch));
        env.insert("SANE_DEBUG_PELORIN", "2");
        return env;
    }

    QStringList scanimageArgs(bool colour, const std::string &out) const
    {
        return {"-d", "pelorin", "--mode", colour ? "Color" : "Gray", "--format=pnm", "-o",
                QString::fromStdString(out)};
    }

    // The second program, run to its end; the first one's scan goes on.
    SecondRun runSecond(Program second)
    {
        SecondRun run;
        run.ran = true;
        QElapsedTimer clock;
        clock.start();
        switch (second) {
        case Program::Scanimage:
            run.result = testutil::run(SCANIMAGE, scanimageArgs(true, config + "/second.pnm"), environment(),
                                       QByteArray(), 20000);
            break;
        case Program::Delfile:
            run.result = testutil::run(PELORIN_MTP_TOOL, {"delfile", "-f", "/scan/01.jpg"}, environment(),
                                       QByteArray(), 20000);
            break;
        case Program::Files:
            run.result = testutil::run(PELORIN_MTP_TOOL, {"files"}, environment(), QByteArray(), 20000);
            break;
        case Program::Window:
            break;
        }
        run.ms = clock.elapsed();
        return run;
    }

    static void expectToldBusy(Program second, const SecondRun &run)
    {
        ASSERT_TRUE(run.ran) << "the phase was never met";
        EXPECT_TRUE(run.result.finished);
        EXPECT_LT(run.ms, 1000) << "busy was not said at once";
        const QByteArray err = run.result.err;
        if (second == Program::Scanimage) {
            EXPECT_NE(run.result.exitCode, 0);
            EXPECT_TRUE(err.contains("Device busy")) << err.constData();
        } else {
            EXPECT_EQ(run.result.exitCode, 1);
            EXPECT_TRUE(err.contains(devicelock::kBusyMessage)) << err.constData();
            EXPECT_TRUE(run.result.out.isEmpty()) << run.result.out.constData();
        }
    }

    // The application scans in black-and-white; the second program is
    // started at the phase, from the pause hook or, before the upload, as
    // soon as the printer's lock is seen held.
    SecondRun windowFirst(Program second, Phase phase)
    {
        SecondRun run;
        LockWatch watch(phase == Phase::BeforeUpload, [&] { run = runSecond(second); });
        onPause = [&](int) {
            const int ms = pauses.back();
            const int frames = count(1000);
            if (ms == 1000 && frames > 24)
                QThread::msleep(300); // the firmware needs real time for the page
            if (run.ran || phase == Phase::BeforeUpload)
                return;
            // The scan wait's first frame; the pause after the release; the
            // first frame after a try that found no page yet (device open).
            if ((phase == Phase::ScanWait && ms == 1000 && frames == 1)
                || (phase == Phase::ReleaseGap && ms == 6000 && count(6000) == 1)
                || (phase == Phase::Fetch && ms == 1000 && frames == 24 + 4))
                run = runSecond(second);
        };
        testutil::StdCapture console;
        scan();
        console.stop();
        watch.stop();
        EXPECT_EQ(status(), QString::fromUtf8("[成功]扫描成功，请在指定目录下查找扫描结果文件！"))
            << console.out().constData() << console.err().constData();
        const QStringList saved = savedFiles();
        EXPECT_EQ(saved.size(), 1);
        if (!saved.isEmpty())
            expectOwnPage(QImage(out.filePath(saved.first())), false);
        return run;
    }

    // scanimage scans in black-and-white; its debug lines tell the phases.
    SecondRun scanimageFirst(Program second, Phase phase)
    {
        SecondRun run;
        QProcess front;
        front.setProcessEnvironment(environment());
        front.setReadChannel(QProcess::StandardError);
        const std::string page = config + "/first.pnm";
        front.start(SCANIMAGE, scanimageArgs(false, page));
        EXPECT_TRUE(front.waitForStarted());
        QByteArray err;
        int released = 0;
        LockWatch watch(phase == Phase::BeforeUpload, [&] { run = runSecond(second); });
        while (front.state() != QProcess::NotRunning) {
            front.waitForReadyRead(20);
            while (front.canReadLine()) {
                const QByteArray line = front.readLine();
                err += line;
                released += line.contains("released") ? 1 : 0;
                if (run.ran || phase == Phase::BeforeUpload)
                    continue;
                if ((phase == Phase::ScanWait && line.contains("sent scanStart.txt"))
                    || (phase == Phase::ReleaseGap && released == 1 && line.contains("released"))
                    || (phase == Phase::Fetch && line.contains("no picture yet")))
                    run = runSecond(second);
            }
        }
        watch.stop();
        err += front.readAllStandardError();
        EXPECT_EQ(front.exitCode(), 0) << err.constData();
        QImage got(QString::fromStdString(page));
        expectOwnPage(got, false);
        return run;
    }

    QString pagePath(bool colour) const { return tmp.filePath(colour ? "colour.jpg" : "grey.jpg"); }

    void expectOwnPage(const QImage &got, bool colour) const
    {
        const QImage own(pagePath(colour));
        const QImage other(pagePath(!colour));
        ASSERT_FALSE(got.isNull()) << "no page";
        // The backend shows the page on the whole glass: its own pixels at
        // the top left, white beyond.
        ASSERT_GE(got.width(), own.width());
        ASSERT_GE(got.height(), own.height());
        const QImage page = got.copy(QRect(QPoint(0, 0), own.size()));
        EXPECT_LT(difference(page, own), 4) << "not the page of its own mode";
        EXPECT_GT(difference(page, other.copy(QRect(QPoint(0, 0), own.size()))), 20)
            << "the pages of the modes cannot be told apart";
    }

    usbmtp::Bus bus;
    int dev = -1;
    QTemporaryDir tmp;
    std::string config;
    std::string scratch;
};

TEST_F(PrinterSharing, TheSecondProgramIsToldBusyAtEveryPhaseOfTheFirstsScan)
{
    const struct
    {
        Program first;
        Program second;
    } pairs[] = {{Program::Window, Program::Scanimage},
                 {Program::Scanimage, Program::Scanimage},
                 {Program::Scanimage, Program::Delfile},
                 {Program::Window, Program::Files}};
    const Phase phases[] = {Phase::BeforeUpload, Phase::ScanWait, Phase::ReleaseGap, Phase::Fetch};
    for (const auto &pair : pairs) {
        for (Phase phase : phases) {
            SCOPED_TRACE(std::string(name(pair.first)) + " + " + name(pair.second) + ", " + name(phase));
            QElapsedTimer clock;
            clock.start();
            const SecondRun second =
                pair.first == Program::Window ? windowFirst(pair.second, phase) : scanimageFirst(pair.second, phase);
            expectToldBusy(pair.second, second);
            EXPECT_TRUE(entries(scratch).empty()) << "files left in the temporary folder";
            printf("SHARING %s + %s, %s: busy after %lld ms, row %lld ms\n", name(pair.first), name(pair.second),
                   name(phase), static_cast<long long>(second.ms), static_cast<long long>(clock.elapsed()));
            boxes.clear();
            pauses.clear();
            for (const QString &file : savedFiles())
                QFile::remove(out.filePath(file));
        }
    }
}

// A holder that dies in the middle of its scan frees the printer with it.
TEST_F(PrinterSharing, AKilledScanFreesThePrinterAtOnce)
{
    QProcess front;
    front.setProcessEnvironment(environment());
    front.setReadChannel(QProcess::StandardError);
    front.start(SCANIMAGE, scanimageArgs(false, config + "/first.pnm"));
    ASSERT_TRUE(front.waitForStarted());
    // Killed in the release gap, when the device is closed and only the
    // lock stands for the scan.
    QByteArray err;
    while (!err.contains("released") && front.state() != QProcess::NotRunning) {
        front.waitForReadyRead(20);
        err += front.readAllStandardError();
    }
    ASSERT_TRUE(err.contains("released")) << err.constData();
    kill(pid_t(front.processId()), SIGKILL);
    ASSERT_TRUE(front.waitForFinished(2000));
    // Its scan's helper process ends with it, within moments.
    const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (aLockIsHeld() && std::chrono::steady_clock::now() < freed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(aLockIsHeld()) << "the dead scan still holds the printer";

    // The printer itself finishes the dead scan's page first (its status
    // file says so); then the next scan fetches its own page.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readText(bus.store(dev) + "/scan/scanning.txt") != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const testutil::ProcResult next =
        testutil::run(SCANIMAGE, scanimageArgs(true, config + "/next.pnm"), environment(), QByteArray(), 60000);
    EXPECT_EQ(next.exitCode, 0) << next.err.constData();
    expectOwnPage(QImage(QString::fromStdString(config + "/next.pnm")), true);
}

} // namespace
