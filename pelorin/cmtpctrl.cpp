#include "cmtpctrl.h"

// Filled in with the device-link issue.
CMtpCtrl::CMtpCtrl() {}
CMtpCtrl::~CMtpCtrl() {}
bool CMtpCtrl::kxCreateLocalTmpDir() { return false; }
int CMtpCtrl::kxGetDeviceConnectStatus() { return -1; }
int CMtpCtrl::kxGetScanCtrlStatus() { return -1; }
bool CMtpCtrl::kxTransferCtrlFileToDevice(int) { return false; }
bool CMtpCtrl::kxGetImgFile() { return false; }
int CMtpCtrl::kxGetCtrl() { return -1; }
LIBMTP_mtpdevice_t *CMtpCtrl::kxGetValidDevice() { return nullptr; }
