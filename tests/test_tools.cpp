// The console tool pelorin-mtp, run as a separate program against the
// simulated printer-scanner (its libmtp.so.9 in lib/ beside a copy of the
// tool), and the album filing of the track upload called in-process.

#include "devicelock.h"
#include "devicestate.h"
#include "guipause.h"
#include "kxsendtr.h"
#include "mtpsim.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using testutil::ProcResult;

namespace {

// Five objects with fixed ids: folders /scan (1) and /Music (2), files
// /scan/a.txt (3), /scan/b.txt (4) and /Music/c.txt (5).
const char kScenario[] = "device 2a5c:6200\n"
                         "storage 0x00010001 \"Internal storage\"\n"
                         "folder /scan\n"
                         "folder /Music\n"
                         "file /scan/a.txt hello\n"
                         "file /scan/b.txt world\n"
                         "file /Music/c.txt third\n";
// How the tools open the first and the second of two such devices: detected,
// locked, then opened by their place on the bus.
const QString kFirstDevice = "Open_Raw_Device(vendor_id=2a5c, product_id=6200, bus=1, devnum=1)";
// Devices take their number on the bus from the order of the "device" lines in a scenario, so this
// is the device the tool calls number 1. Tests that put a second device ahead of kScenario find
// the five known objects here.
const QString kSecondDevice = "Open_Raw_Device(vendor_id=2a5c, product_id=6200, bus=1, devnum=2)";

// What one finished run left behind: its exit status and streams, and the library calls it made.
// Tests check both, because a right message alone does not show what was done to the device.
struct ToolRun
{
    ProcResult proc;
    QStringList calls; // the simulated library's call record, one call a line

