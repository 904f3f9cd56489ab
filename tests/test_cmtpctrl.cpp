// The device link on the simulated printer-scanner: opening, the status
// rule, the control-file exchange, the picture fetch, the control script and
// the local work directory.
#include "cmtpctrl.h"
#include "devicestate.h"
#include "guipause.h"
#include "mtpsim.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testutil::readFile;
using testutil::StdCapture;
using testutil::writeFile;

namespace {

// The steps depend on each other from left to right, and the first failure ends the chain with
// false. The permissions come last because a newly written file has no execute bit.
bool writeScript(const QString &dir, const QByteArray &body)
{
    const QString path = dir + "/getctrl.sh";
    return QDir().mkpath(dir) && writeFile(path, "#!/bin/bash\n" + body)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Counts how often a library call occurs in the simulator's log, where the number matters but the
// position does not.
int count(const std::vector<std::string> &names, const std::string &name)
{
    return int(std::count(names.begin(), names.end(), name));
}

// Fixture for tests that share process-wide state: the simulator, the static directories of
// CMtpCtrl, the pause hook and the globals device, folders and files. SetUp points it all at a
// temporary directory, and TearDown puts it back so that one test cannot influence the next. Tests
// with several rows must call mtpsim::reset() themselves for each row.
class DeviceLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(tmp.isValid());
        mtpsim::reset();
        work = tmp.path() + "/work";
        scripts = tmp.path() + "/bin";
        ASSERT_TRUE(writeScript(scripts, "echo ready\n"));
        CMtpCtrl::setLocalDir(work);
        CMtpCtrl::setScriptDir(scripts);
        // The hook captures this fixture, so TearDown has to remove it before the object goes
        // away. The recorded durations let tests check which waits were asked for, and in what
        // order.
        setGuiPauseHook([this](int ms) { pauses.push_back(ms); });
    }

    void TearDown() override
    {
        {
            // The inner block ends this object's life before mtpsim::reset(), so lists and device
            // are given up while the simulator still knows them.
            CMtpCtrl cleanup; // drops the lists, releases the device
        }
        setGuiPauseHook(GuiPauseHook());
        CMtpCtrl::setLocalDir(QString());
        CMtpCtrl::setScriptDir(QString());
        mtpsim::reset();
    }

    // A printer-scanner with the folder "/scan" and its status file.
    int printer(const std::string &status = "1", uint16_t productId = 0x6200)
    {
        mtpsim::DeviceSetup setup;
        // The link opens 0x6200 and 0x6210; 0x6201 serves as a product it must leave alone.
        setup.productId = productId;
        const int dev = mtpsim::attach(setup);
        mtpsim::putFile(dev, "/scan/scanning.txt", status);
        return dev;
    }

    // A connected link with the work directory in place.
    void connect(CMtpCtrl &ctrl)
    {
        // A failed ASSERT in a helper leaves the helper but not the calling test, which then runs
        // on with the failure recorded.
        ASSERT_TRUE(ctrl.kxCreateLocalTmpDir());
        StdCapture quiet;
        ASSERT_EQ(ctrl.kxGetDeviceConnectStatus(), 0);
    }

    QString local(const QString &name) const { return work + "/" + name; }

    QTemporaryDir tmp;
    QString work;
    QString scripts;
    // Requested pauses in milliseconds, in the order of the requests.
    std::vector<int> pauses;
};

// ---------------------------------------------------------------- status

TEST_F(DeviceLink, StatusIsBusyOnlyForALastLineThatIsExactlyZero)
{
    struct Row
    {
        const char *content;
        int expected;
    };
    // The text after the last newline decides. "1\n0" ends in "0" and is busy (1); "0\n" ends in
    // an empty line and is not (0); "00" is not exactly "0" and gives 0 as well.
    const Row rows[] = {{"0", 1}, {"0\n", 0}, {"1", 0}, {"", 0}, {"1\n0", 1}, {"0\n1", 0}, {"00", 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "status file \"" << row.content << "\"");
        mtpsim::reset();
        printer(row.content);
        // Declared inside the loop, so its destructor has run before the next row resets the
        // simulator.
        CMtpCtrl ctrl;
        connect(ctrl);
        StdCapture quiet;
        const int status = ctrl.kxGetScanCtrlStatus();
        // Capturing stops before the checks, so that their failure messages reach the real output.
        quiet.stop();
        EXPECT_EQ(status, row.expected);
        EXPECT_EQ(readFile(local("scanning.txt")), QByteArray(row.content));
    }
}

