/*
 * Runs the download, upload, delete, new-folder and listing routines against a simulated MTP
 * device and compares return codes, console text, recorded library calls and the objects left
 * behind. The routines take their input from the shared globals device, folders and files, which
 * openDevice fills. That listing is a snapshot: objects put on the device before openDevice are
 * known to the routines, and one removed afterwards stays listed as a stale entry. The usual order
 * is therefore to place objects, open, arm a fault, capture the output, call, stop the capture and
 * then compare.
 */
#include "devicestate.h"
#include "guipause.h"
#include "kxdelfile.h"
#include "kxfiles.h"
#include "kxgetfile.h"
#include "kxnewfolder.h"
#include "kxsendfile.h"
#include "kxsendtr.h"
#include "kxutil.h"
#include "mtpsim.h"
#include "testutil.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testutil::StdCapture;

namespace {

// Keeps the order of the calls and gives an empty list when none has that name, which is how a
// test shows that a library function was not reached.
std::vector<std::string> namesOf(const std::vector<mtpsim::Call> &calls, const std::string &name)
{
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.name == name)
            out.push_back(c.text());
    return out;
}

// The printer-scanner with /scan, its status file and a picture, opened the
// way the device link opens it; every pause is counted instead of waited.
class FileRoutines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mtpsim::reset();
        dev = mtpsim::attach();
        scan = mtpsim::putFolder(dev, "/scan");
        status = mtpsim::putFile(dev, "/scan/scanning.txt", "1");
        picture = mtpsim::putFile(dev, "/scan/01.jpg", std::string(1500, 'p'));
        // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to
        // cope with a device that was never opened.
        ASSERT_TRUE(tmp.isValid());
        // The hook holds a pointer to this fixture, so TearDown must remove it before the fixture
        // is destroyed.
        setGuiPauseHook([this](int ms) { pauses.push_back(ms); });
    }

    void TearDown() override
    {
        closeDevice();
        setGuiPauseHook(GuiPauseHook());
    }

    // Call it after placing the objects a test needs, because the folder and file lists are read
    // here once. An ASSERT that fails in this helper ends only the helper, not the calling test.
    void openDevice()
    {
        closeDevice();
        LIBMTP_Init();
        LIBMTP_raw_device_t *raw = nullptr;
        int count = 0;
        ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &count), LIBMTP_ERROR_NONE);
        device = LIBMTP_Open_Raw_Device(&raw[0]);
        // The library hands the array of raw devices to the caller, who must free it. Doing so
        // before the check avoids a leak when opening fails.
        free(raw);
        ASSERT_NE(device, nullptr);
        folders = LIBMTP_Get_Folder_List(device);
        files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
        // Forgets the calls made while opening, so the tests can compare the recorded list with
        // exactly what one routine did.
        mtpsim::clearCalls();
    }

    void closeDevice()
    {
        // Runs before each opening and at the end of each test, also when nothing is open.
        releaseOpenDevice();
    }

    std::string local(const char *name) const { return tmp.filePath(name).toStdString(); }

    // The simulator's own handle, used to look at or change the device behind the routines' back;
    // the library handle is the global device.
    int dev = -1;
    // Object ids given by the simulator. Expected texts are built from them, so no test depends on
    // their actual numbers.
    uint32_t scan = 0, status = 0, picture = 0;
    QTemporaryDir tmp;
    std::vector<int> pauses;
};

// ---------------------------------------------------------------- download

