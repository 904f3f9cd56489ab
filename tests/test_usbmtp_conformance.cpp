// The simulated library must answer a session like the real libmtp talking to
// a real MTP responder: the same scenario, run once on each, gives the same
// transcript (object ids aside, which the transcript leaves out).
#include "usbmtp.h"
#include "testutil.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

void seed(const QString &dir)
{
    QDir(dir).mkpath("scan");
    QDir(dir).mkpath("docs/old");
    testutil::writeFile(dir + "/scan/scanning.txt", "1");
    testutil::writeFile(dir + "/scan/old.jpg", QByteArray(700, 'j'));
    testutil::writeFile(dir + "/docs/readme.txt", "read me");
    testutil::writeFile(dir + "/docs/old/empty.bin", QByteArray());
    testutil::writeFile(dir + "/top.txt", QByteArray(512, 't'));
}

QByteArray runDriver(const QString &driver, const QString &seedDir, const QString &work,
                     const std::vector<std::string> &extraEnv)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &e : extraEnv) {
        const auto eq = e.find('=');
        env.insert(QString::fromStdString(e.substr(0, eq)), QString::fromStdString(e.substr(eq + 1)));
    }
    QDir().mkpath(work);
    const QString transcript = work + "/transcript.txt";
    const auto r = testutil::run(driver, {seedDir, work, transcript}, env, QByteArray(), 60000);
    EXPECT_TRUE(r.finished) << driver.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return testutil::readFile(transcript);
}

TEST(UsbMtpConformance, SimulatorAndRealStackGiveTheSameTranscript)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString seedDir = tmp.path() + "/seed";
    seed(seedDir);

    const QByteArray simulated = runDriver(DRIVER_SIM, seedDir, tmp.path() + "/sim", {});

    usbmtp::Bus bus;
    usbmtp::DeviceSetup setup;
    setup.scanner = false;
    const int d = bus.addDevice(setup);
    ASSERT_EQ(system(("cp -a '" + seedDir.toStdString() + "/.' '" + bus.store(d) + "/'").c_str()), 0);
    const QByteArray real = runDriver(DRIVER_USB, seedDir, tmp.path() + "/usb", bus.childEnvironment());

    // The scenario really ran to its end on both.
    ASSERT_TRUE(real.contains("listing after second reopen")) << real.constData();
    EXPECT_TRUE(real.contains("  folder /scan/newdir\n"));
    EXPECT_TRUE(real.contains("  file /scan/upload.txt 1537"));
    EXPECT_EQ(simulated.toStdString(), real.toStdString());
}

} // namespace
