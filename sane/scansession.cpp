#include "scansession.h"

#include "childprocess.h"
#include "kxpathutils.h"
#include "log.h"
#include "quietmtp.h"
#include "scanprotocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin_sane {

namespace {

// Longest sleep between two looks at the cancel flag when there is no
// cancel pipe to wake us.
const int kSliceMs = 100;
// How often a wait looks at the USB bus for the printer: an unplugged
// printer is noticed within this (and the front end told within moments).
const int kAttachCheckMs = 1000;
// What is kept of the control script's output.
const size_t kScriptOutputLimit = 4096;

// A transfer's progress: a non-zero answer makes the library stop it.
struct Transfer
{
    // Borrowed: the Transfer is a local of download() or sendControlFile() and has to outlive just
    // the one library call it is passed to.
    const CancelToken *cancel;
    const char *name; // said once a download moves; null for uploads
    // Set at the first progress call, so the name is logged once per download and not once per
    // block.
    bool moving;
};

// Both byte counts are ignored: the callback serves as a regular look at the cancel token while
// the library call blocks. A cancel takes effect at the next progress call, not within a block.
int stopWhenCancelled(uint64_t const, uint64_t const, void const *const data)
{
    const Transfer *t = static_cast<const Transfer *>(data);
    if (!t->moving && t->name) {
        // libmtp hands the user data back as a pointer to const. The object behind it is a
        // non-const local of the caller, so writing through the cast is allowed.
        const_cast<Transfer *>(t)->moving = true;
        debug(2, "receiving %s", t->name);
    }
    return t->cancel->cancelled() ? 1 : 0;
}

} // namespace

// Config and token are kept as references, so both must outlive the session.
ScanSession::ScanSession(const Config &config, const CancelToken &cancel)
    : m_config(config), m_cancel(cancel)
{
    // LIBMTP_Init() fills process-wide tables and must come before the other library calls. With
    // call_once, sessions built at the same moment in several threads wait until it has finished.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        QuietMtp quiet;
        LIBMTP_Init();
    });
}

// Both calls may follow a fetch() or scan() that already did their work, as each resets its
// members when done. After fetch() alone, this is where the folder with the picture goes.
ScanSession::~ScanSession()
{
    release();
    removeFolder();
}

// Bus, address and id must all match, so a different device that got the same address after a
// replug does not pass for the printer.
bool ScanSession::attached() const
{
    return usbAttached(m_target.bus, m_target.devnum, m_target.id());
}

// Sleeps in pieces of at most kAttachCheckMs and looks at the token and the bus after each one:
// 2500 ms become about 1000, 1000 and 500. With zero or less it returns GOOD at once, without
// looking at either.
SANE_Status ScanSession::pause(int ms, const char *what)
{
    debug(2, "waiting %.1f s %s", ms / 1000.0, what);
    // The end is fixed once, so time spent looking at the bus counts towards the wait instead of
    // lengthening it.
    const long long end = nowMs() + ms;
    for (;;) {
        const long long left = end - nowMs();
        if (left <= 0)
            return SANE_STATUS_GOOD;
        // There is no descriptor to wait for here. The cap at kAttachCheckMs comes before the
        // cast, so the value fits an int.
        waitFor(-1, 0, m_cancel, int(std::min<long long>(left, kAttachCheckMs)));
        // Tested before the bus: when a cancel and an unplugging fall into the same piece, the
        // answer is CANCELLED.
        if (cancelled())
            return SANE_STATUS_CANCELLED;
        if (!attached()) {
            debug(1, "device %s was unplugged", m_target.name().c_str());
            return SANE_STATUS_IO_ERROR;
        }
    }
}