TEST_F(FileRoutines, DownloadWritesTheFileAndReportsProgress)
{
    openDevice();
    const std::string to = local("scanning.txt");
    StdCapture cap;
    const int ret = getfile_function("scanning.txt", to.c_str());
    cap.stop();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(testutil::readFile(QString::fromStdString(to)), QByteArray("1"));
    // The one-byte file is reported with a total of 17, so the first line shows 16 * 100 / 17 =
    // 94.1, cut to 94. Each progress line ends in a carriage return, not a newline.
    EXPECT_EQ(cap.out().toStdString(),
              "Getting scanning.txt to " + to + "\nProgress: 16 of 17 (94%)\rProgress: 17 of 17 (100%)\r");
    EXPECT_TRUE(cap.err().isEmpty());
    EXPECT_TRUE(pauses.empty());

    // By id text, any folder.
    const std::string idText = std::to_string(picture);
    StdCapture cap2;
    EXPECT_EQ(getfile_function(idText.c_str(), local("01.jpg").c_str()), 0);
    cap2.stop();
    // 9 is the eight characters of "Getting " plus the space after the id.
    EXPECT_EQ(cap2.out().left(int(idText.size()) + 9).toStdString(), "Getting " + idText + " ");
    EXPECT_EQ(testutil::readFile(QString::fromStdString(local("01.jpg"))).size(), 1500);
}

TEST_F(FileRoutines, DownloadSkipsWhatDoesNotResolve)
{
    openDevice();
    const std::string to = local("scanning.txt");
    // The earlier copy shows that a skipped download does not even open the local file for
    // writing, which would have emptied it.
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(to), "earlier copy"));
    for (const char *ref : {"missing.txt", "/scan/missing.txt", "-1", "0"}) {
        SCOPED_TRACE(ref);
        StdCapture cap;
        // A reference that resolves to nothing is a silent skip that returns 0, unlike a failed
        // transfer, which returns 1. The numbers -1 and 0 are treated the same way as unknown
        // names.
        EXPECT_EQ(getfile_function(ref, to.c_str()), 0);
        cap.stop();
        EXPECT_TRUE(cap.out().isEmpty());
        EXPECT_TRUE(cap.err().isEmpty());
    }
    EXPECT_EQ(testutil::readFile(QString::fromStdString(to)), QByteArray("earlier copy"));
    EXPECT_TRUE(namesOf(mtpsim::calls(), "Get_File_To_File").empty());
}

TEST_F(FileRoutines, FailedDownloadReportsDumpsClearsAndLeavesNoFile)
{
    openDevice();
    // The stale row has to stay last: it removes the picture from the device for good, so a later
    // row could no longer test its own fault. No fault is armed for it, since the missing object
    // makes the transfer fail by itself.
    struct Way
    {
        const char *what;
        mtpsim::Fault fault;
        bool stale;
    } ways[] = {{"refused", mtpsim::Fault::Fail, false},
                {"half way", mtpsim::Fault::HalfWay, false},
                {"gone from the device", mtpsim::Fault::Fail, true}};
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        const std::string to = local("01.jpg");
        // Written again for each row, so the check below covers a local file that existed before
        // the download as well as a partly written one.
        ASSERT_TRUE(testutil::writeFile(QString::fromStdString(to), "old picture"));
        if (way.stale)
            mtpsim::removeObject(dev, picture); // still in the listing
        else
            mtpsim::failOn(mtpsim::Op::Download, 1, way.fault);
        // Comes after the device was changed, so that only the calls of the routine itself are
        // compared below.
        mtpsim::clearCalls();
        StdCapture cap;
        EXPECT_EQ(getfile_function("/scan/01.jpg", to.c_str()), 1);
        cap.stop();
        EXPECT_TRUE(cap.out().startsWith(QByteArray("Getting /scan/01.jpg to ") + to.c_str() + "\n"));
        EXPECT_TRUE(cap.out().endsWith("\nError getting file from MTP device.\n"));
        EXPECT_TRUE(cap.err().startsWith("Error ")) << cap.err().constData();
        EXPECT_EQ(device->errorstack, nullptr) << "error stack not cleared";
        EXPECT_FALSE(QFile::exists(QString::fromStdString(to))) << "a broken local file was left";
        // The order matters: the error stack has to be printed before it is cleared, or the reason
        // for the failure would be lost.
        EXPECT_EQ(mtpsim::callNames(),
                  (std::vector<std::string>{"Get_File_To_File", "Dump_Errorstack", "Clear_Errorstack"}));
    }
}