    // Decodes a fresh string at each call, so a test may chain remove() on the result without
    // changing what the run recorded.
    QString out() const { return QString::fromUtf8(proc.out); }
    QString err() const { return QString::fromUtf8(proc.err); }
    // Compares whole lines, arguments included: "Delete_Object(id=3)" matches, "Delete_Object"
    // alone does not. Use calledNamed() when the arguments do not matter.
    bool called(const QString &call) const { return calls.contains(call); }
    // The bracket added to the name keeps a short name from matching a longer one: "Get_File" does
    // not match the line "Get_File_To_File(id=4, ...".
    bool calledNamed(const QString &name) const
    {
        for (const QString &c : calls) {
            if (c.startsWith(name + "("))
                return true;
        }
        return false;
    }
};

// Runs the real tool in a child process. The copied tool and library are shared by the whole
// suite, while each test gets its own work directory and its own environment to change.
class Tools : public ::testing::Test
{
protected:
    // Copies the tool and the library once for all tests, since none of them changes the copies. A
    // failed copy is a fatal failure here rather than a puzzling one in every test.
    static void SetUpTestSuite()
    {
        // Held by pointer so that the directory goes away in TearDownTestSuite, not during the
        // destruction of static objects at exit.
        s_dir = new QTemporaryDir();
        ASSERT_TRUE(s_dir->isValid());
        const QString dir = s_dir->path();
        ASSERT_TRUE(QDir(dir).mkdir("lib"));
        ASSERT_TRUE(QFile::copy(PELORIN_MTP_TOOL, dir + "/pelorin-mtp"));
        // The copy must carry exactly this file name, because the dynamic loader looks the library
        // up by it.
        ASSERT_TRUE(QFile::copy(MTPSIM_SHARED_LIB, dir + "/lib/libmtp.so.9"));
        // Sets the execute bit outright, so that the copy can be started whatever mode the built
        // tool had.
        QFile::setPermissions(dir + "/pelorin-mtp",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    static void TearDownTestSuite()
    {
        // Deleting the object also deletes the directory with the copied tool and library.
        delete s_dir;
        s_dir = nullptr;
    }

    // Builds the environment anew from the system's before each test, so a test that changes env,
    // as the locale check does, leaves nothing for the next one.
    void SetUp() override
    {
        ASSERT_TRUE(m_work.isValid());
        env = QProcessEnvironment::systemEnvironment();
        // A UTF-8 console, so that the locale check stays quiet unless a test
        // wants it to speak.
        env.remove("LC_ALL");
        // LC_ALL and the single LC_ variables take precedence over LANG. With them gone, LANG
        // alone decides the locale, and a test can switch it through that one variable.
        env.remove("LC_CTYPE");
        env.remove("LC_MESSAGES");
        env.insert("LANG", "C.UTF-8");
        // The system's messages (strerror's) in English, as the tests expect.
        env.remove("LANGUAGE");
        // A debug level inherited from the developer's shell could add lines to the output, which
        // many tests compare in full.
        env.remove("LIBMTP_DEBUG");
    }

    // Only builds the path; the file need not exist, and several tests rely on its being absent.
    QString work(const QString &name) const { return m_work.path() + "/" + name; }
    QString m_workPath() const { return m_work.path(); }

    // Runs the tool once and waits for it. The scenario file is written again each time, so every
    // run starts from the same objects: what one run deletes or creates is not seen by the next,
    // and a new object on kScenario gets the id 6 every time.
    ToolRun run(const QStringList &args, const QByteArray &scenario = kScenario,
                const QByteArray &input = QByteArray(), int timeoutMs = 30000)
    {
        const QString scenarioPath = work("scenario.txt");
        const QString logPath = work("calls.log");
        testutil::writeFile(scenarioPath, scenario);
        // A run that never starts the library writes no record. Without this removal the calls of
        // the run before would be read again, and checks that nothing was called would fail.
        QFile::remove(logPath);
        // Works on a copy, so the two simulator variables do not end up in the environment the
        // test edits.
        QProcessEnvironment e = env;
        e.insert("PELORIN_MTPSIM_SCENARIO", scenarioPath);
        e.insert("PELORIN_MTPSIM_LOG", logPath);
        ToolRun r;
        r.proc = testutil::run(s_dir->path() + "/pelorin-mtp", args, e, input, timeoutMs);
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a ToolRun. The error output is shown to explain a run that went
        // beyond timeoutMs.
        EXPECT_TRUE(r.proc.finished) << r.err().toStdString();
        // Dropping empty parts removes the piece after the final line break, so calls.last() is
        // the true last call and an empty record gives an empty list.
        r.calls = QString::fromUtf8(testutil::readFile(logPath)).split('\n', Qt::SkipEmptyParts);
        return r;
    }

    // The environment of the next run. Changes made by a test hold until the test ends.
    QProcessEnvironment env;

private:
    static QTemporaryDir *s_dir;
    // GoogleTest makes a new fixture object for each test, so files never carry over from one test
    // to another. Several runs within one test do share this directory.
    QTemporaryDir m_work;
};

QTemporaryDir *Tools::s_dir = nullptr;

// ---------------------------------------------------------------- the program

TEST_F(Tools, HelpAndUnknownToolsListTheTools)
{
    // One command line with its exit status and the stream that must carry the list; the other
    // stream must stay empty.
    struct Case
    {
        QStringList args;
        int status;
        bool onStdout; // the list; otherwise on standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{}, 2, true}, // no tool at all: the list, but not a success
        {{"frobnicate", "1", "2"}, 2, false},
        {{"--help", "getfile"}, 2, false},
    };
    // Each entry is looked for after a line break, so it must stand at the start of a line; text
    // may still follow it on that line.
    const QStringList lines = {"  files     [<deviceid>]", "  getfile   [<deviceid>] <fileid/trackid> <filename>",
                               "  delfile   [<deviceid>] -n <fileid/trackid> | -f <filename> ...",
                               "  sendfile  <local filename> <remote folder>",
                               "  newfolder <name> <parent id> <storage id>",
                               "  sendtr    [options] <local path> <remote path>"};
    for (const Case &c : cases) {
        const ToolRun r = run(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, c.status) << what;
        const QString list = c.onStdout ? r.out() : r.err();
        // Picks the opposite stream from the line above, so a list printed to both streams fails
        // as well.
        EXPECT_TRUE((c.onStdout ? r.err() : r.out()).isEmpty()) << what;
        EXPECT_TRUE(list.contains("usage: pelorin-mtp <tool> [arguments]\n")) << what;
        for (const QString &line : lines)
            EXPECT_TRUE(list.contains("\n" + line)) << what << ": " << line.toStdString();
        // Even Init() would leave a line in the record, so an empty one shows that the library was
        // not started at all.
        EXPECT_TRUE(r.calls.isEmpty()) << what;
    }
    // startsWith fixes the order: the reason comes first and the list of tools after it.
    EXPECT_TRUE(run({"frobnicate"}).err().startsWith("pelorin-mtp: unknown tool \"frobnicate\"\n"));
}

// Looks for the options in the list printed by --help and checks --version in full. A new option
// of sendtr needs an entry in the loop below, otherwise its help text goes untested.
TEST_F(Tools, HelpNamesEveryOptionAndTheDeviceNumbersBase)
{
    const ToolRun r = run({"--help"});
    // Every option of the track upload, and the delete modes.
    for (const char *option : {"-q", "-t <title>", "-a <artist>", "-A <album artist>", "-w <writer or composer>",
                               "-l <album>", "-c <codec>", "-g <genre>", "-n <track number>", "-y <year>",
                               "-d <duration in seconds>", "-s <storage id>", "-D <level>"})
        EXPECT_TRUE(r.out().contains(QString("  ") + option)) << option;
    EXPECT_TRUE(r.out().contains("-n deletes by object id, -f by device path"));
    EXPECT_TRUE(r.out().contains("counted from 0"));

    const ToolRun v = run({"--version"});
    EXPECT_EQ(v.proc.exitCode, 0);
    // PELORIN_VERSION is joined to its neighbours by the compiler, so the build must define it as
    // a quoted string.
    EXPECT_EQ(v.out(), QString("pelorin-mtp " PELORIN_VERSION "\n"));
    EXPECT_TRUE(v.calls.isEmpty());
}

// Why nothing was opened: no device, a number beyond the devices attached,
// or a local file that cannot be written (said before the device is touched).
TEST_F(Tools, NoDeviceAndUnwritableTargetsAreNamed)
{
    // A scenario without a "device" line attaches nothing; the comment line keeps the file from
    // being empty.
    const QByteArray none = "# nothing attached\n";
    // kScenario brings its own "device" line, so this makes two devices, numbered 0 and 1. Number
    // 2 is therefore the first one out of range.
    const QByteArray two = QByteArray("device 2a5c:6200\n") + kScenario;
    // A directory under the name of the download target, for the row that expects "Is a
    // directory".
    ASSERT_TRUE(QDir(m_workPath()).mkdir("folder"));
    struct Case
    {
        QStringList args;
        QByteArray scenario;
        QString message;
        // Whether the run gets as far as opening a device. It is false in each row, since all of
        // these failures are found before that.
        bool opens;
    };
    // The wording depends on whether a number was given: with no device attached, "files" reports
    // that none is attached, while "getfile 0 3 ..." reports that device 0 was not found. The
    // count in brackets also covers the singular, "1 device attached".
    const std::vector<Case> cases = {
        {{"getfile", "3", work("out")}, none, "pelorin-mtp: no MTP device attached\n", false},
        {{"files"}, none, "pelorin-mtp: no MTP device attached\n", false},
        {{"getfile", "1", "3", work("out")}, kScenario, "pelorin-mtp: device 1 not found (1 device attached)\n",
         false},
        {{"files", "2"}, two, "pelorin-mtp: device 2 not found (2 devices attached)\n", false},
        {{"delfile", "5", "-n", "3"}, two, "pelorin-mtp: device 5 not found (2 devices attached)\n", false},
        {{"getfile", "0", "3", work("out")}, none, "pelorin-mtp: device 0 not found (0 devices attached)\n",
         false},
        {{"getfile", "3", work("missing/out")}, kScenario,
         "pelorin-mtp: cannot write the local file " + work("missing/out") + ": No such file or directory\n",
         false},
        {{"getfile", "3", work("folder")}, kScenario,
         "pelorin-mtp: cannot write the local file " + work("folder") + ": Is a directory\n", false},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args, c.scenario);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, 1) << what;
        // endsWith allows other lines ahead of the message but none after it.
        EXPECT_TRUE(r.err().endsWith(c.message)) << what << ": " << r.err().toStdString();
        EXPECT_EQ(r.calledNamed("Open_Raw_Device"), c.opens) << what;
        EXPECT_FALSE(r.calledNamed("Get_File_To_File")) << what;
    }
    // All rows share one work directory, so this single check at the end covers each run that
    // named "out" as its target.
    EXPECT_FALSE(QFile::exists(work("out")));
}

// Follows one command through its call record by position: start of the library, reading of the
// lists, the change itself, then the release as the very last call.
TEST_F(Tools, DeviceIsReleasedAfterTheCommand)
{
    const ToolRun r = run({"newfolder", "photos", "0", "0"});
    ASSERT_FALSE(r.calls.isEmpty());
    EXPECT_EQ(r.calls.first(), "Init()");
    EXPECT_EQ(r.calls.last(), "Release_Device()");
    const int listing = r.calls.indexOf("Get_Filelisting_With_Callback(callback=NULL)");
    const int create = r.calls.indexOf(QRegularExpression("^Create_Folder\\(.*"));
    EXPECT_TRUE(r.called("Get_Folder_List()"));
    // indexOf gives -1 for a call that is not there. Without this check a run that never read the
    // file list would still satisfy the comparison below it.
    EXPECT_GE(listing, 0);
    EXPECT_GT(create, listing);
}

// ---------------------------------------------------------------- usage texts

TEST_F(Tools, UsageTextsGoToTheirStreamsWithStatusZero)
{
    const QString getUsage = "getfile [<deviceid>] <fileid/trackid> <filename>\n";
    const QString delUsage = "Usage: delfile [<deviceid>] -n <fileid/trackid> | -f <filename> ...\n";
    const QString sendUsage = "usage: sendfile <local filename> <remote filename>\n";
    const QString newUsage = "Usage: newfolder name <parent> <storage>\n"
                             "  parent = parent folder or 0 to create the new folder in the root dir\n"
                             "  storage = storage id or 0 to create the new folder on the primary storage\n";
    const QString trUsage = "usage: sendtr [ -D debuglvl ] [ -q ]\n"
                            "-t <title> -a <artist> -A <Album artist> -w <writer or composer>\n"
                            "    -l <album> -c <codec> -g <genre> -n <track number> -y <year>\n"
                            "       -d <duration in seconds> -s <storage_id> <local path> <remote path>\n"
                            "(-q means the program will not ask for missing information.)\n";
    // One wrong command line with the exact text expected on each stream. An empty string means
    // that nothing may be printed there.
    struct Case
    {
        QStringList args;
        QString out;
        QString err;
    };
    // Both too few and too many words count as misuse. "delfile 5 6" has enough words but no mode
    // word where one must stand, so it gets the usage text too.
    const std::vector<Case> cases = {
        {{"getfile", "3"}, "", getUsage},
        {{"getfile", "0", "3", "x", "y"}, "", getUsage},
        {{"delfile", "-n"}, delUsage, ""},
        {{"delfile", "5", "6"}, delUsage, ""},
        {{"delfile", "-x", "5"}, delUsage, ""},   // unknown mode word
        {{"delfile", "0", "-q", "5"}, delUsage, ""}, // after a device number
        {{"sendfile", "a"}, "", sendUsage},
        {{"newfolder", "a", "0"}, newUsage, ""},
        {{"newfolder", "a", "0", "0", "9"}, newUsage, ""},
        {{"sendtr", "a"}, "You need to pass a filename and destination.\n", trUsage},
        {{"sendtr", "-q", "a"}, "You need to pass a filename and destination.\n", trUsage},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args);
        const std::string what = c.args.join(' ').toStdString();
        // A tool that prints its usage ends with 0, unlike an unknown tool name, which gives 2.
        EXPECT_EQ(r.proc.exitCode, 0) << what;
        EXPECT_EQ(r.out(), c.out) << what;
        // Drops the library's own lines about the detected device before comparing. The pattern
        // cannot run past a line break, so the tool's own text stays whole.
        EXPECT_EQ(r.err().remove(QRegularExpression("Device 0 \\(VID[^\n]*\n|Please report[^\n]*\n")), c.err)
            << what;
        // None of the calls that change the device or copy a file may appear after a usage error.
        EXPECT_FALSE(r.calledNamed("Delete_Object") || r.calledNamed("Create_Folder")
                     || r.calledNamed("Get_File_To_File") || r.calledNamed("Send_Track_From_File"))
            << what;
    }
}

// After -D the usage text is printed, yet the command is not ended by it: the track must still be
// sent with status 0.
TEST_F(Tools, SendtrDebugOptionPrintsUsageAndGoesOn)
{
    testutil::writeFile(work("song.mp3"), "tune");
    const ToolRun r = run({"sendtr", "-D", "7", "-q", work("song.mp3"), "/Music/song.mp3"});
    EXPECT_EQ(r.proc.exitCode, 0);
    EXPECT_TRUE(r.err().contains("usage: sendtr [ -D debuglvl ] [ -q ]\n"));
    EXPECT_TRUE(r.calledNamed("Send_Track_From_File"));
}