void ScanSession::runControlScript()
{
    const std::string &script = m_config.controlScript;
    if (access(script.c_str(), F_OK) != 0) {
        debug(2, "no control script %s", script.c_str());
        return;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        debug(1, "no pipe for the control script: %s", std::strerror(errno));
        return;
    }
    // As the application runs it: the path travels as $0, never as shell
    // text. It gets its standard streams only (never the printer's lock or
    // our pipes), in a group of its own so that a time limit ends whatever
    // it started too.
    ChildProcess child;
    const int spawned = child.start("/bin/bash", {"/bin/bash", "-c", "\"$0\"", script},
                                    {{0, -1}, {1, out[1]}, {2, debugLevel() < 2 ? -1 : 2}}, true);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        debug(1, "cannot run the control script %s: %s", script.c_str(), std::strerror(spawned));
        return;
    }

    std::string said;
    const long long end = nowMs() + m_config.scriptTimeoutMs;
    bool open = true;
    // The script's own end is what counts: something it left running may
    // keep its output open for as long as it likes.
    while (!child.wait(0) && nowMs() < end && !cancelled()) {
        if (!open) {
            waitFor(-1, 0, m_cancel, kSliceMs / 5);
            continue;
        }
        if (waitFor(out[0], POLLIN, m_cancel, kSliceMs / 5)) {
            char chunk[512];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            // One line is expected; beyond a bound the rest is read and dropped.
            if (n > 0 && said.size() < kScriptOutputLimit)
                said.append(chunk, std::min(size_t(n), kScriptOutputLimit - said.size()));
            else if (n == 0)
                open = false;
        }
    }
    if (!child.ended()) {
        child.signalGroup(SIGKILL);
        child.signal(SIGKILL);
        child.wait(-1);
        debug(1, "control script stopped after %s", cancelled() ? "a cancel" : "its time limit");
    } else {
        // What it wrote just before its end.
        char chunk[512];
        ssize_t n;
        while (open && said.size() < kScriptOutputLimit && waitFor(out[0], POLLIN, m_cancel, 0) &&
               (n = read(out[0], chunk, sizeof chunk)) > 0)
            said.append(chunk, std::min(size_t(n), kScriptOutputLimit - said.size()));
        if (child.statusKnown() && child.status() != 0)
            debug(2, "control script ended with %s", describeStatus(child.status()).c_str());
    }
    close(out[0]);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    debug(2, "control script said: %s", said.c_str());
}

// On failure m_device stays null, and fetchPicture() can simply try again. After a success
// release() must come before the next open(), because the three pointers are overwritten here.
SANE_Status ScanSession::open()
{
    runControlScript();
    if (cancelled())
        return SANE_STATUS_CANCELLED;

    // Looked at after the script, which may have run for up to scriptTimeoutMs.
    if (!attached()) {
        debug(1, "device %s is not attached", m_target.name().c_str());
        return SANE_STATUS_IO_ERROR;
    }
    // The printer as the library's detection would describe a device
    // missing from its table, without that detection's probing of every
    // other device: the library finds it again by bus and address.
    LIBMTP_raw_device_t raw;
    // Zeroing leaves the name pointers null and the device flags at 0; the four fields set below
    // are the ones that name the printer.
    std::memset(&raw, 0, sizeof raw);
    raw.device_entry.vendor_id = m_target.vendorId;
    raw.device_entry.product_id = m_target.productId;
    raw.bus_location = m_target.bus;
    raw.devnum = m_target.devnum;
    // Must exist before the opening call, since quiet.errors() is read for the reason when that
    // fails.
    QuietMtp quiet;
    m_device = LIBMTP_Open_Raw_Device(&raw);
    if (!m_device) {
        // The library only says why in its messages.
        const std::string why = quiet.errors();
        // The reason is found by words in the text: "reports device is busy" gives DEVICE_BUSY.
        // This test comes first, so a message that holds both words counts as busy.
        if (why.find("busy") != std::string::npos) {
            debug(1, "device %s is in use by another program", m_target.name().c_str());
            return SANE_STATUS_DEVICE_BUSY;
        }
        if (why.find("libusb_open") != std::string::npos) {
            debug(1, "no permission to open device %s", m_target.name().c_str());
            return SANE_STATUS_ACCESS_DENIED;
        }
        debug(1, "device %s does not open", m_target.name().c_str());
        return SANE_STATUS_IO_ERROR;
    }
    // Both lists show the device as it was at this opening. A file that the printer writes later
    // is found only after release() and another open().
    m_folders = LIBMTP_Get_Folder_List(m_device);
    m_files = LIBMTP_Get_Filelisting_With_Callback(m_device, nullptr, nullptr);
    debug(2, "device %s opened", m_target.name().c_str());
    return SANE_STATUS_GOOD;
}

