// The LIBMTP_* calls of libmtp 1.1.20 that Pelorin makes, answered by the
// simulated devices of world.cpp. Messages, return codes and the shape of the
// returned records follow the real library.

#include "world.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mtpsim;
using namespace mtpsim::detail;

namespace {

// What a handle carries besides the public fields: its device and the
// object cache taken when it was opened.
struct Session
{
    // Index into the world's device list, set by openDevice().
    int devIndex = -1;
    // A copy, not a view: what the device gains later stays unseen through this handle. Uploads,
    // deletions and new folders made through the handle are entered here as well.
    std::map<uint32_t, Object> cache; // sizes are read from here
};

// The session hangs on the public params field: openDevice() creates it and
// LIBMTP_Release_Device() deletes it. A null handle gives null.
Session *session(LIBMTP_mtpdevice_t *h)
{
    return h ? static_cast<Session *>(h->params) : nullptr;
}

// Finds the device even when it is unplugged, which LIBMTP_Release_Device() needs in order to
// count its handle down.
Dev *devOf(LIBMTP_mtpdevice_t *h)
{
    Session *s = session(h);
    return s ? dev(s->devIndex) : nullptr;
}

// A device that is unplugged (or never was) answers nothing.
Dev *liveDev(LIBMTP_mtpdevice_t *h)
{
    Dev *d = devOf(h);
    if (d && d->attached) {
        // The simulated firmware gets its turn here and may change the device's objects, so
        // callers look objects up after liveDev(), not before.
        firmwareTick(*d, false);
        return d;
    }
    return nullptr;
}

std::string hex16(uint16_t v)
{
    // Four digits and the terminator fit easily: 0x4b8 becomes "04b8".
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

// Quotes tell the cases apart in the call record: a null pointer is NULL, while the text NULL is
// "NULL".
std::string str(const char *s)
{
    return s ? std::string("\"") + s + "\"" : std::string("NULL");
}

// Appends at the end, so entries read in the order they happened. Walking the address of each link
// makes an empty stack no special case. Entry and text are heap memory, freed when the stack is
// cleared or the device released.
void pushError(LIBMTP_mtpdevice_t *h, LIBMTP_error_number_t number, const std::string &text)
{
    auto *e = static_cast<LIBMTP_error_t *>(calloc(1, sizeof(LIBMTP_error_t)));
    e->errornumber = number;
    e->error_text = strdup(text.c_str());
    LIBMTP_error_t **tail = &h->errorstack;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
}

const char *ptpText(uint16_t code)
{
    switch (code) {
    case 0x2001: return "PTP OK!";
    case 0x2002: return "PTP General Error";
    case 0x2008: return "PTP Invalid Storage ID";
    case 0x2009: return "PTP Invalid Object Handle";
    case 0x200C: return "PTP Store Full";
    case 0x200D: return "PTP Object Write Protected";
    case 0x200E: return "PTP Store Read Only";
    case 0x200F: return "PTP Access Denied";
    case 0x2019: return "PTP Device Busy";
    case 0x201A: return "PTP Invalid Parent Object";
    case 0x02FA: return "PTP Timeout";
    case 0x02FF: return "PTP I/O Error";
    // This is the text glibc's printf prints for a null string.
    default: return "(null)";
    }
}

// A PTP failure is reported as two entries.
void pushPtp(LIBMTP_mtpdevice_t *h, uint16_t code, const std::string &context)
{
    // Code 0x2009 gives "PTP Layer error 2009: " with the context, then "Error 2009: PTP Invalid
    // Object Handle". A context too long for the buffer is cut by snprintf.
    char buf[512];
    snprintf(buf, sizeof buf, "PTP Layer error %04x: %s", code, context.c_str());
    pushError(h, LIBMTP_ERROR_PTP_LAYER, buf);
    snprintf(buf, sizeof buf, "Error %04x: %s", code, ptpText(code));
    pushError(h, LIBMTP_ERROR_PTP_LAYER, buf);
}

void freeStorage(LIBMTP_mtpdevice_t *h)
{
    LIBMTP_devicestorage_t *s = h->storage;
    while (s) {
        // The link is read before its node is freed.
        LIBMTP_devicestorage_t *next = s->next;
        free(s->StorageDescription);
        free(s->VolumeIdentifier);
        free(s);
        s = next;
    }
    h->storage = nullptr;
}

// Throws the old list away and builds a new one, so pointers into h->storage do not survive the
// call. Free space is worked out at this moment and is not adjusted by later uploads.
void buildStorage(LIBMTP_mtpdevice_t *h, const Dev &d)
{
    freeStorage(h);
    LIBMTP_devicestorage_t *prev = nullptr;
    for (const Storage &st : d.storages) {
        auto *s = static_cast<LIBMTP_devicestorage_t *>(calloc(1, sizeof(LIBMTP_devicestorage_t)));
        s->id = st.id;
        s->StorageType = 3;    // fixed RAM
        s->FilesystemType = 2; // generic hierarchical
        // 0 is read and write; writableStorage() accepts no other value.
        s->AccessCapability = 0;
        s->MaxCapacity = st.capacity;
        const uint64_t used = usedBytes(d, st.id);
        // The numbers are unsigned: with a capacity of 100 and 120 used, plain subtraction would
        // wrap to a huge value, so the result is held at 0.
        s->FreeSpaceInBytes = used < st.capacity ? st.capacity - used : 0;
        s->FreeSpaceInObjects = 0xFFFFFFFFu;
        s->StorageDescription = strdup(st.description.c_str());
        s->VolumeIdentifier = strdup("");
        s->prev = prev;
        if (prev)
            prev->next = s;
        else
            h->storage = s;
        prev = s;
    }
}

// Copies the whole object map, file contents included.
void snapshot(Session &s, const Dev &d)
{
    s.cache = d.objs;
}

void setDefaultFolders(LIBMTP_mtpdevice_t *h, const Dev &d)
{
    if (d.storages.empty())
        return;
    const uint32_t first = d.storages.front().id;
    // Each row pairs folder names with a pointer to the handle's field, so one loop can fill them
    // all. Unused name slots are null and are skipped.
    struct { const char *names[3]; uint32_t LIBMTP_mtpdevice_t::*field; } rows[] = {
        {{"Music", "My Music", "My_Music"}, &LIBMTP_mtpdevice_t::default_music_folder},
        {{"Pictures", "My Pictures", "My_Pictures"}, &LIBMTP_mtpdevice_t::default_picture_folder},
        {{"Video", "My Video", "My_Video"}, &LIBMTP_mtpdevice_t::default_video_folder},
        {{"Playlists", "My Playlists", "My_Playlists"}, &LIBMTP_mtpdevice_t::default_playlist_folder},
        {{"Albums", "My Albums", "My_Albums"}, &LIBMTP_mtpdevice_t::default_album_folder},
        {{"My Organizer", nullptr, nullptr}, &LIBMTP_mtpdevice_t::default_organizer_folder},
        {{"ZENcast", "Datacasts", nullptr}, &LIBMTP_mtpdevice_t::default_zencast_folder},
        {{"Text", "Texts", nullptr}, &LIBMTP_mtpdevice_t::default_text_folder},
    };
    for (const auto &kv : d.objs) {
        const Object &o = kv.second;
        // Only folders in the root of the first storage can become defaults.
        if (!o.folder || o.parentId != 0 || o.storageId != first)
            continue;
        // Case is ignored, so "pictures" sets default_picture_folder. The map runs by rising key,
        // and if two folders match one row the later one wins.
        for (const auto &row : rows)
            for (const char *name : row.names)
                if (name && strcasecmp(name, o.name.c_str()) == 0)
                    h->*row.field = o.id;
    }
}

LIBMTP_mtpdevice_t *openDevice(int index)
{
    Dev *d = dev(index);
    if (!d || !d->attached)
        return nullptr;
    Fault how;
    // An armed fault and a device set up as not openable give the same result: the message below
    // and a null handle.
    if (takeFault(Op::Open, &how) || !d->setup.openable) {
        // ScanSession::open() looks for the word "busy" in this text to answer DEVICE_BUSY.
        fprintf(stderr, "libusb_claim_interface() reports device is busy, likely in use by GVFS or KDE MTP "
                        "device handling already");
        fprintf(stderr, "LIBMTP PANIC: Unable to initialize device\n");
        return nullptr;
    }
    // opens counts openings; handles is taken down again by LIBMTP_Release_Device().
    ++d->opens;
    ++d->handles;
    // Runs before the storage list and the snapshot are made, so both include what the firmware
    // does on an opening.
    firmwareTick(*d, true);
    auto *h = static_cast<LIBMTP_mtpdevice_t *>(calloc(1, sizeof(LIBMTP_mtpdevice_t)));
    auto *s = new Session;
    s->devIndex = index;
    h->object_bitsize = 32;
    h->params = s;
    h->maximum_battery_level = 100;
    // Has to come before setDefaultFolders(), which fills in the folders it finds. The 0 left by
    // calloc would name the root, not a missing folder.
    h->default_music_folder = h->default_playlist_folder = h->default_picture_folder = kNotFound;
    h->default_video_folder = h->default_organizer_folder = h->default_zencast_folder = kNotFound;
    h->default_album_folder = h->default_text_folder = kNotFound;
    h->cached = 1;
    buildStorage(h, *d);
    snapshot(*s, *d);
    setDefaultFolders(h, *d);
    return h;
}

// Index of the attached device a raw entry names, -1 when it is gone.
int indexOf(const LIBMTP_raw_device_t *raw)
{
    // Only bus and device number are compared; vendor, product and names of the entry play no
    // part. A hand-filled entry, such as the one ScanSession::open() makes, is therefore enough.
    World &w = world();
    for (size_t i = 0; i < w.devs.size(); ++i) {
        const Dev &d = *w.devs[i];
        if (d.attached && d.setup.busLocation == raw->bus_location && d.setup.devnum == raw->devnum)
            return int(i);
    }
    return -1;
}

LIBMTP_error_number_t detect(LIBMTP_raw_device_t **devs, int *n)
{
    Fault how;
    // Leaves *devs and *n as they were, which is why the callers in LIBMTP_Get_Device() and
    // LIBMTP_Get_First_Device() start them at null and 0.
    if (takeFault(Op::Detect, &how)) {
        fprintf(stderr, "Libusb1 init failed\n");
        fprintf(stderr, "LIBMTP PANIC: get_mtp_usb_device_list() error code: 3 on line 649\n");
        return LIBMTP_ERROR_USB_LAYER;
    }
    std::vector<Dev *> found;
    for (auto &d : world().devs)
        if (d->attached)
            found.push_back(d.get());
    if (found.empty()) {
        *devs = nullptr;
        *n = 0;
        return LIBMTP_ERROR_NO_DEVICE_ATTACHED;
    }
    // The caller releases this array with free(); the names inside are borrowed and must not be
    // freed.
    auto *out = static_cast<LIBMTP_raw_device_t *>(calloc(found.size(), sizeof(LIBMTP_raw_device_t)));
    for (size_t i = 0; i < found.size(); ++i) {
        const DeviceSetup &setup = found[i]->setup;
        LIBMTP_raw_device_t &r = out[i];
        r.device_entry.vendor_id = setup.vendorId;
        r.device_entry.product_id = setup.productId;
        r.bus_location = setup.busLocation;
        r.devnum = setup.devnum;
        // A device of the library's table is announced on stdout, an unknown one on stderr.
        if (setup.inLibraryTable) {
            // Static strings of the library: the names live as long as the device.
            r.device_entry.vendor = const_cast<char *>(setup.vendorName.c_str());
            r.device_entry.product = const_cast<char *>(setup.productName.c_str());
            printf("Device %d (VID=%04x and PID=%04x) is a %s %s.\n", int(i), setup.vendorId, setup.productId,
                   setup.vendorName.c_str(), setup.productName.c_str());
        } else {
            fprintf(stderr, "Device %d (VID=%04x and PID=%04x) is UNKNOWN in libmtp v1.1.20.\n", int(i),
                    setup.vendorId, setup.productId);
            fprintf(stderr, "Please report this VID/PID and the device model to the libmtp development team\n");
        }
    }
    *devs = out;
    *n = int(found.size());
    return LIBMTP_ERROR_NONE;
}

// The calls of one transfer, as the USB layer reports them: `first` before
// the data, then one per block, the last one (total, total).
int reportProgress(LIBMTP_progressfunc_t cb, void const *data, uint64_t first, uint64_t firstTotal,
                   uint64_t header, uint64_t bytes, uint64_t upTo)
{
    // A download of 20000 bytes with a 16-byte header calls (16, 20016), (516, 20016), (16900,
    // 20016) and (20016, 20016). The result is 1 as soon as the callback answers non-zero, else 0;
    // without a callback nothing can cancel.
    if (!cb)
        return 0;
    if (cb(first, firstTotal, data))
        return 1;
    const uint64_t total = header + bytes;
    bool atEnd = first == total && firstTotal == total;
    // Counts the header too, so the payload reported so far is sent - header.
    uint64_t sent = header;
    uint64_t chunk = 500; // the first USB packet, then 16 KiB blocks
    while (sent - header < upTo) {
        sent = std::min(sent + chunk, header + upTo);
        chunk = 16384;
        if (cb(sent, total, data))
            return 1;
        atEnd = sent == total;
    }
    // Covers empty files, for which the loop does not run. A download's first call was already
    // (16, 16) and is not repeated; an upload began with (12, 24) and still gets (12, 12). A
    // transfer broken off early gets no closing call.
    if (!atEnd && upTo == bytes)
        return cb(total, total, data) ? 1 : 0;
    return 0;
}

uint32_t writableStorage(LIBMTP_mtpdevice_t *h, Dev &d, uint64_t need)
{
    // Rebuilt first, so the free space below includes what was stored since the opening.
    buildStorage(h, d);
    // Types 1 and 2 are read-only memory, and an id whose low 16 bits are 0 stands for a slot
    // without a medium. The first storage left with enough room is taken; 0 means none.
    for (LIBMTP_devicestorage_t *s = h->storage; s; s = s->next)
        if (s->StorageType != 1 && s->StorageType != 2 && (s->id & 0xFFFF) != 0 && s->AccessCapability == 0
            && s->FreeSpaceInBytes >= need)
            return s->id;
    return 0;
}

// Storage 0 means "the parent's"; a parent the device does not know leaves
// the lookup error on the stack before the first writable storage is taken.
uint32_t chooseStorage(LIBMTP_mtpdevice_t *h, Dev &d, uint32_t storage, uint32_t parent, uint64_t need)
{
    // A storage named by the caller is taken as it is, with no look at its free space.
    if (storage != 0)
        return storage;
    // The root (0) and kNotFound are no objects with a storage of their own, so they take the
    // fallback below as well, lookup error included.
    auto it = d.objs.find(parent);
    if (parent != 0 && parent != kNotFound && it != d.objs.end())
        return it->second.storageId;
    pushPtp(h, 0x2002, "get_suggested_storage_id(): could not get storage id from parent id.");
    const uint32_t id = writableStorage(h, d, need);
    if (id == 0)
        pushError(h, LIBMTP_ERROR_STORAGE_FULL, "get_writeable_storageid(): all device storage is full or corrupt.");
    return id;
}

// kNotFound covers two cases: a type without a default folder, and a default folder the device
// does not have. upload() treats them alike.
uint32_t defaultFolderFor(LIBMTP_mtpdevice_t *h, LIBMTP_filetype_t t)
{
    switch (t) {
    case LIBMTP_FILETYPE_WAV: case LIBMTP_FILETYPE_MP3: case LIBMTP_FILETYPE_WMA: case LIBMTP_FILETYPE_OGG:
    case LIBMTP_FILETYPE_AUDIBLE: case LIBMTP_FILETYPE_UNDEF_AUDIO: case LIBMTP_FILETYPE_AAC:
    case LIBMTP_FILETYPE_FLAC: case LIBMTP_FILETYPE_MP2: case LIBMTP_FILETYPE_M4A:
        return h->default_music_folder;
    case LIBMTP_FILETYPE_MP4: case LIBMTP_FILETYPE_WMV: case LIBMTP_FILETYPE_AVI: case LIBMTP_FILETYPE_MPEG:
    case LIBMTP_FILETYPE_ASF: case LIBMTP_FILETYPE_QT: case LIBMTP_FILETYPE_UNDEF_VIDEO:
        return h->default_video_folder;
    case LIBMTP_FILETYPE_JPEG: case LIBMTP_FILETYPE_JFIF: case LIBMTP_FILETYPE_JP2: case LIBMTP_FILETYPE_JPX:
    case LIBMTP_FILETYPE_TIFF: case LIBMTP_FILETYPE_BMP: case LIBMTP_FILETYPE_GIF: case LIBMTP_FILETYPE_PICT:
    case LIBMTP_FILETYPE_PNG: case LIBMTP_FILETYPE_WINDOWSIMAGEFORMAT:
        return h->default_picture_folder;
    case LIBMTP_FILETYPE_VCALENDAR1: case LIBMTP_FILETYPE_VCALENDAR2: case LIBMTP_FILETYPE_VCARD2:
    case LIBMTP_FILETYPE_VCARD3:
        return h->default_organizer_folder;
    case LIBMTP_FILETYPE_TEXT:
        return h->default_text_folder;
    default:
        return kNotFound;
    }
}

// Appends to out until end of file. On an error out keeps what was read so far, and the result is
// false.
bool readAll(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the read is repeated. writeAll() does
        // the same.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, size_t(n));
    }
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // write() may take less than asked, so the loop moves on by what was accepted. A result of
        // 0 counts as a failure, as going on could loop forever.
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Where the object really ended up, which can differ from the caller's wish: storage 0 is resolved
// and a root upload can be moved to a default folder.
struct Upload
{
    uint32_t parent;
    uint32_t storage;
    uint32_t id; // 0 when nothing was stored
};

// The shared part of file and track uploads. Returns 0 or -1 like the library.
int upload(LIBMTP_mtpdevice_t *h, const char *sendContext, const std::string &content, const char *name,
           LIBMTP_filetype_t type, uint64_t declaredSize, uint32_t parent, uint32_t storage,
           LIBMTP_progressfunc_t cb, void const *data, Upload *result, uint32_t *itemId)
{
    *itemId = 0;
    // The checks run in a fixed order: device, storage, parent, armed fault. Up to the acceptance
    // of the object info, *itemId stays 0.
    Dev *d = liveDev(h);
    if (!d) {
        pushPtp(h, 0x02FF, "send_file_object_info(): Could not send object info.");
        return -1;
    }
    // The room needed is judged by the declared size, not by the length of the content.
    storage = chooseStorage(h, *d, storage, parent, declaredSize);
    if (storage == 0)
        return -1;
    // A file sent to the root of the first storage goes to the default folder for its type: a JPEG
    // lands in the pictures folder if there is one. On other storages it stays in the root.
    if (parent == 0 && !d->storages.empty() && storage == d->storages.front().id) {
        const uint32_t def = defaultFolderFor(h, type);
        if (def != kNotFound)
            parent = def;
    }
    // Comes after the redirection, so a caller who passes kNotFound gets the real root and not a
    // default folder.
    if (parent == kNotFound)
        parent = 0;
    auto p = d->objs.find(parent);
    // The root needs no object; any other parent must exist and be a folder.
    if (parent != 0 && (p == d->objs.end() || !p->second.folder)) {
        pushPtp(h, 0x201A, "send_file_object_info(): Could not send object info.");
        return -1;
    }
    Fault how = Fault::Fail;
    const bool fault = takeFault(Op::Upload, &how);
    if (fault && how == Fault::Fail) {
        pushPtp(h, 0x2002, "send_file_object_info(): Could not send object info.");
        return -1;
    }
    // The object info is accepted: the handle is known from here on.
    const uint32_t newId = d->nextId;
    *itemId = newId;
    const uint64_t n = content.size();
    if (fault) {
        // For n = 1000 the callback sees (12, 1024) and (512, 1012), then the transfer breaks. Its
        // answer is ignored here, since the upload fails either way.
        reportProgress(cb, data, 12, n + 24, 12, n, n / 2);
        pushPtp(h, 0x02FF, std::string(sendContext) + ": Could not send object.");
        // The announced handle is used up although nothing was stored, so the next object gets a
        // different one.
        ++d->nextId;
        return -1;
    }
    // On a cancel nothing is stored, but *itemId keeps the announced handle. Callers have to go by
    // the return value, not by the id.
    if (reportProgress(cb, data, 12, n + 24, 12, n, n)) {
        pushError(h, LIBMTP_ERROR_CANCELLED, std::string(sendContext) + ": Cancelled transfer.");
        ++d->nextId;
        return -1;
    }
    Object o;
    o.parentId = parent;
    o.storageId = storage;
    o.name = name ? name : "<null>";
    o.data = content;
    o.type = type;
    const uint32_t id = newObject(*d, o);
    *itemId = id;
    // Cached before firmwareUpload() runs, so this handle keeps the file as it was sent, whatever
    // the firmware then does on the device.
    session(h)->cache[id] = d->objs[id];
    result->parent = parent;
    result->storage = storage;
    result->id = id;
    // The firmware sees the stored object, not the local copy, once the record and the cache are
    // complete.
    firmwareUpload(*d, d->objs[id]);
    return 0;
}

bool openSource(const char *path, std::string *content)
{
    // A null path is treated like a file that cannot be opened.
    const int fd = path ? open(path, O_RDONLY) : -1;
    if (fd < 0)
        return false;
    const bool ok = readAll(fd, content);
    close(fd);
    return ok;
}

// Indexed by the value of LIBMTP_filetype_t, so the order must follow that enumeration, from
// Folder at 0 to the undefined type at the end.
const char *const kDescriptions[] = {
    "Folder", "RIFF WAVE file", "ISO MPEG-1 Audio Layer 3", "Microsoft Windows Media Audio",
    "Ogg container format", "Audible.com Audio Codec", "MPEG-4 Part 14 Container Format (Audio+Video Emphasis)",
    "Undefined audio file", "Microsoft Windows Media Video", "Audio Video Interleave", "MPEG video stream",
    "Microsoft Advanced Systems Format", "Apple Quicktime container format", "Undefined video file", "JPEG file",
    "JFIF file", "TIFF bitmap file", "BMP bitmap file", "GIF bitmap file", "PICT bitmap file",
    "Portable Network Graphics", "VCalendar version 1", "VCalendar version 2", "VCard version 2",
    "VCard version 3", "Microsoft Windows Image Format", "Undefined Windows executable file", "Text file",
    "HTML file", "Firmware file", "Advanced Audio Coding (AAC)/MPEG-2 Part 7/MPEG-4 Part 3", "MediaCard",
    "Free Lossless Audio Codec (FLAC)", "ISO MPEG-1 Audio Layer 2",
    "MPEG-4 Part 14 Container Format (Audio Emphasis)", "DOC file", "XML file", "XLS file", "PPT file",
    "MHT file", "JP2 file", "JPX file", "Abstract Album file", "Abstract Playlist file", "Undefined filetype",
};

// The counterpart of metaOf(), which turns null into an empty string: an unset field comes back as
// null.
char *dupOrNull(const std::string &s)
{
    return s.empty() ? nullptr : strdup(s.c_str());
}

} // namespace

extern "C" {

void LIBMTP_Init(void)
{
    // This call and those that detect or open devices can be a program's first, so each of them
    // loads the world. Calls that take a handle come after one of these.
    ensureLoaded();
    record("Init", {});
    if (!getenv("HOME"))
        fprintf(stderr, "Unable to determine user's home directory, MTPZ disabled.\n");
    // LIBMTP_Get_Filetype_Description() answers "Unknown filetype" until this is set.
    world().initialised = true;
}

LIBMTP_error_number_t LIBMTP_Detect_Raw_Devices(LIBMTP_raw_device_t **devs, int *n)
{
    ensureLoaded();
    record("Detect_Raw_Devices", {});
    return detect(devs, n);
}

LIBMTP_mtpdevice_t *LIBMTP_Open_Raw_Device(LIBMTP_raw_device_t *raw)
{
    ensureLoaded();
    // The ids are noted for the record only; the device is chosen by bus and device number.
    record("Open_Raw_Device", {{"vendor_id", hex16(raw->device_entry.vendor_id)},
                               {"product_id", hex16(raw->device_entry.product_id)},
                               {"bus", num(raw->bus_location)}, {"devnum", num(raw->devnum)}});
    return openDevice(indexOf(raw));
}

LIBMTP_mtpdevice_t *LIBMTP_Get_Device(int n)
{
    ensureLoaded();
    record("Get_Device", {{"n", std::to_string(n)}});
    LIBMTP_raw_device_t *devs = nullptr;
    int count = 0;
    // If detection fails, devs is still null, and freeing null does nothing.
    if (detect(&devs, &count) != LIBMTP_ERROR_NONE || n < 0 || n >= count) {
        free(devs);
        return nullptr;
    }
    // n counts attached devices, while the world's index counts all of them. With the first device
    // unplugged and the second attached, n = 0 is world index 1, so the entry is looked up again.
    LIBMTP_mtpdevice_t *h = openDevice(indexOf(&devs[n]));
    free(devs);
    return h;
}

LIBMTP_mtpdevice_t *LIBMTP_Get_First_Device(void)
{
    ensureLoaded();
    record("Get_First_Device", {});
    LIBMTP_raw_device_t *devs = nullptr;
    int count = 0;
    if (detect(&devs, &count) != LIBMTP_ERROR_NONE || count < 1) {
        free(devs);
        return nullptr;
    }
    LIBMTP_mtpdevice_t *h = openDevice(indexOf(&devs[0]));
    free(devs);
    return h;
}

void LIBMTP_Clear_Errorstack(LIBMTP_mtpdevice_t *h);

void LIBMTP_Release_Device(LIBMTP_mtpdevice_t *h)
{
    record("Release_Device", {});
    if (!h) {
        // The real library dereferences the handle without a check.
        fprintf(stderr, "mtpsim: LIBMTP_Release_Device(NULL) crashes the real library\n");
        abort();
    }
    Session *s = session(h);
    if (Dev *d = devOf(h)) {
        --d->handles;
        // Simulates a device that drops off the bus when it is released. The flag is cleared, so
        // this happens once.
        if (d->vanishOnRelease) {
            d->attached = false;
            d->vanishOnRelease = false;
        }
    }
    // Freed right here and not through LIBMTP_Clear_Errorstack(), which would add a call to the
    // record that the client did not make.
    LIBMTP_error_t *e = h->errorstack;
    while (e) {
        LIBMTP_error_t *next = e->next;
        free(e->error_text);
        free(e);
        e = next;
    }
    freeStorage(h);
    // The session was made with new, because it holds a map; the handle came from calloc. Each is
    // given back in its own way.
    delete s;
    free(h);
}

LIBMTP_error_t *LIBMTP_Get_Errorstack(LIBMTP_mtpdevice_t *h)
{
    if (!h) {
        fprintf(stderr, "LIBMTP PANIC: Trying to get the error stack of a NULL device!\n");
        return nullptr;
    }
    return h->errorstack;
}

void LIBMTP_Dump_Errorstack(LIBMTP_mtpdevice_t *h)
{
    // Prints the entries and leaves them on the stack; clearing is a call of its own.
    record("Dump_Errorstack", {});
    if (!h) {
        fprintf(stderr, "LIBMTP PANIC: Trying to dump the error stack of a NULL device!\n");
        return;
    }
    for (LIBMTP_error_t *e = h->errorstack; e; e = e->next)
        fprintf(stderr, "Error %d: %s\n", int(e->errornumber), e->error_text ? e->error_text : "(unknown)");
}

void LIBMTP_Clear_Errorstack(LIBMTP_mtpdevice_t *h)
{
    record("Clear_Errorstack", {});
    if (!h) {
        fprintf(stderr, "LIBMTP PANIC: Trying to clear the error stack of a NULL device!\n");
        return;
    }
    LIBMTP_error_t *e = h->errorstack;
    while (e) {
        LIBMTP_error_t *next = e->next;
        free(e->error_text);
        free(e);
        e = next;
    }
    // The handle lives on after this, so the head must not keep pointing at freed entries.
    h->errorstack = nullptr;
}

int LIBMTP_Get_Storage(LIBMTP_mtpdevice_t *h, int const sortby)
{
    // The sort order is recorded but has no effect on the list.
    record("Get_Storage", {{"sortby", std::to_string(sortby)}});
    Dev *d = liveDev(h);
    Fault how;
    // The fault is asked for only when the device is attached, so a call on an unplugged one does
    // not use it up.
    if (!d || takeFault(Op::Storage, &how)) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_Storage(): Could not get storage info.");
        return -1;
    }
    // A device without storages gives -1 and adds nothing to the error stack.
    if (d->storages.empty())
        return -1;
    buildStorage(h, *d);
    return 0;
}

// ---------------------------------------------------------------- records

LIBMTP_file_t *LIBMTP_new_file_t(void)
{
    auto *f = static_cast<LIBMTP_file_t *>(calloc(1, sizeof(LIBMTP_file_t)));
    // The 0 from calloc would be the type of a folder, so unknown has to be set explicitly.
    f->filetype = LIBMTP_FILETYPE_UNKNOWN;
    return f;
}

// Frees this one record and does not follow next: whoever holds a list has to walk it and save
// each link first.
void LIBMTP_destroy_file_t(LIBMTP_file_t *f)
{
    if (!f)
        return;
    free(f->filename);
    free(f);
}

LIBMTP_track_t *LIBMTP_new_track_t(void)
{
    auto *t = static_cast<LIBMTP_track_t *>(calloc(1, sizeof(LIBMTP_track_t)));
    t->filetype = LIBMTP_FILETYPE_UNKNOWN;
    return t;
}

// Like a file record, a track is freed alone, without the rest of its list.
void LIBMTP_destroy_track_t(LIBMTP_track_t *t)
{
    if (!t)
        return;
    free(t->title);
    free(t->artist);
    free(t->composer);
    free(t->album);
    free(t->genre);
    free(t->date);
    free(t->filename);
    free(t);
}

LIBMTP_album_t *LIBMTP_new_album_t(void)
{
    return static_cast<LIBMTP_album_t *>(calloc(1, sizeof(LIBMTP_album_t)));
}

void LIBMTP_destroy_album_t(LIBMTP_album_t *a)
{
    if (!a)
        return;
    free(a->name);
    free(a->artist);
    free(a->composer);
    free(a->genre);
    // The track ids are one array owned by the album, so a single free is enough.
    free(a->tracks);
    free(a);
}

LIBMTP_folder_t *LIBMTP_new_folder_t(void)
{
    return static_cast<LIBMTP_folder_t *>(calloc(1, sizeof(LIBMTP_folder_t)));
}

// Frees the whole tree below and beside f by recursion, so the caller passes just the root of the
// list.
void LIBMTP_destroy_folder_t(LIBMTP_folder_t *f)
{
    if (!f)
        return;
    LIBMTP_destroy_folder_t(f->child);
    LIBMTP_destroy_folder_t(f->sibling);
    free(f->name);
    free(f);
}

// ---------------------------------------------------------------- listings

static void refreshIfEmpty(LIBMTP_mtpdevice_t *h)
{
    // An empty cache is read again from the device at every listing.
    Session *s = session(h);
    // A cache with entries is kept, however much the device has changed since. A client that waits
    // for a new file has to release the handle and open the device again.
    if (s && s->cache.empty())
        if (Dev *d = liveDev(h))
            snapshot(*s, *d);
}

// Builds one level of the tree and fills each child from the next call. The folders it reaches are
// noted in seen, which the caller uses to find those it did not reach.
static LIBMTP_folder_t *subfolders(const Session &s, uint32_t parent, std::map<uint32_t, bool> &seen)
{
    LIBMTP_folder_t *head = nullptr;
    LIBMTP_folder_t **tail = &head;
    for (const auto &kv : s.cache) {
        const Object &o = kv.second;
        // A folder that names itself as its parent is left out, as it would make the recursion
        // endless.
        if (!o.folder || o.parentId != parent || o.id == parent)
            continue;
        seen[o.id] = true;
        LIBMTP_folder_t *f = LIBMTP_new_folder_t();
        f->folder_id = o.id;
        f->parent_id = o.parentId;
        f->storage_id = o.storageId;
        f->name = strdup(o.name.c_str());
        f->child = subfolders(s, o.id, seen);
        *tail = f;
        tail = &f->sibling;
    }
    return head;
}

LIBMTP_folder_t *LIBMTP_Get_Folder_List(LIBMTP_mtpdevice_t *h)
{
    record("Get_Folder_List", {});
    Fault how;
    if (!session(h) || takeFault(Op::FolderList, &how))
        return nullptr;
    // Called for the firmware's turn; the result is not used. An unplugged device can therefore
    // still be listed from the cache.
    liveDev(h);
    refreshIfEmpty(h);
    const Session &s = *session(h);
    std::map<uint32_t, bool> seen;
    LIBMTP_folder_t *tree = subfolders(s, 0, seen);
    // Folders not reached from the root are reported and left out of the tree. This happens when a
    // parent was deleted through this handle, because its children stay cached.
    for (const auto &kv : s.cache)
        if (kv.second.folder && !seen.count(kv.first))
            printf("Orphan folder with ID: 0x%08x name: \"%s\" encountered.\n", kv.first, kv.second.name.c_str());
    return tree;
}

LIBMTP_file_t *LIBMTP_Get_Filelisting_With_Callback(LIBMTP_mtpdevice_t *h, LIBMTP_progressfunc_t const cb,
                                                    void const *const data)
{
    record("Get_Filelisting_With_Callback", {{"callback", cb ? "set" : "NULL"}});
    Fault how;
    if (!session(h) || takeFault(Op::FileListing, &how))
        return nullptr;
    liveDev(h);
    refreshIfEmpty(h);
    const Session &s = *session(h);
    LIBMTP_file_t *head = nullptr;
    LIBMTP_file_t **tail = &head;
    uint64_t i = 0;
    const uint64_t count = s.cache.size();
    for (const auto &kv : s.cache) {
        // Folders are counted too, and the count starts at 0: three objects give (0, 3), (1, 3)
        // and (2, 3). The callback's answer is ignored, so a listing cannot be cancelled.
        if (cb)
            cb(i++, count, data);
        const Object &o = kv.second;
        if (o.folder)
            continue;
        LIBMTP_file_t *f = LIBMTP_new_file_t();
        f->item_id = o.id;
        f->parent_id = o.parentId;
        f->storage_id = o.storageId;
        f->filename = strdup(o.name.c_str());
        // The size comes from the cached copy, so it is that of the time the snapshot was taken.
        f->filesize = o.data.size();
        f->modificationdate = 0;
        f->filetype = o.type;
        *tail = f;
        tail = &f->next;
    }
    return head;
}

// ---------------------------------------------------------------- transfers

int LIBMTP_Get_File_To_File(LIBMTP_mtpdevice_t *h, uint32_t const id, char const *const path,
                            LIBMTP_progressfunc_t const cb, void const *const data)
{
    record("Get_File_To_File", {{"id", num(id)}, {"path", str(path)}});
    if (!path) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_File_To_File(): Bad arguments, path was NULL.");
        return -1;
    }
    // The mode applies only if the file is created here. An existing one keeps its own, which
    // ScanSession::download() relies on for its 0600.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, S_IRWXU | S_IRGRP);
    if (fd < 0) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_File_To_File(): Could not create file.");
        return -1;
    }
    // The shared way out once the file is open: it removes the target, even one that existed
    // before the call.
    auto failed = [&]() {
        close(fd);
        unlink(path);
        return -1;
    };
    Session *s = session(h);
    Dev *d = liveDev(h);
    if (!d) {
        pushPtp(h, 0x02FF, "LIBMTP_Get_File_To_File_Descriptor(): Could not get file from device.");
        return failed();
    }
    // Looked up on the device itself, not in the cache, so a file that is still listed but gone
    // from the device fails here.
    auto it = d->objs.find(id);
    if (id == 0 || it == d->objs.end()) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_File_To_File_Descriptor(): Could not get object info.");
        return failed();
    }
    if (it->second.folder) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_File_To_File_Descriptor(): Bad object format.");
        return failed();
    }
    (void)s;
    const std::string content = it->second.data;
    const uint64_t n = content.size();
    Fault how = Fault::Fail;
    if (takeFault(Op::Download, &how)) {
        // With n = 1000, 500 bytes are written and the callback sees (16, 1016) and (516, 1016).
        // Then the transfer fails, and the partial file is removed.
        if (how == Fault::HalfWay) {
            writeAll(fd, content.data(), size_t(n / 2));
            reportProgress(cb, data, 16, n + 16, 16, n, n / 2);
        }
        pushPtp(h, 0x02FF, "LIBMTP_Get_File_To_File_Descriptor(): Could not get file from device.");
        return failed();
    }
    if (!writeAll(fd, content.data(), content.size())) {
        pushPtp(h, 0x02FF, "LIBMTP_Get_File_To_File_Descriptor(): Could not get file from device.");
        return failed();
    }
    // All bytes are in the file before progress is reported; a cancel still deletes it, so the
    // client sees no difference.
    if (reportProgress(cb, data, 16, n + 16, 16, n, n)) {
        pushError(h, LIBMTP_ERROR_CANCELLED, "LIBMTP_Get_File_From_File_Descriptor(): Cancelled transfer.");
        return failed();
    }
    // Notes the permission bits of the finished file, so that a test can check them, for instance
    // for 0600.
    struct stat st;
    if (fstat(fd, &st) == 0)
        world().downloads.push_back({path, unsigned(st.st_mode & 07777)});
    close(fd);
    return 0;
}

