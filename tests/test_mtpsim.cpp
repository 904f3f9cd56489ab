// The simulated printer-scanner must answer like libmtp 1.1.20: these checks
// pin the behaviour the program's tests rely on.
#include "mtpsim.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using testutil::StdCapture;

namespace {

// Drives the simulated device library through LIBMTP calls and checks the answers against state
// that is planted and read back through mtpsim. Most tests attach a device, put folders and files
// on it, open a handle, and compare the lists, ids, messages and errors that come back. Lists owns
// the tree and listing fetched through a handle and frees them. The Sim fixture resets the
// simulator before each of its tests, because attached devices and pending faults would otherwise
// carry over. The last test runs a separate program against the shared form instead and judges it
// by its output files and call log.
struct Lists
{
    LIBMTP_folder_t *folders = nullptr;
    LIBMTP_file_t *files = nullptr;
    ~Lists() { clear(); }
    // Works on empty lists too, and leaves both pointers null so that the destructor can run after
    // it without freeing anything twice.
    void clear()
    {
        // One call frees the whole tree with its siblings and children, whereas the file listing
        // below has to be freed node by node.
        LIBMTP_destroy_folder_t(folders);
        folders = nullptr;
        while (files) {
            // The link is read before its node is destroyed, since it is gone afterwards.
            LIBMTP_file_t *next = files->next;
            LIBMTP_destroy_file_t(files);
            files = next;
        }
    }
    // Clearing first lets one object be loaded from several handles in turn, as the cache test
    // does before and after reopening.
    void load(LIBMTP_mtpdevice_t *h)
    {
        clear();
        folders = LIBMTP_Get_Folder_List(h);
        files = LIBMTP_Get_Filelisting_With_Callback(h, nullptr, nullptr);
    }
    // Keeps the order of the listing, so comparing the result checks the order as well as the
    // contents.
    std::vector<std::pair<uint32_t, std::string>> fileIds() const
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (LIBMTP_file_t *f = files; f; f = f->next)
            out.emplace_back(f->item_id, f->filename);
        return out;
    }
};

// Opens the device detected first, or returns null if detection or opening fails. The caller must
// release the handle.
LIBMTP_mtpdevice_t *openFirst()
{
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    if (LIBMTP_Detect_Raw_Devices(&raw, &n) != LIBMTP_ERROR_NONE)
        return nullptr;
    LIBMTP_mtpdevice_t *h = LIBMTP_Open_Raw_Device(&raw[0]);
    // The array from detection belongs to the caller. It is freed here whether or not the opening
    // worked, as the handle is used without it from then on.
    free(raw);
    return h;
}

// Filled by recordProgress() and not emptied by the fixture, so a test clears it before each
// transfer it wants to look at.
std::vector<std::pair<uint64_t, uint64_t>> g_progress;
int recordProgress(uint64_t const sent, uint64_t const total, void const *const)
{
    g_progress.emplace_back(sent, total);
    // Zero lets the transfer go on; libmtp takes any other value as a request to cancel.
    return 0;
}

class Sim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before the test body attaches anything, so device indexes and fault counts start
        // afresh.
        mtpsim::reset();
        ASSERT_TRUE(tmp.isValid());
    }
    std::string local(const char *name) const { return tmp.filePath(name).toStdString(); }
    // Belongs to a single test and is deleted with the fixture, so local files do not leak into
    // the next one.
    QTemporaryDir tmp;
};