TEST_F(FileRoutines, IdsAboveTwoToTheThirtyFirstAreDownloaded)
{
    // Must come before putFile, which takes this id, and before openDevice, which puts the file in
    // the listing.
    mtpsim::setNextId(dev, 0x80000010u);
    const uint32_t big = mtpsim::putFile(dev, "/scan/big.jpg", "BIG");
    ASSERT_EQ(big, 0x80000010u);
    openDevice();
    // All three name the same object. 0x80000010 is 2147483664, and read as a signed 32-bit number
    // it is 2147483664 - 4294967296 = -2147483632. Callers that keep ids in an int produce the
    // negative form, so it must be accepted too.
    for (const char *ref : {"big.jpg", "2147483664", "-2147483632"}) {
        SCOPED_TRACE(ref);
        // Without this, the file from the previous reference would satisfy the content check.
        QFile::remove(QString::fromStdString(local("big.jpg")));
        StdCapture cap;
        EXPECT_EQ(getfile_function(ref, local("big.jpg").c_str()), 0);
        cap.stop();
        EXPECT_EQ(testutil::readFile(QString::fromStdString(local("big.jpg"))), QByteArray("BIG"));
    }
    // Whatever form the caller used, the library gets the unsigned id.
    for (const auto &c : mtpsim::calls())
        EXPECT_EQ(c.arg("id"), "2147483664");
}

// ---------------------------------------------------------------- upload

TEST_F(FileRoutines, UploadStoresTheBaseNameInTheFolderAndPausesOnce)
{
    openDevice();
    const std::string from = local("scanStart.txt");
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(from), "121"));
    const std::string to = std::to_string(scan);
    StdCapture cap;
    const int ret = sendfile_function(from.c_str(), to.c_str());
    cap.stop();
    ASSERT_EQ(ret, 0);

    const uint32_t stored = mtpsim::find(dev, "/scan/scanStart.txt");
    ASSERT_NE(stored, mtpsim::kNotFound);
    EXPECT_EQ(mtpsim::object(dev, stored).data, "121");
    // 44 is the number of LIBMTP_FILETYPE_UNKNOWN, which the txt extension maps to. The total
    // changes between the two progress lines: 12 of 27 gives 44.4, cut to 44, and then 15 of 15
    // gives 100. The newline before the new id ends the progress line.
    EXPECT_EQ(cap.out().toStdString(),
              "Sending " + from + " to " + to + "\ntype: txt, 44\nSending file...\n"
              "Progress: 12 of 27 (44%)\rProgress: 15 of 15 (100%)\r\nNew file ID: " + std::to_string(stored) + "\n");
    EXPECT_TRUE(cap.err().isEmpty());
    // One recorded entry means the routine asked for a single five second pause; the hook keeps
    // the test from waiting for it.
    EXPECT_EQ(pauses, std::vector<int>{5000});

    const auto sends = mtpsim::calls();
    // Exactly one call: the upload does not read the listing again, so the new file is on the
    // device but not yet in the global file list.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].name, "Send_File_From_File");
    // The simulator records text arguments in quotes and numbers without them.
    EXPECT_EQ(sends[0].arg("path"), "\"" + from + "\"");
    EXPECT_EQ(sends[0].arg("filename"), "\"scanStart.txt\"");
    EXPECT_EQ(sends[0].arg("parent_id"), to);
    EXPECT_EQ(sends[0].arg("storage_id"), "0");
    EXPECT_EQ(sends[0].arg("filesize"), "3");
    EXPECT_EQ(sends[0].arg("filetype"), "44");
}

