#include "cmtpctrl.h"

#include "devicestate.h"
#include "guipause.h"
#include "kxdelfile.h"
#include "kxgetfile.h"
#include "kxpathutils.h"
#include "kxsendfile.h"
#include "scanprotocol.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char kDefaultLocalDir[] = "/tmp/Pelorintmp";
const int kScriptTimeoutMs = 10000;
const int kReleasePauseMs = 6000;

QString &localDirSetting()
{
    static QString dir;
    return dir;
}

QString &scriptDirSetting()
{
    static QString dir;
    return dir;
}

QByteArray localPath(const QString &relative)
{
    return QFile::encodeName(CMtpCtrl::localDir() + QLatin1Char('/') + relative);
}

// Room for any 32-bit id in signed decimal ("-2147483648") and more: an id
// must never be cut, as a shortened text names another object.
struct IdText
{
    char text[24];
    explicit IdText(uint32_t id) { std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(id)); }
};

void loadLists()
{
    dropDeviceLists();
    folders = LIBMTP_Get_Folder_List(device);
    files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
}

bool stateComplete()
{
    return device && folders && files;
}

LIBMTP_file_t *findListedFile(const char *name)
{
    return scanprotocol::findListedFile(files, name);
}

// The library creates a downloaded file rwxr----- (less the umask); the
// work files are the user's alone, and a picture is no program.
void keepPrivate(const QByteArray &path)
{
    chmod(path.constData(), 0600);
}

enum class DirState { Missing, Usable, Refused };

// The work directory sits in a world-writable place under a fixed name: only
// a real directory of our own that nobody else may write to is used, so that
// no one can plant links or files for us to follow, read or overwrite.
DirState ownDirState(const QByteArray &path)
{
    struct stat st;
    if (lstat(path.constData(), &st) != 0)
        return errno == ENOENT ? DirState::Missing : DirState::Refused;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return DirState::Refused;
    return DirState::Usable;
}

bool ensureOwnDir(const QByteArray &path)
{
    DirState state = ownDirState(path);
    if (state == DirState::Missing) {
        if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        state = ownDirState(path);
    }
    return state == DirState::Usable;
}

} // namespace

CMtpCtrl::CMtpCtrl()
{
    // A handle still open here would keep the device claimed for good.
    if (device)
        LIBMTP_Release_Device(device);
    device = nullptr;
    dropDeviceLists();

    for (const scanprotocol::UsbId &id : scanprotocol::kAcceptedDevices)
        arrayVidPids.append(QVector<int>() << id.vendor << id.product);
}

CMtpCtrl::~CMtpCtrl()
{
    if (device) {
        LIBMTP_Release_Device(device);
        device = nullptr;
    }
}

QString CMtpCtrl::localDir()
{
    const QString &dir = localDirSetting();
    return dir.isEmpty() ? QString::fromLatin1(kDefaultLocalDir) : dir;
}

QString CMtpCtrl::localPicturePath()
{
    return localDir() + QStringLiteral("/data/") + QString::fromLatin1(scanprotocol::kPictureFile);
}

void CMtpCtrl::setLocalDir(const QString &dir)
{
    localDirSetting() = dir;
}

