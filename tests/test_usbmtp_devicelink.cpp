// The device link's steps, unchanged, on the real MTP library talking to the
// emulated USB printer-scanner: connection, status, control file, fetch.
#include "cmtpctrl.h"
#include "devicestate.h"
#include "guipause.h"
#include "testutil.h"
#include "usbmtp.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// Gives each test its own temporary directory, used both as script directory and as parent of the
// local work directory. These settings and the pause hook are set through static or free
// functions, so they outlive a test object and TearDown has to reset them.
class DeviceLinkOverUsb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        CMtpCtrl::setLocalDir(tmp.filePath("work"));
        CMtpCtrl::setScriptDir(tmp.path());
        testutil::writeFile(tmp.filePath("getctrl.sh"), "#!/bin/bash\necho ready\n");
        QFile::setPermissions(tmp.filePath("getctrl.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The lambda keeps a pointer to this fixture, so the hook must be cleared before the
        // fixture is destroyed.
        setGuiPauseHook([this](int ms) { pauses.push_back(ms); });
    }
    void TearDown() override
    {
        setGuiPauseHook(nullptr);
        CMtpCtrl::setLocalDir(QString());
        CMtpCtrl::setScriptDir(QString());
    }

    QTemporaryDir tmp;
    // Lengths in milliseconds passed to the pause hook, in call order.
    std::vector<int> pauses;
};

TEST_F(DeviceLinkOverUsb, WholeExchangeFetchesTheScannersPicture)
{
    usbmtp::Bus bus;
    const int dev = bus.addDevice();
    bus.activate();
    const QString scan = QString::fromStdString(bus.store(dev)) + "/scan";
    // A picture of an earlier scan is still on the device.
    testutil::writeFile(scan + "/01.jpg", "old picture");

    // Declared outside the link's scope, so that output from the link's destructor is captured
    // too.
    testutil::StdCapture console;
    {
        CMtpCtrl link;
        ASSERT_TRUE(link.kxCreateLocalTmpDir());
        ASSERT_EQ(link.kxGetDeviceConnectStatus(), 0);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(link.kxGetScanCtrlStatus(), 0);
        EXPECT_TRUE(link.kxTransferCtrlFileToDevice(0));
        EXPECT_FALSE(QFile::exists(scan + "/01.jpg")) << "the old picture must go before the scan";

        // The firmware takes the control file and leaves a grey page.
        bool fetched = false;
        // Sleeps 500 ms before each try and stops at the first success, so six failed tries add at
        // least 3 seconds of sleep.
        for (int i = 0; i < 6 && !fetched; ++i) {
            QThread::msleep(500);
            fetched = link.kxGetImgFile();
        }
        ASSERT_TRUE(fetched);
    }
    console.stop();
    // The link has been destroyed by now, and the global device pointer must be null again.
    EXPECT_EQ(device, nullptr);
    EXPECT_FALSE(QFile::exists(scan + "/scanStart.txt")) << "the firmware takes the control file";

    const QByteArray local = testutil::readFile(CMtpCtrl::localPicturePath());
    // The old 01.jpg was already gone after the control file transfer, so equal bytes here mean
    // the new page was fetched, not the earlier picture.
    EXPECT_EQ(local, testutil::readFile(scan + "/01.jpg"));
    const QImage picture = QImage::fromData(local);
    ASSERT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.allGray());
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 5000), 1);
    EXPECT_GE(std::count(pauses.begin(), pauses.end(), 6000), 1);
    EXPECT_TRUE(console.out().contains(QString("   (null): (null) (2a5c:6200) @ bus %1, dev 2").arg(bus.busNumber()).toUtf8())) << console.out().constData();
    EXPECT_TRUE(console.out().contains("Sending /")) << console.out().constData();
}

TEST_F(DeviceLinkOverUsb, BusyStatusAndOnlyTheSecondDeviceMatches)
{
    usbmtp::Bus bus;
    usbmtp::DeviceSetup other;
    // The non-matching product is added first, so a connect result of 0 shows that the search goes
    // past the first device.
    other.product = 0x1234;
    bus.addDevice(other);
    usbmtp::DeviceSetup printer;
    printer.product = 0x6210;
    printer.initialStatus = "1\n0";
    bus.addDevice(printer);
    bus.activate();

    testutil::StdCapture console;
    // Starts at -2, which neither check accepts, so a value that was never assigned cannot pass.
    // Both are checked after the capture stops.
    int connected = -2, status = -2;
    {
        CMtpCtrl link;
        link.kxCreateLocalTmpDir();
        connected = link.kxGetDeviceConnectStatus();
        status = link.kxGetScanCtrlStatus();
    }
    console.stop();
    const QByteArray out = console.out();
    EXPECT_EQ(connected, 0) << out.constData() << console.err().constData();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(out.contains("   Found 2 device(s):\n")) << out.constData();
    EXPECT_TRUE(out.contains("(2a5c:1234)")) << out.constData();
    EXPECT_TRUE(out.contains("(2a5c:6210)")) << out.constData();
}

TEST_F(DeviceLinkOverUsb, DeviceGoneBeforeTheFetch)
{
    usbmtp::Bus bus;
    const int dev = bus.addDevice();
    bus.activate();
    testutil::StdCapture console;
    {
        CMtpCtrl link;
        ASSERT_EQ(link.kxGetDeviceConnectStatus(), 0);
        // Unplugged while the link has the device open: the fetch must fail and also reset the
        // global pointer, which the second try relies on.
        bus.unplug(dev);
        EXPECT_FALSE(link.kxGetImgFile());
        EXPECT_EQ(device, nullptr);
        // With no device open, the next try starts without the pause.
        pauses.clear();
        EXPECT_FALSE(link.kxGetImgFile());
        // The list was emptied after the first failure, so this covers the second fetch alone.
        EXPECT_TRUE(pauses.empty());
    }
    console.stop();
    EXPECT_TRUE(console.out().contains("No devices.\n")) << console.out().constData();
}

} // namespace