// A bare name that is not in the listing falls back to the root, whereas an absolute path that is
// not found is refused, as the next test shows.
TEST_F(FileRoutines, UploadToZeroOrAnUnlistedNameGoesToTheRoot)
{
    openDevice();
    const std::string from = local("note.txt");
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(from), "n"));
    for (const char *to : {"0", "nosuchname"}) {
        SCOPED_TRACE(to);
        mtpsim::clearCalls();
        StdCapture cap;
        EXPECT_EQ(sendfile_function(from.c_str(), to), 0);
        cap.stop();
        // at() throws if no call was recorded, so the test fails cleanly instead of reading past
        // an empty list.
        EXPECT_EQ(mtpsim::calls().at(0).arg("parent_id"), "0");
        EXPECT_NE(mtpsim::find(dev, "/note.txt"), mtpsim::kNotFound);
        // Removed so that the second row has to upload the file again to pass; the first row's
        // copy would otherwise be found.
        mtpsim::removeObject(dev, mtpsim::find(dev, "/note.txt"));
    }
}

// Two ways to stop early: an unknown parent folder is a skip with a message on standard output and
// returns 0, while a missing local file is an error on standard error and returns 1. Neither
// reaches the device, so neither pauses.
TEST_F(FileRoutines, UploadSkipsAndRefusalsMakeNoCallAndNoPause)
{
    openDevice();
    const std::string from = local("scanStart.txt");
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(from), "111"));
    for (const char *to : {"-1", "/nosuchfolder"}) {
        SCOPED_TRACE(to);
        StdCapture cap;
        EXPECT_EQ(sendfile_function(from.c_str(), to), 0);
        cap.stop();
        EXPECT_EQ(cap.out().toStdString(),
                  "Sending " + from + " to " + to + "\nParent folder could not be found, skipping\n");
        EXPECT_TRUE(cap.err().isEmpty());
    }

    const std::string missing = local("missing.txt");
    StdCapture cap;
    EXPECT_EQ(sendfile_function(missing.c_str(), "/scan"), 1);
    cap.stop();
    EXPECT_EQ(cap.out().toStdString(), "Sending " + missing + " to /scan\n");
    // The valid parent /scan makes sure that the missing local file is what stops this call.
    EXPECT_EQ(cap.err().toStdString(), missing + ": stat: No such file or directory\n");

    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(mtpsim::calls().empty());
}

TEST_F(FileRoutines, FailedUploadPausesThenReportsDumpsAndClears)
{
    openDevice();
    const std::string from = local("scanStart.txt");
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(from), "121"));
    mtpsim::failOn(mtpsim::Op::Upload, 1);
    StdCapture cap;
    EXPECT_EQ(sendfile_function(from.c_str(), "/scan"), 1);
    cap.stop();
    // No progress line appears because the object info was already refused. The empty line is the
    // newline that closes the progress line on success too.
    EXPECT_TRUE(cap.out().endsWith("Sending file...\n\nError sending file.\n")) << cap.out().constData();
    EXPECT_EQ(cap.err().toStdString(),
              "Error 2: PTP Layer error 2002: send_file_object_info(): Could not send object info.\n"
              "Error 2: Error 2002: PTP General Error\n");
    EXPECT_EQ(device->errorstack, nullptr);
    // The pause is made after a failed transfer as well, not only after a good one.
    EXPECT_EQ(pauses, std::vector<int>{5000});
    EXPECT_EQ(mtpsim::find(dev, "/scan/scanStart.txt"), mtpsim::kNotFound);
    EXPECT_EQ(mtpsim::callNames(),
              (std::vector<std::string>{"Send_File_From_File", "Dump_Errorstack", "Clear_Errorstack"}));
}

// ---------------------------------------------------------------- delete

TEST_F(FileRoutines, DeleteByIdTextByPathAndSkips)
{
    openDevice();
    const std::string idText = std::to_string(picture);
    StdCapture cap;
    EXPECT_EQ(delfile_function(idText.c_str()), 0);
    // The stored name is scanning.txt, so a path is matched without regard to case, while the
    // message repeats it as the caller wrote it.
    EXPECT_EQ(delfile_function("/scan/SCANNING.TXT"), 0);
    // References that resolve to nothing return 0 and print nothing, so the output and the call
    // list below hold two deletions, not four.
    EXPECT_EQ(delfile_function("/scan/missing.jpg"), 0);
    EXPECT_EQ(delfile_function("missing.jpg"), 0);
    cap.stop();
    EXPECT_EQ(cap.out().toStdString(), "Deleting " + idText + " which has item_id:" + idText + "\n"
                                       "Deleting /scan/SCANNING.TXT which has item_id:" + std::to_string(status) + "\n");
    EXPECT_TRUE(cap.err().isEmpty());
    EXPECT_FALSE(mtpsim::exists(dev, picture));
    EXPECT_FALSE(mtpsim::exists(dev, status));
    EXPECT_EQ(namesOf(mtpsim::calls(), "Delete_Object").size(), 2u);
}

