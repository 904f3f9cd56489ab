// The start and refresh buttons of the main window, driven against the
// simulated printer-scanner. Pauses are counted, not waited; message boxes
// are answered by the test and their texts recorded.
#include "cmtpctrl.h"
#include "devicelock.h"
#include "devicestate.h"
#include "guipause.h"
#include "mainwindow.h"
#include "mtpsim.h"
#include "testutil.h"
#include "simwindowtest.h"

#include <QApplication>
#include <QBuffer>
#include <QRegularExpression>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>

namespace {

using testutil::Box;
using testutil::jpeg;

// The scanner's pages: both colourful and of different sizes, so that the
// saved file's size shows which control text the device got and its
// greyness which colour mode the converter got.
const QSize kColourPage(901, 701);
const QSize kGreyPage(640, 480);

// The printer-scanner is the one thing added here; the window, the recorded boxes and pauses and
// the onPause hook are inherited. Tests attach the scanner themselves, so a test that does not
// call attachScanner() runs with no printer present.
class Workflow : public testutil::SimWindowTest
{
protected:

    // A printer-scanner that leaves its picture after `reopens` openings.
    int attachScanner(int reopens = 1, const std::string &status = "1")
    {
        const int dev = mtpsim::attach();
        mtpsim::Scanner scanner;
        // With "1" the scan goes ahead; the failure table passes "1\n0" to have the printer
        // reported as busy.
        scanner.status = status;
        scanner.colourPicture = jpeg(kColourPage, true).toStdString();
        scanner.greyPicture = jpeg(kGreyPage, true).toStdString();
        // The tests pass 0 or 1 for a picture found on the first try, 3 for one found on the
        // third, and -1 for one that never appears.
        scanner.afterReopens = reopens;
        mtpsim::setScanner(dev, scanner);
        return dev;
    }
};

// The window's choices are left untouched, so this also pins its defaults: black-and-white, half
// size and JPEG.
TEST_F(Workflow, BlackAndWhiteScanSavesAGreyHalfSizeJpeg)
{
    attachScanner(1);
    std::vector<QString> seen; // the status text while each pause runs
    // Reading the text inside the hook is what makes the animation visible to the test, since each
    // frame is overwritten by the next before scan() returns.
    onPause = [&](int) { seen.push_back(status()); };
    testutil::StdCapture console;
    scan();
    console.stop();

    const QString waiting[] = {"[信息]扫描处理中 [|]", "[信息]扫描处理中 [|] [|]", "[信息]扫描处理中 [|] [|] [|]"};
    const QString fetching[] = {"[信息]获取扫描结果文件中 >>", "[信息]获取扫描结果文件中 >> >>",
                                "[信息]获取扫描结果文件中 >> >> >>"};
    // 29 pauses: one of 5000 ms after the upload, 24 waiting frames, 3 fetch frames and one of
    // 6000 ms after the release. The 27 pauses in between last 1000 ms each.
    ASSERT_EQ(seen.size(), 1u + 24u + 3u + 1u);
    EXPECT_EQ(seen[0], QString("[信息]打印机扫描状态正常，正在发送扫描指令..."));
    EXPECT_EQ(seen[1], QString("[信息]打印机正在扫描，请稍等！"));
    // A frame's text appears after its one-second pause, so it is seen during the next one. Pause
    // 1 still shows the "please wait" text, frame 0 is seen at pause 2, and frame 23 at pause 25,
    // which is already the first fetch pause.
    for (int frame = 0; frame < 24; ++frame)
        EXPECT_EQ(seen[2 + frame], waiting[frame % 3]) << "pause " << 2 + frame;
    EXPECT_EQ(seen[26], fetching[0]);
    EXPECT_EQ(seen[27], fetching[1]);
    EXPECT_EQ(seen[28], fetching[2]) << "the release pause follows the last fetch frame";

    ASSERT_EQ(boxes.size(), 1u) << console.out().constData();
    EXPECT_EQ(boxes[0].title, QString("系统提示"));
    EXPECT_EQ(boxes[0].text, QString("[成功]扫描成功，请在指定目录下查找扫描结果文件！"));
    EXPECT_EQ(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(buttonsAtBox) << "buttons are unlocked only after the message box";
    EXPECT_EQ(status(), boxes[0].text);
    EXPECT_EQ(statusStyle(), "color:black");
    EXPECT_EQ(label(), QString("在线"));
    EXPECT_EQ(labelStyle(), "color:green");
    EXPECT_TRUE(buttonsEnabled());

    // 8 cycles of 3 frames, one fetch try of 3 frames, the pause after the
    // upload and the one after releasing the device.
    EXPECT_EQ(count(1000), 24 + 3);
    EXPECT_EQ(count(5000), 1);
    EXPECT_EQ(count(6000), 1);
    // The upload's pause comes before the animation, the release pause last.
    EXPECT_EQ(pauses.front(), 5000);
    EXPECT_EQ(pauses.back(), 6000);

    const QStringList saved = savedFiles();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(QRegularExpression("^PelorinPic_\\d{14}\\.jpeg$").match(saved[0]).hasMatch()) << saved[0].toStdString();
    QImageReader reader(out.filePath(saved[0]));
    EXPECT_EQ(reader.format(), "jpeg");
    const QImage result = reader.read();
    // 640 x 480 fitted into its own half gives 320 x 240. The colour page halved would be about
    // 450 x 350, so the size alone tells which page was scanned.
    EXPECT_EQ(result.size(), kGreyPage.scaled(kGreyPage / 2, Qt::KeepAspectRatio))
        << "the device was not sent the black-and-white control text";
    EXPECT_TRUE(result.allGray()) << "the converter was not given black-and-white";

    // The device got the black-and-white control text, and nothing is left open.
    EXPECT_EQ(device, nullptr);
    // Simulated devices are addressed by number; 0 is the one attached above. Exactly one start
    // also shows that the control text was not sent again while waiting.
    EXPECT_EQ(mtpsim::scansStarted(0), 1);
    EXPECT_FALSE(w<QLabel>("label")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(w<QLabel>("label")->alignment(), Qt::AlignCenter);
}

// Index 1 of cFlags is colour and index 0 of cPagesize keeps the page unscaled, so the saved file
// must have the scanner's own 901 x 701 pixels.
TEST_F(Workflow, ColourScanWaitsTwiceAsLongAndKeepsColours)
{
    attachScanner(1);
    w<QComboBox>("cFlags")->setCurrentIndex(1);
    w<QComboBox>("cPagesize")->setCurrentIndex(0);
    w<QRadioButton>("rPng")->setChecked(true);
    testutil::StdCapture console;
    scan();
    console.stop();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QString("[成功]扫描成功，请在指定目录下查找扫描结果文件！"));
    // 48 waiting frames are 16 cycles of 3, against 8 cycles for black-and-white; the last 3
    // belong to the single fetch try.
    EXPECT_EQ(count(1000), 48 + 3);
    const QStringList saved = savedFiles();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved[0].endsWith(".png"));
    const QImage result(out.filePath(saved[0]));
    EXPECT_EQ(result.size(), kColourPage) << "the device was not sent the colour control text";
    EXPECT_FALSE(result.allGray());
}

// Compares the saved file byte for byte with the same page encoded here. Colour and full size are
// chosen because greying or scaling would change the pixels before encoding, and no quality value
// could then match.
TEST_F(Workflow, QualityChosenInTheWindowReachesTheFile)
{
    attachScanner(0);
    // Must be built with the same arguments as the scanner's colour picture in attachScanner(),
    // since the expected bytes are derived from it.
    const QByteArray page = jpeg(kColourPage, true);
    w<QComboBox>("cFlags")->setCurrentIndex(1);
    w<QComboBox>("cPagesize")->setCurrentIndex(0);
    // Quality box index -> the quality the saved JPEG was encoded with.
    const struct
    {
        int index;
        int quality;
    } rows[] = {{0, 100}, {1, 60}, {2, 40}};
    testutil::StdCapture console;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.index);
        // Clears the previous round's file; otherwise the check for exactly one saved file could
        // fail, or saved[0] could be an older one.
        for (const QString &name : savedFiles())
            QFile::remove(out.filePath(name));
        w<QComboBox>("cQuality")->setCurrentIndex(row.index);
        scan();
        const QStringList saved = savedFiles();
        ASSERT_EQ(saved.size(), 1);
        QByteArray want;
        QBuffer buffer(&want);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImage::fromData(page).save(&buffer, "jpeg", row.quality));
        // The comparison sits inside EXPECT_TRUE so that a mismatch prints the short message and
        // not the contents of two JPEG files.
        EXPECT_TRUE(testutil::readFile(out.filePath(saved[0])) == want)
            << "not the toolkit's encoding at quality " << row.quality;
    }
    console.stop();
}