int LIBMTP_Send_File_From_File(LIBMTP_mtpdevice_t *h, char const *const path, LIBMTP_file_t *const rec,
                               LIBMTP_progressfunc_t const cb, void const *const data)
{
    record("Send_File_From_File",
           {{"path", str(path)}, {"filename", str(rec ? rec->filename : nullptr)},
            {"parent_id", num(rec ? rec->parent_id : 0)}, {"storage_id", num(rec ? rec->storage_id : 0)},
            {"filesize", num(rec ? rec->filesize : 0)}, {"filetype", num(rec ? rec->filetype : 0)}});
    // A file longer than the record's size is cut to it below; a shorter one is sent as it is.
    std::string content;
    if (!openSource(path, &content)) {
        pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Send_File_From_File(): Could not open source file.");
        return -1;
    }
    // The record's size is trusted, as the device is told it up front.
    if (content.size() > rec->filesize)
        content.resize(size_t(rec->filesize));
    Upload up{};
    // item_id is written through the pointer even when the upload fails after its object info was
    // accepted.
    const int ret = upload(h, "LIBMTP_Send_File_From_File_Descriptor", content, rec->filename, rec->filetype,
                           rec->filesize, rec->parent_id, rec->storage_id, cb, data, &up, &rec->item_id);
    // Only a success changes the rest of the record: it then names the parent and storage really
    // used instead of the 0 a caller may have passed.
    if (ret == 0) {
        rec->parent_id = up.parent;
        rec->storage_id = up.storage;
        rec->modificationdate = time(nullptr);
    }
    return ret;
}