// The name still resolves through the stale listing, so the failure comes from the device, which
// answers that the object handle is invalid.
TEST_F(FileRoutines, FailedDeleteDumpsFirstThenReports)
{
    openDevice();
    mtpsim::removeObject(dev, status); // the listing still names it
    StdCapture cap;
    EXPECT_EQ(delfile_function("scanning.txt"), 1);
    cap.stop();
    EXPECT_EQ(cap.out().toStdString(),
              "Deleting scanning.txt which has item_id:" + std::to_string(status) + "\nFailed to remove file\n");
    EXPECT_EQ(cap.err().toStdString(),
              "Error 2: PTP Layer error 2009: LIBMTP_Delete_Object(): could not delete object.\n"
              "Error 2: Error 2009: PTP Invalid Object Handle\n");
    EXPECT_EQ(device->errorstack, nullptr);
    EXPECT_EQ(mtpsim::callNames(),
              (std::vector<std::string>{"Delete_Object", "Dump_Errorstack", "Clear_Errorstack"}));
}

// ---------------------------------------------------------------- new folder

TEST_F(FileRoutines, NewFolderUnderAPathOrInTheRoot)
{
    openDevice();
    // A writable array, so the comparison below can show that splitting the path into parent and
    // name leaves the caller's text unchanged.
    char path[] = "/scan/new";
    StdCapture cap;
    EXPECT_EQ(newfolder_function(path), 0);
    // A name without a slash has no parent part and is created in the root.
    EXPECT_EQ(newfolder_function("top"), 0);
    cap.stop();
    EXPECT_STREQ(path, "/scan/new");
    const uint32_t made = mtpsim::find(dev, "/scan/new");
    const uint32_t top = mtpsim::find(dev, "/top");
    ASSERT_NE(made, mtpsim::kNotFound);
    ASSERT_NE(top, mtpsim::kNotFound);
    EXPECT_TRUE(mtpsim::object(dev, made).folder);
    EXPECT_EQ(cap.out().toStdString(), "Creating new folder /scan/new\nNew folder created with ID: " +
                                           std::to_string(made) + "\nCreating new folder top\n"
                                           "New folder created with ID: " + std::to_string(top) + "\n");
    const auto creates = mtpsim::calls();
    ASSERT_GE(creates.size(), 2u);
    // Only the last part of the path is sent as the name; /scan has already been turned into the
    // parent id.
    EXPECT_EQ(creates[0].arg("name"), "\"new\"");
    EXPECT_EQ(creates[0].arg("parent_id"), std::to_string(scan));
    EXPECT_EQ(creates[0].arg("storage_id"), "0");
}