TEST_F(Workflow, PictureFoundOnTheThirdTry)
{
    attachScanner(3);
    testutil::StdCapture console;
    scan();
    console.stop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QString("[成功]扫描成功，请在指定目录下查找扫描结果文件！"));
    // Each try costs three one-second frames and ends with a 6000 ms release pause, so three tries
    // make 24 + 9 = 33 short pauses and 3 long ones.
    EXPECT_EQ(count(1000), 24 + 3 * 3);
    EXPECT_EQ(count(6000), 3);
    EXPECT_EQ(savedFiles().size(), 1);
}

TEST_F(Workflow, OptionsChangedDuringARunDoNotAffectIt)
{
    attachScanner(1);
    QTemporaryDir elsewhere;
    onPause = [&](int n) {
        // The argument is the running number of the pause, not its length. Pause 3 falls within
        // the waiting animation, after the control text has gone out but before the picture is
        // fetched and converted, so a late read of any option would show up below.
        if (n == 3) {
            w<QComboBox>("cFlags")->setCurrentIndex(1);
            w<QComboBox>("cPagesize")->setCurrentIndex(2);
            w<QRadioButton>("rBmp")->setChecked(true);
            w<QComboBox>("cDstpath")->addItem(elsewhere.path());
            w<QComboBox>("cDstpath")->setCurrentIndex(w<QComboBox>("cDstpath")->count() - 1);
        }
    };
    testutil::StdCapture console;
    scan();
    console.stop();
    EXPECT_EQ(count(1000), 24 + 3) << "colour chosen during the run must not lengthen it";
    const QStringList saved = savedFiles();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved[0].endsWith(".jpeg"));
    const QImage result(out.filePath(saved[0]));
    EXPECT_EQ(result.size(), kGreyPage.scaled(kGreyPage / 2, Qt::KeepAspectRatio));
    EXPECT_TRUE(result.allGray());
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
    // The widgets now stand at colour and BMP, yet these fields still hold the 0 taken when the
    // run started.
    EXPECT_EQ(window.intyCSelColorType, 0);
    EXPECT_EQ(window.intCSelFileType, 0);
}