// Video types count as tracks too; pictures, texts and unknown files do not.
static bool isTrackType(LIBMTP_filetype_t t)
{
    switch (t) {
    case LIBMTP_FILETYPE_WAV: case LIBMTP_FILETYPE_MP3: case LIBMTP_FILETYPE_MP2: case LIBMTP_FILETYPE_WMA:
    case LIBMTP_FILETYPE_OGG: case LIBMTP_FILETYPE_FLAC: case LIBMTP_FILETYPE_AAC: case LIBMTP_FILETYPE_M4A:
    case LIBMTP_FILETYPE_AUDIBLE: case LIBMTP_FILETYPE_UNDEF_AUDIO: case LIBMTP_FILETYPE_WMV:
    case LIBMTP_FILETYPE_AVI: case LIBMTP_FILETYPE_MPEG: case LIBMTP_FILETYPE_UNDEF_VIDEO:
    case LIBMTP_FILETYPE_MP4: case LIBMTP_FILETYPE_ASF: case LIBMTP_FILETYPE_QT:
        return true;
    default:
        return false;
    }
}

int LIBMTP_Send_Track_From_File(LIBMTP_mtpdevice_t *h, char const *const path, LIBMTP_track_t *const t,
                                LIBMTP_progressfunc_t const cb, void const *const data)
{
    record("Send_Track_From_File",
           {{"path", str(path)}, {"filename", str(t->filename)}, {"parent_id", num(t->parent_id)},
            {"storage_id", num(t->storage_id)}, {"filesize", num(t->filesize)}, {"filetype", num(t->filetype)},
            {"title", str(t->title)}, {"artist", str(t->artist)}, {"composer", str(t->composer)},
            {"album", str(t->album)}, {"genre", str(t->genre)}, {"date", str(t->date)},
            {"tracknumber", num(t->tracknumber)}, {"duration", num(t->duration)}});
    std::string content;
    if (!openSource(path, &content)) {
        // Reported on stderr and not on the error stack, unlike in LIBMTP_Send_File_From_File().
        fprintf(stderr, "LIBMTP_Send_Track_From_File(): Could not open source file \"%s\"\n", path ? path : "");
        return -1;
    }
    // A warning only: the entry goes on the stack and the upload continues, so a call that returns
    // 0 can leave an error behind.
    if (!isTrackType(t->filetype))
        pushError(h, LIBMTP_ERROR_GENERAL,
                  "LIBMTP_Send_Track_From_File_Descriptor(): I don't think this is actually a track, strange filetype...");
    if (content.size() > t->filesize)
        content.resize(size_t(t->filesize));
    Upload up{};
    const int ret = upload(h, "LIBMTP_Send_Track_From_File_Descriptor", content, t->filename, t->filetype,
                           t->filesize, t->parent_id, t->storage_id, cb, data, &up, &t->item_id);
    if (ret == 0) {
        t->parent_id = up.parent;
        t->storage_id = up.storage;
    }
    return ret;
}

