// Long use: 200 scans in one process on the simulated printer-scanner, the
// pauses counted instead of waited. Every scan must save its page, and from
// the 10th scan on resident memory and open file descriptors stay flat.
// Leaks are LeakSanitizer's matter in the sanitizer build.
#include "cmtpctrl.h"
#include "devicestate.h"
#include "mtpsim.h"
#include "testutil.h"
#include "simwindowtest.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

int openFds()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine (256 MB by default), so
// resident memory says nothing about leaks there.
const bool kMemoryMeaningful = false;
#else
const bool kMemoryMeaningful = true;
#endif

using Soak = testutil::SimWindowTest;

TEST_F(Soak, TwoHundredScansStayFlat)
{
    const QSize greyPage(320, 240), colourPage(400, 300);
    const int dev = mtpsim::attach();
    mtpsim::Scanner scanner;
    scanner.greyPicture = testutil::jpeg(greyPage, true).toStdString();
    scanner.colourPicture = testutil::jpeg(colourPage, true).toStdString();
    mtpsim::setScanner(dev, scanner);

    const int kScans = 200, kSettled = 10;
    long rssSettled = 0, rssPeak = 0;
    // Memory every ten scans from the settled one on: its trend against the
    // scatter of the same samples.
    std::vector<long> rss;
    int fdsSettled = 0, fdsMax = 0;
    testutil::StdCapture console;
    for (int i = 1; i <= kScans; ++i) {
        // Alternate the colour modes so both paths run.
        const bool colour = i % 2 == 0;
        w<QComboBox>("cFlags")->setCurrentIndex(colour ? 1 : 0);
        boxes.clear();
        scan();
        // The simulator's call record would grow with every scan; the
        // program's own memory is what is measured.
        mtpsim::clearCalls();

        const QStringList saved = savedFiles();
        if (boxes.size() != 1 || boxes[0].text != QString("[成功]扫描成功，请在指定目录下查找扫描结果文件！")
            || saved.size() != 1) {
            console.stop();
            FAIL() << "scan " << i << " did not save its page: " << (boxes.empty() ? "" : qPrintable(boxes[0].text))
                   << "\n" << console.out().right(2000).constData();
        }
        const QImage page(out.filePath(saved[0]));
        const QSize want = colour ? colourPage / 2 : greyPage / 2;
        if (page.size() != want || page.allGray() == colour) {
            console.stop();
            FAIL() << "scan " << i << " saved the wrong page";
        }
        QFile::remove(out.filePath(saved[0]));
        ASSERT_EQ(device, nullptr) << "scan " << i;
        ASSERT_EQ(mtpsim::openHandles(dev), 0) << "scan " << i;

        if (i == kSettled) {
            rssSettled = testutil::residentKb();
            fdsSettled = openFds();
        }
        if (i >= kSettled && i % 10 == 0)
            rss.push_back(testutil::residentKb());
        if (i > kSettled) {
            rssPeak = std::max(rssPeak, testutil::residentKb());
            fdsMax = std::max(fdsMax, openFds());
        }
    }
    console.stop();
    const long rssEnd = testutil::residentKb();
    const int fdsEnd = openFds();
    printf("SOAK scans=%d rss_kb_at_%d=%ld rss_kb_peak=%ld rss_kb_end=%ld fds_at_%d=%d fds_max=%d fds_end=%d\n", kScans,
           kSettled, rssSettled, rssPeak, rssEnd, kSettled, fdsSettled, fdsMax, fdsEnd);

    EXPECT_LE(fdsMax, fdsSettled) << "file descriptors leak";
    if (kMemoryMeaningful) {
        // A leak of one page per scan would add 190 pages (about 7 MB of
        // the smaller, half-size grey page alone) with little scatter.
        const testutil::Growth growth = testutil::growthOf(rss);
        printf("%s\n", growth.text.c_str());
        const double trend = growth.perStep * double(rss.size() - 1);
        EXPECT_LT(trend, std::max(3072.0, 2 * growth.scatter)) << "resident memory grows scan after scan: " << growth.text;
    }
}

} // namespace