// ---------------------------------------------------------------- files

TEST_F(Tools, FilesListsTheTreeSortedByPathAndChangesNothing)
{
    // The five objects of kScenario hold the ids 1 to 5, so these go on from 6, as noted beside
    // them. next-id then jumps beyond 2147483647, the largest signed 32-bit number, so an id kept
    // in an int would show up as negative.
    const QByteArray scenario = QByteArray(kScenario) + "folder /Music/Live\n"      // 6
                                                        "folder /Music-old\n"       // 7
                                                        "file /Music/Live/x.mp3 12345\n" // 8
                                                        "file /top.txt 1\n"          // 9
                                                        "next-id 3000000000\n"
                                                        "file /Music-old/big.bin xyz\n";
    // The expected columns are id, parent id, size and path, with "-" as the size of a folder. In
    // plain character order "-" sorts before "/", which would put /Music-old ahead of /Music/Live;
    // the listing must compare folder by folder instead.
    const ToolRun r = run({"files"}, scenario);
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    // What a folder holds follows the folder; ids keep all 32 bits.
    EXPECT_EQ(r.out(), "2\t0\t-\t/Music\n"
                       "6\t2\t-\t/Music/Live\n"
                       "8\t6\t5\t/Music/Live/x.mp3\n"
                       "5\t2\t5\t/Music/c.txt\n"
                       "7\t0\t-\t/Music-old\n"
                       "3000000000\t7\t3\t/Music-old/big.bin\n"
                       "1\t0\t-\t/scan\n"
                       "3\t1\t5\t/scan/a.txt\n"
                       "4\t1\t5\t/scan/b.txt\n"
                       "9\t0\t1\t/top.txt\n");
    // Compares the complete record in order. Any extra call, a changing one above all, makes this
    // fail, as does a missing release.
    EXPECT_EQ(r.calls, QStringList({"Init()", "Detect_Raw_Devices()", kFirstDevice, "Get_Folder_List()",
                                    "Get_Filelisting_With_Callback(callback=NULL)", "Release_Device()"}));

    // The chosen device, and a wrong argument count.
    const QByteArray twoDevices = QByteArray("device 2a5c:6200\nfile /other.txt first\n") + kScenario;
    const ToolRun second = run({"files", "1"}, twoDevices);
    EXPECT_TRUE(second.called(kSecondDevice));
    // Ids are counted per device: /Music is 2 here as well, although the first device already
    // holds an object.
    EXPECT_TRUE(second.out().startsWith("2\t0\t-\t/Music\n")) << second.out().toStdString();
    EXPECT_FALSE(second.out().contains("/other.txt"));
    const ToolRun first = run({"files"}, twoDevices);
    // Without a number the first device is used, which holds nothing but this one file.
    EXPECT_EQ(first.out(), "1\t0\t5\t/other.txt\n");

    const ToolRun wrong = run({"files", "1", "2"});
    EXPECT_EQ(wrong.proc.exitCode, 0);
    EXPECT_EQ(wrong.err(), "files [<deviceid>]\n");
    EXPECT_TRUE(wrong.calls.isEmpty());
}

// ---------------------------------------------------------------- getfile

// Numbers read as strtoul reads them in base 10, except what would wrap round.
TEST_F(Tools, ConsoleNumbersFollowStrtoulButNeverWrap)
{
    // One spelling of a number with its outcome. The call is given as a prefix, so the arguments
    // after the id may be left out.
    struct Case
    {
        QStringList args;
        int status;
        QString err;  // part of standard error, or empty for none at all
        QString call; // the one transfer, delete or device choice made, or empty for none
    };
    const QString out = work("out");
    // The wrapping rows are chosen to hit a real object: 4294967300 - 4294967296 = 4, and
    // -4294967292 taken modulo 4294967296 is 4 as well, which is /scan/b.txt. An empty text reads
    // as 0, which is a bad object id but a good device number. 2147483648 is one more than a
    // signed 32-bit device number can hold.
    const std::vector<Case> cases = {
        {{"getfile", "+4", out}, 0, "", "Get_File_To_File(id=4,"},
        {{"getfile", " 4", out}, 0, "", "Get_File_To_File(id=4,"},
        {{"getfile", "", out}, 1, "bad file/track id 0\n", ""},
        {{"getfile", "0", out}, 1, "bad file/track id 0\n", ""},
        {{"getfile", "+", out}, 1, "illegal value +\n", ""},
        {{"getfile", "4 ", out}, 1, "illegal value 4 \n", ""},
        {{"getfile", "12x", out}, 1, "illegal value 12x\n", ""},
        {{"getfile", "0x4", out}, 1, "illegal value 0x4\n", ""},
        // A sign or a value beyond 32 bits would wrap round to another object.
        {{"getfile", "-4294967292", out}, 1, "illegal value -4294967292\n", ""},
        {{"getfile", "-0", out}, 1, "illegal value -0\n", ""},
        {{"getfile", "4294967300", out}, 1, "illegal value 4294967300\n", ""},
        {{"getfile", "99999999999999999999999", out}, 1, "illegal value 99999999999999999999999\n", ""},
        {{"getfile", "+0", "4", out}, 0, "", kFirstDevice},
        {{"getfile", "", "4", out}, 0, "", kFirstDevice},
        {{"getfile", "-1", "4", out}, 1, "illegal value -1\n", ""},
        {{"getfile", "2147483648", "4", out}, 1, "illegal value 2147483648\n", ""},
        {{"delfile", "-n", "+3"}, 0, "", "Delete_Object(id=3)"},
        {{"delfile", "-n", "", "4"}, 0, "", "Delete_Object(id=4)"},
        {{"delfile", "-n", "-3", "4"}, 0, "illegal value -3 .. skipping\n", "Delete_Object(id=4)"},
        {{"delfile", "-n", "4294967300", "4"}, 0, "illegal value 4294967300 .. skipping\n", "Delete_Object(id=4)"},
    };
    // The calls that count as acting on a device. Opening is among them, so a row without an
    // expected call also proves that no device was opened.
    const QStringList effects = {"Get_File_To_File(", "Delete_Object(", "Open_Raw_Device("};
    for (const Case &c : cases) {
        QFile::remove(out);
        const ToolRun r = run(c.args);
        const std::string what = c.args.join('|').toStdString();
        EXPECT_EQ(r.proc.exitCode, c.status) << what << "\n" << r.err().toStdString();
        // Without the library's device lines, an empty rest means that the tool itself had nothing
        // to complain about.
        const QString err = r.err().remove(QRegularExpression("Device 0 \\(VID[^\n]*\n|Please report[^\n]*\n"));
        if (c.err.isEmpty())
            EXPECT_TRUE(err.isEmpty()) << what << "\n" << err.toStdString();
        else
            EXPECT_TRUE(err.contains(c.err)) << what << "\n" << err.toStdString();
        QStringList made;
        for (const QString &call : r.calls) {
            for (const QString &effect : effects) {
                if (call.startsWith(effect))
                    made << call;
            }
        }
        if (c.call.isEmpty()) {
            EXPECT_TRUE(made.isEmpty()) << what << "\n" << made.join('\n').toStdString();
        } else {
            // Exactly one call of its kind, and that the expected one.
            EXPECT_EQ(made.filter(c.call).size(), 1) << what << "\n" << made.join('\n').toStdString();
            // Cuts the expected call down to its name with the bracket, "Delete_Object(id=4)" to
            // "Delete_Object(", and counts all calls of that name. A second delete of some other
            // id would therefore be noticed.
            EXPECT_EQ(made.filter(c.call.left(c.call.indexOf('(') + 1)).size(), 1) << what;
        }
    }
}