int LIBMTP_Delete_Object(LIBMTP_mtpdevice_t *h, uint32_t id)
{
    record("Delete_Object", {{"id", num(id)}});
    Dev *d = liveDev(h);
    if (!d) {
        pushPtp(h, 0x02FF, "LIBMTP_Delete_Object(): could not delete object.");
        return -1;
    }
    // An unknown id is refused before the fault is asked for, so an armed fault waits for a
    // deletion that would have worked.
    if (!d->objs.count(id)) {
        pushPtp(h, 0x2009, "LIBMTP_Delete_Object(): could not delete object.");
        return -1;
    }
    Fault how;
    if (takeFault(Op::Delete, &how)) {
        pushPtp(h, 0x200D, "LIBMTP_Delete_Object(): could not delete object.");
        return -1;
    }
    // Device and cache are changed together, so the next listing through this handle no longer
    // shows the object.
    eraseObject(*d, id);
    session(h)->cache.erase(id); // a folder's children stay cached
    return 0;
}

// Returns the new folder's id. Failures give 0 and, with one exception below, leave an error on
// the stack.
uint32_t LIBMTP_Create_Folder(LIBMTP_mtpdevice_t *h, char *name, uint32_t parent, uint32_t storage)
{
    record("Create_Folder",
           {{"name", str(name)}, {"parent_id", num(parent)}, {"storage_id", num(storage)}});
    Dev *d = liveDev(h);
    if (!d) {
        pushPtp(h, 0x02FF, "LIBMTP_Create_Folder: Could not send object info.");
        return 0;
    }
    // Asks for room for 512 bytes when the storage has to be chosen.
    storage = chooseStorage(h, *d, storage, parent, 512);
    if (storage == 0)
        return 0;
    // Done before the lookup, so that kNotFound means the root and is not refused as an unknown
    // parent.
    if (parent == kNotFound)
        parent = 0;
    auto p = d->objs.find(parent);
    Fault how;
    if ((parent != 0 && (p == d->objs.end() || !p->second.folder)) || !name) {
        pushPtp(h, 0x201A, "LIBMTP_Create_Folder: Could not send object info.");
        return 0;
    }
    if (takeFault(Op::CreateFolder, &how)) {
        // Simulates a device that answers without having made a folder: the id is kNotFound and no
        // error is pushed, so a test for 0 alone does not notice it.
        if (how == Fault::NoObject)
            return kNotFound;
        pushPtp(h, 0x2002, "LIBMTP_Create_Folder: Could not send object info.");
        return 0;
    }
    Object o;
    o.parentId = parent;
    o.storageId = storage;
    o.name = name;
    o.folder = true;
    o.type = LIBMTP_FILETYPE_FOLDER;
    const uint32_t id = newObject(*d, o);
    // Cached at once, so the folder can be listed through this handle without reopening.
    session(h)->cache[id] = d->objs[id];
    return id;
}

