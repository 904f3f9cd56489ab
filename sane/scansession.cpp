#include "scansession.h"

#include "kxpathutils.h"
#include "log.h"
#include "scanprotocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace pelorin_sane {

std::string DeviceEntry::name() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%03u:%03u", bus % 1000u, unsigned(devnum));
    return text;
}

std::vector<DeviceEntry> detectDevices()
{
    std::vector<DeviceEntry> found;
    QuietMtp quiet;
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) != 0) {
        free(raw);
        return found;
    }
    for (int i = 0; i < count; ++i) {
        const LIBMTP_device_entry_t &entry = raw[i].device_entry;
        if (!scanprotocol::isAcceptedDevice(entry.vendor_id, entry.product_id))
            continue;
        DeviceEntry d;
        d.bus = raw[i].bus_location;
        d.devnum = raw[i].devnum;
        d.vendorId = entry.vendor_id;
        d.productId = entry.product_id;
        d.vendor = entry.vendor ? entry.vendor : "";
        d.product = entry.product ? entry.product : "";
        found.push_back(d);
    }
    free(raw);
    return found;
}

namespace {

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Longest sleep between two looks at the cancel flag.
const int kSliceMs = 100;

// Transfer progress: a non-zero answer makes the library stop the transfer.
int stopWhenCancelled(uint64_t const, uint64_t const, void const *const data)
{
    return static_cast<const std::atomic<bool> *>(data)->load() ? 1 : 0;
}

} // namespace

ScanSession::ScanSession(const Config &config, const std::atomic<bool> &cancelled)
    : m_config(config), m_cancelled(cancelled)
{
}

ScanSession::~ScanSession()
{
    release();
    removeFolder();
}

SANE_Status ScanSession::pause(int ms)
{
    const long long end = nowMs() + ms;
    for (;;) {
        if (m_cancelled)
            return SANE_STATUS_CANCELLED;
        const long long left = end - nowMs();
        if (left <= 0)
            return SANE_STATUS_GOOD;
        sleepMs(static_cast<int>(left < kSliceMs ? left : kSliceMs));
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
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (debugLevel() < 2)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // As the application runs it: the path travels as $0, never as shell text.
    const char *argv[] = {"/bin/bash", "-c", "\"$0\"", script.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        debug(1, "cannot run the control script %s: %s", script.c_str(), std::strerror(spawned));
        return;
    }

    std::string said;
    const long long end = nowMs() + m_config.scriptTimeoutMs;
    bool open = true;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && nowMs() < end && !m_cancelled) {
        pollfd p{out[0], POLLIN, 0};
        if (!open) {
            sleepMs(kSliceMs / 5);
            continue;
        }
        if (poll(&p, 1, kSliceMs) > 0) {
            char chunk[512];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n > 0)
                said.append(chunk, size_t(n));
            else if (n == 0)
                open = false;
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        debug(1, "control script stopped after %s", m_cancelled ? "a cancel" : "its time limit");
    }
    close(out[0]);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    debug(2, "control script said: %s", said.c_str());
}

SANE_Status ScanSession::open()
{
    runControlScript();
    if (m_cancelled)
        return SANE_STATUS_CANCELLED;

    QuietMtp quiet;
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    int index = -1;
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) == 0) {
        for (int i = 0; i < count && index < 0; ++i) {
            const LIBMTP_device_entry_t &entry = raw[i].device_entry;
            if (raw[i].bus_location == m_target.bus && raw[i].devnum == m_target.devnum
                && scanprotocol::isAcceptedDevice(entry.vendor_id, entry.product_id))
                index = i;
        }
    }
    if (index < 0) {
        free(raw);
        debug(1, "device %s is not attached", m_target.name().c_str());
        return SANE_STATUS_IO_ERROR;
    }
    m_device = LIBMTP_Open_Raw_Device(&raw[index]);
    free(raw);
    if (!m_device) {
        // The library only says why in its messages.
        const std::string why = quiet.errors();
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
    m_folders = LIBMTP_Get_Folder_List(m_device);
    m_files = LIBMTP_Get_Filelisting_With_Callback(m_device, nullptr, nullptr);
    debug(2, "device %s opened", m_target.name().c_str());
    return SANE_STATUS_GOOD;
}

void ScanSession::release()
{
    QuietMtp quiet;
    LIBMTP_destroy_folder_t(m_folders);
    m_folders = nullptr;
    scanprotocol::destroyFileList(m_files);
    m_files = nullptr;
    if (m_device) {
        LIBMTP_Release_Device(m_device);
        m_device = nullptr;
        debug(2, "device %s released", m_target.name().c_str());
    }
}

SANE_Status ScanSession::makeFolder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelorin-sane.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        debug(1, "cannot make a private folder from %s: %s", pattern.c_str(), std::strerror(errno));
        return SANE_STATUS_IO_ERROR;
    }
    m_folder = pattern;
    return SANE_STATUS_GOOD;
}

void ScanSession::removeFolder()
{
    if (m_folder.empty())
        return;
    // Only files of this session are in there.
    if (DIR *dir = opendir(m_folder.c_str())) {
        while (dirent *e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((m_folder + "/" + e->d_name).c_str());
        }
        closedir(dir);
    }
    if (rmdir(m_folder.c_str()) != 0)
        debug(1, "cannot remove %s: %s", m_folder.c_str(), std::strerror(errno));
    m_folder.clear();
}