TEST_F(Sim, DetectionLikeTheLibrary)
{
    // Nothing attached: 5, NULL, 0 and not a word.
    LIBMTP_raw_device_t *raw = reinterpret_cast<LIBMTP_raw_device_t *>(1);
    // Both outputs start with values that the call has to overwrite, address 1 for raw and -1 for
    // n. Otherwise the two checks after the call would prove nothing.
    int n = -1;
    {
        StdCapture cap;
        EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), LIBMTP_ERROR_NO_DEVICE_ATTACHED);
        cap.stop();
        EXPECT_TRUE(cap.out().isEmpty() && cap.err().isEmpty());
    }
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(n, 0);

    // In order of attachment; ids outside the library's table have no names
    // and give the two UNKNOWN lines at every detection.
    mtpsim::DeviceSetup phone;
    phone.vendorId = 0x1234;
    phone.productId = 0x0001;
    // Marks the ids as known, which gives this device its names and the one-line message on
    // standard output. The second device lacks the mark and is reported on standard error.
    phone.inLibraryTable = true;
    phone.vendorName = "Acme";
    phone.productName = "Phone";
    mtpsim::attach(phone);
    mtpsim::attach();
    // A second round shows that the messages come back at each detection and are not limited to
    // the first.
    for (int round = 0; round < 2; ++round) {
        StdCapture cap;
        ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), LIBMTP_ERROR_NONE);
        cap.stop();
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(raw[0].device_entry.vendor, "Acme");
        EXPECT_EQ(raw[1].device_entry.vendor, nullptr);
        EXPECT_EQ(raw[1].device_entry.product, nullptr);
        EXPECT_EQ(raw[1].device_entry.vendor_id, 0x2a5c);
        EXPECT_EQ(raw[1].device_entry.product_id, 0x6200);
        EXPECT_EQ(cap.out().toStdString(), "Device 0 (VID=1234 and PID=0001) is a Acme Phone.\n");
        EXPECT_EQ(cap.err().toStdString(), "Device 1 (VID=2a5c and PID=6200) is UNKNOWN in libmtp v1.1.20.\n"
                                           "Please report this VID/PID and the device model to the libmtp "
                                           "development team\n");
        free(raw);
    }
}

TEST_F(Sim, OpenFailuresVanishingAndNthUseFaults)
{
    const int d = mtpsim::attach();
    mtpsim::setOpenable(d, false);
    {
        StdCapture cap;
        EXPECT_EQ(openFirst(), nullptr);
        cap.stop();
        // Just the end is compared, because detection has already written its UNKNOWN lines to the
        // same stream.
        EXPECT_TRUE(cap.err().endsWith("LIBMTP PANIC: Unable to initialize device\n"));
    }
    mtpsim::setOpenable(d, true);
    // The refused opening above does not count towards the 2: the next opening works and the one
    // after it fails.
    mtpsim::failOn(mtpsim::Op::Open, 2);
    // Keeps the detection messages of the following calls out of the test's own output.
    StdCapture quiet;
    LIBMTP_mtpdevice_t *h = openFirst();
    ASSERT_NE(h, nullptr);
    LIBMTP_Release_Device(h);
    {
        StdCapture cap;
        EXPECT_EQ(openFirst(), nullptr) << "second open was to fail";
    }
    // Takes effect at a release that is still to come, so the device can be opened once more and
    // is gone from the detection after that.
    mtpsim::vanishAfterRelease(d);
    {
        StdCapture cap;
        h = openFirst();
    }
    ASSERT_NE(h, nullptr);
    LIBMTP_Release_Device(h);
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), LIBMTP_ERROR_NO_DEVICE_ATTACHED);
    EXPECT_EQ(LIBMTP_Get_First_Device(), nullptr);
}

TEST_F(Sim, TreeAndListingShapes)
{
    const int d = mtpsim::attach();
    {
        StdCapture cap;
        LIBMTP_mtpdevice_t *h = openFirst();
        ASSERT_NE(h, nullptr);
        Lists l;
        l.load(h);
        // An empty device yields null for both lists, so callers must not expect a placeholder
        // node.
        EXPECT_EQ(l.folders, nullptr) << "no folders gives NULL";
        EXPECT_EQ(l.files, nullptr) << "no files gives NULL";
        LIBMTP_Release_Device(h);
    }
    // "/b" is created before "/a" so that id order and alphabetical order differ. Finding b first
    // then shows that the top level is sorted by id.
    const uint32_t b = mtpsim::putFolder(d, "/b");
    const uint32_t a = mtpsim::putFolder(d, "/a");
    const uint32_t sub = mtpsim::putFolder(d, "/b/sub");
    // The nested file gets the lower id and must be listed ahead of the file in the root, which
    // rules out an order by folder depth.
    const uint32_t f2 = mtpsim::putFile(d, "/b/sub/x.txt", "xx");
    const uint32_t f1 = mtpsim::putFile(d, "/root.jpg", "r");
    StdCapture cap;
    LIBMTP_mtpdevice_t *h = openFirst();
    Lists l;
    l.load(h);
    // Top level by ascending id, no node for "/".
    ASSERT_NE(l.folders, nullptr);
    EXPECT_EQ(l.folders->folder_id, b);
    EXPECT_EQ(l.folders->parent_id, 0u);
    ASSERT_NE(l.folders->sibling, nullptr);
    EXPECT_EQ(l.folders->sibling->folder_id, a);
    ASSERT_NE(l.folders->child, nullptr);
    EXPECT_EQ(l.folders->child->folder_id, sub);
    EXPECT_EQ(l.folders->child->parent_id, b);
    // Files only, ascending ids, root parent 0.
    EXPECT_EQ(l.fileIds(), (std::vector<std::pair<uint32_t, std::string>>{{f2, "x.txt"}, {f1, "root.jpg"}}));
    EXPECT_EQ(l.files->parent_id, sub);
    EXPECT_EQ(l.files->filesize, 2u);
    EXPECT_EQ(l.files->next->parent_id, 0u);
    EXPECT_EQ(l.files->next->filetype, LIBMTP_FILETYPE_JPEG);
    // The tree and listing are destroyed later, when l goes out of scope. They belong to the
    // caller and need no open handle.
    LIBMTP_Release_Device(h);
}