// ---------------------------------------------------------------- albums

LIBMTP_album_t *LIBMTP_Get_Album_List(LIBMTP_mtpdevice_t *h)
{
    record("Get_Album_List", {});
    Session *s = session(h);
    Dev *d = liveDev(h);
    if (!s)
        return nullptr;
    LIBMTP_album_t *head = nullptr;
    LIBMTP_album_t **tail = &head;
    // The albums come from the cache, their details from the device. If the device is gone or has
    // none for an album, the record has ids only and an error is pushed for it.
    for (const auto &kv : s->cache) {
        if (kv.second.type != LIBMTP_FILETYPE_ALBUM)
            continue;
        LIBMTP_album_t *a = LIBMTP_new_album_t();
        a->album_id = kv.first;
        a->parent_id = kv.second.parentId;
        a->storage_id = kv.second.storageId;
        if (d && d->albums.count(kv.first)) {
            const AlbumMeta &m = d->albums[kv.first];
            a->name = dupOrNull(m.name);
            a->artist = dupOrNull(m.artist);
            a->composer = dupOrNull(m.composer);
            a->genre = dupOrNull(m.genre);
            // An album without tracks keeps the null array and count 0 from calloc.
            if (!m.tracks.empty()) {
                a->tracks = static_cast<uint32_t *>(malloc(m.tracks.size() * sizeof(uint32_t)));
                memcpy(a->tracks, m.tracks.data(), m.tracks.size() * sizeof(uint32_t));
                a->no_tracks = uint32_t(m.tracks.size());
            }
        } else {
            pushError(h, LIBMTP_ERROR_GENERAL, "LIBMTP_Get_Album_List(): Could not get album tracks.");
        }
        *tail = a;
        tail = &a->next;
    }
    return head;
}

