// A whole scan exchange as the device link makes it, through the routines of
// the program and whatever libmtp.so.9 the dynamic linker picks (the test
// points it at the simulator's shared form).
//   mtpsim_scandriver <work dir> <control text>
#include "devicestate.h"
#include "guipause.h"
#include "kxgetfile.h"
#include "kxpathutils.h"
#include "kxsendfile.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <strings.h>

// The fetch and send routines called in main are given only strings, so the open device and its
// listings are not passed to them as arguments. These three therefore stay outside the unnamed
// namespace.
LIBMTP_mtpdevice_t *device = nullptr;
LIBMTP_folder_t *folders = nullptr;
LIBMTP_file_t *files = nullptr;

namespace {

// Leaves both lists null, so it can be called again at any time.
void dropLists()
{
    LIBMTP_destroy_folder_t(folders);
    folders = nullptr;
    while (files) {
        LIBMTP_file_t *next = files->next;
        LIBMTP_destroy_file_t(files);
        files = next;
    }
}

// Expects device to be null, so release() comes first when reopening; otherwise the loop is
// skipped and the old handle stays in use. The old lists are replaced only once a device is open.
bool openPrinter()
{
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) != LIBMTP_ERROR_NONE)
        return false;
    for (int i = 0; i < count && !device; ++i)
        if (raw[i].device_entry.vendor_id == 0x2a5c)
            device = LIBMTP_Open_Raw_Device(&raw[i]);
    free(raw);
    if (!device)
        return false;
    dropLists();
    folders = LIBMTP_Get_Folder_List(device);
    files = LIBMTP_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    return true;
}

void release()
{
    if (device)
        LIBMTP_Release_Device(device);
    device = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mtpsim_scandriver <work dir> <control text>\n");
        return 2;
    }
    const std::string work = argv[1];
    int pauses = 0;
    setGuiPauseHook([&](int) { ++pauses; });

    Dl_info info;
    // dladdr tells which library file the function's address lies in, so the output shows what the
    // linker picked.
    if (dladdr(reinterpret_cast<void *>(&LIBMTP_Init), &info) && info.dli_fname)
        printf("libmtp: %s\n", info.dli_fname);

    LIBMTP_Init();
    if (!openPrinter()) {
        fprintf(stderr, "no printer\n");
        return 3;
    }
    getfile_function("scanning.txt", (work + "/scanning.txt").c_str());

    const std::string control = work + "/scanStart.txt";
    if (FILE *f = fopen(control.c_str(), "w")) {
        fputs(argv[2], f);
        // Closing writes the buffered text to disk, which must happen before the file is sent.
        fclose(f);
    }
    const uint32_t scan = lookup_folder_id(folders, "/scan", "");
    // The id is passed as signed decimal text: 0xFFFFFFFF, the value for a folder not found,
    // becomes "-1".
    const std::string scanText = std::to_string(static_cast<int>(scan));
    sendfile_function(control.c_str(), scanText.c_str());

    int tries = 0;
    bool fetched = false;
    while (!fetched && tries < 3) {
        // Counted before opening, so a failed open uses up a try too and the loop ends after
        // three.
        ++tries;
        // The listing is a snapshot taken on opening, so each try opens the device anew to see
        // files added since.
        release();
        if (!openPrinter())
            continue;
        for (LIBMTP_file_t *f = files; f; f = f->next) {
            if (f->filename && strcasecmp(f->filename, "01.jpg") == 0) {
                const std::string id = std::to_string(static_cast<int>(f->item_id));
                fetched = getfile_function(id.c_str(), (work + "/01.jpg").c_str()) == 0;
                // The first match ends the search even if fetching it failed; the next try looks
                // it up again.
                break;
            }
        }
    }
    printf("\ntries: %d, pauses: %d\n", tries, pauses);
    release();
    dropLists();
    return fetched ? 0 : 1;
}
