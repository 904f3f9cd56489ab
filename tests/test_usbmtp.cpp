// The real libmtp against the emulated USB printer-scanner: transfers must
// come through byte for byte at sizes around the USB packet size, and the
// bus must behave like one with several, unopenable and vanishing devices.
#include "usbmtp.h"
#include "testutil.h"

#include <libmtp.h>
#include <libusb.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Holds copies of the fields the tests compare, so the results stay usable after libmtp's own
// records are freed.
struct FileEntry
{
    uint32_t id, parent;
    std::string name;
    uint64_t size;
};

// Folder counterpart of FileEntry. A parent of 0 means the folder lies at the top of the storage.
struct FolderEntry
{
    uint32_t id, parent;
    std::string name;
};

// Walks libmtp's linked list, copying each record and freeing it on the way. The order is kept as
// libmtp returns it, which the ascending id check in the folder tree test relies on. A null list
// gives an empty vector.
std::vector<FileEntry> listFiles(LIBMTP_mtpdevice_t *dev)
{
    std::vector<FileEntry> out;
    LIBMTP_file_t *f = LIBMTP_Get_Filelisting_With_Callback(dev, nullptr, nullptr);
    while (f) {
        out.push_back({f->item_id, f->parent_id, f->filename ? f->filename : "", f->filesize});
        // The link must be read before the record is destroyed, because the destroy call frees
        // this one record and leaves the rest of the list to the caller.
        LIBMTP_file_t *next = f->next;
        LIBMTP_destroy_file_t(f);
        f = next;
    }
    return out;
}

// Goes along siblings in a loop and down to children by recursion, so a folder comes before
// everything inside it. A null pointer ends both, so an empty tree adds nothing.
void flatten(const LIBMTP_folder_t *f, std::vector<FolderEntry> &out)
{
    for (; f; f = f->sibling) {
        out.push_back({f->folder_id, f->parent_id, f->name ? f->name : ""});
        flatten(f->child, out);
    }
}

std::vector<FolderEntry> listFolders(LIBMTP_mtpdevice_t *dev)
{
    std::vector<FolderEntry> out;
    LIBMTP_folder_t *tree = LIBMTP_Get_Folder_List(dev);
    flatten(tree, out);
    // Unlike the file call, this one frees the whole tree with its children and siblings, so it
    // must come after flatten has copied the names.
    LIBMTP_destroy_folder_t(tree);
    return out;
}

// Returns a copy, so it can be called on a temporary listing. Only the name is compared, not the
// folder: with duplicates the first one listed wins.
std::optional<FileEntry> findFile(const std::vector<FileEntry> &files, const std::string &name)
{
    for (const auto &f : files)
        if (f.name == name)
            return f;
    return std::nullopt;
}

// Gives 0 when the name is not found. Since 0 also stands for the top level as a parent, callers
// check for it before using the id as a place to put things.
uint32_t folderId(const std::vector<FolderEntry> &folders, const std::string &name)
{
    for (const auto &f : folders)
        if (f.name == name)
            return f.id;
    return 0;
}

// The same length and seed give the same bytes, so a test can regenerate the expected content
// instead of keeping it. Length 0 gives an empty string.
std::string bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// A missing file reads as an empty string, so a polling loop can simply compare the content until
// the device has written it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The stream is closed on return, so the data is out of its buffer before the caller hands the
// path to libmtp or the device.
void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Sizes around the 512-byte packet and the 16 KiB read blocks, and a large one.
const size_t kSizes[] = {0, 1, 511, 512, 513, 16384, 16385, 3 * 1024 * 1024 + 7};