TEST_F(FileRoutines, NewFolderFailuresAreReported)
{
    openDevice();
    // A parent that does not exist must not end up as a folder in the root.
    StdCapture cap;
    // Unlike an upload to an unknown folder, which returns 0, this counts as a failure and returns
    // 1, although the message is the same.
    EXPECT_EQ(newfolder_function("/missing/new"), 1);
    cap.stop();
    EXPECT_EQ(cap.out().toStdString(), "Creating new folder /missing/new\nParent folder could not be found, skipping\n");
    EXPECT_TRUE(mtpsim::calls().empty());
    EXPECT_EQ(mtpsim::find(dev, "/new"), mtpsim::kNotFound);

    mtpsim::failOn(mtpsim::Op::CreateFolder, 1);
    StdCapture cap2;
    EXPECT_EQ(newfolder_function("/scan/new"), 1);
    cap2.stop();
    EXPECT_EQ(cap2.out().toStdString(), "Creating new folder /scan/new\nFolder creation failed.\n");
    EXPECT_TRUE(cap2.err().startsWith("Error 2: PTP Layer error 2002"));
    EXPECT_EQ(device->errorstack, nullptr);
    // Nothing may be left under the name after a refusal, or the next case could not use it again.
    EXPECT_EQ(mtpsim::find(dev, "/scan/new"), mtpsim::kNotFound);

    // A device that makes nothing but answers with the id 0xFFFFFFFF.
    mtpsim::failOn(mtpsim::Op::CreateFolder, 1, mtpsim::Fault::NoObject);
    StdCapture cap3;
    EXPECT_EQ(newfolder_function("/scan/new"), 1);
    cap3.stop();
    EXPECT_EQ(cap3.out().toStdString(), "Creating new folder /scan/new\nFolder creation failed.\n");
    EXPECT_EQ(mtpsim::find(dev, "/scan/new"), mtpsim::kNotFound);
}

// ---------------------------------------------------------------- listing

TEST_F(FileRoutines, ListingEscapesNamesAndMarksFilesOutsideTheTree)
{
    // The name holds a real tab and one backslash. Tabs separate the columns of the listing, so a
    // raw one would add a column; it must come out as \t, and the backslash as two, to keep the
    // text reversible.
    const uint32_t odd = mtpsim::putFile(dev, "/scan/tab\tand\\.txt", "abc");
    openDevice();
    // A file whose folder the tree does not hold (gone while the handle was open).
    LIBMTP_file_t *lost = LIBMTP_new_file_t();
    // The name is allocated with strdup because the library's function for destroying a file entry
    // releases it with free.
    lost->filename = strdup("lost.jpg");
    lost->item_id = 77;
    lost->parent_id = 999;
    lost->filesize = 12;
    // From here on the node belongs to the global list, which is put right by making it the new
    // head.
    lost->next = files;
    files = lost;

    StdCapture cap;
    EXPECT_EQ(files_function(), 0);
    cap.stop();
    const std::string s = std::to_string(scan);
    // The columns are id, parent id, size and path, with a dash as the size of a folder. The files
    // of /scan come in name order, not in the order they were created. The lost file is at the
    // head of the list but is printed last, with ? in place of the folder path it cannot be given.
    EXPECT_EQ(cap.out().toStdString(),
              s + "\t0\t-\t/scan\n" +
              std::to_string(picture) + "\t" + s + "\t1500\t/scan/01.jpg\n" +
              std::to_string(status) + "\t" + s + "\t1\t/scan/scanning.txt\n" +
              std::to_string(odd) + "\t" + s + "\t3\t/scan/tab\\tand\\\\.txt\n"
              "77\t999\t12\t?/lost.jpg\n");
    // The listing is made from the lists already in memory, without asking the device.
    EXPECT_TRUE(mtpsim::calls().empty());
}

// ---------------------------------------------------------------- no device