// Copies everything out of the client's record, so the client may free it afterwards. A null track
// array counts as no tracks, whatever no_tracks says.
static AlbumMeta metaOf(const LIBMTP_album_t *a)
{
    AlbumMeta m;
    m.name = a->name ? a->name : "";
    m.artist = a->artist ? a->artist : "";
    m.composer = a->composer ? a->composer : "";
    m.genre = a->genre ? a->genre : "";
    if (a->tracks)
        m.tracks.assign(a->tracks, a->tracks + a->no_tracks);
    return m;
}

int LIBMTP_Create_New_Album(LIBMTP_mtpdevice_t *h, LIBMTP_album_t *const a)
{
    record("Create_New_Album",
           {{"name", str(a->name)}, {"artist", str(a->artist)}, {"composer", str(a->composer)},
            {"genre", str(a->genre)}, {"no_tracks", num(a->no_tracks)}, {"parent_id", num(a->parent_id)},
            {"storage_id", num(a->storage_id)}});
    // An album without a name is refused with no entry on the error stack.
    if (!a->name)
        return -1;
    Dev *d = liveDev(h);
    if (!d) {
        pushPtp(h, 0x02FF, "create_new_abstract_list(): Could not send object info.");
        return -1;
    }
    // Written into the caller's record, so the client sees the folder that was chosen.
    if (a->parent_id == 0)
        a->parent_id = h->default_album_folder; // 0xFFFFFFFF without an Albums folder
    // With kNotFound as parent and no storage given, this falls back to the first writable storage
    // and leaves the lookup error on the stack even if the album is made.
    const uint32_t storage = chooseStorage(h, *d, a->storage_id, a->parent_id, 0);
    if (storage == 0)
        return -1;
    Fault how;
    if (takeFault(Op::Album, &how)) {
        pushPtp(h, 0x2002, "create_new_abstract_list(): Could not send object info.");
        return -1;
    }
    Object o;
    // Without an albums folder the object goes into the root.
    o.parentId = a->parent_id == kNotFound ? 0 : a->parent_id;
    o.storageId = storage;
    const std::string name = a->name;
    // "Summer" is stored as "Summer.alb", while "Summer.alb" stays as it is. The length is tested
    // first, since size() - 4 would wrap for a shorter name. The album's own name, kept by
    // metaOf(), gets no suffix.
    const bool hasSuffix = name.size() >= 4 && name.compare(name.size() - 4, 4, ".alb") == 0;
    o.name = hasSuffix ? name : name + ".alb";
    o.type = LIBMTP_FILETYPE_ALBUM;
    const uint32_t id = newObject(*d, o);
    d->albums[id] = metaOf(a);
    session(h)->cache[id] = d->objs[id];
    a->album_id = id;
    return 0;
}