// Each test gets its own bus and at most one open session. Devices are added by the test itself,
// since their number and setup differ. The session is closed in TearDown, which runs before the
// members are destroyed, so the bus is still there when libmtp says goodbye to the device.
class UsbMtp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LIBMTP_Init();
        bus.activate();
    }
    // Also runs after a failed ASSERT has left the test body early, so tests may stop with a
    // session still open.
    void TearDown() override { release(); }

    // Detects and opens device `which`; the handle stays in `dev`.
    LIBMTP_mtpdevice_t *open(int which = 0)
    {
        // The old session goes first, so calling open again is how a test gets a fresh view of the
        // device.
        release();
        LIBMTP_raw_device_t *raw = nullptr;
        int n = 0;
        // The index must be below the count: with two devices, 1 is accepted and 2 is not. The
        // list pointer starts as null, so freeing it is harmless when detection set nothing.
        if (LIBMTP_Detect_Raw_Devices(&raw, &n) != 0 || n <= which) {
            free(raw);
            return nullptr;
        }
        // A failed opening leaves null in dev, which release skips. The raw list is no longer
        // needed once this call returns.
        dev = LIBMTP_Open_Raw_Device(&raw[which]);
        free(raw);
        return dev;
    }
    void release()
    {
        // Setting the handle to null afterwards makes a second call do nothing, so a test can
        // release early and TearDown can still follow.
        if (dev)
            LIBMTP_Release_Device(dev);
        dev = nullptr;
    }
    // Path for the host's side of a transfer: files about to be uploaded and files just
    // downloaded.
    std::string local(const std::string &name) const { return bus.root() + "/" + name; }

    usbmtp::Bus bus;
    LIBMTP_mtpdevice_t *dev = nullptr;
};

TEST_F(UsbMtp, PrinterIsDetectedAsUnknownMtpDevice)
{
    bus.addDevice();
    // libmtp prints its notice about the unknown device during detection, so the capture covers
    // just that call and ends before the checks.
    testutil::StdCapture cap;
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    int rc = LIBMTP_Detect_Raw_Devices(&raw, &n);
    cap.stop();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(raw[0].device_entry.vendor_id, 0x2a5c);
    EXPECT_EQ(raw[0].device_entry.product_id, 0x6200);
    // libmtp fills in the names from its own device table, so null in both shows that no entry
    // matched these ids.
    EXPECT_EQ(raw[0].device_entry.vendor, nullptr);
    EXPECT_EQ(raw[0].device_entry.product, nullptr);
    // A bus number of its own (never the simulated library's 1), the device second on it.
    EXPECT_EQ(raw[0].bus_location, static_cast<uint32_t>(bus.busNumber()));
    EXPECT_NE(raw[0].bus_location, 1u);
    EXPECT_EQ(raw[0].devnum, 2);
    free(raw);
    EXPECT_NE(cap.err().indexOf("Device 0 (VID=2a5c and PID=6200) is UNKNOWN in libmtp v1.1.20."), -1) << cap.err().constData();

    // Being absent from the table must not prevent a session: the device still opens and reports
    // its storage.
    ASSERT_NE(open(), nullptr);
    ASSERT_NE(dev->storage, nullptr);
    EXPECT_STREQ(dev->storage->StorageDescription, "scanner");
}

TEST_F(UsbMtp, DownloadIsByteExact)
{
    const int d = bus.addDevice();
    mkdir((bus.store(d) + "/data").c_str(), 0755);
    // The size serves as both the name and the seed, so the loop below can find each file and
    // rebuild its content from the size alone.
    for (size_t size : kSizes)
        spit(bus.store(d) + "/data/f" + std::to_string(size) + ".bin", bytes(size, static_cast<unsigned>(size)));
    // The files have to be in the store before this point, because a session works on the object
    // list it read when it opened.
    ASSERT_NE(open(), nullptr);
    const auto files = listFiles(dev);
    for (size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto f = findFile(files, "f" + std::to_string(size) + ".bin");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size, size);
        const std::string to = local("got.bin");
        ASSERT_EQ(LIBMTP_Get_File_To_File(dev, f->id, to.c_str(), nullptr, nullptr), 0);
        // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        // The size in the trace tells which case failed.
        EXPECT_TRUE(slurp(to) == bytes(size, static_cast<unsigned>(size)));
    }
}

