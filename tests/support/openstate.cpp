#include "devicestate.h"

// Test programs are their own entry points, so they own the open-device state.
LIBMTP_mtpdevice_t *device = nullptr;
LIBMTP_folder_t *folders = nullptr;
LIBMTP_file_t *files = nullptr;