// Arguments that cannot work are refused before any device is opened: the
// library is not even started.
TEST_F(Tools, BadArgumentsNeverTouchTheDevice)
{
    struct Case
    {
        QStringList args;
        int status;
        QString err;
    };
    const QString out = work("out");
    // Never created, so that the sending tools fail on reading the local file.
    const QString gone = work("gone.mp3");
    const QString stat = gone + ": stat: No such file or directory\n";
    // In the delfile row x7 is reported, while 0 and 4294967295 are dropped without a word.
    // Nothing is left to delete, so the status is 0 and the library is not needed. An empty name
    // after -f ends the same way.
    const std::vector<Case> cases = {
        {{"getfile", "12x", out}, 1, "illegal value 12x\n"},
        {{"getfile", "0", out}, 1, "bad file/track id 0\n"},
        {{"getfile", "1x", "3", out}, 1, "illegal value 1x\n"},
        {{"getfile", "0", "3x", out}, 1, "illegal value 3x\n"},
        {{"delfile", "1x", "-n", "3"}, 1, "illegal value 1x\n"},
        {{"delfile", "-n", "x7", "0", "4294967295"}, 0, "illegal value x7 .. skipping\n"},
        {{"delfile", "-f", ""}, 0, ""},
        {{"files", "1x"}, 1, "illegal value 1x\n"},
        {{"sendfile", gone, "/scan"}, 1, stat},
        {{"sendtr", "-q", "-t", "T", gone, "/Music/x.mp3"}, 1, stat},
        {{"sendtr", gone, "-l", "Hits", "/Music/x.mp3"}, 1, stat},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args);
        const std::string what = c.args.join('|').toStdString();
        EXPECT_EQ(r.proc.exitCode, c.status) << what;
        // Can be compared in full, without removing device lines, because no device has been
        // detected at this point.
        EXPECT_EQ(r.err(), c.err) << what;
        EXPECT_TRUE(r.calls.isEmpty()) << what << "\n" << r.calls.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(out)) << what;
    }
}

// The first device holds a single object, so the id 4 exists only on the second one. Receiving
// "world" thus proves that the number 1 chose the right device.
TEST_F(Tools, GetfileDownloadsByIdOnTheChosenDevice)
{
    const QByteArray twoDevices = QByteArray("device 2a5c:6200\nfile /other.txt first\n") + kScenario;
    const QString out = work("got.txt");
    const ToolRun r = run({"getfile", "1", "4", out}, twoDevices);
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    EXPECT_TRUE(r.called(kSecondDevice));
    EXPECT_EQ(testutil::readFile(out), QByteArray("world"));
    EXPECT_TRUE(r.out().startsWith("Getting file/track 4 to local file " + out + "\n"));
    // The progress display returns to the start of its line with a carriage return, so the final
    // line break checked below is needed to leave the cursor on a fresh line.
    EXPECT_TRUE(r.out().contains("(100%)\r"));
    EXPECT_TRUE(r.out().endsWith("\n"));
}

// The local file may change only once a download has succeeded. The failing run must leave both
// its old content and its directory as they were.
TEST_F(Tools, FailedGetfileKeepsAnExistingLocalFile)
{
    const QString out = work("keep.txt");
    testutil::writeFile(out, "precious");
    // The ids of kScenario end at 5, so 99 makes the transfer itself fail, after the arguments
    // have been accepted.
    const ToolRun r = run({"getfile", "99", out});
    EXPECT_EQ(r.proc.exitCode, 1);
    EXPECT_EQ(r.out(), "Getting file/track 99 to local file " + out
                           + "\n\nError getting file from MTP device.\n\n");
    EXPECT_EQ(testutil::readFile(out), QByteArray("precious"));
    // Nothing half-written is left beside it.
    EXPECT_EQ(QDir(m_workPath()).entryList(QDir::Files).filter("keep").size(), 1);

    // A good download replaces the content.
    const ToolRun ok = run({"getfile", "3", out});
    EXPECT_EQ(ok.proc.exitCode, 0);
    EXPECT_EQ(testutil::readFile(out), QByteArray("hello"));
    // A temporary file whose name contained "keep" would raise this count to 2. The test's own
    // scenario and record files do not match the filter.
    EXPECT_EQ(QDir(m_workPath()).entryList(QDir::Files).filter("keep").size(), 1);
}

// The library creates a file rwxr----- (less the umask); what getfile writes
// is an ordinary file: 0644 less the umask, or the mode it already had.
TEST_F(Tools, GetfileGivesOrdinaryFileModes)
{
    // The umask of the run, the mode of the file before it, and the permissions expected
    // afterwards.
    struct Case
    {
        mode_t mask;
        int existing; // mode of a file already there, or -1 for none
        mode_t mode;
    };
    // Two examples: a new file under umask 077 gets 0644 without the group and other bits, which
    // is 0600. An existing 0664 stays 0664 under umask 022, because the umask applies to new files
    // only.
    const std::vector<Case> cases = {
        {022, -1, 0644}, {0, -1, 0644}, {002, -1, 0644}, {077, -1, 0600},
        {022, 0600, 0600}, {022, 0664, 0664},
    };
    const QString out = work("page.jpg");
    for (const Case &c : cases) {
        const std::string what = "umask " + QString::number(c.mask, 8).toStdString() + ", existing "
                                 + (c.existing < 0 ? std::string("none") : QString::number(c.existing, 8).toStdString());
        // Otherwise the file of the row before would count as existing and hand on its mode.
        QFile::remove(out);
        if (c.existing >= 0) {
            testutil::writeFile(out, "old");
            // chmod is not subject to the umask, so the file has exactly the mode of the row.
            ASSERT_EQ(chmod(QFile::encodeName(out).constData(), mode_t(c.existing)), 0);
        }
        // The child process inherits the umask of this one. It is put back right after the run,
        // before any check can end the test, so that later tests are not affected.
        const mode_t oldMask = umask(c.mask);
        const ToolRun r = run({"getfile", "3", out});
        umask(oldMask);
        EXPECT_EQ(r.proc.exitCode, 0) << what << r.err().toStdString();
        EXPECT_EQ(testutil::readFile(out), QByteArray("hello")) << what;
        struct stat st;
        ASSERT_EQ(stat(QFile::encodeName(out).constData(), &st), 0) << what;
        // The mask removes the file type from st_mode and keeps the permission bits together with
        // setuid, setgid and sticky, none of which may be set.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
    }
}

// ---------------------------------------------------------------- delfile

TEST_F(Tools, DelfileByIdSkipsIllegalItems)
{
    // The bad item stands between two good ones, so the run shows that the items after it are
    // still handled.
    const ToolRun r = run({"delfile", "-n", "3", "x7", "4"});
    EXPECT_EQ(r.proc.exitCode, 0);
    EXPECT_EQ(r.out(), "Deleting 3\nDeleting 4\n");
    EXPECT_TRUE(r.err().contains("illegal value x7 .. skipping\n"));
    EXPECT_TRUE(r.called("Delete_Object(id=3)"));
    EXPECT_TRUE(r.called("Delete_Object(id=4)"));
    // Together with the two checks above, this rules out any third delete.
    EXPECT_EQ(r.calls.filter("Delete_Object").size(), 2);
}

// A later success hides an earlier failure, and items that are skipped do not count as attempts.
// "99 0 4294967295" therefore ends with 1, from the failed 99, while "0" alone attempts nothing
// and ends with 0.
TEST_F(Tools, DelfileResultComesFromTheLastAttempt)
{
    struct Case
    {
        QStringList args;
        int status;
    };
    // 99 does not exist; 0 and 4294967295 are never attempted.
    const std::vector<Case> cases = {
        {{"delfile", "-n", "99", "3"}, 0},
        {{"delfile", "-n", "3", "99"}, 1},
        {{"delfile", "-n", "99", "0", "4294967295"}, 1},
        {{"delfile", "-n", "0"}, 0},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, c.status) << what;
        EXPECT_EQ(r.out().count("Failed to delete file:99\n"), c.args.contains("99") ? 1 : 0) << what;
        EXPECT_FALSE(r.called("Delete_Object(id=0)") || r.called("Delete_Object(id=4294967295)")) << what;
    }
    // The failure dumps and clears the library's error stack.
    const ToolRun r = run({"delfile", "-n", "99"});
    EXPECT_TRUE(r.err().contains("PTP Invalid Object Handle"));
    // The dump has to come first, since clearing empties the stack it prints.
    EXPECT_GT(r.calls.indexOf("Clear_Errorstack()"), r.calls.indexOf("Dump_Errorstack()"));
}

