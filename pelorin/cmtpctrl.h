#ifndef CMTPCTRL_H
#define CMTPCTRL_H

#include "devicelock.h"

#include <QString>
#include <QVector>
#include <libmtp.h>

// The application's link to the printer-scanner.
class CMtpCtrl
{
public:
    CMtpCtrl();
    ~CMtpCtrl();

    bool kxCreateLocalTmpDir();
    // 0 connected, -1 not connected, kHeldElsewhere when another program
    // holds the printer (nothing was opened).
    int kxGetDeviceConnectStatus();
    int kxGetScanCtrlStatus();
    bool kxTransferCtrlFileToDevice(int intColorType);
    bool kxGetImgFile();
    int kxGetCtrl();
    LIBMTP_mtpdevice_t *kxGetValidDevice();

    // The status rule applied to a local copy of the status file: 1 busy,
    // 0 idle, -1 when the copy cannot be read.
    static int kxReadScanStatus(const QString &path);

    // Local work directory ("/tmp/Pelorintmp" unless set otherwise) and the
    // picture fetched into it ("<localDir>/data/01.jpg").
    static QString localDir();
    static QString localPicturePath();
    // Points the work directory elsewhere; an empty text restores the default.
    static void setLocalDir(const QString &dir);

    // Directory holding "getctrl.sh": the application's own directory unless
    // set otherwise; an empty text restores the default.
    static QString scriptDir();
    static void setScriptDir(const QString &dir);

    static constexpr int kHeldElsewhere = 1;

    QVector<QVector<int> > arrayVidPids;

private:
    // Held from the first opening to the end of this object, across the
    // releases of a fetch, so that no other program uses the printer in them.
    devicelock::DeviceLock m_lock;
    bool m_heldElsewhere = false;
};

#endif