TEST_F(Sim, CacheSeesOwnChangesButNotTheDevicesUntilReopen)
{
    const int d = mtpsim::attach();
    const uint32_t scan = mtpsim::putFolder(d, "/scan");
    const uint32_t old = mtpsim::putFile(d, "/scan/old.txt", "o");
    StdCapture cap;
    LIBMTP_mtpdevice_t *h = openFirst();
    ASSERT_EQ(testutil::writeFile(QString::fromStdString(local("up.txt")), "up"), true);
    LIBMTP_file_t *rec = LIBMTP_new_file_t();
    // LIBMTP_destroy_file_t() frees the name with free(), so it has to come from the heap and not
    // be a literal.
    rec->filename = strdup("up.txt");
    // Must equal the number of bytes in the local file, here the two of "up".
    rec->filesize = 2;
    rec->parent_id = scan;
    ASSERT_EQ(LIBMTP_Send_File_From_File(h, local("up.txt").c_str(), rec, nullptr, nullptr), 0);
    // The send writes the new object's id into the record, so it has to be copied out before the
    // record is destroyed.
    const uint32_t up = rec->item_id;
    EXPECT_EQ(rec->parent_id, scan);
    EXPECT_EQ(rec->storage_id, mtpsim::kPrimaryStorage);
    LIBMTP_destroy_file_t(rec);
    ASSERT_EQ(LIBMTP_Delete_Object(h, old), 0);
    // Goes straight to the device and bypasses the open handle, as if the printer had created the
    // file itself. The handle's cache therefore does not learn of it.
    const uint32_t byDevice = mtpsim::putFile(d, "/scan/device.txt", "d");

    Lists l;
    l.load(h);
    // The handle sees its own upload and its own deletion but misses device.txt. Polling an open
    // handle would not reveal a file that the device adds.
    EXPECT_EQ(l.fileIds(), (std::vector<std::pair<uint32_t, std::string>>{{up, "up.txt"}}));
    LIBMTP_Release_Device(h);
    h = openFirst();
    l.load(h);
    EXPECT_EQ(l.fileIds(),
              (std::vector<std::pair<uint32_t, std::string>>{{up, "up.txt"}, {byDevice, "device.txt"}}));
    LIBMTP_Release_Device(h);
}