// With -f an argument may be a full path, a bare file name in any folder, or the text of an id.
// What cannot be found is passed over without output and without affecting the status.
TEST_F(Tools, DelfileByNameResolvesPathsNamesAndIds)
{
    // c.txt lies in /Music and is found by its name alone. The empty name, the missing file and
    // the missing folder must leave no "Deleting" line.
    const ToolRun r = run({"delfile", "-f", "/scan/a.txt", "c.txt", "", "/scan/missing.jpg", "/nowhere"});
    EXPECT_EQ(r.proc.exitCode, 0);
    EXPECT_EQ(r.out(), "Deleting /scan/a.txt\nDeleting c.txt\n");
    EXPECT_TRUE(r.called("Delete_Object(id=3)"));
    EXPECT_TRUE(r.called("Delete_Object(id=5)"));
    EXPECT_EQ(r.calls.filter("Delete_Object").size(), 2);

    // Only two characters pick the mode: "-fx" is name mode, so "4" is an id text.
    const ToolRun fx = run({"delfile", "-fx", "4"});
    EXPECT_EQ(fx.proc.exitCode, 0);
    EXPECT_EQ(fx.out(), "Deleting 4\n");
    EXPECT_TRUE(fx.called("Delete_Object(id=4)"));

    const ToolRun missing = run({"delfile", "-f", "/scan/missing.jpg"});
    EXPECT_EQ(missing.proc.exitCode, 0);
    EXPECT_TRUE(missing.out().isEmpty());
    EXPECT_FALSE(missing.calledNamed("Delete_Object"));
}

// A printer that another program holds is told busy before the library
// opens it, and nothing on it changes.
TEST_F(Tools, AHeldPrinterIsLeftAlone)
{
    // Takes the lock for bus 1, device 1, the same place on the bus that kFirstDevice names. The
    // tool is a separate process, so it meets the lock as it would meet that of another program.
    devicelock::DeviceLock other;
    ASSERT_EQ(other.take(1, 1), devicelock::Outcome::Taken);
    for (const QStringList &args : {QStringList{"delfile", "-n", "3"}, QStringList{"files"},
                                    QStringList{"getfile", "4", work("got")}}) {
        const ToolRun r = run(args);
        const std::string what = args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, 1) << what;
        EXPECT_TRUE(r.err().contains(QString("pelorin-mtp: ") + devicelock::kBusyMessage + "\n")) << what << r.err().toStdString();
        // The user must be told that the printer is busy, not that opening it failed.
        EXPECT_FALSE(r.err().contains("no MTP device could be opened")) << what;
        EXPECT_TRUE(r.out().isEmpty()) << what;
        EXPECT_FALSE(r.calledNamed("Open_Raw_Device")) << what;
        EXPECT_FALSE(r.calledNamed("Delete_Object")) << what;
    }
    EXPECT_FALSE(QFile::exists(work("got")));
    other.release();
    // The same delete works once the lock is gone, so it was the lock alone that stopped the runs
    // above.
    EXPECT_EQ(run({"delfile", "-n", "3"}).proc.exitCode, 0);
}

// The id 4 exists only on the second device, so the delete can succeed only if the leading 1 was
// read as a device number and not as an item.
TEST_F(Tools, DelfileSkipsTheDeviceNumber)
{
    const QByteArray twoDevices = QByteArray("device 2a5c:6200\nfile /other.txt first\n") + kScenario;
    const ToolRun r = run({"delfile", "1", "-n", "4"}, twoDevices);
    EXPECT_EQ(r.proc.exitCode, 0);
    EXPECT_TRUE(r.called(kSecondDevice));
    EXPECT_EQ(r.out(), "Deleting 4\n");
    EXPECT_TRUE(r.called("Delete_Object(id=4)"));

    // Three arguments: no device number, the first device.
    const ToolRun three = run({"delfile", "-n", "3"});
    EXPECT_TRUE(three.called(kFirstDevice));
    EXPECT_TRUE(three.called("Delete_Object(id=3)"));
}

// ---------------------------------------------------------------- newfolder

TEST_F(Tools, NewfolderReadsParentAndStorageAsNumbers)
{
    // The arguments and the complete call line they must lead to, as called() compares whole
    // lines.
    struct Case
    {
        QStringList args;
        QString call;
    };
    // Unlike getfile, newfolder takes the leading digits and ignores the rest: "abc" gives 0, the
    // root, and "1x" gives 1, the folder /scan. 65537 is 0x00010001, the storage in kScenario.
    const std::vector<Case> cases = {
        {{"newfolder", "photos", "0", "0"}, "Create_Folder(name=\"photos\", parent_id=0, storage_id=0)"},
        {{"newfolder", "photos", "abc", "0"}, "Create_Folder(name=\"photos\", parent_id=0, storage_id=0)"},
        {{"newfolder", "sub", "1x", "65537"}, "Create_Folder(name=\"sub\", parent_id=1, storage_id=65537)"},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, 0) << what << r.err().toStdString();
        EXPECT_TRUE(r.called(c.call)) << what << "\n" << r.calls.join('\n').toStdString();
        EXPECT_EQ(r.out(), "New folder created with ID: 6\n") << what;
    }
}

// Each failure ends in the same single line and the status 1, whether the device refuses, answers
// with an id that stands for no object, or does not know the parent.
TEST_F(Tools, NewfolderFailureGivesOne)
{
    struct Case
    {
        QStringList args;
        QByteArray scenario;
        QString call;
    };
    // The last row traces the cut to 32 bits: 99999999999 - 23 * 4294967296 = 1215752191.
    const std::vector<Case> cases = {
        {{"newfolder", "photos", "0", "0"}, QByteArray(kScenario) + "fail newfolder 1\n",
         "Create_Folder(name=\"photos\", parent_id=0, storage_id=0)"},
        // The device makes nothing but answers with the id 0xFFFFFFFF.
        {{"newfolder", "photos", "0", "0"}, QByteArray(kScenario) + "fail newfolder 1 no-object\n",
         "Create_Folder(name=\"photos\", parent_id=0, storage_id=0)"},
        // Parents the device does not have: leading digits, cut to 32 bits.
        {{"newfolder", "x", "12abc", "0"}, kScenario, "Create_Folder(name=\"x\", parent_id=12, storage_id=0)"},
        {{"newfolder", "z", "99999999999", "0"}, kScenario,
         "Create_Folder(name=\"z\", parent_id=1215752191, storage_id=0)"},
    };
    for (const Case &c : cases) {
        const ToolRun r = run(c.args, c.scenario);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.proc.exitCode, 1) << what;
        EXPECT_EQ(r.out(), "Folder creation failed.\n") << what;
        EXPECT_TRUE(r.called(c.call)) << what << "\n" << r.calls.join('\n').toStdString();
        // Newfolder does not print the library's error stack, unlike a failed delete by id.
        EXPECT_FALSE(r.calledNamed("Dump_Errorstack")) << what;
    }
}

// ---------------------------------------------------------------- sendfile and the locale check

TEST_F(Tools, SendfileUploadsIntoTheFolderAndWaits)
{
    const QString local = work("notes.txt");
    testutil::writeFile(local, "some notes");
    QElapsedTimer clock;
    clock.start();
    // A third argument is accepted and has no effect, so it must not lead to the usage text.
    const ToolRun r = run({"sendfile", local, "/scan", "ignored"});
    // The tool waits at least five seconds before it ends, so this test takes that long in real
    // time. The 30 seconds run() allows by default must stay well above it.
    EXPECT_GE(clock.elapsed(), 5000);
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    const QStringList sends = r.calls.filter("Send_File_From_File(");
    ASSERT_EQ(sends.size(), 1);
    // /scan is an existing folder, so the file keeps its local name and goes in under the parent
    // id 1.
    EXPECT_TRUE(sends.first().contains("filename=\"notes.txt\""));
    EXPECT_TRUE(sends.first().contains("parent_id=1"));
    EXPECT_TRUE(r.out().startsWith("Sending " + local + " to /scan\n"));
    EXPECT_TRUE(r.out().contains("New file ID: 6\n"));
}

// The error text comes from the system through strerror, which is why SetUp removes LANGUAGE and
// fixes LANG.
TEST_F(Tools, SendfileMissingLocalFileFailsWithoutUpload)
{
    const ToolRun r = run({"sendfile", work("absent.txt"), "/scan"});
    EXPECT_EQ(r.proc.exitCode, 1);
    EXPECT_TRUE(r.err().contains(work("absent.txt") + ": stat: No such file or directory"));
    EXPECT_FALSE(r.calledNamed("Send_File_From_File"));
}