// Every routine the console reaches refuses an empty open-device state with
// a message instead of handing the library a null device.
TEST_F(FileRoutines, EveryRoutineRefusesWhenNoDeviceIsOpen)
{
    // The local name hides the fixture's method, hence the call through this.
    const std::string local = this->local("song.mp3");
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(local), "tune"));
    // Kept outside the lambda to own the strings that argv points into while a command runs; each
    // command replaces the previous words.
    std::vector<std::string> args;
    // Runs a command routine on a writable copy of its arguments.
    const auto command = [&](int (*routine)(int, char **), std::vector<std::string> words) {
        args = std::move(words);
        std::vector<char *> argv;
        for (std::string &w : args)
            argv.push_back(&w[0]);
        return routine(int(argv.size()), argv.data());
    };
    struct Case
    {
        const char *what;
        std::function<int()> call;
    };
    // The lambdas hold references to local and command, which are declared earlier and so outlive
    // this table.
    const std::vector<Case> cases = {
        {"getfile_function", [&] { return getfile_function("5", local.c_str()); }},
        {"sendfile_function", [&] { return sendfile_function(local.c_str(), "0"); }},
        {"delfile_function", [&] { return delfile_function("5"); }},
        {"newfolder_function", [&] { return newfolder_function("/new"); }},
        {"files_function", [&] { return files_function(); }},
        {"sendtrack_function",
         [&] {
             return sendtrack_function(local.c_str(), "song.mp3", nullptr, nullptr, nullptr, nullptr,
                                       "Hits", nullptr, 0, 0, 0, 0, 1);
         }},
        {"getfile_command", [&] { return command(getfile_command, {"getfile", "5", local + ".got"}); }},
        {"delfile_command", [&] { return command(delfile_command, {"delfile", "-n", "5", "6"}); }},
        {"newfolder_command", [&] { return command(newfolder_command, {"newfolder", "new", "0", "0"}); }},
    };
    // Holds because this test never calls openDevice and the fixture closes the device after each
    // test. If a device were left open, the cases would test something else.
    ASSERT_EQ(device, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mtpsim::clearCalls();
        StdCapture cap;
        EXPECT_EQ(c.call(), 1);
        cap.stop();
        // Compared as a whole, so the message may appear only once, even for delfile_command,
        // which is given two ids.
        EXPECT_EQ(cap.err().toStdString(), "No MTP device is open.\n");
        EXPECT_TRUE(mtpsim::calls().empty());
        // Concerns getfile_command, the one case that names this target: it must give up before
        // creating the local file.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(local + ".got")));
    }
    EXPECT_TRUE(pauses.empty());
}

// ---------------------------------------------------------------- helpers

TEST(Progress, PercentLines)
{
    // Percentages are cut, not rounded: 1 of 3 gives 33. A total of 0 gives 0% instead of a
    // division by zero. In the last row sent * 100 does not fit in 64 bits, and the exact value
    // lies just below 50, so 49 shows that the result neither overflowed nor was rounded up.
    struct Row
    {
        uint64_t sent, total;
        const char *line;
    } rows[] = {
        {512, 1024, "Progress: 512 of 1024 (50%)\r"},
        {1024, 1024, "Progress: 1024 of 1024 (100%)\r"},
        {1, 3, "Progress: 1 of 3 (33%)\r"},
        {5, 0, "Progress: 5 of 0 (0%)\r"},
        {0, 0, "Progress: 0 of 0 (0%)\r"},
        {UINT64_MAX / 2, UINT64_MAX, "Progress: 9223372036854775807 of 18446744073709551615 (49%)\r"},
    };
    for (const Row &r : rows) {
        StdCapture cap;
        const int ret = progress(r.sent, r.total, nullptr);
        cap.stop();
        // The library goes on with a transfer only while its progress callback returns 0; any
        // other value cancels it.
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(cap.out().toStdString(), r.line);
    }
}