int LIBMTP_Update_Album(LIBMTP_mtpdevice_t *h, LIBMTP_album_t const *const a)
{
    record("Update_Album", {{"album_id", num(a->album_id)}, {"name", str(a->name)},
                            {"no_tracks", num(a->no_tracks)}});
    Dev *d = liveDev(h);
    if (!d || !d->albums.count(a->album_id)) {
        // An attached device without this album reports an invalid handle; an unplugged one
        // reports an I/O error.
        pushPtp(h, d ? 0x2009 : 0x02FF, "update_abstract_list(): could not set object properties.");
        return -1;
    }
    Fault how;
    if (takeFault(Op::Album, &how)) {
        pushPtp(h, 0x2002, "update_abstract_list(): could not set object references.");
        return -1;
    }
    // Replaces all details and the whole track list; tracks missing from the record are dropped.
    // The object's file name does not follow a new album name.
    d->albums[a->album_id] = metaOf(a);
    return 0;
}

char const *LIBMTP_Get_Filetype_Description(LIBMTP_filetype_t t)
{
    record("Get_Filetype_Description", {{"type", num(t)}});
    // Before LIBMTP_Init the library's type table is empty.
    if (!world().initialised || int(t) < 0 || size_t(t) >= sizeof kDescriptions / sizeof kDescriptions[0])
        return "Unknown filetype";
    // A static string, which the caller must not free.
    return kDescriptions[t];
}

} // extern "C"
