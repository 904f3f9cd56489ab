// The emulated USB printer-scanner unplugged during a scan, on the real MTP
// library: in the middle of the picture's download and during the scan's
// waits. The window runs in process with the pauses counted; each scan must
// end within a bounded time with the right message, nothing saved, the
// device released and no process of ours left running.
#include "cmtpctrl.h"
#include "devicestate.h"
#include "testutil.h"
#include "usbmtp.h"
#include "windowdriver.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

const char kNotFetched[] = "[警告]获取扫描结果文件失败！";
const char kNotConverted[] = "[警告]文件转换处理失败！";

// Processes whose parent is this test program.
std::vector<pid_t> children()
{
    std::vector<pid_t> pids;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        const QByteArray stat = testutil::readFile("/proc/" + entry + "/stat");
        // "pid (name) state ppid ...": the name may hold blanks, so read after ')'.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            pids.push_back(pid);
    }
    return pids;
}

class UnplugDuringScan : public ::testing::Test, public testutil::WindowDriver
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(out.isValid());
        ASSERT_TRUE(testutil::writeFile(work.filePath("getctrl.sh"), "#!/bin/bash\necho ready\n"));
        QFile::setPermissions(work.filePath("getctrl.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        CMtpCtrl::setScriptDir(work.path());
        install();
    }
    void TearDown() override
    {
        uninstall();
        CMtpCtrl::setScriptDir(QString());
    }

    // Runs one black-and-white scan and checks what every unplugged scan
    // must end in.
    void scanAndExpect(const char *message)
    {
        testutil::StdCapture console;
        QElapsedTimer clock;
        clock.start();
        scan();
        const qint64 elapsed = clock.elapsed();
        console.stop();
        printf("UNPLUG %s: %lld ms\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
               static_cast<long long>(elapsed));

        EXPECT_LT(elapsed, 90000) << "the scan did not end in a bounded time";
        ASSERT_EQ(boxes.size(), 1u) << console.out().constData() << console.err().constData();
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(message)) << console.out().constData() << console.err().constData();
        EXPECT_EQ(status(), QString::fromUtf8(message));
        EXPECT_TRUE(buttonsEnabled());
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(savedFiles().isEmpty()) << "an unplugged scan saved a file";
    }

    static void expectNoProcessLeft(const usbmtp::Bus &bus)
    {
        EXPECT_TRUE(bus.processes().empty()) << "the unplugged device's processes still run";
        EXPECT_TRUE(children().empty()) << "a process started by the scan is still running";
    }
};

// Unplugged while the program waits: right after the upload (the device is
// open), during the scan's animation, and in the pause after the release.
TEST_F(UnplugDuringScan, DuringTheWaits)
{
    const struct
    {
        const char *when;
        int pauseMs; // the pause at which the device goes
        int nth;     // its occurrence
    } rows[] = {{"pause after the upload", 5000, 1}, {"scan animation", 1000, 12},
                {"pause after the release", 6000, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.when);
        usbmtp::Bus bus;
        usbmtp::DeviceSetup setup;
        setup.scanDelayMs = 100;
        const int dev = bus.addDevice(setup);
        bus.activate();
        boxes.clear();
        pauses.clear();
        onPause = [&](int) {
            if (pauses.back() == row.pauseMs && count(row.pauseMs) == row.nth)
                bus.unplug(dev);
        };
        scanAndExpect(kNotFetched);
        expectNoProcessLeft(bus);
    }
}

// Unplugged while the page comes over the wire: the download fails, no
// part of it is kept, and the converter finds nothing to convert.
TEST_F(UnplugDuringScan, InTheMiddleOfThePicturesDownload)
{
    // A large page of noise, so that its download takes a while.
    QImage noise(2400, 2400, QImage::Format_RGB32);
    QRandomGenerator random(14);
    for (int y = 0; y < noise.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = random.generate() | 0xff000000u;
    }
    const QString page = work.filePath("page.jpg");
    ASSERT_TRUE(noise.save(page, "JPEG", 100));

    usbmtp::Bus bus;
    usbmtp::DeviceSetup setup;
    setup.scanDelayMs = 100;
    setup.greyPicture = page.toStdString();
    setup.colourPicture = page.toStdString();
    const int dev = bus.addDevice(setup);
    bus.activate();

    // The firmware needs real time to leave the page; then a watcher pulls
    // the plug as soon as the first bytes of the page arrive.
    std::atomic<bool> watching{false}, done{false}, pulled{false};
    std::atomic<qint64> bytesWhenPulled{0};
    const QString local = CMtpCtrl::localPicturePath();
    std::thread watcher([&] {
        while (!done) {
            if (watching) {
                const qint64 size = QFileInfo(local).size();
                if (size > 0) {
                    bytesWhenPulled = size;
                    pulled = true;
                    bus.unplug(dev);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    onPause = [&](int) {
        if (pauses.back() == 6000) {
            QThread::msleep(500);
            watching = true;
        }
    };
    scanAndExpect(kNotConverted);
    done = true;
    watcher.join();
    expectNoProcessLeft(bus);
    ASSERT_TRUE(pulled) << "the download was not caught under way";
    EXPECT_LT(bytesWhenPulled.load(), QFileInfo(page).size()) << "the page had already arrived whole";
    EXPECT_FALSE(QFile::exists(local)) << "a part of the page was left behind";
}

} // namespace