TEST_F(Sim, DownloadTruncatesFirstAndUnlinksOnFailure)
{
    const int d = mtpsim::attach();
    // Large enough to be reported in several steps, which the progress checks below rely on.
    const uint32_t id = mtpsim::putFile(d, "/big.bin", std::string(40000, 'b'));
    const uint32_t folder = mtpsim::putFolder(d, "/dir");
    StdCapture cap;
    LIBMTP_mtpdevice_t *h = openFirst();
    const std::string to = local("out.bin");

    g_progress.clear();
    ASSERT_EQ(LIBMTP_Get_File_To_File(h, id, to.c_str(), recordProgress, nullptr), 0);
    EXPECT_EQ(QFile(QString::fromStdString(to)).size(), 40000);
    ASSERT_GE(g_progress.size(), 3u);
    // The total is 16 more than the 40000 bytes of data, and the first report is 16 of 40016.
    // Progress figures are thus not the size of the local file.
    EXPECT_EQ(g_progress.front(), std::make_pair(uint64_t(16), uint64_t(40016)));
    EXPECT_EQ(g_progress.back(), std::make_pair(uint64_t(40016), uint64_t(40016)));

    // Tries the id of a folder, then 0, then an id that no object has. All three must fail in the
    // same way.
    for (uint32_t bad : {folder, 0u, 999u}) {
        // Written again in each round, because the failure before it has removed the file. An
        // existing local copy is lost even if the id was wrong from the start.
        ASSERT_TRUE(testutil::writeFile(QString::fromStdString(to), "keep?"));
        EXPECT_EQ(LIBMTP_Get_File_To_File(h, bad, to.c_str(), nullptr, nullptr), -1);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(to))) << "failed download left the local file";
    }
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(to), "keep?"));
    mtpsim::failOn(mtpsim::Op::Download, 1, mtpsim::Fault::HalfWay);
    // Emptied so that back() belongs to the failing transfer and not to the complete one above.
    g_progress.clear();
    EXPECT_EQ(LIBMTP_Get_File_To_File(h, id, to.c_str(), recordProgress, nullptr), -1);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(to)));
    ASSERT_FALSE(g_progress.empty());
    // The last report stays short of its total, which shows that the transfer broke off on the way
    // and not after the end.
    EXPECT_LT(g_progress.back().first, g_progress.back().second);
    LIBMTP_Release_Device(h);
}

TEST_F(Sim, SendToRootDefaultsAndTheErrorStack)
{
    const int d = mtpsim::attach();
    const uint32_t pictures = mtpsim::putFolder(d, "/Pictures");
    StdCapture cap;
    LIBMTP_mtpdevice_t *h = openFirst();
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(local("p.jpg")), "jpeg"));
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(local("t.txt")), "text"));

    LIBMTP_file_t *rec = LIBMTP_new_file_t();
    rec->filename = strdup("p.jpg");
    rec->filesize = 4;
    rec->filetype = LIBMTP_FILETYPE_JPEG;
    g_progress.clear();
    ASSERT_EQ(LIBMTP_Send_File_From_File(h, local("p.jpg").c_str(), rec, recordProgress, nullptr), 0);
    EXPECT_EQ(rec->parent_id, pictures) << "a picture sent to parent 0 lands in Pictures";
    // The two reports have different totals, 12 of 28 and then 16 of 16, so a display must work
    // out its percentage from each pair anew.
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{12, 28}, {16, 16}}), g_progress);
    LIBMTP_destroy_file_t(rec);

    // The file type is left as LIBMTP_new_file_t() sets it, in contrast to the JPEG record above,
    // so no default folder applies.
    rec = LIBMTP_new_file_t();
    rec->filename = strdup("t.txt");
    rec->filesize = 4;
    ASSERT_EQ(LIBMTP_Send_File_From_File(h, local("t.txt").c_str(), rec, nullptr, nullptr), 0);
    EXPECT_EQ(rec->parent_id, 0u) << "an unknown type has no default folder";
    EXPECT_NE(mtpsim::find(d, "/t.txt"), mtpsim::kNotFound);
    LIBMTP_destroy_file_t(rec);

    // Success with storage 0 and parent 0 leaves the lookup failure behind,
    // twice; Dump prints without clearing.
    StdCapture dump;
    LIBMTP_Dump_Errorstack(h);
    dump.stop();
    const std::string pair = "Error 2: PTP Layer error 2002: get_suggested_storage_id(): could not get storage id "
                             "from parent id.\nError 2: Error 2002: PTP General Error\n";
    EXPECT_EQ(dump.err().toStdString(), pair + pair);
    // Printing has not emptied the stack. A caller that wants to see new errors alone has to clear
    // it between operations.
    EXPECT_NE(h->errorstack, nullptr);
    LIBMTP_Clear_Errorstack(h);
    EXPECT_EQ(h->errorstack, nullptr);
    LIBMTP_Release_Device(h);
}