TEST(FindFiletype, TableOfExtensions)
{
    // The extension is what follows the last dot of the whole text, so archive.tar.gz gives gz,
    // and a name that ends in a dot or has none gives an empty one. The path is not split first:
    // /home/a.b/song gives b/song. Case is ignored in the lookup but kept in the printed line, so
    // photo.JPG is a JPEG and prints JPG.
    struct Row
    {
        const char *name;
        const char *ext;
        LIBMTP_filetype_t type;
    } rows[] = {
        {"a.wav", "wav", LIBMTP_FILETYPE_WAV},     {"a.mp3", "mp3", LIBMTP_FILETYPE_MP3},
        {"a.wma", "wma", LIBMTP_FILETYPE_WMA},     {"a.ogg", "ogg", LIBMTP_FILETYPE_OGG},
        {"a.mp4", "mp4", LIBMTP_FILETYPE_MP4},     {"a.wmv", "wmv", LIBMTP_FILETYPE_WMV},
        {"a.avi", "avi", LIBMTP_FILETYPE_AVI},     {"a.mpeg", "mpeg", LIBMTP_FILETYPE_MPEG},
        {"a.mpg", "mpg", LIBMTP_FILETYPE_MPEG},    {"a.asf", "asf", LIBMTP_FILETYPE_ASF},
        {"a.qt", "qt", LIBMTP_FILETYPE_QT},        {"a.mov", "mov", LIBMTP_FILETYPE_QT},
        {"a.jpg", "jpg", LIBMTP_FILETYPE_JPEG},    {"a.jpeg", "jpeg", LIBMTP_FILETYPE_JPEG},
        {"a.jfif", "jfif", LIBMTP_FILETYPE_JFIF},  {"a.tif", "tif", LIBMTP_FILETYPE_TIFF},
        {"a.tiff", "tiff", LIBMTP_FILETYPE_TIFF},  {"a.bmp", "bmp", LIBMTP_FILETYPE_BMP},
        {"a.gif", "gif", LIBMTP_FILETYPE_GIF},     {"a.pic", "pic", LIBMTP_FILETYPE_PICT},
        {"a.pict", "pict", LIBMTP_FILETYPE_PICT},  {"a.png", "png", LIBMTP_FILETYPE_PNG},
        {"a.wmf", "wmf", LIBMTP_FILETYPE_WINDOWSIMAGEFORMAT},
        {"a.ics", "ics", LIBMTP_FILETYPE_VCALENDAR2},
        {"a.exe", "exe", LIBMTP_FILETYPE_WINEXEC}, {"a.com", "com", LIBMTP_FILETYPE_WINEXEC},
        {"a.bat", "bat", LIBMTP_FILETYPE_WINEXEC}, {"a.dll", "dll", LIBMTP_FILETYPE_WINEXEC},
        {"a.sys", "sys", LIBMTP_FILETYPE_WINEXEC}, {"a.aac", "aac", LIBMTP_FILETYPE_AAC},
        {"a.mp2", "mp2", LIBMTP_FILETYPE_MP2},     {"a.flac", "flac", LIBMTP_FILETYPE_FLAC},
        {"a.m4a", "m4a", LIBMTP_FILETYPE_M4A},     {"a.doc", "doc", LIBMTP_FILETYPE_DOC},
        {"a.xml", "xml", LIBMTP_FILETYPE_XML},     {"a.xls", "xls", LIBMTP_FILETYPE_XLS},
        {"a.ppt", "ppt", LIBMTP_FILETYPE_PPT},     {"a.mht", "mht", LIBMTP_FILETYPE_MHT},
        {"a.jp2", "jp2", LIBMTP_FILETYPE_JP2},     {"a.jpx", "jpx", LIBMTP_FILETYPE_JPX},
        {"a.bin", "bin", LIBMTP_FILETYPE_FIRMWARE}, {"a.vcf", "vcf", LIBMTP_FILETYPE_VCARD3},
        {"photo.JPG", "JPG", LIBMTP_FILETYPE_JPEG}, {"SONG.Mp3", "Mp3", LIBMTP_FILETYPE_MP3},
        {"scanStart.txt", "txt", LIBMTP_FILETYPE_UNKNOWN},
        {"archive.tar.gz", "gz", LIBMTP_FILETYPE_UNKNOWN},
        {"ends.", "", LIBMTP_FILETYPE_UNKNOWN},    {"noext", "", LIBMTP_FILETYPE_UNKNOWN},
        {"/home/a.b/song", "b/song", LIBMTP_FILETYPE_UNKNOWN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        StdCapture cap;
        const LIBMTP_filetype_t type = find_filetype(r.name);
        cap.stop();
        EXPECT_EQ(type, r.type);
        // The line is printed for unknown types too, with the number of the type that is returned.
        EXPECT_EQ(cap.out().toStdString(), std::string("type: ") + r.ext + ", " + std::to_string(int(r.type)) + "\n");
    }
}

} // namespace