TEST_F(UsbMtp, UploadIsByteExactAndSurvivesReopen)
{
    const int d = bus.addDevice();
    ASSERT_NE(open(), nullptr);
    const uint32_t scan = folderId(listFolders(dev), "scan");
    ASSERT_NE(scan, 0u);
    for (size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = "u" + std::to_string(size) + ".bin";
        // The seed is shifted by 7, so the 512-byte upload uses seed 519. The second loop must use
        // the same shift to rebuild the data.
        const std::string data = bytes(size, static_cast<unsigned>(size) + 7);
        spit(local(name), data);
        LIBMTP_file_t *rec = LIBMTP_new_file_t();
        // The record owns its name and releases it with free when destroyed, so the name must come
        // from strdup and not point into the std::string.
        rec->filename = strdup(name.c_str());
        // This is the length announced to the device before the data is sent, so it must match the
        // local file exactly.
        rec->filesize = size;
        rec->filetype = LIBMTP_FILETYPE_UNKNOWN;
        rec->parent_id = scan;
        rec->storage_id = dev->storage->id;
        ASSERT_EQ(LIBMTP_Send_File_From_File(dev, local(name).c_str(), rec, nullptr, nullptr), 0);
        // libmtp writes the id the device assigned back into the record, so it has to be checked
        // before the record is destroyed.
        EXPECT_NE(rec->item_id, 0u);
        EXPECT_EQ(rec->parent_id, scan);
        LIBMTP_destroy_file_t(rec);
        // Looks at the store directly, which separates an upload error from a download error in
        // the second half of the test.
        EXPECT_TRUE(slurp(bus.store(d) + "/scan/" + name) == data);
    }
    // A new session reads the objects back from the responder.
    ASSERT_NE(open(), nullptr);
    const auto files = listFiles(dev);
    for (size_t size : kSizes) {
        const auto f = findFile(files, "u" + std::to_string(size) + ".bin");
        ASSERT_TRUE(f) << size;
        EXPECT_EQ(f->size, size);
        const std::string to = local("back.bin");
        ASSERT_EQ(LIBMTP_Get_File_To_File(dev, f->id, to.c_str(), nullptr, nullptr), 0);
        EXPECT_TRUE(slurp(to) == bytes(size, static_cast<unsigned>(size) + 7)) << size;
    }
}

TEST_F(UsbMtp, FolderTreeAndListingFollowTheStore)
{
    const int d = bus.addDevice();
    const std::string s = bus.store(d);
    mkdir((s + "/alpha").c_str(), 0755);
    mkdir((s + "/alpha/beta").c_str(), 0755);
    mkdir((s + "/gamma").c_str(), 0755);
    spit(s + "/alpha/beta/deep.txt", "deep");
    spit(s + "/top.txt", "top");
    ASSERT_NE(open(), nullptr);

    const auto folders = listFolders(dev);
    // Three folders made here plus "scan", which the device has by itself.
    ASSERT_EQ(folders.size(), 4u);
    const uint32_t alpha = folderId(folders, "alpha"), beta = folderId(folders, "beta");
    // Keying by name works because the four names differ. With equal names the later one would
    // replace the earlier.
    std::map<std::string, uint32_t> parentOf;
    for (const auto &f : folders)
        parentOf[f.name] = f.parent;
    EXPECT_EQ(parentOf["alpha"], 0u);
    EXPECT_EQ(parentOf["gamma"], 0u);
    EXPECT_EQ(parentOf["scan"], 0u);
    // The nested folder must point at alpha's id and not at the top level.
    EXPECT_EQ(parentOf["beta"], alpha);

    const auto files = listFiles(dev);
    const auto deep = findFile(files, "deep.txt");
    const auto top = findFile(files, "top.txt");
    ASSERT_TRUE(deep && top);
    EXPECT_EQ(deep->parent, beta);
    EXPECT_EQ(deep->size, 4u);
    EXPECT_EQ(top->parent, 0u);
    // Ids must rise strictly, which also rules out duplicates. Starting at 1 compares each entry
    // with the one before it.
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_LT(files[i - 1].id, files[i].id);
}