TEST_F(Sim, ScannerAnswersAControlFileAtTheNextOpening)
{
    // Pairs the text of the control file with the picture it should produce; a null picture means
    // that none may appear.
    struct Row
    {
        const char *control;
        const char *picture;
    } rows[] = {{"121", "COLOUR"}, {"111", "GREY"}, {"999", nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.control);
        // All three rows run inside one test, so the fixture's reset covers the first of them and
        // the others need their own.
        mtpsim::reset();
        const int d = mtpsim::attach();
        // Has to come before setScanner(), which creates /scan and its status file and so uses up
        // ids. The high start makes the picture's id negative for code that stores ids in a signed
        // int.
        mtpsim::setNextId(d, 0xFFFFFFF0u);
        mtpsim::Scanner s;
        s.status = "1";
        s.statusWhileBusy = "0";
        s.colourPicture = "COLOUR";
        s.greyPicture = "GREY";
        mtpsim::setScanner(d, s);
        const uint32_t scan = mtpsim::find(d, "/scan");
        ASSERT_NE(scan, mtpsim::kNotFound);
        EXPECT_EQ(mtpsim::object(d, mtpsim::find(d, "/scan/scanning.txt")).data, "1");

        StdCapture cap;
        LIBMTP_mtpdevice_t *h = openFirst();
        ASSERT_TRUE(testutil::writeFile(QString::fromStdString(local("scanStart.txt")), row.control));
        LIBMTP_file_t *rec = LIBMTP_new_file_t();
        rec->filename = strdup("scanStart.txt");
        rec->filesize = 3;
        rec->parent_id = scan;
        ASSERT_EQ(LIBMTP_Send_File_From_File(h, local("scanStart.txt").c_str(), rec, nullptr, nullptr), 0);
        LIBMTP_destroy_file_t(rec);
        // The status changes as soon as the control file has arrived, but the picture is still
        // missing. A program has to wait and cannot fetch it right after sending.
        EXPECT_EQ(mtpsim::object(d, mtpsim::find(d, "/scan/scanning.txt")).data, "0");
        EXPECT_EQ(mtpsim::find(d, "/scan/01.jpg"), mtpsim::kNotFound);
        LIBMTP_Release_Device(h);

        // Opening the device again completes the scan, so the old handle must be released first.
        h = openFirst();
        Lists l;
        l.load(h);
        const uint32_t pic = mtpsim::find(d, "/scan/01.jpg");
        if (row.picture) {
            ASSERT_NE(pic, mtpsim::kNotFound);
            EXPECT_GT(pic, 0x80000000u) << "ids past 2^31 were asked for";
            EXPECT_EQ(mtpsim::object(d, pic).data, row.picture);
            // The scanner removes the control file once it has delivered the picture.
            EXPECT_EQ(mtpsim::find(d, "/scan/scanStart.txt"), mtpsim::kNotFound);
            // find() looks at the device itself, whereas this loop checks the listing that a
            // program gets through its handle.
            bool listed = false;
            for (LIBMTP_file_t *f = l.files; f; f = f->next)
                listed = listed || f->item_id == pic;
            EXPECT_TRUE(listed) << "the reopened handle must list the picture";
        } else {
            EXPECT_EQ(pic, mtpsim::kNotFound);
        }
        // Holds for the control "999" as well: it counts as a started scan and the status returns
        // to "1", so a ready status alone does not prove that a picture exists.
        EXPECT_EQ(mtpsim::object(d, mtpsim::find(d, "/scan/scanning.txt")).data, "1");
        LIBMTP_Release_Device(h);
        EXPECT_EQ(mtpsim::scansStarted(d), 1);
    }
}