TEST_F(DeviceLink, StatusWithoutAListedStatusFileFallsBackToTheLocalCopy)
{
    const int dev = mtpsim::attach();
    // Gives the storage one folder and one file, which connecting needs, without listing a
    // scanning.txt.
    mtpsim::putFile(dev, "/scan/other.txt", "x");
    CMtpCtrl ctrl;
    connect(ctrl);
    StdCapture quiet;
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), -1) << "no copy at all";
    ASSERT_TRUE(writeFile(local("scanning.txt"), "0"));
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), 1) << "the earlier copy decides";
    ASSERT_TRUE(QFile::remove(local("scanning.txt")));
    // A directory under the file's name exists but cannot be read as a file, which separates
    // "present" from "readable".
    ASSERT_TRUE(QDir().mkpath(local("scanning.txt/sub")));
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), -1) << "a copy that cannot be read";
}

TEST_F(DeviceLink, StatusAndTransferRefuseAnIncompleteState)
{
    printer();
    CMtpCtrl ctrl;
    // The work directory is there but no device was opened, so the refusals below come from the
    // missing connection. The empty call log shows that they happen before the library is touched.
    ASSERT_TRUE(ctrl.kxCreateLocalTmpDir());
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), -1);
    EXPECT_FALSE(ctrl.kxTransferCtrlFileToDevice(0));
    EXPECT_TRUE(mtpsim::callNames().empty());
}

// ---------------------------------------------------------------- connection

TEST_F(DeviceLink, NoDeviceAttached)
{
    CMtpCtrl ctrl;
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), -1);
    cap.stop();
    EXPECT_EQ(device, nullptr);
    // The script runs before the device search, and its "ready" comes from the one written in
    // SetUp.
    const QByteArray script = "The location of getctrl.sh : \n" + QFile::encodeName(scripts)
        + "/getctrl.sh\nThe result of getctrl.sh is \nready\n";
    EXPECT_EQ(cap.out(), script + "Listing raw device(s)\nNo devices.\n");
    EXPECT_EQ(cap.err(), "Unknown connection error.\n");
    const std::vector<std::string> names = mtpsim::callNames();
    // The size is asserted first because the next lines index the vector. Two calls mean that
    // nothing follows an empty detection.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "Init");
    EXPECT_EQ(names[1], "Detect_Raw_Devices");
}

TEST_F(DeviceLink, DeviceOfTheVendorWithAnotherProductIsListedButNotOpened)
{
    printer("1", 0x6201);
    CMtpCtrl ctrl;
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), -1);
    cap.stop();
    // printer() sets no names, hence the two "(null)" entries. The device is counted and listed,
    // yet the result is the same "No devices." as with nothing attached.
    EXPECT_TRUE(cap.out().endsWith("Listing raw device(s)\n   Found 1 device(s):\n"
                                   "   (null): (null) (2a5c:6201) @ bus 1, dev 1\nNo devices.\n"))
        << cap.out().constData();
    EXPECT_EQ(count(mtpsim::callNames(), "Open_Raw_Device"), 0);
    EXPECT_EQ(device, nullptr);
}

TEST_F(DeviceLink, FirstMatchingDeviceIsOpenedAndTheRestNotListed)
{
    mtpsim::DeviceSetup other;
    other.vendorId = 0x1234;
    other.productId = 0x5678;
    other.inLibraryTable = true;
    other.vendorName = "Acme";
    other.productName = "Player";
    mtpsim::attach(other);
    // The second device has 0x6210 and the third 0x6200, so attachment order decides between two
    // products that both match.
    const int second = printer("1", 0x6210);
    const int third = printer("1", 0x6200);

    CMtpCtrl ctrl;
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), 0);
    cap.stop();
    // The header counts the three devices before the loop over them starts, while the lines below
    // it stop at the match.
    EXPECT_NE(cap.out().indexOf("   Found 3 device(s):\n"
                                "   Acme: Player (1234:5678) @ bus 1, dev 1\n"
                                "   (null): (null) (2a5c:6210) @ bus 1, dev 2\n"),
              -1)
        << cap.out().constData();
    EXPECT_EQ(cap.out().indexOf("dev 3"), -1) << "devices after the match are not listed";
    EXPECT_EQ(mtpsim::openCount(second), 1);
    EXPECT_EQ(mtpsim::openCount(third), 0);
    EXPECT_NE(device, nullptr);
    EXPECT_NE(folders, nullptr);
    EXPECT_NE(files, nullptr);
}

TEST_F(DeviceLink, MatchingDeviceThatWillNotOpen)
{
    mtpsim::DeviceSetup other;
    other.vendorId = 0x1234;
    // Occupies index 0, so the failing printer is raw device 1 in the message. That number counts
    // from 0, unlike the "dev" number of the listing, which counts from 1.
    mtpsim::attach(other);
    const int dev = printer();
    mtpsim::setOpenable(dev, false);
    CMtpCtrl ctrl;
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), -1);
    cap.stop();
    EXPECT_NE(cap.err().indexOf("Unable to open raw device 1\n"), -1) << cap.err().constData();
    EXPECT_TRUE(cap.out().endsWith("No devices.\n"));
    EXPECT_EQ(device, nullptr);
}