TEST_F(UsbMtp, DeleteAndCreateFolderChangeTheStore)
{
    const int d = bus.addDevice();
    spit(bus.store(d) + "/scan/old.jpg", "old picture");
    ASSERT_NE(open(), nullptr);
    const auto old = findFile(listFiles(dev), "old.jpg");
    ASSERT_TRUE(old);
    const uint32_t oldId = old->id;
    ASSERT_EQ(LIBMTP_Delete_Object(dev, oldId), 0);
    EXPECT_FALSE(exists(bus.store(d) + "/scan/old.jpg"));
    // Asked through the same handle: the delete must also have removed the object from the
    // session's cached list, not just from the store.
    EXPECT_FALSE(findFile(listFiles(dev), "old.jpg"));
    // The id is gone on the device too.
    EXPECT_EQ(LIBMTP_Delete_Object(dev, oldId), -1);
    // The failed delete left an entry on the handle's error stack, so it is emptied before the
    // session is used further.
    LIBMTP_Clear_Errorstack(dev);

    const uint32_t scan = folderId(listFolders(dev), "scan");
    // LIBMTP_Create_Folder takes a writable char pointer, so the name is an array and not a
    // literal.
    char name[] = "made";
    const uint32_t made = LIBMTP_Create_Folder(dev, name, scan, dev->storage->id);
    ASSERT_NE(made, 0u);
    struct stat st;
    ASSERT_EQ(::stat((bus.store(d) + "/scan/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder must be visible in the current session under the id that was returned, without
    // reopening.
    EXPECT_EQ(folderId(listFolders(dev), "made"), made);

    ASSERT_NE(open(), nullptr);
    const auto folders = listFolders(dev);
    ASSERT_NE(folderId(folders, "made"), 0u);
    // Looks up "scan" again in this listing instead of reusing the id from the earlier session.
    // The assertion above makes sure that the loop meets "made".
    for (const auto &f : folders) {
        if (f.name == "made") {
            EXPECT_EQ(f.parent, folderId(folders, "scan"));
        }
    }
    EXPECT_FALSE(findFile(listFiles(dev), "old.jpg"));
}

TEST_F(UsbMtp, DeviceChangesShowAfterReopen)
{
    const int d = bus.addDevice();
    ASSERT_NE(open(), nullptr);
    EXPECT_FALSE(findFile(listFiles(dev), "late.txt"));
    // Written straight into the store, past the open session, as if the device had produced the
    // file on its own.
    spit(bus.store(d) + "/scan/late.txt", "written by the device");
    // The open handle keeps its snapshot; a new session sees the file.
    EXPECT_FALSE(findFile(listFiles(dev), "late.txt"));
    ASSERT_NE(open(), nullptr);
    const auto late = findFile(listFiles(dev), "late.txt");
    ASSERT_TRUE(late);
    ASSERT_EQ(LIBMTP_Get_File_To_File(dev, late->id, local("late.txt").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(slurp(local("late.txt")), "written by the device");
}

// Polls a condition for at most `ms`.
template <class F> bool waitFor(F cond, int ms)
{
    // With 3000 ms this makes 150 checks, 20 ms apart, and one last check after the final sleep.
    // Below 20 ms the loop is skipped and only that last check is made. Time spent in the
    // condition comes on top.
    for (int i = 0; i < ms / 20; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The parameter pairs the text of the control file with whether the resulting picture should be in
// colour.
class UsbMtpScanner : public UsbMtp, public ::testing::WithParamInterface<std::pair<const char *, bool>>
{
};

TEST_P(UsbMtpScanner, ControlFileStartsScanThatLeavesPicture)
{
    const char *control = GetParam().first;
    const bool colour = GetParam().second;
    usbmtp::DeviceSetup setup;
    // The scan has to last long enough for the test to notice the busy state, reopen the device
    // and download the status file before it changes.
    setup.scanDelayMs = 1500;
    const int d = bus.addDevice(setup);
    ASSERT_NE(open(), nullptr);
    const uint32_t scan = folderId(listFolders(dev), "scan");
    spit(local("scanStart.txt"), control);
    LIBMTP_file_t *rec = LIBMTP_new_file_t();
    rec->filename = strdup("scanStart.txt");
    // Length of the control text: both "111" and "121" are three bytes.
    rec->filesize = 3;
    rec->filetype = LIBMTP_FILETYPE_TEXT;
    rec->parent_id = scan;
    rec->storage_id = dev->storage->id;
    ASSERT_EQ(LIBMTP_Send_File_From_File(dev, local("scanStart.txt").c_str(), rec, nullptr, nullptr), 0);
    LIBMTP_destroy_file_t(rec);

    // Busy while scanning, as the host sees it through a new session.
    ASSERT_TRUE(waitFor([&] { return slurp(bus.store(d) + "/scan/scanning.txt") == "0"; }, 3000));
    ASSERT_NE(open(), nullptr);
    const auto status = findFile(listFiles(dev), "scanning.txt");
    ASSERT_TRUE(status);
    ASSERT_EQ(LIBMTP_Get_File_To_File(dev, status->id, local("scanning.txt").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(slurp(local("scanning.txt")), "0");

    // Polls the store rather than the session, whose list is a snapshot. The 5 seconds leave ample
    // room beyond the 1.5 second scan.
    ASSERT_TRUE(waitFor([&] { return slurp(bus.store(d) + "/scan/scanning.txt") == "1"; }, 5000));
    ASSERT_NE(open(), nullptr);
    const auto files = listFiles(dev);
    // The device removes the control file once it has acted on it, so only the status file and the
    // picture are expected to stay.
    EXPECT_FALSE(findFile(files, "scanStart.txt"));
    const auto pic = findFile(files, "01.jpg");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->parent, scan);
    ASSERT_EQ(LIBMTP_Get_File_To_File(dev, pic->id, local("01.jpg").c_str(), nullptr, nullptr), 0);
    QImage img(QString::fromStdString(local("01.jpg")), "JPEG");
    ASSERT_FALSE(img.isNull());
    // A grey picture is expected for "111" and at least one coloured pixel for "121".
    EXPECT_EQ(img.isGrayscale(), !colour);
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbMtpScanner,
                         ::testing::Values(std::make_pair("111", false), std::make_pair("121", true)));

TEST_F(UsbMtp, OnlyTheSecondDeviceIsThePrinter)
{
    usbmtp::DeviceSetup other;
    other.product = 0x1234;
    other.scanner = false;
    const int a = bus.addDevice(other);
    usbmtp::DeviceSetup printer;
    printer.product = 0x6210;
    const int b = bus.addDevice(printer);
    // Both devices hold a file of the same name with different content, so the downloaded text
    // proves which one was opened.
    spit(bus.store(a) + "/which.txt", "first");
    spit(bus.store(b) + "/which.txt", "second");

    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(raw[0].device_entry.product_id, 0x1234);
    EXPECT_EQ(raw[1].device_entry.product_id, 0x6210);
    EXPECT_NE(raw[0].devnum, raw[1].devnum);
    free(raw);

    // Index 1 is the printer, as detection lists the devices in the order they were added.
    ASSERT_NE(open(1), nullptr);
    const auto which = findFile(listFiles(dev), "which.txt");
    ASSERT_TRUE(which);
    ASSERT_EQ(LIBMTP_Get_File_To_File(dev, which->id, local("which.txt").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(slurp(local("which.txt")), "second");
}

TEST_F(UsbMtp, DeviceThatCannotBeOpenedIsNotListed)
{
    usbmtp::DeviceSetup locked;
    locked.openFails = true;
    bus.addDevice(locked);
    bus.addDevice();
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), 0);
    ASSERT_EQ(n, 1);
    // The first device on a bus has number 2, so the second has 3. The locked one keeps its number
    // although it is left out of the list.
    EXPECT_EQ(raw[0].devnum, 3);
    free(raw);
}

TEST_F(UsbMtp, BusyDeviceIsListedButDoesNotOpen)
{
    usbmtp::DeviceSetup busy;
    // Detection gets by without the interface, while a session has to claim it. The device
    // therefore appears in the list and fails only on opening.
    busy.claimBusy = true;
    bus.addDevice(busy);
    // The capture spans the whole of open, since the messages come from the session attempt inside
    // it.
    testutil::StdCapture cap;
    LIBMTP_mtpdevice_t *got = open();
    cap.stop();
    EXPECT_EQ(got, nullptr);
    EXPECT_NE(cap.err().indexOf("libusb_claim_interface() reports device is busy"), -1) << cap.err().constData();
    EXPECT_NE(cap.err().indexOf("LIBMTP PANIC: Unable to initialize device"), -1);
}

TEST_F(UsbMtp, DeviceGoneBetweenTwoOpenings)
{
    const int d = bus.addDevice();
    LIBMTP_raw_device_t *raw = nullptr;
    int n = 0;
    ASSERT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), 0);
    ASSERT_EQ(n, 1);
    dev = LIBMTP_Open_Raw_Device(&raw[0]);
    ASSERT_NE(dev, nullptr);
    // Closes the session while the device still exists. This also sets dev to null, so TearDown
    // has nothing left to release.
    release();

    bus.unplug(d);
    // The raw entry is now stale: it still names the bus and device number, but opening it must
    // fail cleanly with null.
    EXPECT_EQ(LIBMTP_Open_Raw_Device(&raw[0]), nullptr);
    free(raw);
    raw = nullptr;
    // Starts at -1 so that the 0 checked below can only have been written by the library.
    n = -1;
    EXPECT_EQ(LIBMTP_Detect_Raw_Devices(&raw, &n), LIBMTP_ERROR_NO_DEVICE_ATTACHED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(raw, nullptr);
}

#ifdef PELORIN_MTP_TOOL
// The console tool as a child process, which finds the bus through the
// environment the harness gives.
class UsbMtpTool : public UsbMtp
{
protected:
    void SetUp() override
    {
        // The bus has to be active before its child environment is read below.
        UsbMtp::SetUp();
        ASSERT_TRUE(dir.isValid());
        // A private copy, so that no library put into lib/ beside the
        // build's copy (the simulator, say) is picked up.
        tool = dir.path() + "/pelorin-mtp";
        ASSERT_TRUE(QFile::copy(PELORIN_MTP_TOOL, tool));
        // The copy must be executable by its owner, or the child process cannot start.
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("LANG", "C.UTF-8");
        // LC_ALL would override LANG, so it is removed to make the UTF-8 locale take effect.
        env.remove("LC_ALL");
        for (const auto &e : bus.childEnvironment()) {
            // Splits at the first equals sign only, so "A=b=c" becomes the name A with the value
            // "b=c".
            const auto eq = e.find('=');
            env.insert(QString::fromStdString(e.substr(0, eq)), QString::fromStdString(e.substr(eq + 1)));
        }
    }

    QTemporaryDir dir;
    QString tool;
    QProcessEnvironment env;
};

TEST_F(UsbMtpTool, ConsoleToolWorksOnTheRealStack)
{
    const int d = bus.addDevice();
    spit(bus.store(d) + "/scan/old.jpg", "old picture");

    // The ids are collected through a session of the test's own, to be compared with what the tool
    // prints.
    ASSERT_NE(open(), nullptr);
    const auto deviceFiles = listFiles(dev);
    const auto statusFile = findFile(deviceFiles, "scanning.txt");
    const auto oldFile = findFile(deviceFiles, "old.jpg");
    const uint32_t scan = folderId(listFolders(dev), "scan");
    ASSERT_TRUE(statusFile && oldFile && scan != 0);
    // The tool is a separate process that needs the device for itself, so this session must end
    // before it is run.
    release();

    // The listing shows the ids the other tools take; the library's own
    // notices stay off standard output.
    auto r = testutil::run(tool, {"files"}, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    const QString s = QString::number(scan);
    // Each line holds the id, the parent id, a number or a dash for the folder, and the path,
    // separated by tabs. The whole output is compared, so an extra line from the library would
    // fail the test.
    EXPECT_EQ(QString::fromUtf8(r.out), s + "\t0\t-\t/scan\n" + QString::number(oldFile->id) + "\t" + s
                                            + "\t11\t/scan/old.jpg\n" + QString::number(statusFile->id)
                                            + "\t" + s + "\t1\t/scan/scanning.txt\n");

    // A fetched file gets an ordinary mode, not the library's rwxr-----.
    const QString status = dir.path() + "/scanning.txt";
    // The child inherits this mask: 0666 without the bits of 022 gives the 0644 expected below. It
    // is restored at once because it applies to the whole test process.
    const mode_t oldMask = umask(022);
    r = testutil::run(tool, {"getfile", QString::number(statusFile->id), status}, env);
    umask(oldMask);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(testutil::readFile(status), QByteArray("1"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(status).constData(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Deletes by name this time, so the tool has to find the object's id by itself.
    r = testutil::run(tool, {"delfile", "-f", "old.jpg"}, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_FALSE(exists(bus.store(d) + "/scan/old.jpg"));
}

#ifdef USBMTP_LAUNCH
// The README's track example on the demo's emulated device: the launcher
// makes /Music as the demo asks it to. The file is uploaded, but the
// responder knows no audio objects, so the library cannot give the track its
// tags and the tool reports the failure the README describes.
TEST_F(UsbMtpTool, SendtrExampleOnTheDemoDeviceEndsAsTheReadmeSays)
{
    const std::string song = dir.path().toStdString() + "/song.mp3";
    spit(song, "tune");
    // With bash -c the next arguments become $0 and $1, here the tool and the song. Both commands
    // run under one launcher, so they see the same device. The script ends with the status of the
    // listing, so the upload's own status is echoed to be checked.
    const QString script = "\"$0\" sendtr -q -t Title -a Artist -l Album \"$1\" /Music/song.mp3; "
                           "echo \"status $?\"; \"$0\" files";
    const auto r = testutil::run(USBMTP_LAUNCH, {"--folder", "Music", "--", "bash", "-c", script, tool,
                                                 QString::fromStdString(song)},
                                 env);
    ASSERT_TRUE(r.finished);
    const QString out = QString::fromUtf8(r.out);
    const QString err = QString::fromUtf8(r.err);
    EXPECT_EQ(r.exitCode, 0) << err.toStdString();
    EXPECT_FALSE(out.contains("Parent folder could not be found")) << out.toStdString();
    EXPECT_TRUE(out.contains("\nError sending track.\nstatus 1\n")) << out.toStdString();
    EXPECT_TRUE(err.contains("LIBMTP_Update_Track_Metadata(): could not retrieve supported object properties."))
        << err.toStdString();
    // Ids differ from run to run, so they are matched by pattern. The leading newline ties the
    // match to the start of a line.
    EXPECT_TRUE(out.contains(QRegularExpression("\n[0-9]+\t0\t-\t/Music\n"))) << out.toStdString();
    // The file itself stays on the device even though sendtr reported a failure.
    EXPECT_TRUE(out.contains(QRegularExpression("\n[0-9]+\t[0-9]+\t4\t/Music/song.mp3\n"))) << out.toStdString();
}
#endif

// The responder takes a parent it does not have and answers with the
// handle 0xFFFFFFFF ("no object"); nothing is made, and the tool must say so.
TEST_F(UsbMtpTool, NewfolderUnderAParentTheDeviceLacksFails)
{
    const int d = bus.addDevice();
    struct Case
    {
        QStringList args;
        int status;
        QString out; // whole standard output; "*" for any new id
        QString made; // what the store then holds beside "scan"
    };
    // All cases share one device, so the failing ones come first, while the store still holds only
    // "scan". The number 99999999999 is above 4294967295, the largest value a 32-bit handle can
    // hold.
    const std::vector<Case> cases = {
        {{"newfolder", "x", "12abc", "0"}, 1, "Folder creation failed.\n", ""},
        {{"newfolder", "z", "99999999999", "0"}, 1, "Folder creation failed.\n", ""},
        {{"newfolder", "photos", "0", "0"}, 0, "*", "photos"},
    };
    for (const Case &c : cases) {
        const std::string what = c.args.join(' ').toStdString();
        const auto r = testutil::run(tool, c.args, env);
        ASSERT_TRUE(r.finished) << what;
        EXPECT_EQ(r.exitCode, c.status) << what << "\n" << r.out.constData() << r.err.constData();
        if (c.out == "*")
            EXPECT_TRUE(QRegularExpression("^New folder created with ID: [1-9][0-9]*\n$")
                            .match(QString::fromUtf8(r.out))
                            .hasMatch())
                << what << "\n" << r.out.constData();
        else
            EXPECT_EQ(QString::fromUtf8(r.out), c.out) << what;
        // Lists files as well as folders, so anything left behind by a failed attempt would show
        // up in the comparison.
        QStringList held = QDir(QString::fromStdString(bus.store(d))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        held.removeAll("scan");
        EXPECT_EQ(held.join(' '), c.made) << what;
    }
}
#endif

// Below libmtp: the stand-in's own rules, as this program is linked with it.
TEST_F(UsbMtp, ControlRequestsReachTheResponder)
{
    bus.addDevice();
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    // The second argument drops the list's references to its devices. The open handle holds one of
    // its own, so it stays valid.
    libusb_free_device_list(list, 1);
    unsigned char buf[64];
    // Class requests need the interface.
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x67, 0, 0, buf, sizeof buf, 2000), LIBUSB_ERROR_PIPE);
    // After this claim the very request that was refused above goes through.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // PTP "get device status": length 4, code 0x2001 (OK).
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, 0x67, 0, 0, buf, sizeof buf, 2000), 4);
    EXPECT_EQ(buf[0], 4);
    // PTP puts the low byte first: 0x01 and 0x20 combine to 0x2001.
    EXPECT_EQ(buf[2] | buf[3] << 8, 0x2001);
    // A request the responder does not know is stalled.
    EXPECT_EQ(libusb_control_transfer(h, 0xC1, 0x99, 0, 0, buf, sizeof buf, 2000), LIBUSB_ERROR_PIPE);
    // The device descriptor holds the printer's ids.
    ASSERT_EQ(libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, buf, 18, 2000), 18);
    // The descriptor stores the vendor id at offset 8 and the product id at offset 10, both low
    // byte first, so 0x5c and 0x2a give 0x2a5c.
    EXPECT_EQ(buf[8] | buf[9] << 8, 0x2a5c);
    EXPECT_EQ(buf[10] | buf[11] << 8, 0x6200);
    // A bulk read with nothing sent times out instead of hanging.
    int got = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, 512, &got, 200), LIBUSB_ERROR_TIMEOUT);
    // The count started at -1, so 0 shows that it is written even when the transfer times out.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    libusb_exit(ctx);
}

// An event loop with nothing to do (as GUsb's thread in simple-scan runs
// one) sleeps instead of spinning, and a deregistration wakes it.
TEST_F(UsbMtp, IdleEventLoopWaitsAndWakes)
{
    bus.addDevice();
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    // Counts processor time of the calling thread only. Time spent asleep does not add to it,
    // which is what tells waiting from spinning.
    const auto threadCpuMs = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    const auto until = wallStart + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        // Each call may wait up to 100 ms, so about four calls fill the 400 ms.
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    // The limit is a tenth of the elapsed time. A loop that never slept would use close to all 400
    // ms.
    EXPECT_LT(threadCpuMs() - cpuStart, 40) << "the idle event loop spins";

    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
    // No flags are given, so the device already present is not reported. The registration only
    // serves to have something to deregister.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               [](libusb_context *, libusb_device *, libusb_hotplug_event, void *) {
                                                   // Returning 0 keeps the callback registered. A 1
                                                   // would remove it before the test does.
                                                   return 0;
                                               },
                                               nullptr, &handle),
              0);
    // Written by the thread and read only after the join, so it needs no lock.
    std::chrono::steady_clock::time_point woke;
    std::thread loop([&] {
        // Waits far longer than the 500 ms allowed below, so a return within that limit has to
        // come from the wake-up and not from the timeout.
        timeval tv{10, 0};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        woke = std::chrono::steady_clock::now();
    });
    // Gives the thread time to enter its wait, so that the deregistration meets a sleeping loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    libusb_hotplug_deregister_callback(ctx, handle);
    loop.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woke - asked).count(), 500);

    // The rest of what GUsb asks of a device.
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    EXPECT_EQ(libusb_get_parent(list[0]), nullptr);
    EXPECT_NE(libusb_get_port_number(list[0]), 0);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_STREQ(libusb_strerror(LIBUSB_ERROR_BUSY), "Resource busy");
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_ACCESS), "LIBUSB_ERROR_ACCESS");
    // The product string, read without claiming the interface.
    unsigned char name[64];
    // The result is the length without the closing zero: 8 letters, a space and 15 characters make
    // 24. The zero is still written, so the buffer can be compared as a string.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 2, name, sizeof name), 24);
    EXPECT_STREQ(reinterpret_cast<char *>(name), "Emulated printer-scanner");
    libusb_close(h);
    libusb_exit(ctx);
}

// Uses no fixture, because the bus has to be destroyed inside the test for its effect to be seen.
TEST(UsbMtpBus, LeavesNoProcessBehind)
{
    std::vector<pid_t> pids;
    {
        usbmtp::Bus bus;
        bus.addDevice();
        usbmtp::DeviceSetup plain;
        plain.scanner = false;
        bus.addDevice(plain);
        // The ids are saved outside the block, since the bus that knows them is gone at the
        // closing brace.
        pids = bus.processes();
        EXPECT_EQ(pids.size(), 3u);
    }
    for (pid_t p : pids) {
        errno = 0;
        // Signal 0 delivers nothing and only tests whether the process exists. A process that has
        // ended but was not waited for still counts as existing, so ESRCH shows that each one was
        // also reaped.
        EXPECT_EQ(kill(p, 0), -1) << p;
        EXPECT_EQ(errno, ESRCH) << p;
    }
}

} // namespace