QString CMtpCtrl::scriptDir()
{
    const QString &dir = scriptDirSetting();
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

void CMtpCtrl::setScriptDir(const QString &dir)
{
    scriptDirSetting() = dir;
}

bool CMtpCtrl::kxCreateLocalTmpDir()
{
    const QString base = localDir();
    const QString parent = QFileInfo(base).absolutePath();
    if (!QFileInfo::exists(parent) && !QDir().mkpath(parent))
        return false;
    return ensureOwnDir(QFile::encodeName(base))
        && ensureOwnDir(QFile::encodeName(base + QStringLiteral("/data")));
}

int CMtpCtrl::kxGetCtrl()
{
    const QString strPath = QDir(scriptDir()).absoluteFilePath(QStringLiteral("getctrl.sh"));
    printf("The location of getctrl.sh : \n%s\n", strPath.toLatin1().constData());
    fflush(stdout);

    // The command text is fixed and the path travels as $0, so no blank,
    // quote or other shell character in the install path is ever parsed.
    QProcess process;
    process.start(QStringLiteral("/bin/bash"),
                  QStringList() << QStringLiteral("-c") << QStringLiteral("\"$0\"") << strPath,
                  QIODevice::ReadWrite);
    process.waitForFinished(kScriptTimeoutMs);

    QByteArray output = process.readAllStandardOutput();
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    const QString strResult = QString::fromUtf8(output);
    printf("The result of getctrl.sh is \n%s", strResult.toLatin1().constData());
    fflush(stdout);

    process.close(); // kills a script still running
    return strResult.isEmpty() ? -1 : 0;
}

LIBMTP_mtpdevice_t *CMtpCtrl::kxGetValidDevice()
{
    printf("Listing raw device(s)\n");

    LIBMTP_raw_device_t *rawdevices = nullptr;
    int numrawdevices = 0;
    if (LIBMTP_Detect_Raw_Devices(&rawdevices, &numrawdevices) != 0) {
        fprintf(stderr, "Unknown connection error.\n");
        fflush(stdout);
        free(rawdevices);
        return nullptr;
    }
    printf("   Found %d device(s):\n", numrawdevices);
    fflush(stdout);

    LIBMTP_mtpdevice_t *opened = nullptr;
    for (int i = 0; i < numrawdevices; ++i) {
        const LIBMTP_raw_device_t &raw = rawdevices[i];
        // Devices unknown to the library's own table come without names.
        const char *vendor = raw.device_entry.vendor ? raw.device_entry.vendor : "(null)";
        const char *product = raw.device_entry.product ? raw.device_entry.product : "(null)";
        printf("   %s: %s (%04x:%04x) @ bus %d, dev %d\n", vendor, product,
               static_cast<unsigned>(raw.device_entry.vendor_id),
               static_cast<unsigned>(raw.device_entry.product_id),
               static_cast<int>(raw.bus_location), static_cast<int>(raw.devnum));
        fflush(stdout);

        for (const QVector<int> &row : arrayVidPids) {
            if (raw.device_entry.vendor_id != row[0] || raw.device_entry.product_id != row[1])
                continue;
            // The lock before the first touch of the device: a printer that
            // another program holds is left alone, and said busy at once.
            if (m_lock.take(raw.bus_location, raw.devnum) == devicelock::Outcome::Busy) {
                fprintf(stderr, "%s\n", devicelock::kBusyMessage);
                fflush(stdout);
                m_heldElsewhere = true;
                free(rawdevices);
                return nullptr;
            }
            // The handle keeps its own copy of the entry.
            opened = LIBMTP_Open_Raw_Device(&rawdevices[i]);
            if (!opened) {
                fprintf(stderr, "Unable to open raw device %d\n", i);
                fflush(stdout);
            }
            free(rawdevices);
            return opened;
        }
    }
    free(rawdevices);
    return nullptr;
}

int CMtpCtrl::kxGetDeviceConnectStatus()
{
    if (stateComplete())
        return 0;

    // A handle left from an opening with empty lists is not opened twice.
    if (device) {
        LIBMTP_Release_Device(device);
        device = nullptr;
    }

    kxGetCtrl();
    LIBMTP_Init();
    m_heldElsewhere = false;
    device = kxGetValidDevice();
    if (!device && m_heldElsewhere)
        return kHeldElsewhere;
    if (!device) {
        printf("No devices.\n");
        fflush(stdout);
        return -1;
    }
    loadLists();
    return (folders && files) ? 0 : -1;
}

int CMtpCtrl::kxGetScanCtrlStatus()
{
    if (!stateComplete())
        return -1;

    const QByteArray localCopy = localPath(QString::fromLatin1(scanprotocol::kStatusFile));
    getfile_function(scanprotocol::kStatusFile, localCopy.constData());
    keepPrivate(localCopy);
    return kxReadScanStatus(QFile::decodeName(localCopy));
}

int CMtpCtrl::kxReadScanStatus(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // Busy only when the last line is exactly "0" with no line break after it.
    int result = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        result = scanprotocol::isBusyStatusLine(line.constData(), size_t(line.size())) ? 1 : 0;
    }
    return result;
}

bool CMtpCtrl::kxTransferCtrlFileToDevice(int intColorType)
{
    if (!stateComplete())
        return false;

    // A control file that cannot be written afresh is not sent: an old one
    // could start a scan in the wrong colour mode.
    const QByteArray localCtrl = localPath(QString::fromLatin1(scanprotocol::kControlFile));
    const QByteArray ctrlText(scanprotocol::controlText(intColorType));
    QFile ctrl(QFile::decodeName(localCtrl));
    ctrl.remove();
    bool written = false;
    if (!ctrl.exists() && ctrl.open(QIODevice::ReadWrite | QIODevice::Text)) {
        written = ctrl.write(ctrlText) == ctrlText.size();
        ctrl.close();
        written = written && ctrl.error() == QFileDevice::NoError;
    }
    if (!written) {
        fprintf(stderr, "Cannot write the control file %s.\n", localCtrl.constData());
        ctrl.remove();
        return false;
    }

    if (LIBMTP_file_t *old = findListedFile(scanprotocol::kControlFile)) {
        if (old->item_id != 0)
            delfile_function(IdText(old->item_id).text);
    }
    // A picture of an earlier scan left on the device would be fetched as
    // this scan's: no scan is started while it cannot be removed.
    if (LIBMTP_file_t *old = findListedFile(scanprotocol::kPictureFile)) {
        if (old->item_id != 0 && delfile_function(IdText(old->item_id).text) != 0) {
            fprintf(stderr, "Cannot remove the old picture from the device; the scan is not started.\n");
            return false;
        }
    }

    const uint32_t scanId = lookup_folder_id(folders, scanprotocol::kScanFolder, "");
    sendfile_function(localCtrl.constData(), IdText(scanId).text);
    return true;
}

bool CMtpCtrl::kxGetImgFile()
{
    // The picture of an earlier scan must never pass for this one, whatever
    // happens to this fetch's download.
    const QByteArray localPicture = QFile::encodeName(localPicturePath());
    QFile::remove(QFile::decodeName(localPicture));
    struct stat st;
    const bool stalePicture = lstat(localPicture.constData(), &st) == 0;

    if (device) {
        LIBMTP_Release_Device(device);
        device = nullptr;
        guiPause(kReleasePauseMs);
    }
    kxGetCtrl();
    device = kxGetValidDevice();
    if (!device) {
        printf("No devices.\n");
        fflush(stdout);
        return false;
    }
    loadLists();

    LIBMTP_file_t *picture = findListedFile(scanprotocol::kPictureFile);
    if (!picture || picture->item_id == 0)
        return false;
    if (stalePicture) {
        fprintf(stderr, "Cannot remove the old picture %s.\n", localPicture.constData());
        return false;
    }
    getfile_function(IdText(picture->item_id).text, localPicture.constData());
    keepPrivate(localPicture);
    return true;
}
