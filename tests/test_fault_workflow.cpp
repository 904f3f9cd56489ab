// Faults during a scan, in process on the simulated printer-scanner with the
// pauses counted: a close request from the desktop while the device is in
// use, the application quitting in the middle of a scan, and the fault
// matrix: every library call a scan makes failing at each of its uses, half
// transfers, and a device that vanishes between two openings.
#include "cmtpctrl.h"
#include "devicestate.h"
#include "mtpsim.h"
#include "testutil.h"
#include "simwindowtest.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using testutil::jpeg;

const QSize kGreyPage(640, 480);   // the page for "111"
const QSize kColourPage(901, 701); // the page for "121"
const QSize kOldPage(500, 300);    // a picture of an earlier scan

const char kSaved[] = "[成功]扫描成功，请在指定目录下查找扫描结果文件！";
const char kNotConnected[] = "[警告]打印机设备未正常连接/繁忙或被占用！请检查打印机连接状态后重试！";
const char kStatusUnknown[] = "[警告]打印机扫描状态异常，请与售后服务人员联系！";
const char kNotSent[] = "[警告]扫描指令未能正常下发，请检查打印机连接，重启电脑后重试！";
const char kNotFetched[] = "[警告]获取扫描结果文件失败！";
const char kNotConverted[] = "[警告]文件转换处理失败！";

class ScanFixture : public testutil::SimWindowTest
{
public:

    // A printer-scanner that leaves its page at the `reopens`-th opening
    // after the control file arrived, with the picture and the control file
    // of an earlier scan still in "/scan"; the work directory still holds
    // the picture fetched by that earlier scan.
    int attachScanner(int reopens)
    {
        const int dev = mtpsim::attach();
        mtpsim::Scanner scanner;
        scanner.colourPicture = jpeg(kColourPage, true).toStdString();
        scanner.greyPicture = jpeg(kGreyPage, true).toStdString();
        scanner.afterReopens = reopens;
        mtpsim::setScanner(dev, scanner);
        mtpsim::putFile(dev, "/scan/scanStart.txt", "121");
        mtpsim::putFile(dev, "/scan/01.jpg", jpeg(kOldPage, true).toStdString());
        EXPECT_TRUE(QDir().mkpath(CMtpCtrl::localDir() + "/data"));
        QFile::setPermissions(CMtpCtrl::localDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(CMtpCtrl::localDir() + "/data",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_TRUE(testutil::writeFile(CMtpCtrl::localPicturePath(), jpeg(kOldPage, true)));
        return dev;
    }

    // The scan saved exactly one file, and it is this scan's page: grey
    // (black-and-white) at half the size of the page for "111".
    void expectNewPictureSaved()
    {
        const QStringList saved = savedFiles();
        ASSERT_EQ(saved.size(), 1);
        const QImage result(out.filePath(saved[0]));
        EXPECT_EQ(result.size(), kGreyPage.scaled(kGreyPage / 2, Qt::KeepAspectRatio))
            << "not the page of this scan";
        EXPECT_TRUE(result.allGray());
        EXPECT_TRUE(testutil::readFile(CMtpCtrl::localPicturePath()) == jpeg(kGreyPage, true));
    }
};

// ---------------------------------------------------------------- closing the window

using CloseDuringScan = ScanFixture;

TEST_F(CloseDuringScan, RefusedWhileTheDeviceIsInUseAcceptedAfterwards)
{
    const int dev = attachScanner(1);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Every way a desktop asks a window to close, during the scan's waits.
    struct Attempt
    {
        const char *how;
        bool refused = true; // as the call or the event reports it, where it does
        bool visibleAfter = false;
    };
    std::vector<Attempt> attempts;
    onPause = [&](int n) {
        if (n != 2 && n != 12 && n != 27)
            return;
        Attempt call{"QWidget::close()"};
        call.refused = !window.close();
        call.visibleAfter = window.isVisible();
        attempts.push_back(call);

        Attempt sent{"close event sent to the widget"};
        QCloseEvent event;
        QCoreApplication::sendEvent(&window, &event);
        sent.refused = !event.isAccepted();
        sent.visibleAfter = window.isVisible();
        attempts.push_back(sent);

        // The window system's request (the window manager's close button,
        // Alt+F4, logging out) reaches the platform window as a posted event.
        Attempt posted{"close event posted to the platform window"};
        QCoreApplication::postEvent(window.windowHandle(), new QCloseEvent);
        QCoreApplication::sendPostedEvents(window.windowHandle(), QEvent::Close);
        posted.visibleAfter = window.isVisible();
        attempts.push_back(posted);
    };
    testutil::StdCapture console;
    scan();
    console.stop();

    ASSERT_EQ(attempts.size(), 9u);
    for (const Attempt &a : attempts) {
        EXPECT_TRUE(a.refused) << a.how;
        EXPECT_TRUE(a.visibleAfter) << a.how << ": the window went away during the scan";
    }
    ASSERT_EQ(boxes.size(), 1u) << console.out().constData();
    EXPECT_EQ(boxes[0].text, QString(kSaved));
    expectNewPictureSaved();
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(mtpsim::openHandles(dev), 0);

    // Idle again: the same request closes the window.
    QCoreApplication::postEvent(window.windowHandle(), new QCloseEvent);
    QCoreApplication::sendPostedEvents(window.windowHandle(), QEvent::Close);
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(CloseDuringScan, QuittingApplicationStillEndsTheScanAndReleasesTheDevice)
{
    const int dev = attachScanner(1);
    window.show();
    onPause = [](int n) {
        if (n == 5)
            QCoreApplication::quit();
    };
    testutil::StdCapture console;
    // The scan runs inside the application's event loop, as in the program.
    QTimer::singleShot(0, &window, [this] { scan(); });
    QCoreApplication::exec();
    console.stop();

    EXPECT_EQ(status(), QString(kSaved)) << console.out().constData();
    expectNewPictureSaved();
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(mtpsim::openHandles(dev), 0);
}

// ---------------------------------------------------------------- fault matrix

enum class Phase { Connect, Status, Transfer, Fetch };

// One library call of a clean scan that a fault can hit.
struct Use
{
    mtpsim::Op op;
    int nth;      // use of this op, counted from the start of the scan
    Phase phase;
    int fetchTry; // 1..6 in the fetch phase
    std::string detail;
};

const std::map<std::string, mtpsim::Op> kOps = {
    {"Detect_Raw_Devices", mtpsim::Op::Detect},
    {"Open_Raw_Device", mtpsim::Op::Open},
    {"Get_Folder_List", mtpsim::Op::FolderList},
    {"Get_Filelisting_With_Callback", mtpsim::Op::FileListing},
    {"Get_File_To_File", mtpsim::Op::Download},
    {"Send_File_From_File", mtpsim::Op::Upload},
    {"Delete_Object", mtpsim::Op::Delete},
    {"Create_Folder", mtpsim::Op::CreateFolder},
    {"Get_Storage", mtpsim::Op::Storage},
};

const char *opName(mtpsim::Op op)
{
    for (const auto &entry : kOps)
        if (entry.second == op)
            return entry.first.c_str();
    return "?";
}

// Splits the call record of a clean scan into its steps and numbers the
// uses of every op that a fault can hit. `names` gives the device's file
// names by object id, to tell the transfer's two deletions apart.
std::vector<Use> usesOf(const std::vector<mtpsim::Call> &calls, const std::map<std::string, std::string> &names)
{
    std::vector<Use> uses;
    std::map<mtpsim::Op, int> seen;
    Phase phase = Phase::Connect;
    int fetchTry = 0;
    for (const mtpsim::Call &call : calls) {
        if (phase == Phase::Connect && call.name == "Get_File_To_File")
            phase = Phase::Status;
        else if (phase == Phase::Status)
            phase = Phase::Transfer;
        // Every fetch try detects the devices afresh.
        if (phase == Phase::Fetch && call.name == "Detect_Raw_Devices")
            ++fetchTry;
        auto op = kOps.find(call.name);
        if (op != kOps.end()) {
            auto name = names.find(call.arg("id"));
            uses.push_back(Use{op->second, ++seen[op->second], phase, fetchTry,
                               name == names.end() ? std::string() : name->second});
        }
        if (phase == Phase::Transfer && call.name == "Send_File_From_File")
            phase = Phase::Fetch;
    }
    return uses;
}

struct Row
{
    std::string name;
    int reopens = 1; // the page appears at this opening after the control file
    std::function<void(ScanFixture &, int dev)> arrange;
    const char *expected = kSaved;
    std::string what;
};

// What a fault at this use must end in. The page comes at the `reopens`-th
// successful opening after the control file went up; a try whose opening
// fails does not count, and there are six tries.
const char *expectedFor(const Use &use, int reopens)
{
    using mtpsim::Op;
    switch (use.phase) {
    case Phase::Connect:
        return kNotConnected;
    case Phase::Status:
        return kStatusUnknown;
    case Phase::Transfer:
        if (use.op == Op::Delete)
            // The old control file left behind does not matter; an old
            // picture left behind must not be fetched as the new one.
            return use.detail == "01.jpg" ? kNotSent : kSaved;
        return kNotFetched; // no control file on the device: no scan
    case Phase::Fetch:
        break;
    }
    const bool lastTryNeeded = reopens + 1 > 6;
    switch (use.op) {
    case Op::Detect:
    case Op::Open:
        return use.fetchTry <= reopens && lastTryNeeded ? kNotFetched : kSaved;
    case Op::FileListing:
        return use.fetchTry == reopens && lastTryNeeded ? kNotFetched : kSaved;
    case Op::Download:
        return kNotConverted; // nothing fetched, nothing older converted
    default:
        return kSaved;
    }
}

class FaultMatrix : public ScanFixture
{
public:
    explicit FaultMatrix(Row row) : m_row(std::move(row)) {}

    void TestBody() override
    {
        const int dev = attachScanner(m_row.reopens);
        if (m_row.arrange)
            m_row.arrange(*this, dev);
        testutil::StdCapture console;
        scan();
        console.stop();
        SCOPED_TRACE(m_row.what);

        ASSERT_EQ(boxes.size(), 1u) << console.out().constData();
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(m_row.expected)) << console.out().constData();
        EXPECT_EQ(status(), QString::fromUtf8(m_row.expected));
        EXPECT_TRUE(buttonsEnabled());
        EXPECT_EQ(device, nullptr) << "the device was not released";
        EXPECT_EQ(mtpsim::openHandles(dev), 0) << "a handle was left open";
        if (std::string(m_row.expected) == kSaved) {
            expectNewPictureSaved();
        } else {
            EXPECT_TRUE(savedFiles().isEmpty()) << "a failed scan saved a file";
        }
        printf("FAULT-ROW | %s | %s |\n", m_row.what.c_str(), m_row.expected);
    }

private:
    Row m_row;
};

// The clean scan whose calls the rows are made from, and the names of the
// device's files by id (as the record writes ids).
std::vector<mtpsim::Call> cleanScan(int reopens, std::map<std::string, std::string> *names)
{
    struct Clean : ScanFixture
    {
        void TestBody() override {}
    } fixture;
    fixture.SetUp();
    const int dev = fixture.attachScanner(reopens);
    for (const mtpsim::Object &o : mtpsim::objects(dev))
        (*names)[std::to_string(o.id)] = o.name;
    testutil::StdCapture console;
    fixture.scan();
    console.stop();
    std::vector<mtpsim::Call> calls = mtpsim::calls();
    const bool clean = fixture.boxes.size() == 1 && fixture.boxes[0].text == QString(kSaved);
    fixture.TearDown();
    if (!clean) {
        fprintf(stderr, "the clean scan did not succeed:\n%s\n", console.out().constData());
        return {};
    }
    return calls;
}

std::vector<Row> matrixRows()
{
    std::vector<Row> rows;
    for (int reopens : {1, 6}) {
        std::map<std::string, std::string> names;
        const std::vector<mtpsim::Call> calls = cleanScan(reopens, &names);
        // The clean scan itself is a row: when it fails, so does the row.
        Row clean;
        clean.name = "CleanScanPageAtOpening" + std::to_string(reopens);
        clean.reopens = reopens;
        clean.what = "no fault, page at opening " + std::to_string(reopens);
        rows.push_back(clean);
        for (const Use &use : usesOf(calls, names)) {
            const bool transfer = use.op == mtpsim::Op::Download || use.op == mtpsim::Op::Upload;
            for (mtpsim::Fault how : {mtpsim::Fault::Fail, mtpsim::Fault::HalfWay}) {
                if (how == mtpsim::Fault::HalfWay && !transfer)
                    continue;
                const char *howName = how == mtpsim::Fault::Fail ? "Fails" : "HalfWay";
                Row row;
                row.reopens = reopens;
                row.name = std::string("Page") + std::to_string(reopens) + "_" + opName(use.op) + "_"
                    + std::to_string(use.nth) + "_" + howName;
                const char *phases[] = {"connect", "status", "transfer", "fetch try "};
                row.what = std::string(opName(use.op)) + " use " + std::to_string(use.nth) + " "
                    + (how == mtpsim::Fault::Fail ? "fails" : "stops half-way") + " ("
                    + phases[int(use.phase)] + (use.phase == Phase::Fetch ? std::to_string(use.fetchTry) : "")
                    + "), page at opening " + std::to_string(reopens);
                if (use.op == mtpsim::Op::Delete)
                    row.what += ", deletes the old " + use.detail;
                row.expected = expectedFor(use, reopens);
                const mtpsim::Op op = use.op;
                const int nth = use.nth;
                row.arrange = [op, nth, how](ScanFixture &, int) { mtpsim::failOn(op, nth, how); };
                rows.push_back(row);
            }
        }
    }

    // The device leaves when released before the first fetch and stays away,
    // or comes back after some tries.
    for (int back : {0, 2, 5}) {
        Row row;
        row.reopens = 1;
        row.name = back ? "VanishesBetweenOpeningsBackBeforeTry" + std::to_string(back + 1)
                        : "VanishesBetweenOpeningsForGood";
        row.what = back ? "device gone between two openings, back before try " + std::to_string(back + 1)
                        : "device gone between two openings for good";
        row.expected = back ? kSaved : kNotFetched;
        row.arrange = [back](ScanFixture &f, int dev) {
            mtpsim::vanishAfterRelease(dev);
            f.onPause = [&f, dev, back](int) {
                // Each try without a device costs its three frames only.
                if (back && f.count(1000) == 24 + 3 * back + 2)
                    mtpsim::reattach(dev);
            };
        };
        rows.push_back(row);
    }
    // Unplugged while the device is open: during the pause after the upload
    // and during the scan's wait.
    for (int pause : {1, 14}) {
        Row row;
        row.name = "UnpluggedAtPause" + std::to_string(pause);
        row.what = "device unplugged while open, at pause " + std::to_string(pause);
        row.expected = kNotFetched;
        row.arrange = [pause](ScanFixture &f, int dev) {
            f.onPause = [pause, dev](int n) {
                if (n == pause)
                    mtpsim::detach(dev);
            };
        };
        rows.push_back(row);
    }
    return rows;
}

} // namespace

// Called by the test main once the application object exists: the rows come
// from a clean scan's call record, so every use of every call is covered.
void registerDynamicTests()
{
    for (const Row &row : matrixRows()) {
        ::testing::RegisterTest("FaultMatrix", row.name.c_str(), nullptr, row.what.c_str(), __FILE__, __LINE__,
                                [row]() -> ScanFixture * { return new FaultMatrix(row); });
    }
}