// Works through LANG alone, which is enough because SetUp has removed the variables that would
// override it.
TEST_F(Tools, ChecklangWarnsUnlessTheLocaleIsUtf8)
{
    const QString local = work("notes.txt");
    testutil::writeFile(local, "x");
    // %1 is filled with the value of LANG. When LANG is unset, the quotes stay empty.
    const QString warning = "Your system does not appear to have UTF-8 enabled ($LANG=\"%1\")\n"
                            "If you want to have support for diacritics and Unicode characters,\n"
                            "please switch your locale to an UTF-8 locale, e.g. \"en_US.UTF-8\".\n";
    const QString skip = "Parent folder could not be found, skipping\n";
    struct Case
    {
        const char *lang; // null: unset
        QString shown;    // the warning, or empty when none is expected
    };
    const std::vector<Case> cases = {
        {"C", warning.arg("C")},
        {nullptr, warning.arg("")},
        {"C.UTF-8", ""},
    };
    for (const Case &c : cases) {
        // Each row either sets or removes the variable, so no row depends on the value left by the
        // one before.
        if (c.lang)
            env.insert("LANG", c.lang);
        else
            env.remove("LANG");
        // "-1" names no folder: the command stops after the check, without a wait.
        const ToolRun r = run({"sendfile", local, "-1"});
        EXPECT_EQ(r.proc.exitCode, 0);
        // Compares the whole output, so the warning must come before the "Sending" line and must
        // be absent for C.UTF-8. Sendfile ends with 0 even though the folder was not found.
        EXPECT_EQ(r.out(), c.shown + "Sending " + local + " to -1\n" + skip) << (c.lang ? c.lang : "unset");
    }
}

// ---------------------------------------------------------------- sendtr

// The README's track example on the demo's simulated printer-scanner.
TEST_F(Tools, SendtrExampleWorksOnTheDemoDevice)
{
    const QString demo = QString(PELORIN_SOURCE_DIR) + "/testing/mtpsim/demo";
    QByteArray scenario = testutil::readFile(demo + "/scenario.txt");
    // Stops here when the demo's scenario is missing or empty; the failures that followed would
    // point at the tool instead.
    ASSERT_FALSE(scenario.isEmpty());
    // Its pictures are named relative to its own folder.
    scenario.replace(" colour.jpg", " " + QFile::encodeName(demo) + "/colour.jpg");
    // run() writes the scenario into the test's own directory, where a relative picture name would
    // lead nowhere. The leading space ties the match to the start of a name.
    scenario.replace(" grey.jpg", " " + QFile::encodeName(demo) + "/grey.jpg");
    const QString song = work("song.mp3");
    testutil::writeFile(song, "tune");
    const ToolRun r = run({"sendtr", "-q", "-t", "Title", "-a", "Artist", "-l", "Album", song, "/Music/song.mp3"},
                          scenario);
    EXPECT_EQ(r.proc.exitCode, 0) << r.out().toStdString() << r.err().toStdString();
    // The new id depends on how many objects the demo holds, so only its form is checked.
    EXPECT_TRUE(r.out().contains(QRegularExpression("\nNew track ID: [0-9]+\n"))) << r.out().toStdString();
    EXPECT_TRUE(r.out().endsWith("Album doesn't exist: creating...\nsuccess!\n")) << r.out().toStdString();
}