TEST_F(DeviceLink, EmptyTreeOrListingKeepsTheHandleUntilDestruction)
{
    // Each row leaves the folder tree, the file listing or both empty; the link needs both for a
    // complete state.
    struct Row
    {
        const char *what;
        bool folder;
        bool file;
    };
    const Row rows[] = {{"no folder", false, true}, {"no file", true, false}, {"empty storage", false, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        mtpsim::reset();
        const int dev = mtpsim::attach();
        if (row.folder)
            mtpsim::putFolder(dev, "/scan");
        // A file in the root creates no folder, which keeps the tree empty in the "no folder" row.
        if (row.file)
            mtpsim::putFile(dev, "/root.txt", "x");
        {
            CMtpCtrl ctrl;
            StdCapture quiet;
            EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), -1);
            // Opening succeeded and only the contents were missing, so the handle stays set
            // although the result is -1.
            EXPECT_NE(device, nullptr);
            // A second try through the same object does not open the device twice.
            mtpsim::clearCalls();
            EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), -1);
            const std::vector<std::string> names = mtpsim::callNames();
            ASSERT_FALSE(names.empty());
            // The retry gives the old handle back before it opens the device again. One release
            // followed by one open keeps a single handle in use.
            EXPECT_EQ(names[0], "Release_Device");
            EXPECT_EQ(count(names, "Open_Raw_Device"), 1);
            EXPECT_NE(device, nullptr);
            // Empties the log so that the check after the block sees just what the destructor
            // does.
            mtpsim::clearCalls();
        }
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(mtpsim::callNames(), std::vector<std::string>{"Release_Device"});
    }
}

TEST_F(DeviceLink, CompleteStateReturnsAtOnceAndAFreshObjectStartsEmpty)
{
    const int dev = printer();
    {
        CMtpCtrl ctrl;
        connect(ctrl);
        // Clearing after connect() means that the empty log below speaks for the second request
        // alone: with device, folders and files set, it returns 0 without running the script or
        // calling the library.
        mtpsim::clearCalls();
        StdCapture cap;
        EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), 0);
        cap.stop();
        EXPECT_TRUE(cap.out().isEmpty());
        EXPECT_TRUE(cap.err().isEmpty());
        EXPECT_TRUE(mtpsim::callNames().empty());
    }
    EXPECT_EQ(device, nullptr);
    // The destructor releases the device but leaves folders and files set. The constructor of the
    // next object clears them, so code that runs between the two must not take set lists for a
    // live connection.
    EXPECT_NE(folders, nullptr) << "the lists outlive the object";

    CMtpCtrl fresh;
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(folders, nullptr);
    EXPECT_EQ(files, nullptr);
    StdCapture cap;
    EXPECT_EQ(fresh.kxGetDeviceConnectStatus(), 0);
    cap.stop();
    EXPECT_NE(cap.out().indexOf("The result of getctrl.sh is \nready\n"), -1);
    // One opening by connect() and one by the fresh object, which could not reuse the earlier
    // state.
    EXPECT_EQ(mtpsim::openCount(dev), 2);
}

TEST_F(DeviceLink, SilentScriptStillOpensTheDevice)
{
    // A script without output makes kxGetCtrl() return -1, as the script tests below show, but
    // connecting does not depend on that result.
    ASSERT_TRUE(writeScript(scripts, "exit 0\n"));
    printer();
    CMtpCtrl ctrl;
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetDeviceConnectStatus(), 0);
    cap.stop();
    EXPECT_NE(cap.out().indexOf("The result of getctrl.sh is \nListing raw device(s)\n"), -1);
}

// ---------------------------------------------------------------- transfer

