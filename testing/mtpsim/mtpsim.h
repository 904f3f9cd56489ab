#ifndef MTPSIM_H
#define MTPSIM_H

// Control side of the simulated MTP printer-scanner.
//
// The library in this folder exports the LIBMTP_* calls the program makes and
// answers them like libmtp 1.1.20 would for an attached device whose objects
// live in memory. This header lets a test build that device, decide what is
// attached, inject faults and read back every library call that was made.
//
// Everything is process-wide and single-threaded, like the program. Devices
// are named by the index that attach() returned; detection lists the attached
// devices in the order they were attached.
//
// Without any set-up the world is empty (nothing attached), unless the
// environment variable PELORIN_MTPSIM_SCENARIO names a scenario file (or a
// folder holding "scenario.txt"): it is then loaded at the first library call.
// If PELORIN_MTPSIM_LOG names a file, each recorded call is appended to it as
// one line (Call::text()).

#include <libmtp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mtpsim {

constexpr uint32_t kNotFound = 0xFFFFFFFFu;
// Storage every attached device gets unless a test adds its own first.
constexpr uint32_t kPrimaryStorage = 0x00010001u;

// ---------------------------------------------------------------- world

// Detaches and forgets every device, clears the call log and all faults.
// Open handles must have been released before (they are not freed here).
void reset();

// reset(), then builds the world a scenario describes (format: README,
// section on the simulated printer-scanner). Returns false and writes the
// reason to stderr when the scenario cannot be read.
bool loadScenario(const std::string &path);

// ---------------------------------------------------------------- attached devices

struct DeviceSetup
{
    uint16_t vendorId = 0x2a5c;
    uint16_t productId = 0x6200;
    uint32_t busLocation = 1;
    uint8_t devnum = 0; // 0: the next free number
    // The real library's device table does not know the printer-scanner:
    // detection then gives NULL vendor/product names and prints the two
    // "UNKNOWN" lines on stderr. With inLibraryTable the names below are
    // reported and a "Device %d (...) is a %s %s." line goes to stdout.
    bool inLibraryTable = false;
    std::string vendorName;
    std::string productName;
    bool openable = true; // false: every open fails (device claimed elsewhere)
};

// Attaches a device with one storage (kPrimaryStorage) and no objects.
int attach(const DeviceSetup &setup = DeviceSetup());
// Unplugs or plugs back a device. An unplugged device is not detected and
// cannot be opened; calls on a handle still open fail with PTP I/O errors.
void detach(int dev);
void reattach(int dev);
void setOpenable(int dev, bool openable);
int deviceCount();

// ---------------------------------------------------------------- objects

struct Object
{
    uint32_t id = 0;
    uint32_t parentId = 0; // 0: in the root
    uint32_t storageId = 0;
    std::string name;
    bool folder = false;
    std::string data; // file content
    LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
};

// Adds a storage (the first added replaces the default one when the device
// has no objects yet). Returns its id.
uint32_t addStorage(int dev, uint32_t storageId, const std::string &description = "Internal storage");
// Objects made by a test get the device's next id. storageId 0 means the
// parent's storage, or the first storage for the root. Returns the new id,
// kNotFound when the parent does not exist.
uint32_t addFolder(int dev, uint32_t parentId, const std::string &name, uint32_t storageId = 0);
uint32_t addFile(int dev, uint32_t parentId, const std::string &name, const std::string &data,
                 uint32_t storageId = 0);
// Same by absolute device path; missing folders on the way are created.
// A file already at that path gets the new content and keeps its id.
uint32_t putFolder(int dev, const std::string &path);
uint32_t putFile(int dev, const std::string &path, const std::string &data);
// Mirrors a folder of the local disk into the first storage (folders and
// regular files, names as on disk). False when it cannot be read.
bool loadTree(int dev, const std::string &hostDir);