TEST_F(Sim, ScenarioFileAndCallRecord)
{
    const QString dir = tmp.path();
    ASSERT_TRUE(testutil::writeFile(dir + "/pic.jpg", "PICTURE"));
    ASSERT_TRUE(testutil::writeFile(dir + "/scenario.txt",
                                    "# two devices, the printer second\n"
                                    "device 1234:5678 known \"Acme\" \"Phone\"\n"
                                    "device 2a5c:6210\n"
                                    "next-id 0x100\n"
                                    "file /scan/readme.txt two\\nlines\n"
                                    "scanner status 1\n"
                                    "scanner colour pic.jpg\n"
                                    "scanner after-reopens 0\n"
                                    "fail delete 1\n"));
    ASSERT_TRUE(mtpsim::loadScenario(dir.toStdString()));
    ASSERT_EQ(mtpsim::deviceCount(), 2);
    // The id 0x100 goes to the folder /scan, which the path creates on the way, so the file in it
    // receives 0x101.
    EXPECT_EQ(mtpsim::find(1, "/scan/readme.txt"), 0x101u);
    // The scenario holds a backslash followed by n, which the loader turns into a line break.
    EXPECT_EQ(mtpsim::object(1, 0x101).data, "two\nlines");
    EXPECT_NE(mtpsim::find(1, "/scan/scanning.txt"), mtpsim::kNotFound);

    StdCapture cap;
    LIBMTP_Init();
    // Counts from zero, so 1 opens the second device, the one that the scanner and fault lines of
    // the scenario apply to.
    LIBMTP_mtpdevice_t *h = LIBMTP_Get_Device(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LIBMTP_Delete_Object(h, 0x101), -1) << "the scenario's fault";
    // The fault hits just the first deletion. The object is still there afterwards, and repeating
    // the same call removes it.
    EXPECT_EQ(LIBMTP_Delete_Object(h, 0x101), 0);
    LIBMTP_Release_Device(h);
    const auto calls = mtpsim::calls();
    // The five are the initialisation, the opening, two deletions and the release. A failed call
    // is recorded like any other, and ids appear in decimal, 0x101 as 257.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].text(), "Get_Device(n=1)");
    EXPECT_EQ(calls[2].text(), "Delete_Object(id=257)");

    ASSERT_TRUE(testutil::writeFile(dir + "/bad.txt", "device\nwhat is this\n"));
    StdCapture bad;
    // Takes the path of a file here and that of a directory above; the loader accepts both.
    EXPECT_FALSE(mtpsim::loadScenario((dir + "/bad.txt").toStdString()));
    bad.stop();
    // The second line is the faulty one, and the message has to name it together with the file.
    EXPECT_TRUE(bad.err().contains("bad.txt:2")) << bad.err().constData();
}

TEST(SimShared, ScenarioDrivesAWholeScanExchange)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString log = work.filePath("calls.log");
    // Starts from the current environment, so the child process keeps the settings it needs to
    // run, and adds the two simulator variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELORIN_MTPSIM_SCENARIO", QString(PELORIN_SOURCE_DIR) + "/testing/mtpsim/demo");
    env.insert("PELORIN_MTPSIM_LOG", log);
    for (const char *control : {"121", "111"}) {
        SCOPED_TRACE(control);
        // Both rounds share one directory. Without removing the log and the picture, leftovers of
        // the first round could satisfy the checks of the second.
        QFile::remove(log);
        QFile::remove(work.filePath("01.jpg"));
        const auto r = testutil::run(MTPSIM_SCANDRIVER, {work.path(), control}, env);
        // The exit code means something just for a process that has ended, so a timeout or failed
        // start stops the test here.
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        // The shared form of the simulator answered, not the system's library.
        EXPECT_TRUE(r.out.contains(QByteArray("libmtp: ") + MTPSIM_SHARED_DIR + "/libmtp.so.9"))
            << r.out.constData();
        EXPECT_TRUE(r.out.contains("tries: 1, pauses: 1"));
        // One side is made a std::string so that the characters are compared; two plain pointers
        // would be compared by address.
        const char *picture = control == std::string("121") ? "colour.jpg" : "grey.jpg";
        const QByteArray expected = testutil::readFile(QString(PELORIN_SOURCE_DIR) + "/testing/mtpsim/demo/" + picture);
        // Guards against a missing reference picture, as two empty results would count as equal.
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(testutil::readFile(work.filePath("01.jpg")), expected);
        EXPECT_EQ(testutil::readFile(work.filePath("scanning.txt")), QByteArray("1"));
        const QByteArray calls = testutil::readFile(log);
        EXPECT_TRUE(calls.contains("Send_File_From_File(path=\"" + work.filePath("scanStart.txt").toUtf8()
                                   + "\", filename=\"scanStart.txt\", parent_id=1,"))
            << calls.constData();
        // indexOf() gives -1 for a missing entry, so a log that lacks the release fails here as
        // well.
        EXPECT_LT(calls.indexOf("Send_File_From_File"), calls.indexOf("Release_Device"));
    }
}

} // namespace