// Leaves out every tag to show that nothing is asked for, that absent values reach the library as
// NULL and not as empty strings, and that no album is looked up.
TEST_F(Tools, SendtrQuietWithoutTagsSendsWithoutAlbumStep)
{
    const QString song = work("song.mp3");
    testutil::writeFile(song, "tune");
    const ToolRun r = run({"sendtr", "-q", song, "/Music/song.mp3"});
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    const QString out = r.out();
    // The tool first echoes its values, separated by commas, in the order of sendtrack_function's
    // parameters. The six empty places are the missing tags, and the last 1 stands for -q.
    EXPECT_TRUE(out.startsWith(song + ",/Music/song.mp3,,,,,,,0,0,0,0,1\n")) << out.toStdString();
    // Each question ends in "> ", so this shows that none was asked.
    EXPECT_FALSE(out.contains("> "));
    const int summary = out.indexOf("Sending track:\n");
    ASSERT_GE(summary, 0);
    // Values that are not set have no line in the summary, so "Codec" follows the heading
    // directly. The codec itself comes from the .mp3 ending.
    EXPECT_TRUE(out.mid(summary).startsWith("Sending track:\n"
                                            "Codec:     ISO MPEG-1 Audio Layer 3\n"
                                            "Storage ID: 0\n"
                                            "Sending track...\n"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("New track ID: 6\n"));
    EXPECT_FALSE(r.calledNamed("Get_Album_List"));
    const QStringList sends = r.calls.filter("Send_Track_From_File(");
    ASSERT_EQ(sends.size(), 1);
    // The parent 2 is /Music, and 4 is the length of "tune" in bytes.
    EXPECT_TRUE(sends.first().contains("filename=\"song.mp3\", parent_id=2, storage_id=0, filesize=4"))
        << sends.first().toStdString();
    EXPECT_TRUE(sends.first().contains("title=NULL, artist=NULL, composer=NULL, album=NULL, genre=NULL, "
                                       "date=NULL, tracknumber=0, duration=0"));
}

// Follows the options through the echo line, the summary and the final library call. -t is given
// twice, and the later value must win.
TEST_F(Tools, SendtrOptionsFillTheTrackAndStorageLine)
{
    const QString song = work("song.ogg");
    testutil::writeFile(song, "tune");
    const ToolRun r = run({"sendtr", "-q", "-t", "Old", "-t", "Title", "-a", "Artist", "-w", "Writer",
                           "-g", "Jazz", "-n", "70003", "-d", "245", "-y", "2021", "-s", "0x10001",
                           "-c", "ogg", song, "song.ogg"});
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    // 70003 is cut to 16 bits: 4467.
    EXPECT_TRUE(r.out().startsWith(song + ",song.ogg,Artist,,Title,Jazz,,Writer,4467,245,2021,65537,1\n"));
    // The storage id was given in hexadecimal: 0x10001 is 65537. Because the device has a storage
    // with that id, the summary can print its name.
    EXPECT_TRUE(r.out().contains("Title:     Title\n"
                                 "Artist:    Artist\n"
                                 "Writer or Composer:    Writer\n"
                                 "Genre:     Jazz\n"
                                 "Year:      2021\n"
                                 "Track no:  4467\n"
                                 "Length:    245\n"
                                 "Storage ID: Internal storage (65537)\n"));
    const QStringList sends = r.calls.filter("Send_Track_From_File(");
    ASSERT_EQ(sends.size(), 1);
    // No slash in the remote path: the root, under the whole name.
    EXPECT_TRUE(sends.first().contains("filename=\"song.ogg\", parent_id=0, storage_id=65537"));
    // The library call takes other units than the command line: 245 seconds become 245000
    // milliseconds, and the year 2021 becomes the first of January of that year.
    EXPECT_TRUE(sends.first().contains("title=\"Title\", artist=\"Artist\", composer=\"Writer\", "
                                       "album=NULL, genre=\"Jazz\", date=\"20210101T0000.0\", "
                                       "tracknumber=4467, duration=245000"))
        << sends.first().toStdString();
}

// Without -q each tag that was not given is asked for in a fixed order, one input line per
// question. The answers below must keep that order.
TEST_F(Tools, SendtrAsksForMissingValuesOnStdin)
{
    const QString song = work("song.mp3");
    testutil::writeFile(song, "tune");
    // One question takes at most 79 characters. The other 100 - 79 = 21 stay in the input and are
    // read as the answer to the next question.
    const QByteArray longAnswer(100, 'x');
    // Title, Album (blanks only), Album artist (over-long: its rest answers
    // Artist), Writer (empty), Genre, Track number (not a number), Year, Length.
    const QByteArray input = "  My Song  \n   \t \n" + longAnswer + "\n\nRock\nseven\n999\n245\n";
    const ToolRun r = run({"sendtr", song, "/Music/song.mp3"}, kScenario, input);
    EXPECT_EQ(r.proc.exitCode, 0) << r.err().toStdString();
    const QString out = r.out();
    // The input is not a terminal and is not echoed, so the questions stand side by side on one
    // line.
    EXPECT_TRUE(out.contains("Title> Album> Album artist> Artist> Writer or Composer> Genre> "
                             "Track number> Year> Length> Sending track:\n"))
        << out.toStdString();
    // Blanks before an answer are dropped and those after it are kept.
    EXPECT_TRUE(out.contains("Title:     My Song  \n"));
    // An answer of blanks alone counts as no answer, so there is no album and, as checked further
    // down, no album lookup.
    EXPECT_FALSE(out.contains("Album:"));
    EXPECT_TRUE(out.contains("Album artist:    " + QString(79, 'x') + "\n"));
    EXPECT_TRUE(out.contains("Artist:    " + QString(21, 'x') + "\n"));
    EXPECT_FALSE(out.contains("Writer or Composer:  "));
    EXPECT_TRUE(out.contains("Genre:     Rock\n"));
    // "seven" has no digits to read, so the track number stays unset and has no line.
    EXPECT_FALSE(out.contains("Track no:"));
    EXPECT_TRUE(out.contains("Year:      999\n"));
    EXPECT_TRUE(out.contains("Length:    245\n"));
    EXPECT_FALSE(r.calledNamed("Get_Album_List"));
    const QStringList sends = r.calls.filter("Send_Track_From_File(");
    ASSERT_EQ(sends.size(), 1);
    // The year fills four places and is padded with a blank, so 999 gives " 999" followed by 0101.
    EXPECT_TRUE(sends.first().contains("date=\" 9990101T0000.0\""));
    EXPECT_TRUE(sends.first().contains("duration=245000"));
}

// The end of the input counts as an empty answer for each question still open; the track is then
// sent with the title alone.
TEST_F(Tools, SendtrPromptsTrimLeadingBlanksAndSurviveEof)
{
    const QString song = work("song.mp3");
    testutil::writeFile(song, "tune");
    // Only the title is answered; every later question meets the end of input.
    const ToolRun r = run({"sendtr", song, "/Music/song.mp3"}, kScenario, " \t My Song  \n");
    EXPECT_EQ(r.proc.exitCode, 0);
    EXPECT_TRUE(r.out().contains("Title:     My Song  \n"));
    // Nine questions are asked and one is answered, so the message must appear eight times.
    EXPECT_EQ(r.err().count("EOF on stdin\n"), 8);
    // value(0) gives an empty string when there was no upload, so the check fails in an orderly
    // way instead of reading outside the list.
    EXPECT_TRUE(r.calls.filter("Send_Track_From_File(").value(0).contains("title=\"My Song  \", artist=NULL"));
}

// The type is taken from the ending of the file name. "a.b/song" has its only dot in the folder's
// name, which must not be mistaken for an ending.
TEST_F(Tools, SendtrRefusesWhatIsNotATrack)
{
    QDir(m_workPath()).mkpath("a.b");
    testutil::writeFile(work("song.txt"), "x");
    testutil::writeFile(work("a.b/song"), "x");
    for (const QString &local : {work("song.txt"), work("a.b/song")}) {
        const ToolRun r = run({"sendtr", "-q", "-l", "Hits", local, "/Music/x.mp3"});
        EXPECT_EQ(r.proc.exitCode, 1) << local.toStdString();
        EXPECT_TRUE(r.out().contains("Not a valid track codec: \"Undefined filetype\"\n"));
        EXPECT_FALSE(r.calledNamed("Send_Track_From_File"));
        // The refusal comes before the storage list is read, so an unusable file costs no such
        // request to the device.
        EXPECT_FALSE(r.calledNamed("Get_Storage"));
    }
}

// Goes through the points where an upload can stop, from the parent folder to the storage list,
// and checks for each what must no longer happen after it.
TEST_F(Tools, SendtrFailures)
{
    testutil::writeFile(work("song.mp3"), "tune");
    const QString song = work("song.mp3");

    const ToolRun parent = run({"sendtr", "-q", song, "/Nowhere/song.mp3"});
    EXPECT_EQ(parent.proc.exitCode, 1);
    // Sendfile prints the same line for an unknown folder but ends with 0; here the status is 1.
    EXPECT_TRUE(parent.out().contains("Parent folder could not be found, skipping\n"));
    EXPECT_FALSE(parent.calledNamed("Send_Track_From_File"));

    const ToolRun missing = run({"sendtr", "-q", work("gone.mp3"), "/Music/x.mp3"});
    EXPECT_EQ(missing.proc.exitCode, 1);
    EXPECT_TRUE(missing.err().contains(work("gone.mp3") + ": stat: No such file or directory"));

    // A folder is no file to send: said so, and not reported as done.
    QDir(m_workPath()).mkpath("dir.mp3");
    // The name ends in .mp3, so the check of the ending cannot catch it. Only the check for a
    // regular file does.
    const ToolRun folder = run({"sendtr", "-q", work("dir.mp3"), "/Music/x.mp3"});
    EXPECT_EQ(folder.proc.exitCode, 1);
    EXPECT_TRUE(folder.err().contains("not a regular file"));
    EXPECT_FALSE(folder.calledNamed("Send_Track_From_File"));

    const ToolRun send = run({"sendtr", "-q", "-l", "Hits", song, "/Music/x.mp3"},
                             QByteArray(kScenario) + "fail upload 1\n");
    EXPECT_EQ(send.proc.exitCode, 1);
    EXPECT_TRUE(send.out().contains("\nError sending track.\n"));
    EXPECT_TRUE(send.called("Dump_Errorstack()"));
    // A track that was not stored has no id to file, so the album step must not start even though
    // -l was given.
    EXPECT_FALSE(send.calledNamed("Get_Album_List"));

    // The storage list cannot be read: the upload stops, the device is still released.
    const ToolRun storage = run({"sendtr", "-q", song, "/Music/x.mp3"},
                                QByteArray(kScenario) + "fail storage 1\n");
    // An exit status keeps eight bits, so a result of -1 arrives as 255.
    EXPECT_EQ(storage.proc.exitCode, 255);
    EXPECT_TRUE(storage.err().contains("LIBMTP_Get_Storage(): "));
    EXPECT_FALSE(storage.calledNamed("Send_Track_From_File"));
    EXPECT_EQ(storage.calls.value(storage.calls.size() - 1), "Release_Device()");
}

// The track is already on the device when the album fails: its new id is printed, yet the status
// still reports a failure.
TEST_F(Tools, SendtrAlbumFailureLines)
{
    testutil::writeFile(work("song.mp3"), "tune");
    const ToolRun r = run({"sendtr", "-q", "-l", "Hits", "-a", "Band", work("song.mp3"), "/Music/x.mp3"},
                          QByteArray(kScenario) + "fail album 1\n");
    EXPECT_NE(r.proc.exitCode, 0);
    EXPECT_TRUE(r.out().contains("New track ID: 6\n"
                                 "Could not find Album. Retrying with only Album name\n"
                                 "Album doesn't exist: creating...\n"
                                 "Error creating or updating album.\n"
                                 "(This could be due to that your device does not support albums.)\n"))
        << r.out().toStdString();
    EXPECT_FALSE(r.out().contains("success!"));
    EXPECT_TRUE(r.called("Dump_Errorstack()"));
}

// ---------------------------------------------------------------- albums, in-process

// One open simulated device with a /Music folder, in this process.
class Albums : public ::testing::Test
{
protected:
    // sendtrack_function is not handed the device or the lists; it works on the program's own
    // device, folders and files, which are filled here. The simulated device needs its folder
    // before the lists are read, or /Music would not be found.
    void SetUp() override
    {
        ASSERT_TRUE(m_work.isValid());
        mtpsim::reset();
        m_dev = mtpsim::attach();
        m_music = mtpsim::addFolder(m_dev, 0, "Music");
        LIBMTP_Init();
        device = LIBMTP_Get_First_Device();
        ASSERT_NE(device, nullptr);
        folders = LIBMTP_Get_Folder_List(device);
        files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
        m_song = m_work.path().toStdString() + "/song.mp3";
        testutil::writeFile(QString::fromStdString(m_song), "tune");
        // Replaces the program's pause with a function that returns at once, so no test here has
        // to wait.
        setGuiPauseHook([](int) {});
    }

    // The pause hook and the open device belong to the process, not to the fixture, and would
    // otherwise reach the next test. The device is released before the simulator behind it is
    // reset.
    void TearDown() override
    {
        setGuiPauseHook({});
        releaseOpenDevice();
        mtpsim::reset();
    }

    // Makes an album on the device; returns its id.
    uint32_t album(const char *name, const char *artist, const char *composer,
                   std::vector<uint32_t> tracks = {})
    {
        LIBMTP_album_t *a = LIBMTP_new_album_t();
        // The strings and the track array come from strdup and malloc because
        // LIBMTP_destroy_album_t gives them back with free. Memory from new or a literal must not
        // be put here.
        a->name = strdup(name);
        a->artist = artist ? strdup(artist) : nullptr;
        a->composer = composer ? strdup(composer) : nullptr;
        // Without tracks the array stays null and the count 0, as LIBMTP_new_album_t left them.
        if (!tracks.empty()) {
            a->tracks = static_cast<uint32_t *>(malloc(tracks.size() * sizeof(uint32_t)));
            memcpy(a->tracks, tracks.data(), tracks.size() * sizeof(uint32_t));
            a->no_tracks = uint32_t(tracks.size());
        }
        EXPECT_EQ(LIBMTP_Create_New_Album(device, a), 0);
        // The library fills in the id when it creates the album. It has to be read before the
        // structure is destroyed.
        const uint32_t id = a->album_id;
        LIBMTP_destroy_album_t(a);
        return id;
    }

    struct Sent
    {
        int result;
        std::string out;
    };

    // Sends the song to /Music with the given names and returns the result together with what was
    // printed. Null stands for a tag that was not given.
    Sent send(const char *artist, const char *albumartist, const char *composer,
              const char *albumName = "Hits")
    {
        // Leaves out the calls that set up the albums, so that mtpsim::calls() afterwards begins
        // with this send.
        mtpsim::clearCalls();
        testutil::StdCapture cap;
        // The four zeros leave track number, length, year and storage unset. The final 1 is the
        // quiet setting, without which the function would ask on standard input.
        const int result = sendtrack_function(m_song.c_str(), "/Music/song.mp3", artist, albumartist,
                                              "Title", nullptr, albumName, composer, 0, 0, 0, 0, 1);
        cap.stop();
        return {result, cap.out().toStdString()};
    }

    // The albums on the device now: id -> (name, track ids).
    struct AlbumState
    {
        uint32_t id;
        std::string name;
        std::vector<uint32_t> tracks;
    };
    // Reads the list from the device each time and copies it into plain values, so the result
    // stays valid after the library's list has been destroyed.
    std::vector<AlbumState> albums()
    {
        std::vector<AlbumState> out;
        LIBMTP_album_t *list = LIBMTP_Get_Album_List(device);
        for (LIBMTP_album_t *a = list; a;) {
            // A null name becomes an empty string, since a std::string must not be built from
            // null.
            AlbumState s{a->album_id, a->name ? a->name : "", {}};
            if (a->tracks)
                s.tracks.assign(a->tracks, a->tracks + a->no_tracks);
            out.push_back(s);
            // Destroying an album frees its link to the next one as well, so the link is saved
            // first.
            LIBMTP_album_t *next = a->next;
            LIBMTP_destroy_album_t(a);
            a = next;
        }
        return out;
    }

    std::vector<uint32_t> tracksOf(uint32_t albumId)
    {
        for (const AlbumState &s : albums()) {
            if (s.id == albumId)
                return s.tracks;
        }
        // Marks the test as failed, because an empty result alone would look the same as an album
        // without tracks.
        ADD_FAILURE() << "no album " << albumId;
        return {};
    }

    // Id of the track the last send made.
    uint32_t newTrack()
    {
        // Takes the first object with the name the song is sent under and gives 0 when there is
        // none. The tests that use it send once, so the name is unique there.
        for (const mtpsim::Object &o : mtpsim::objects(m_dev)) {
            if (o.name == "song.mp3")
                return o.id;
        }
        return 0;
    }

    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }

    int m_dev = -1;
    uint32_t m_music = 0;
    std::string m_song;
    QTemporaryDir m_work;
};