// Ids given to new objects from now on count up from here (they may exceed
// 2^31). The default start is 1.
void setNextId(int dev, uint32_t id);
// Changes made by the device itself: open handles do not see them until the
// device is released and opened again.
bool removeObject(int dev, uint32_t id);
bool setContent(int dev, uint32_t id, const std::string &data);

// What is on the device now (not what a handle has cached).
uint32_t find(int dev, const std::string &path); // exact-case path, kNotFound if absent
bool exists(int dev, uint32_t id);
Object object(int dev, uint32_t id); // id 0 in the result when absent
std::vector<Object> objects(int dev); // ascending ids
// Number of successful opens of this device so far.
int openCount(int dev);
// Handles of this device opened and not yet released.
int openHandles(int dev);

// ---------------------------------------------------------------- scanner firmware

struct Scanner
{
    // Content of "/scan/scanning.txt"; while a scan is pending it holds
    // statusWhileBusy instead when that is set.
    std::string status = "1";
    std::string statusWhileBusy;
    // Bytes of "/scan/01.jpg" for the control texts "121" and "111".
    std::string colourPicture;
    std::string greyPicture;
    // The picture appears when the device is opened for the afterReopens-th
    // time after the control file arrived (0: at once, -1: not by opening),
    // or once afterMs milliseconds have passed (checked at every library
    // call; -1: never), whichever comes first.
    int afterReopens = 1;
    int afterMs = -1;
    // The firmware deletes "scanStart.txt" when the picture is ready.
    bool removeControlFile = true;
};

// Installs the firmware: creates "/scan" and "/scan/scanning.txt" when
// missing. From then on an upload of "scanStart.txt" into "/scan" starts a
// scan; its content picks the picture (any other text: no picture).
void setScanner(int dev, const Scanner &scanner);
int scansStarted(int dev);
int scansFinished(int dev);

// ---------------------------------------------------------------- faults

enum class Op {
    Detect,       // LIBMTP_Detect_Raw_Devices (libusb init failure: result 3)
    Open,         // LIBMTP_Open_Raw_Device / Get_Device (NULL, busy message)
    FolderList,   // LIBMTP_Get_Folder_List (NULL)
    FileListing,  // LIBMTP_Get_Filelisting_With_Callback (NULL)
    Download,     // LIBMTP_Get_File_To_File
    Upload,       // LIBMTP_Send_File_From_File and LIBMTP_Send_Track_From_File
    Delete,       // LIBMTP_Delete_Object
    CreateFolder, // LIBMTP_Create_Folder
    Storage,      // LIBMTP_Get_Storage
    Album,        // LIBMTP_Create_New_Album and LIBMTP_Update_Album
};

enum class Fault {
    Fail,    // refused by the device (PTP error pair on the stack)
    HalfWay, // transfers: half the bytes move, then an I/O error
    NoObject, // folder creation: the device makes nothing but answers with
              // the handle 0xFFFFFFFF ("no object"), which the library gives
              // as the new id (an MTP responder does so for a missing parent)
};

// The nth use of op from now on (1: the next one) fails. Several may be set.
void failOn(Op op, int nth, Fault how = Fault::Fail);
// The device vanishes as soon as the handle that is open now is released.
void vanishAfterRelease(int dev);
void clearFaults();

// ---------------------------------------------------------------- call record

// Every LIBMTP_* call except the record constructors and destructors
// (new_*_t, destroy_*_t) is recorded with its arguments.
struct Call
{
    std::string name; // without the "LIBMTP_" prefix, e.g. "Send_File_From_File"
    std::vector<std::pair<std::string, std::string>> args;
    std::string arg(const std::string &key) const; // "" when absent
    std::string text() const;                       // name(key=value, ...)
};

std::vector<Call> calls();
// Names only, in order, handy for order assertions.
std::vector<std::string> callNames();
void clearCalls();

// Each local file a download wrote in full, with its mode when the library
// was done with it, in order.
struct LocalFile
{
    std::string path;
    unsigned mode = 0; // permission bits
};
std::vector<LocalFile> downloadsWritten();

} // namespace mtpsim

#endif