// Each pointer is set to null after it is freed, so a second call, such as the destructor's, finds
// nothing left to free.
void ScanSession::release()
{
    QuietMtp quiet;
    LIBMTP_destroy_folder_t(m_folders);
    m_folders = nullptr;
    scanprotocol::destroyFileList(m_files);
    m_files = nullptr;
    // LIBMTP_Release_Device() dereferences its handle, so null must not reach it.
    if (m_device) {
        LIBMTP_Release_Device(m_device);
        m_device = nullptr;
        debug(2, "device %s released", m_target.name().c_str());
    }
}

SANE_Status ScanSession::makeFolder()
{
    // The process id in the name lets a later scan recognise the folder of
    // a front end that was killed in the middle of a scan.
    const std::string tmp = tempDir();
    removeLeftovers(tmp);
    // mkdtemp overwrites the six X in this buffer, so it has to be writable. With "/tmp" and
    // process 4242 the name is "/tmp/", the prefix, "4242." and six characters of its choice.
    std::string pattern = tmp + "/" + kFolderPrefix + std::to_string(getpid()) + ".XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        debug(1, "cannot make a private folder from %s: %s", pattern.c_str(), std::strerror(errno));
        return SANE_STATUS_IO_ERROR;
    }
    // Set only after mkdtemp succeeded: a non-empty m_folder is what tells removeFolder() that
    // there is something to remove.
    m_folder = pattern;
    return SANE_STATUS_GOOD;
}

void ScanSession::removeFolder()
{
    if (m_folder.empty())
        return;
    // Only files of this session are in there.
    if (DIR *dir = opendir(m_folder.c_str())) {
        // Goes one level deep. A subfolder would survive unlink(), and rmdir() would then fail and
        // be logged.
        while (dirent *e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((m_folder + "/" + e->d_name).c_str());
        }
        closedir(dir);
    }
    if (rmdir(m_folder.c_str()) != 0)
        debug(1, "cannot remove %s: %s", m_folder.c_str(), std::strerror(errno));
    // Cleared even if rmdir() failed, so the destructor does not try and log it a second time.
    m_folder.clear();
}

// Gives a useful path only between makeFolder() and removeFolder(), while m_folder is set.
std::string ScanSession::local(const char *name) const
{
    return m_folder + "/" + name;
}