TEST_F(DeviceLink, ControlTextForEachColourMode)
{
    // Zero is the one value that selects "111"; the others, negative ones included, give "121".
    const std::pair<int, const char *> rows[] = {{0, "111"}, {1, "121"}, {2, "121"}, {-1, "121"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        mtpsim::reset();
        pauses.clear();
        const int dev = printer();
        // An old control file of the other mode must not survive.
        ASSERT_TRUE(QDir().mkpath(work));
        // Four bytes against the three of the new text: a write that did not shorten the file
        // would leave the old newline behind and fail the comparison.
        ASSERT_TRUE(writeFile(local("scanStart.txt"), "999\n"));
        CMtpCtrl ctrl;
        connect(ctrl);
        StdCapture quiet;
        EXPECT_TRUE(ctrl.kxTransferCtrlFileToDevice(row.first));
        quiet.stop();
        EXPECT_EQ(readFile(local("scanStart.txt")), QByteArray(row.second));
        const uint32_t id = mtpsim::find(dev, "/scan/scanStart.txt");
        // The id is checked before object() is asked for it.
        ASSERT_NE(id, mtpsim::kNotFound) << "uploaded into /scan";
        EXPECT_EQ(mtpsim::object(dev, id).data, row.second);
        // One pause of five seconds per transfer; pauses was cleared at the top of the loop, so
        // nothing from the previous row counts.
        EXPECT_EQ(pauses, std::vector<int>{5000});
    }
}

TEST_F(DeviceLink, OldControlFileAndPictureAreDeletedInAnyOrderAndCase)
{
    struct Old
    {
        std::string path;
        bool deleted;
    };
    // The order of the files matters, because the deletion takes the first match in the device's
    // listing.
    struct Row
    {
        const char *what;
        std::vector<Old> files; // created, and so listed, in this order
    };
    // Names match without regard to case and in whatever folder they lie. Just one picture is
    // deleted per transfer: with two, /a/01.jpg is listed first and goes, while /scan/01.jpg
    // stays.
    const Row rows[] = {
        {"control first", {{"/scan/scanStart.txt", true}, {"/scan/01.jpg", true}}},
        {"picture first", {{"/a/01.JPG", true}, {"/b/ScanStart.TXT", true}}},
        {"picture only", {{"/scan/01.jpg", true}}},
        {"two pictures", {{"/a/01.jpg", true}, {"/scan/01.jpg", false}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        mtpsim::reset();
        const int dev = printer();
        std::vector<uint32_t> ids;
        // The ids are kept because the upload creates a new /scan/scanStart.txt; a search by path
        // could not tell it from the deleted one.
        for (const Old &old : row.files)
            ids.push_back(mtpsim::putFile(dev, old.path, "old"));
        CMtpCtrl ctrl;
        connect(ctrl);
        StdCapture quiet;
        EXPECT_TRUE(ctrl.kxTransferCtrlFileToDevice(1));
        quiet.stop();
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(mtpsim::exists(dev, ids[i]), !row.files[i].deleted) << row.files[i].path;
        EXPECT_EQ(mtpsim::object(dev, mtpsim::find(dev, "/scan/scanStart.txt")).data, "121");
    }
}

TEST_F(DeviceLink, WithoutScanFolderNothingIsUploaded)
{
    const int dev = mtpsim::attach();
    mtpsim::putFile(dev, "/other/scanning.txt", "1");
    // The old picture is still deleted although the upload is skipped, so deletion does not depend
    // on the /scan folder.
    mtpsim::putFile(dev, "/other/01.jpg", "old");
    CMtpCtrl ctrl;
    connect(ctrl);
    mtpsim::clearCalls();
    StdCapture cap;
    // The result is true even though nothing was sent, so a caller cannot read it as proof of an
    // upload.
    EXPECT_TRUE(ctrl.kxTransferCtrlFileToDevice(0));
    cap.stop();
    EXPECT_NE(cap.out().indexOf("Parent folder could not be found, skipping\n"), -1);
    EXPECT_EQ(count(mtpsim::callNames(), "Send_File_From_File"), 0);
    EXPECT_EQ(mtpsim::find(dev, "/other/01.jpg"), mtpsim::kNotFound);
}

TEST_F(DeviceLink, ControlFileThatCannotBeWrittenIsNotSent)
{
    const int dev = printer();
    CMtpCtrl ctrl;
    connect(ctrl);
    // A directory that is not empty stands where the control file belongs, so it can neither be
    // removed as a file nor opened for writing.
    ASSERT_TRUE(QDir().mkpath(local("scanStart.txt/keep")));
    mtpsim::clearCalls();
    StdCapture cap;
    EXPECT_FALSE(ctrl.kxTransferCtrlFileToDevice(0));
    cap.stop();
    EXPECT_NE(cap.err().indexOf("Cannot write the control file"), -1);
    EXPECT_EQ(count(mtpsim::callNames(), "Send_File_From_File"), 0);
    EXPECT_EQ(mtpsim::find(dev, "/scan/scanStart.txt"), mtpsim::kNotFound);
}

// ---------------------------------------------------------------- fetch

// Scans like the workflow does: up to six fetch tries. Returns the try that
// brought the picture (0: none).
int scanAndFetch(CMtpCtrl &ctrl, int colour)
{
    // A refused transfer returns -1, apart from the 0 for six fetches without a picture. Repeating
    // the fetch makes sense because each one closes and reopens the device and so reads a new
    // listing.
    StdCapture quiet;
    if (!ctrl.kxTransferCtrlFileToDevice(colour))
        return -1;
    for (int attempt = 1; attempt <= 6; ++attempt)
        if (ctrl.kxGetImgFile())
            return attempt;
    return 0;
}

TEST_F(DeviceLink, PictureArrivesAfterSomeReopenings)
{
    for (int reopens : {1, 3}) {
        SCOPED_TRACE(reopens);
        mtpsim::reset();
        pauses.clear();
        const int dev = printer();
        mtpsim::Scanner scanner;
        // The two contents differ, so the file fetched shows which mode the scanner took from the
        // control file.
        scanner.greyPicture = "GREY-PICTURE";
        scanner.colourPicture = "COLOUR-PICTURE";
        // Number of reopenings after which the simulated picture appears; with 3, the first two
        // fetches find nothing.
        scanner.afterReopens = reopens;
        mtpsim::setScanner(dev, scanner);
        CMtpCtrl ctrl;
        connect(ctrl);
        EXPECT_EQ(scanAndFetch(ctrl, 1), reopens);
        EXPECT_EQ(readFile(CMtpCtrl::localPicturePath()), "COLOUR-PICTURE");
        // One 5000 from the transfer, then one 6000 per fetch: for three reopenings 5000, 6000,
        // 6000, 6000.
        std::vector<int> expected{5000};
        expected.insert(expected.end(), reopens, 6000);
        EXPECT_EQ(pauses, expected);
        // connect() opened the device once and each fetch once more, which makes 4 for three
        // reopenings.
        EXPECT_EQ(mtpsim::openCount(dev), 1 + reopens);
    }
}

TEST_F(DeviceLink, PictureThatNeverComesLeavesTheDeviceOpenAfterSixTries)
{
    const int dev = printer();
    mtpsim::Scanner scanner;
    scanner.greyPicture = "GREY";
    // With -1 the picture does not appear, however often the device is reopened.
    scanner.afterReopens = -1;
    mtpsim::setScanner(dev, scanner);
    ASSERT_TRUE(QDir().mkpath(work + "/data"));
    // Left from a previous scan. A failed fetch must remove it, or the old picture could pass for
    // the new one.
    ASSERT_TRUE(writeFile(CMtpCtrl::localPicturePath(), "EARLIER SCAN"));
    CMtpCtrl ctrl;
    connect(ctrl);
    EXPECT_EQ(scanAndFetch(ctrl, 0), 0);
    EXPECT_EQ(pauses, (std::vector<int>{5000, 6000, 6000, 6000, 6000, 6000, 6000}));
    // One opening by connect() plus six by the fetches.
    EXPECT_EQ(mtpsim::openCount(dev), 7);
    EXPECT_NE(device, nullptr);
    EXPECT_NE(files, nullptr);
    EXPECT_FALSE(QFile::exists(CMtpCtrl::localPicturePath()));
}

TEST_F(DeviceLink, DeviceGoneOnReopen)
{
    const int dev = printer();
    CMtpCtrl ctrl;
    connect(ctrl);
    LIBMTP_folder_t *earlierFolders = folders;
    // The device disappears once it is released, so the fetch gives it up, waits its six seconds
    // and then finds nothing to open.
    mtpsim::vanishAfterRelease(dev);
    {
        StdCapture cap;
        EXPECT_FALSE(ctrl.kxGetImgFile());
        cap.stop();
        EXPECT_TRUE(cap.out().endsWith("No devices.\n"));
    }
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(folders, earlierFolders) << "the earlier lists are kept";
    EXPECT_EQ(pauses, std::vector<int>{6000});
    // The lists are still set, but without a device the state is incomplete and the status is
    // refused.
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), -1);

    // With no device at entry: no release, no pause, the script runs at once.
    mtpsim::clearCalls();
    StdCapture cap;
    EXPECT_FALSE(ctrl.kxGetImgFile());
    cap.stop();
    // Still the single pause of the first fetch, so the second one added none.
    EXPECT_EQ(pauses, std::vector<int>{6000});
    EXPECT_TRUE(cap.out().startsWith("The location of getctrl.sh : \n"));
    EXPECT_EQ(count(mtpsim::callNames(), "Release_Device"), 0);
    // A later attempt through the same object does not initialise the library again.
    EXPECT_EQ(count(mtpsim::callNames(), "Init"), 0);
}

TEST_F(DeviceLink, FailedDownloadLeavesNoEarlierPicture)
{
    // Fail and HalfWay are two ways for a download to go wrong; neither may leave the earlier
    // picture or a complete new one behind.
    for (mtpsim::Fault fault : {mtpsim::Fault::Fail, mtpsim::Fault::HalfWay}) {
        SCOPED_TRACE(int(fault));
        mtpsim::reset();
        const int dev = printer();
        mtpsim::putFile(dev, "/scan/01.jpg", "NEW PICTURE");
        CMtpCtrl ctrl;
        connect(ctrl);
        ASSERT_TRUE(writeFile(CMtpCtrl::localPicturePath(), "EARLIER SCAN"));
        mtpsim::failOn(mtpsim::Op::Download, 1, fault);
        StdCapture quiet;
        // True tells that a picture was listed and its download tried, not that the file arrived.
        // Callers have to look at the file itself.
        EXPECT_TRUE(ctrl.kxGetImgFile()) << "the download was attempted";
        quiet.stop();
        const QByteArray left = readFile(CMtpCtrl::localPicturePath());
        EXPECT_NE(left, "EARLIER SCAN");
        EXPECT_NE(left, "NEW PICTURE");
    }
}

TEST_F(DeviceLink, EarlierPictureThatCannotBeRemovedFailsTheFetch)
{
    const int dev = printer();
    mtpsim::putFile(dev, "/scan/01.jpg", "NEW PICTURE");
    CMtpCtrl ctrl;
    connect(ctrl);
    // A directory with something in it cannot be removed as a file. The fetch then fails although
    // the device does offer a picture.
    ASSERT_TRUE(QDir().mkpath(CMtpCtrl::localPicturePath() + "/inside"));
    StdCapture cap;
    EXPECT_FALSE(ctrl.kxGetImgFile());
    cap.stop();
    EXPECT_NE(cap.err().indexOf("Cannot remove the old picture"), -1);
}

TEST_F(DeviceLink, FirstListedPictureIsFetched)
{
    const int dev = printer();
    // Created first and so listed first. It wins despite its folder and its capital letters, by
    // the same rule that picks the picture to delete in a transfer.
    mtpsim::putFile(dev, "/a/01.JPG", "FIRST");
    mtpsim::putFile(dev, "/scan/01.jpg", "SECOND");
    CMtpCtrl ctrl;
    connect(ctrl);
    StdCapture quiet;
    EXPECT_TRUE(ctrl.kxGetImgFile());
    quiet.stop();
    EXPECT_EQ(readFile(CMtpCtrl::localPicturePath()), "FIRST");
}

TEST_F(DeviceLink, IdsBeyondNineDigitsReachTheRoutinesWhole)
{
    const int dev = mtpsim::attach();
    // Read as a signed 32-bit number, 3000000000 becomes 3000000000 - 4294967296 = -1294967296.
    // The /scan folder is created first and gets this id, which is why the "Sending" line below
    // ends in it.
    mtpsim::setNextId(dev, 3000000000u); // "-1294967296": eleven characters
    mtpsim::putFile(dev, "/scan/scanning.txt", "0");
    mtpsim::putFile(dev, "/old/scanStart.txt", "111");
    CMtpCtrl ctrl;
    connect(ctrl);
    StdCapture cap;
    EXPECT_EQ(ctrl.kxGetScanCtrlStatus(), 1);
    EXPECT_TRUE(ctrl.kxTransferCtrlFileToDevice(0));
    // Added after the connection was made; the fetch still finds it because it reads the listing
    // anew.
    mtpsim::putFile(dev, "/scan/01.jpg", "BIG-ID PICTURE");
    EXPECT_TRUE(ctrl.kxGetImgFile());
    cap.stop();
    EXPECT_EQ(mtpsim::find(dev, "/old/scanStart.txt"), mtpsim::kNotFound);
    const uint32_t sent = mtpsim::find(dev, "/scan/scanStart.txt");
    ASSERT_NE(sent, mtpsim::kNotFound);
    // An id cut short on its way would have missed the file to delete, the parent folder or the
    // download; the new object continues the high range.
    EXPECT_GE(sent, 3000000000u);
    EXPECT_EQ(readFile(CMtpCtrl::localPicturePath()), "BIG-ID PICTURE");
    EXPECT_NE(cap.out().indexOf("Sending " + QFile::encodeName(local("scanStart.txt")) + " to -1294967296\n"), -1)
        << cap.out().constData();
}

// ---------------------------------------------------------------- script

TEST_F(DeviceLink, ScriptPathIsNeverReadAsShellSyntax)
{
    // Each name would break the path apart or run "echo injected" if a shell read it without
    // proper quoting.
    const char *names[] = {"with blank", "it's quoted", "semi;echo injected", "$(echo injected)",
                           "back`echo injected`tick", "\"double\" & echo injected"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const QString dir = tmp.path() + "/" + QString::fromUtf8(name);
        ASSERT_TRUE(writeScript(dir, "echo ran\n"));
        CMtpCtrl::setScriptDir(dir);
        CMtpCtrl ctrl;
        StdCapture cap;
        EXPECT_EQ(ctrl.kxGetCtrl(), 0);
        cap.stop();
        EXPECT_EQ(cap.out(), "The location of getctrl.sh : \n" + QFile::encodeName(dir)
                                 + "/getctrl.sh\nThe result of getctrl.sh is \nran\n");
        // The printed path may itself contain "injected", so the newline is part of the search: it
        // would follow the word only as the output of an echo.
        EXPECT_EQ(cap.out().indexOf("injected\n"), -1);
    }
}

TEST_F(DeviceLink, ScriptResultRule)
{
    struct Row
    {
        const char *what;
        QByteArray body; // empty: no script at all
        bool executable;
        int expected;
        QByteArray printed;
    };
    // Text on standard output decides the result, not the exit status: "exit 0" without text gives
    // -1, "exit 3" after "half" gives 0. Standard error does not count. The last script prints
    // five bytes, but the text ends at the NUL, which leaves "ab".
    const Row rows[] = {
        {"silent", "exit 0\n", true, -1, ""},
        {"only stderr", "echo oops >&2\n", true, -1, ""},
        {"missing", "", true, -1, ""},
        {"not executable", "echo ran\n", false, -1, ""},
        {"failing with output", "echo half; exit 3\n", true, 0, "half\n"},
        {"NUL ends the text", "printf 'ab\\0cd'\n", true, 0, "ab"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString dir = tmp.path() + "/" + row.what;
        // With an empty body not even the directory is created, so the script is missing.
        if (!row.body.isEmpty()) {
            ASSERT_TRUE(writeScript(dir, row.body));
            if (!row.executable) {
                // Takes back the execute bit that writeScript set. With no execute bit at all,
                // even root cannot run the file.
                ASSERT_TRUE(QFile::setPermissions(dir + "/getctrl.sh", QFile::ReadOwner | QFile::WriteOwner));
            }
        }
        CMtpCtrl::setScriptDir(dir);
        CMtpCtrl ctrl;
        StdCapture cap;
        EXPECT_EQ(ctrl.kxGetCtrl(), row.expected);
        cap.stop();
        EXPECT_TRUE(cap.out().endsWith("/getctrl.sh\nThe result of getctrl.sh is \n" + row.printed))
            << cap.out().constData();
    }
}

TEST_F(DeviceLink, SlowScriptIsKilledAtTheBound)
{
    const QString pidFile = tmp.path() + "/script.pid";
    // exec puts sleep in the place of bash under the same process id, so the number in the file
    // belongs to the process that has to be killed.
    ASSERT_TRUE(writeScript(scripts, "echo $$ > '" + QFile::encodeName(pidFile) + "'\necho started\nexec sleep 60\n"));
    CMtpCtrl ctrl;
    QElapsedTimer clock;
    clock.start();
    StdCapture cap;
    // The line printed before the kill counts as output, so the result is 0 despite the forced
    // end.
    EXPECT_EQ(ctrl.kxGetCtrl(), 0);
    cap.stop();
    const qint64 took = clock.elapsed();
    // The bound is about ten seconds. The lower limit leaves 100 ms for timer inaccuracy, and the
    // upper one lies far below the 60 seconds of the sleep.
    EXPECT_GE(took, 9900);
    EXPECT_LT(took, 15000);
    EXPECT_TRUE(cap.out().endsWith("The result of getctrl.sh is \nstarted\n"));
    const pid_t pid = readFile(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and just tests whether the process exists. An ended process that
    // nobody has waited for would still exist, so this also checks that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the script still runs";
}

// ---------------------------------------------------------------- work directory

mode_t modeOf(const QString &path)
{
    // lstat does not follow a symbolic link, so a link cannot pass with the mode of its target.
    // The mask removes the file type; a missing path gives 0, which matches none of the modes
    // expected below.
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(DeviceLink, WorkDirectoryIsCreatedPrivate)
{
    EXPECT_EQ(CMtpCtrl::localPicturePath(), work + "/data/01.jpg");
    CMtpCtrl::setLocalDir(tmp.path() + "/deeper/work");
    // Without a mask, the mode on disk is the one the code asked for. A mask of 077 would turn a
    // careless 0777 into 0700 and hide the mistake. The old mask returns before the checks.
    const mode_t oldMask = umask(0);
    CMtpCtrl ctrl;
    const bool made = ctrl.kxCreateLocalTmpDir();
    umask(oldMask);
    EXPECT_TRUE(made);
    EXPECT_EQ(modeOf(tmp.path() + "/deeper/work"), mode_t(0700));
    EXPECT_EQ(modeOf(tmp.path() + "/deeper/work/data"), mode_t(0700));
    EXPECT_TRUE(ctrl.kxCreateLocalTmpDir()) << "an existing private directory is used";

    // An empty path brings back the built-in default, as TearDown relies on.
    CMtpCtrl::setLocalDir(QString());
    EXPECT_EQ(CMtpCtrl::localDir(), "/tmp/Pelorintmp");
    EXPECT_EQ(CMtpCtrl::localPicturePath(), "/tmp/Pelorintmp/data/01.jpg");
}

// The library creates a download rwxr----- (less the umask); the fetched
// status file and picture are the user's alone, with no executable bit, also
// when an earlier copy had another mode.
TEST_F(DeviceLink, FetchedWorkFilesArePrivate)
{
    for (const bool earlierCopy : {false, true}) {
        SCOPED_TRACE(earlierCopy ? "over earlier copies" : "fresh");
        mtpsim::reset();
        const int dev = printer();
        mtpsim::putFile(dev, "/scan/01.jpg", "PICTURE");
        CMtpCtrl ctrl;
        connect(ctrl);
        if (earlierCopy) {
            ASSERT_TRUE(writeFile(local("scanning.txt"), "1"));
            // Wider than the expected 0600 and executable, so a fetch that kept the mode of the
            // existing file would be noticed.
            ASSERT_EQ(chmod(QFile::encodeName(local("scanning.txt")).constData(), 0755), 0);
        }
        // With the mask at zero, the library's own creation mode would stay visible if the link
        // did not narrow it.
        const mode_t oldMask = umask(0);
        StdCapture quiet;
        const int status = ctrl.kxGetScanCtrlStatus();
        const bool fetched = ctrl.kxGetImgFile();
        quiet.stop();
        umask(oldMask);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fetched);
        EXPECT_EQ(readFile(CMtpCtrl::localPicturePath()), "PICTURE");
        EXPECT_EQ(modeOf(local("scanning.txt")), mode_t(0600));
        EXPECT_EQ(modeOf(CMtpCtrl::localPicturePath()), mode_t(0600));
    }
}

TEST_F(DeviceLink, WorkDirectoryThatOthersControlIsRefused)
{
    const QString target = tmp.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(target + "/data"));
    // The link target is private and owned by the user, so the two link rows can be refused for
    // the link alone.
    ASSERT_EQ(chmod(QFile::encodeName(target).constData(), 0700), 0);
    ASSERT_EQ(chmod(QFile::encodeName(target + "/data").constData(), 0700), 0);

    struct Row
    {
        const char *what;
        std::function<bool(const QString &)> make;
    };
    // The directory rows set their modes with chmod because the result of mkpath depends on the
    // umask. The group row keeps the outer directory at 0700, so the fault lies in data/ and both
    // levels have to be checked.
    const Row rows[] = {
        {"symbolic link", [&](const QString &p) { return QFile::link(target, p); }},
        {"link as data", [&](const QString &p) {
             return QDir().mkdir(p) && chmod(QFile::encodeName(p).constData(), 0700) == 0
                 && QFile::link(target + "/data", p + "/data");
         }},
        {"writable by others", [](const QString &p) {
             return QDir().mkpath(p + "/data") && chmod(QFile::encodeName(p).constData(), 0777) == 0;
         }},
        {"data writable by the group", [](const QString &p) {
             return QDir().mkpath(p + "/data") && chmod(QFile::encodeName(p).constData(), 0700) == 0
                 && chmod(QFile::encodeName(p + "/data").constData(), 0770) == 0;
         }},
        {"a plain file", [](const QString &p) { return writeFile(p, "x"); }},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A new name per row, since the rows need different kinds of objects at the path.
        const QString path = tmp.path() + "/case" + QString::number(n++);
        ASSERT_TRUE(row.make(path));
        CMtpCtrl::setLocalDir(path);
        CMtpCtrl ctrl;
        EXPECT_FALSE(ctrl.kxCreateLocalTmpDir());
    }
}

TEST_F(DeviceLink, WorkDirectoryOfAnotherOwnerIsRefused)
{
    if (geteuid() != 0) {
        // Where the environment promises root, a missing privilege is a failure; elsewhere the
        // test is skipped.
        ASSERT_FALSE(testutil::provided("root")) << "not root although the test command runs as root";
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    const QString path = tmp.path() + "/foreign";
    ASSERT_TRUE(QDir().mkpath(path + "/data"));
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0700), 0);
    // The mode stays 0700 and root can enter the directory whoever owns it, so the refusal has to
    // come from comparing the owner, not from a failed access.
    ASSERT_EQ(chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    CMtpCtrl::setLocalDir(path);
    CMtpCtrl ctrl;
    EXPECT_FALSE(ctrl.kxCreateLocalTmpDir());
}

} // namespace