// Two albums share both name and artist, and the later one must receive the track. The new id goes
// to the end of its list, and the other three albums stay as they were.
TEST_F(Albums, TheLastAlbumOfTheSameArtistIsUpdated)
{
    const uint32_t x = album("Hits", "X", nullptr, {100});
    const uint32_t yFirst = album("Hits", "Y", nullptr);
    const uint32_t yLater = album("Hits", "Y", nullptr, {101, 102});
    const uint32_t z = album("Hits", "Z", nullptr);
    const Sent s = send("Y", nullptr, nullptr);
    EXPECT_EQ(s.result, 0);
    // Name and artist matched in the first search, so the search by name alone must not have run.
    EXPECT_FALSE(has(s.out, "Retrying")) << s.out;
    EXPECT_TRUE(has(s.out, "Album \"Hits\" found: updating...\nsuccess!\n")) << s.out;
    const uint32_t track = newTrack();
    ASSERT_NE(track, 0u);
    EXPECT_EQ(tracksOf(yLater), (std::vector<uint32_t>{101, 102, track}));
    EXPECT_TRUE(tracksOf(yFirst).empty());
    EXPECT_EQ(tracksOf(x), (std::vector<uint32_t>{100}));
    EXPECT_TRUE(tracksOf(z).empty());
}

// The album by "Band" is created after the one by "Various", so choosing by artist, or simply
// taking the last "Hits", would file the track in the wrong place.
TEST_F(Albums, AlbumArtistGoesBeforeArtistAndComposerMatchesToo)
{
    const uint32_t byAlbumArtist = album("Hits", "Various", nullptr);
    album("Hits", "Band", nullptr);
    Sent s = send("Band", "Various", nullptr);
    EXPECT_FALSE(has(s.out, "Retrying")) << s.out;
    EXPECT_EQ(tracksOf(byAlbumArtist).size(), 1u);

    const uint32_t byComposer = album("Songs", nullptr, "Writer");
    // Neither artist is given, so the match can come only from the composer.
    s = send(nullptr, nullptr, "Writer", "Songs");
    EXPECT_EQ(s.result, 0);
    EXPECT_FALSE(has(s.out, "Retrying")) << s.out;
    EXPECT_EQ(tracksOf(byComposer).size(), 1u);
}

// "Q" is an artist on the device, but of an album with another name, so the first search finds
// nothing. The second looks at the name alone and again takes the last match, the one by "Z".
TEST_F(Albums, ByNameOnlyAfterTheRetryMessage)
{
    album("Hits", "X", nullptr);
    const uint32_t later = album("Hits", "Z", nullptr, {7});
    album("Other", "Q", nullptr);
    const Sent s = send("Q", nullptr, nullptr);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(has(s.out, "New track ID: ")) << s.out;
    EXPECT_TRUE(has(s.out, "Could not find Album. Retrying with only Album name\n"
                           "Album \"Hits\" found: updating...\n"
                           "success!\n"))
        << s.out;
    EXPECT_EQ(tracksOf(later), (std::vector<uint32_t>{7, newTrack()}));
}

// Two missing values must not count as equal; otherwise the first search would already match any
// untagged album of that name.
TEST_F(Albums, AbsentArtistOrComposerNeverMatches)
{
    // Neither side has an artist or a composer: no first-pass match, but the
    // name alone still files the track.
    const uint32_t bare = album("Hits", nullptr, nullptr);
    const Sent s = send(nullptr, nullptr, nullptr);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(has(s.out, "Could not find Album. Retrying with only Album name\n")) << s.out;
    EXPECT_EQ(tracksOf(bare), (std::vector<uint32_t>{newTrack()}));
}

TEST_F(Albums, CreatedWhenNoneHasTheName)
{
    album("Other", "Band", nullptr);
    const Sent s = send("Band", nullptr, nullptr);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(has(s.out, "Could not find Album. Retrying with only Album name\n"
                           "Album doesn't exist: creating...\n"
                           "success!\n"))
        << s.out;
    // Copied before albums() is used, since that call reads the device and adds to the record
    // itself.
    const std::vector<mtpsim::Call> calls = mtpsim::calls();
    bool created = false;
    for (const mtpsim::Call &c : calls) {
        if (c.name == "Create_New_Album") {
            created = true;
            // The record keeps arguments as text, with strings in quotes, which is why the quotes
            // are part of the expected value.
            EXPECT_EQ(c.arg("name"), "\"Hits\"");
            EXPECT_EQ(c.arg("artist"), "\"Band\"");
            EXPECT_EQ(c.arg("no_tracks"), "1");
            // send() passes the storage 0, yet the album must be created on the actual primary
            // storage.
            EXPECT_EQ(c.arg("storage_id"), std::to_string(mtpsim::kPrimaryStorage));
        }
    }
    EXPECT_TRUE(created);
    int hits = 0;
    for (const AlbumState &a : albums()) {
        if (a.name == "Hits") {
            ++hits;
            EXPECT_EQ(a.tracks, (std::vector<uint32_t>{newTrack()}));
        }
    }
    // Exactly one album may have been made, even though two searches ran before it.
    EXPECT_EQ(hits, 1);
}

TEST_F(Albums, UpdateFailureIsReported)
{
    const uint32_t hits = album("Hits", "Band", nullptr, {5});
    // Set after album(), which creates an album on the same device and could otherwise use up the
    // failure meant for the update.
    mtpsim::failOn(mtpsim::Op::Album, 1);
    const Sent s = send("Band", nullptr, nullptr);
    EXPECT_NE(s.result, 0);
    EXPECT_TRUE(has(s.out, "Album \"Hits\" found: updating...\n"
                           "Error creating or updating album.\n"
                           "(This could be due to that your device does not support albums.)\n"))
        << s.out;
    // The failed update must leave the album's old track list as it was.
    EXPECT_EQ(tracksOf(hits), (std::vector<uint32_t>{5}));
}

} // namespace