// Needs an open device and a record from m_files, which release() frees. What a failed transfer
// leaves behind goes with the private folder.
SANE_Status ScanSession::download(LIBMTP_file_t *file, const std::string &to)
{
    // The library creates a missing file rwxr----- (less the umask) but keeps
    // the mode of one that is there: made first, the copy is ours alone.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open() is cut by the umask and ignored for an existing file; fchmod makes
    // it exactly 0600 in both cases.
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        debug(1, "cannot make %s: %s", to.c_str(), std::strerror(errno));
        if (fd >= 0) {
            close(fd);
            unlink(to.c_str());
        }
        return SANE_STATUS_IO_ERROR;
    }
    close(fd);
    // Transfers report on the error stack and print nothing: the process's
    // streams stay the front end's while the page comes.
    Transfer transfer{&m_cancel, file->filename, false};
    const int result = LIBMTP_Get_File_To_File(m_device, file->item_id, to.c_str(), stopWhenCancelled, &transfer);
    // libmtp collects errors until they are cleared, so this is done whatever the result was.
    LIBMTP_Clear_Errorstack(m_device);
    // A transfer stopped by the callback also gives a non-zero result, so the token is asked
    // before the result is judged.
    if (cancelled())
        return SANE_STATUS_CANCELLED;
    if (result != 0) {
        debug(1, "download of %s failed", file->filename);
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

// Works on a copy in the private folder: download, read whole, delete, then judge. Nothing has
// been changed on the device at this point, so a busy printer keeps its files.
SANE_Status ScanSession::readStatus()
{
    LIBMTP_file_t *status = scanprotocol::findListedFile(m_files, scanprotocol::kStatusFile);
    if (!status) {
        debug(1, "the device lists no %s", scanprotocol::kStatusFile);
        return SANE_STATUS_IO_ERROR;
    }
    const std::string copy = local(scanprotocol::kStatusFile);
    const SANE_Status got = download(status, copy);
    if (got != SANE_STATUS_GOOD)
        return got;
    std::string content;
    if (FILE *f = std::fopen(copy.c_str(), "rb")) {
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            content.append(chunk, n);
        std::fclose(f);
    }
    unlink(copy.c_str());
    if (scanprotocol::statusSaysBusy(content.data(), content.size())) {
        debug(1, "the device is busy scanning");
        return SANE_STATUS_DEVICE_BUSY;
    }
    return SANE_STATUS_GOOD;
}

// GOOD also covers having nothing to delete. The record of a deleted file stays in m_files until
// release().
SANE_Status ScanSession::removeOld(const char *name)
{
    LIBMTP_file_t *old = scanprotocol::findListedFile(m_files, name);
    // MTP does not use 0 as an object handle, so a record with that id counts as absent.
    if (!old || old->item_id == 0)
        return SANE_STATUS_GOOD;
    const int result = LIBMTP_Delete_Object(m_device, old->item_id);
    LIBMTP_Clear_Errorstack(m_device);
    if (result != 0) {
        // An old picture left there could pass for the new one.
        debug(1, "cannot delete the old %s", name);
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ScanSession::sendControlFile(bool colour)
{
    const uint32_t scanFolder = lookup_folder_id(m_folders, scanprotocol::kScanFolder, "");
    // This value is the lookup's answer for a folder that was not found, and it must not go into
    // parent_id.
    if (scanFolder == 0xFFFFFFFFu) {
        debug(1, "the device has no folder %s", scanprotocol::kScanFolder);
        return SANE_STATUS_IO_ERROR;
    }
    const std::string path = local(scanprotocol::kControlFile);
    const char *text = scanprotocol::controlText(colour ? 1 : 0);
    const size_t size = std::strlen(text);
    // O_EXCL insists on a new file, which the fresh private folder provides.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The text is short and goes out in one call; a partial write counts as a failure.
    const bool written = fd >= 0 && write(fd, text, size) == ssize_t(size);
    // close() can report a write error that came late, so it is checked before anything is
    // uploaded.
    if (fd >= 0 && close(fd) != 0)
        return SANE_STATUS_IO_ERROR;
    if (!written) {
        debug(1, "cannot write %s", path.c_str());
        return SANE_STATUS_IO_ERROR;
    }

    LIBMTP_file_t *record = LIBMTP_new_file_t();
    if (!record)
        return SANE_STATUS_NO_MEM;
    // LIBMTP_destroy_file_t() frees the name, so the record needs a heap copy of its own.
    record->filename = strdup(scanprotocol::kControlFile);
    record->filesize = size;
    record->filetype = LIBMTP_FILETYPE_UNKNOWN;
    record->parent_id = scanFolder;
    // Storage 0 leaves the choice to libmtp, which takes the storage of the parent folder.
    record->storage_id = 0;
    // Stays -1 when the upload is skipped, after a failed strdup or a cancel, so that it is not
    // reported as sent.
    int result = -1;
    debug(2, "sending %s", scanprotocol::kControlFile);
    if (record->filename && !cancelled()) {
        Transfer transfer{&m_cancel, nullptr, false};
        result = LIBMTP_Send_File_From_File(m_device, path.c_str(), record, stopWhenCancelled, &transfer);
        LIBMTP_Clear_Errorstack(m_device);
    }
    LIBMTP_destroy_file_t(record);
    unlink(path.c_str());
    if (cancelled())
        return SANE_STATUS_CANCELLED;
    if (result != 0) {
        debug(1, "upload of %s failed", scanprotocol::kControlFile);
        return SANE_STATUS_IO_ERROR;
    }
    debug(2, "sent %s with \"%s\"", scanprotocol::kControlFile, text);
    return SANE_STATUS_GOOD;
}

// Each try waits, releases, waits again and reopens, because a new listing needs a new opening.
// After a failed open() there is no handle, and the second wait is skipped. If fetchTries is below
// 1 the answer is IO_ERROR at once.
SANE_Status ScanSession::fetchPicture(std::string &path)
{
    SANE_Status last = SANE_STATUS_IO_ERROR;
    for (int attempt = 1; attempt <= m_config.fetchTries; ++attempt) {
        SANE_Status st = pause(m_config.fetchPauseMs, "before the next look for the picture");
        if (st != SANE_STATUS_GOOD)
            return st;
        if (m_device) {
            release();
            st = pause(m_config.releasePauseMs, "with the device released");
            if (st != SANE_STATUS_GOOD)
                return st;
        }
        st = open();
        if (st == SANE_STATUS_CANCELLED)
            return st;
        // Busy, no permission and other failures to open are remembered and tried again. If the
        // printer was unplugged, the next pause() ends the loop.
        if (st != SANE_STATUS_GOOD) {
            last = st;
            continue;
        }
        LIBMTP_file_t *picture = scanprotocol::findListedFile(m_files, scanprotocol::kPictureFile);
        if (!picture || picture->item_id == 0) {
            debug(2, "try %d: no picture yet", attempt);
            // Replaces the status of an earlier try: once the device opens but lists no picture, a
            // former DEVICE_BUSY is no longer the answer.
            last = SANE_STATUS_IO_ERROR;
            continue;
        }
        path = local(scanprotocol::kPictureFile);
        // The download's status is final; only a missing picture or a failed opening leads to
        // another try.
        return download(picture, path);
    }
    debug(1, "no picture after %d tries", m_config.fetchTries);
    return last;
}

// Only the outcome Busy refuses the scan; with any other outcome of take() it goes on. The target
// is set in both cases.
SANE_Status ScanSession::claim(const DeviceEntry &target)
{
    m_target = target;
    // Another program's scan on this printer is not waited for, and its
    // files are not touched.
    if (m_lock.take(target.bus, target.devnum) == devicelock::Outcome::Busy) {
        debug(1, "device %s: %s", target.name().c_str(), devicelock::kBusyMessage);
        return SANE_STATUS_DEVICE_BUSY;
    }
    return SANE_STATUS_GOOD;
}

void ScanSession::adopt(const DeviceEntry &target)
{
    m_target = target;
}

SANE_Status ScanSession::fetch(bool colour, std::string &picture)
{
    SANE_Status st = makeFolder();
    if (st == SANE_STATUS_GOOD)
        st = open();
    if (st == SANE_STATUS_GOOD)
        st = readStatus();
    if (st == SANE_STATUS_GOOD)
        st = removeOld(scanprotocol::kControlFile);
    if (st == SANE_STATUS_GOOD)
        st = removeOld(scanprotocol::kPictureFile);
    if (st == SANE_STATUS_GOOD)
        st = sendControlFile(colour);
    // The device is left alone while it scans.
    if (st == SANE_STATUS_GOOD)
        st = pause(m_config.uploadPauseMs, "after the upload");
    if (st == SANE_STATUS_GOOD)
        st = pause(colour ? m_config.scanWaitColorMs : m_config.scanWaitGrayMs, "for the printer to scan");
    if (st == SANE_STATUS_GOOD)
        st = fetchPicture(picture);
    // Reached after failures and cancels too. The device goes before the lock, so the next holder
    // of the lock does not find it still open here.
    release();
    m_lock.release();
    if (st == SANE_STATUS_CANCELLED)
        debug(2, "scan cancelled");
    return st;
}

SANE_Status ScanSession::scan(bool colour, Page &page)
{
    std::string picture;
    SANE_Status st = fetch(colour, picture);
    if (st == SANE_STATUS_GOOD) {
        std::string error;
        const Size largest = largestPicture(m_config);
        // The fit is passed only if its resolution is above 0; otherwise the decoder gets null.
        // The size limit is passed in both cases.
        if (!decodeJpeg(picture, !colour, page, error, m_fit.resolution > 0 ? &m_fit : nullptr, &largest)) {
            debug(1, "%s", error.c_str());
            st = SANE_STATUS_IO_ERROR;
        }
    }
    // Comes after decoding, which reads the picture from this folder.
    removeFolder();
    return st;
}

} // namespace pelorin_sane
