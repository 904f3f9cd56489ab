// The network scanner's own page in a real browser (Debian's Chromium
// through its WebDriver, headless), against pelorin-escl on the emulated
// USB printer-scanner with short waits. The browser's side lives in
// browser/escl_page.py; here the printer, the service and what is left on
// disk afterwards.
#include "devicelock.h"
#include "escltest.h"
#include "sanetest.h"
#include "testutil.h"
#include "usbmtp.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace escltest;

class EsclBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString();
    }

    void startDaemon(const std::string &pelorinConf = std::string(), const std::string &esclConf = std::string(),
                     const std::string &picture = std::string())
    {
        usbmtp::DeviceSetup setup;
        setup.colourPicture = picture.empty() ? sanetest::demoPage(true) : picture;
        setup.greyPicture = picture.empty() ? sanetest::demoPage(false) : picture;
        setup.scanDelayMs = 100;
        bus.addDevice(setup);
        const std::string d = dir + "/daemon";
        mkdir(d.c_str(), 0700);
        daemon.reset(new Daemon(d, bus, pelorinConf, esclConf));
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }

    // Runs one scenario of the browser's side; its output goes to the test's.
    void browse(const std::string &scenario)
    {
        const std::string out = dir + "/" + scenario;
        mkdir(out.c_str(), 0700);
        // The printer's lock, for a scenario that plays another program.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELORIN_TEST_LOCK",
                   QString::fromStdString(devicelock::lockPath(bus.busNumber(), usbmtp::Bus::deviceNumber(0))));
        const testutil::ProcResult r =
            testutil::run(PELORIN_PYTHON3, {BROWSER_SCRIPT, QString::fromStdString(scenario),
                                            QString::number(daemon->port()), QString::fromStdString(out)},
                          env, QByteArray(), 120000);
        std::printf("%s%s", r.out.constData(), r.err.constData());
        EXPECT_EQ(r.exitCode, 0) << scenario << ":\n" << r.out.constData() << r.err.constData() << daemon->log();
        // Screenshots and downloads for a person to look at.
        if (const char *keep = std::getenv("PELORIN_BROWSER_KEEP"))
            testutil::run("cp", {"-r", QString::fromStdString(out), QString::fromLocal8Bit(keep)});
    }

    void TearDown() override
    {
        if (!daemon)
            return;
        EXPECT_TRUE(daemon->running()) << daemon->log();
        EXPECT_EQ(daemon->stop(), 0) << daemon->log();
        EXPECT_EQ(daemon->files(), std::vector<std::string>()) << "files left behind";
    }

    QTemporaryDir tmp;
    std::string dir;
    usbmtp::Bus bus;
    std::unique_ptr<Daemon> daemon;
};

// Scans into a document, downloads it as one PDF and as images, in English
// and Chinese, on a desktop and a phone's width; every control named.
TEST_F(EsclBrowser, BuildsADocumentOfSeveralPages)
{
    startDaemon();
    browse("document");
    // Cleared pages leave the service at once, not after page-keep.
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
    EXPECT_EQ(sanetest::countLines(daemon->log(), "outcome completed"), 3) << daemon->log();
}

// Another site open in the same browser can neither scan nor read a page.
// The person's page, never downloaded, goes page-keep seconds after the
// browser last showed it.
TEST_F(EsclBrowser, AnotherSiteCanNeitherScanNorReadPages)
{
    // page-keep leaves room for the browser's own ending, which takes
    // seconds on a busy machine.
    startDaemon("", "page-keep 6\n");
    browse("cross-site");
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_EQ(daemon->files().size(), 1u) << "the person's page";
    while (!daemon->files().empty() && std::chrono::steady_clock::now() - closed < std::chrono::seconds(20))
        usleep(100000);
    const double kept = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_EQ(daemon->files(), std::vector<std::string>()) << "the page stayed";
    EXPECT_GT(kept, 1.5);
    EXPECT_EQ(sanetest::countLines(daemon->log(), "pages not downloaded in time, dropped: 1"), 1) << daemon->log();
    EXPECT_EQ(sanetest::countLines(daemon->log(), "outcome completed"), 1) << daemon->log();
    // Refused by the service itself, not only by the browser's rules.
    for (const char *tried : {"POST /api/scan ", "OPTIONS /api/scan ", "GET /api/state ", "GET /api/page "})
        EXPECT_GE(sanetest::countLines(daemon->log(), std::string("refused ") + tried), 1) << tried << daemon->log();
}

// Cancel during the printer's wait frees it at once; a printer another
// program holds is shown as busy, in words, before Scan is pressed, and
// the words go when it is free.
TEST_F(EsclBrowser, CancelFreesThePrinterAndBusyIsSaid)
{
    startDaemon("scan-wait-gray 30\n");
    browse("cancel");
    EXPECT_EQ(sanetest::countLines(daemon->log(), "outcome canceled"), 1) << daemon->log();
    browse("held");
}

// A page turned and cut on its preview, with a mouse and with the keyboard,
// on a phone's width: the PDF's page and the image say so.
TEST_F(EsclBrowser, APageIsTurnedAndCutOnItsPreview)
{
    startDaemon();
    browse("edit");
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
}

// Two pages with text as one searchable PDF through the page: the printer's
// picture is an A4 page of 300 dpi with a Chinese and an English line.
TEST_F(EsclBrowser, TwoPagesMakeOneSearchablePdf)
{
    const std::string page = dir + "/text.jpg";
    const testutil::ProcResult made = testutil::run(
        "convert", {"-size", "2480x3508", "xc:gray(96%)", "-fill", "black", "-density", "300", "-units",
                    "PixelsPerInch", "-pointsize", "12", "-font", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                    "-annotate", "+250+500", QString::fromUtf8("扫描仪驱动程序已经安装完成"), "-font",
                    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "-annotate", "+250+650",
                    "Place the document on the glass.", "-colorspace", "Gray", "-quality", "90",
                    QString::fromStdString(page)});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    startDaemon("", "", page);
    browse("searchable");
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
}

// A scan that ends while its tab is hidden is told in the tab's title.
TEST_F(EsclBrowser, AScanEndedInAHiddenTabIsToldInItsTitle)
{
    startDaemon("scan-wait-gray 2\n");
    browse("hidden-tab");
}

} // namespace