// One way a scan can go wrong. The text in `what` also becomes part of the test's name, so it must
// be unique in the table.
struct FailureRow
{
    const char *what;
    // Takes the base fixture because WorkflowFailure is declared later and itself needs this
    // struct as its parameter type. The rows cast back down, which is valid since the running test
    // object is a WorkflowFailure.
    std::function<void(Workflow &)> setUp;
    const char *text;
    const char *label; // expected connection label afterwards
    // True when the picture arrived and only its conversion failed; the check for an empty preview
    // is then left out.
    bool converterReached;
};

// attachScanner() and the output folder are out of reach for the table's lambdas, which are not
// members, so public functions pass them on.
class WorkflowFailure : public Workflow, public ::testing::WithParamInterface<FailureRow>
{
public:
    int attach(int reopens, const std::string &status) { return attachScanner(reopens, status); }
    QString outPath() { return out.path(); }
};

TEST_P(WorkflowFailure, OneBoxRedTextButtonsBack)
{
    const FailureRow &row = GetParam();
    // A marker that no row expects: "在线" or "离线" afterwards must have been written by this run and
    // cannot be left over from earlier.
    w<QLabel>("connectStatus")->setText("?");
    row.setUp(*this);
    testutil::StdCapture console;
    scan();
    console.stop();

    ASSERT_EQ(boxes.size(), 1u) << row.what;
    EXPECT_EQ(boxes[0].title, QString("系统提示"));
    EXPECT_EQ(boxes[0].text, QString::fromUtf8(row.text));
    EXPECT_EQ(status(), QString::fromUtf8(row.text));
    EXPECT_EQ(statusStyle(), "color:red");
    EXPECT_EQ(label(), QString::fromUtf8(row.label));
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_EQ(device, nullptr) << "the device link was not deleted";
    EXPECT_TRUE(savedFiles().isEmpty());
    if (!row.converterReached) {
        EXPECT_TRUE(w<QLabel>("label")->pixmap(Qt::ReturnByValue).isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkflowFailure,
    ::testing::Values(
        FailureRow{"device not opened", [](Workflow &) {},
                   "[警告]打印机设备未正常连接/繁忙或被占用！请检查打印机连接状态后重试！", "离线", false},
        FailureRow{"device busy", [](Workflow &t) { static_cast<WorkflowFailure &>(t).attach(1, "1\n0"); },
                   "[警告]打印机正在扫描中，请稍后再试！", "在线", false},
        FailureRow{"status not determined",
                   [](Workflow &) {
                       // The device can be opened, hence "在线" in this row, but it holds nothing
                       // from which a scan status could be read.
                       const int dev = mtpsim::attach();
                       mtpsim::putFile(dev, "/scan/readme.txt", "no status file here");
                   },
                   "[警告]打印机扫描状态异常，请与售后服务人员联系！", "在线", false},
        FailureRow{"control file not sent",
                   [](Workflow &t) {
                       // The printer itself is ready, so the failure comes from the local side
                       // alone. The entry x keeps the directory from being empty, so a plain
                       // remove would not clear it out of the way.
                       static_cast<WorkflowFailure &>(t).attach(1, "1");
                       // A directory where the control file should be written.
                       QDir().mkpath(CMtpCtrl::localDir() + "/scanStart.txt/x");
                   },
                   "[警告]扫描指令未能正常下发，请检查打印机连接，重启电脑后重试！", "在线", false},
        FailureRow{"picture never comes", [](Workflow &t) { static_cast<WorkflowFailure &>(t).attach(-1, "1"); },
                   "[警告]获取扫描结果文件失败！", "在线", false},
        FailureRow{"conversion fails",
                   [](Workflow &t) {
                       // The folder is removed after the scanner is attached, so the run gets as
                       // far as fetching the picture and fails on saving it.
                       auto &f = static_cast<WorkflowFailure &>(t);
                       f.attach(1, "1");
                       QDir(f.outPath()).removeRecursively();
                   },
                   "[警告]文件转换处理失败！", "在线", true}),
    [](const ::testing::TestParamInfo<FailureRow> &info) {
        // Test names may hold only letters, digits and underscores, so "device busy" becomes
        // "device_busy".
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The number of tries is bounded: 24 + 18 = 42 short pauses, and a release pause after each of the
// six tries, the last one included.
TEST_F(Workflow, SixTriesWhenThePictureNeverComes)
{
    attachScanner(-1);
    testutil::StdCapture console;
    scan();
    console.stop();
    EXPECT_EQ(count(1000), 24 + 6 * 3);
    EXPECT_EQ(count(6000), 6);
}

TEST_F(Workflow, ConversionFailureKeepsThePreview)
{
    attachScanner(1);
    scan(); // first a good scan: a preview is shown
    ASSERT_EQ(boxes.size(), 1u);
    // The parent folder "missing" does not exist either, so the file cannot be created there,
    // while the good scan's folder stays usable.
    w<QComboBox>("cDstpath")->addItem(out.filePath("missing/dir"));
    w<QComboBox>("cDstpath")->setCurrentIndex(w<QComboBox>("cDstpath")->count() - 1);
    testutil::StdCapture console;
    w<QPushButton>("openButton")->click();
    console.stop();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, QString("[警告]文件转换处理失败！"));
    EXPECT_FALSE(w<QLabel>("label")->pixmap(Qt::ReturnByValue).isNull());
}

TEST_F(Workflow, WorkDirectoryFailureNeverLocksTheButtons)
{
    attachScanner(1);
    testutil::writeFile(work.filePath("blocker"), "a file, not a directory");
    // A directory cannot be created below a regular file, so this fails whatever the user's
    // permissions are, even for root.
    CMtpCtrl::setLocalDir(work.filePath("blocker/Pelorintmp"));
    bool everLocked = false;
    onPause = [&](int) { everLocked = everLocked || !buttonsEnabled(); };
    w<QLabel>("connectStatus")->setText("?");
    scan();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QString("[警告]创建本地TMP目录失败！"));
    // Unlike the failures in the table, this one comes before the buttons are locked, so they are
    // still enabled while the box is open.
    EXPECT_TRUE(buttonsAtBox);
    EXPECT_FALSE(everLocked);
    // The marker survives because the run stops before it looks for a device.
    EXPECT_EQ(label(), QString("?"));
    EXPECT_EQ(statusStyle(), "color:red");
    EXPECT_TRUE(mtpsim::calls().empty()) << "the device must not be touched";
}

TEST_F(Workflow, RefreshShowsOnlineOrOfflineAndKeepsNothingOpen)
{
    // Refreshing must report through the connection label alone; this text has to be unchanged
    // after all three clicks.
    w<QLineEdit>("pStatusInfo")->setText("[警告]earlier");
    testutil::StdCapture console;
    w<QPushButton>("refresh")->click();
    EXPECT_EQ(label(), QString("离线"));
    EXPECT_EQ(labelStyle(), "color:red");

    attachScanner(1);
    w<QPushButton>("refresh")->click();
    EXPECT_EQ(label(), QString("在线"));
    EXPECT_EQ(labelStyle(), "color:green");
    EXPECT_EQ(device, nullptr);

    w<QPushButton>("refresh")->click();
    console.stop();
    // Three clicks but two openings: the first click came before the printer was attached.
    EXPECT_EQ(mtpsim::openCount(0), 2) << "each refresh detects and opens afresh";
    EXPECT_EQ(status(), QString("[警告]earlier"));
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(pauses.empty());
    // Printed once for each click, the offline one included, so the capture has to span all three.
    EXPECT_EQ(console.out().count("The location of getctrl.sh"), 3);
}

// Another program scanning with the printer holds its lock: the scan is
// refused as busy and the refresh shows it there, both without touching it.
TEST_F(Workflow, APrinterHeldByAnotherProgramIsBusyAndLeftAlone)
{
    attachScanner(1);
    // libmtp allocates this array and the caller frees it. The lock is taken by bus and device
    // number, so they are read from the detection and not assumed.
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), 0);
    // A second lock object in this process plays the other program; it has to stay alive and held
    // until both the scan and the refresh have been tried.
    devicelock::DeviceLock other;
    ASSERT_EQ(other.take(raw[0].bus_location, raw[0].devnum), devicelock::Outcome::Taken);
    free(raw);

    testutil::StdCapture console;
    scan();
    w<QPushButton>("refresh")->click();
    console.stop();
    const QString busy("[警告]打印机正在扫描中，请稍后再试！");
    EXPECT_EQ(status(), busy);
    EXPECT_EQ(statusStyle(), "color:red");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, busy);
    // Busy still counts as connected: the label says online although the printer was never opened.
    EXPECT_EQ(label(), QString("在线"));
    EXPECT_EQ(labelStyle(), "color:green");
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(mtpsim::openCount(0), 0) << "the held printer was opened";
    // One message from the scan and one from the refresh. The refresh reports on the console only,
    // so a single box was recorded above.
    EXPECT_EQ(console.err().count(devicelock::kBusyMessage), 2) << console.err().constData();
    EXPECT_TRUE(savedFiles().isEmpty());

    // Free again, it is used again.
    other.release();
    // The count going from 0 to 1 shows that the earlier refusal came from the lock and left
    // nothing behind that blocks a later opening.
    w<QPushButton>("refresh")->click();
    EXPECT_EQ(mtpsim::openCount(0), 1);
}

} // namespace
