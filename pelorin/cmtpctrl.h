#ifndef CMTPCTRL_H
#define CMTPCTRL_H

#include <QVector>
#include <libmtp.h>

// The application's link to the printer-scanner.
class CMtpCtrl
{
public:
    CMtpCtrl();
    ~CMtpCtrl();

    bool kxCreateLocalTmpDir();
    int kxGetDeviceConnectStatus();
    int kxGetScanCtrlStatus();
    bool kxTransferCtrlFileToDevice(int intColorType);
    bool kxGetImgFile();
    int kxGetCtrl();
    LIBMTP_mtpdevice_t *kxGetValidDevice();

    QVector<QVector<int> > arrayVidPids;
};

#endif