std::string ScanSession::local(const char *name) const
{
    return m_folder + "/" + name;
}

SANE_Status ScanSession::download(LIBMTP_file_t *file, const std::string &to)
{
    QuietMtp quiet;
    const int result = LIBMTP_Get_File_To_File(m_device, file->item_id, to.c_str(), stopWhenCancelled, &m_cancelled);
    LIBMTP_Clear_Errorstack(m_device);
    if (m_cancelled)
        return SANE_STATUS_CANCELLED;
    if (result != 0) {
        debug(1, "download of %s failed", file->filename);
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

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

SANE_Status ScanSession::removeOld(const char *name)
{
    LIBMTP_file_t *old = scanprotocol::findListedFile(m_files, name);
    if (!old || old->item_id == 0)
        return SANE_STATUS_GOOD;
    QuietMtp quiet;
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
    if (scanFolder == 0xFFFFFFFFu) {
        debug(1, "the device has no folder %s", scanprotocol::kScanFolder);
        return SANE_STATUS_IO_ERROR;
    }
    const std::string path = local(scanprotocol::kControlFile);
    const char *text = scanprotocol::controlText(colour ? 1 : 0);
    const size_t size = std::strlen(text);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write(fd, text, size) == ssize_t(size);
    if (fd >= 0 && close(fd) != 0)
        return SANE_STATUS_IO_ERROR;
    if (!written) {
        debug(1, "cannot write %s", path.c_str());
        return SANE_STATUS_IO_ERROR;
    }

    LIBMTP_file_t *record = LIBMTP_new_file_t();
    if (!record)
        return SANE_STATUS_NO_MEM;
    record->filename = strdup(scanprotocol::kControlFile);
    record->filesize = size;
    record->filetype = LIBMTP_FILETYPE_UNKNOWN;
    record->parent_id = scanFolder;
    record->storage_id = 0;
    int result = -1;
    if (record->filename) {
        QuietMtp quiet;
        result = LIBMTP_Send_File_From_File(m_device, path.c_str(), record, stopWhenCancelled, &m_cancelled);
        LIBMTP_Clear_Errorstack(m_device);
    }
    LIBMTP_destroy_file_t(record);
    unlink(path.c_str());
    if (m_cancelled)
        return SANE_STATUS_CANCELLED;
    if (result != 0) {
        debug(1, "upload of %s failed", scanprotocol::kControlFile);
        return SANE_STATUS_IO_ERROR;
    }
    debug(2, "sent %s with \"%s\"", scanprotocol::kControlFile, text);
    return SANE_STATUS_GOOD;
}

SANE_Status ScanSession::fetchPicture(std::string &path)
{
    SANE_Status last = SANE_STATUS_IO_ERROR;
    for (int attempt = 1; attempt <= m_config.fetchTries; ++attempt) {
        SANE_Status st = pause(m_config.fetchPauseMs);
        if (st != SANE_STATUS_GOOD)
            return st;
        if (m_device) {
            release();
            st = pause(m_config.releasePauseMs);
            if (st != SANE_STATUS_GOOD)
                return st;
        }
        st = open();
        if (st == SANE_STATUS_CANCELLED)
            return st;
        if (st != SANE_STATUS_GOOD) {
            last = st;
            continue;
        }
        LIBMTP_file_t *picture = scanprotocol::findListedFile(m_files, scanprotocol::kPictureFile);
        if (!picture || picture->item_id == 0) {
            debug(2, "try %d: no picture yet", attempt);
            last = SANE_STATUS_IO_ERROR;
            continue;
        }
        path = local(scanprotocol::kPictureFile);
        return download(picture, path);
    }
    debug(1, "no picture after %d tries", m_config.fetchTries);
    return last;
}

SANE_Status ScanSession::scan(const DeviceEntry &target, bool colour, Page &page)
{
    m_target = target;
    // Another program's scan on this printer is not waited for, and its
    // files are not touched.
    if (m_lock.take(target.bus, target.devnum) == devicelock::Outcome::Busy) {
        debug(1, "device %s: %s", target.name().c_str(), devicelock::kBusyMessage);
        return SANE_STATUS_DEVICE_BUSY;
    }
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
        st = pause(m_config.uploadPauseMs);
    if (st == SANE_STATUS_GOOD)
        st = pause(colour ? m_config.scanWaitColorMs : m_config.scanWaitGrayMs);
    std::string picture;
    if (st == SANE_STATUS_GOOD)
        st = fetchPicture(picture);
    release();
    m_lock.release();
    if (st == SANE_STATUS_GOOD) {
        std::string error;
        if (!decodeJpeg(picture, !colour, page, error, m_fit.resolution > 0 ? &m_fit : nullptr)) {
            debug(1, "%s", error.c_str());
            st = SANE_STATUS_IO_ERROR;
        }
    }
    removeFolder();
    if (st == SANE_STATUS_CANCELLED)
        debug(2, "scan cancelled");
    return st;
}

} // namespace pelorin_sane
