/*
 * Holds what the console routines share: transfer progress, file types by extension, the locale
 * check, error reporting and the choice of a device. console_device detects the attached devices,
 * takes the lock of the chosen one and only then opens it. It leaves its findings in
 * function-local statics, which the two query functions read afterwards, so those make sense only
 * after a console_device call.
 */
#include "kxutil.h"

#include "devicelock.h"
#include "devicestate.h"
#include "kxargs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

int progress(uint64_t const sent, uint64_t const total, void const *const data)
{
    (void)data;
    // 128-bit product: sent * 100 cannot overflow. Nothing to divide by
    // before the library knows the size.
    const int percent = total == 0 ? 0 : static_cast<int>(static_cast<unsigned __int128>(sent) * 100 / total);
    // The carriage return lets each report overwrite the last one on the same line; 50 of 200
    // bytes shows 25%.
    printf("Progress: %llu of %llu (%d%%)\r", static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(total), percent);
    fflush(stdout);
    // Zero tells the library to go on; any other value would cancel the transfer.
    return 0;
}

LIBMTP_filetype_t find_filetype(const char *filename)
{
    static const struct
    {
        // Unused places in a row are null, which is why the search tests each candidate before
        // comparing. A row has room for five extensions.
        const char *extensions[5];
        LIBMTP_filetype_t type;
    } table[] = {
        {{"wav"}, LIBMTP_FILETYPE_WAV},
        {{"mp3"}, LIBMTP_FILETYPE_MP3},
        {{"wma"}, LIBMTP_FILETYPE_WMA},
        {{"ogg"}, LIBMTP_FILETYPE_OGG},
        {{"mp4"}, LIBMTP_FILETYPE_MP4},
        {{"wmv"}, LIBMTP_FILETYPE_WMV},
        {{"avi"}, LIBMTP_FILETYPE_AVI},
        {{"mpeg", "mpg"}, LIBMTP_FILETYPE_MPEG},
        {{"asf"}, LIBMTP_FILETYPE_ASF},
        {{"qt", "mov"}, LIBMTP_FILETYPE_QT},
        {{"jpg", "jpeg"}, LIBMTP_FILETYPE_JPEG},
        {{"jfif"}, LIBMTP_FILETYPE_JFIF},
        {{"tif", "tiff"}, LIBMTP_FILETYPE_TIFF},
        {{"bmp"}, LIBMTP_FILETYPE_BMP},
        {{"gif"}, LIBMTP_FILETYPE_GIF},
        {{"pic", "pict"}, LIBMTP_FILETYPE_PICT},
        {{"png"}, LIBMTP_FILETYPE_PNG},
        {{"wmf"}, LIBMTP_FILETYPE_WINDOWSIMAGEFORMAT},
        {{"ics"}, LIBMTP_FILETYPE_VCALENDAR2},
        {{"exe", "com", "bat", "dll", "sys"}, LIBMTP_FILETYPE_WINEXEC},
        {{"aac"}, LIBMTP_FILETYPE_AAC},
        {{"mp2"}, LIBMTP_FILETYPE_MP2},
        {{"flac"}, LIBMTP_FILETYPE_FLAC},
        {{"m4a"}, LIBMTP_FILETYPE_M4A},
        {{"doc"}, LIBMTP_FILETYPE_DOC},
        {{"xml"}, LIBMTP_FILETYPE_XML},
        {{"xls"}, LIBMTP_FILETYPE_XLS},
        {{"ppt"}, LIBMTP_FILETYPE_PPT},
        {{"mht"}, LIBMTP_FILETYPE_MHT},
        {{"jp2"}, LIBMTP_FILETYPE_JP2},
        {{"jpx"}, LIBMTP_FILETYPE_JPX},
        {{"bin"}, LIBMTP_FILETYPE_FIRMWARE},
        {{"vcf"}, LIBMTP_FILETYPE_VCARD3},
    };
    // The text after the last dot anywhere in the name, a directory part included.
    const char *dot = filename ? std::strrchr(filename, '.') : nullptr;
    // A null name or one without a dot gives an empty extension, which no row holds, so the type
    // stays unknown. "clip.MPG" gives "MPG" and matches regardless of case, while "/music.d/song"
    // gives "d/song" and matches nothing.
    const char *ext = dot ? dot + 1 : "";
    LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
    for (const auto &row : table) {
        for (const char *candidate : row.extensions)
            if (candidate != nullptr && strcasecmp(candidate, ext) == 0)
                type = row.type;
        if (type != LIBMTP_FILETYPE_UNKNOWN)
            break;
    }
    printf("type: %s, %d\n", ext, static_cast<int>(type));
    fflush(stdout);
    return type;
}

// ---------------------------------------------------------------- locale check

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <string>
#include <strings.h>

void checklang()
{
    // Copied before setlocale, which may reuse the environment's storage.
    const char *lang = getenv("LANG");
    const std::string langText = lang ? lang : "";
    // A program starts in the "C" locale; without this call nl_langinfo would describe that one
    // and not the user's.
    setlocale(LC_ALL, "");
    const char *charset = nl_langinfo(CODESET);
    if (charset == nullptr || charset[0] == '\0') {
        // Both spellings of the charset name are in use, so either passes. A mismatch only prints
        // advice, and the caller carries on.
        printf("Could not determine language suffix for your system. Please check your setup!\n");
    } else if (strcasecmp(charset, "UTF-8") != 0 && strcasecmp(charset, "UTF8") != 0) {
        printf("Your system does not appear to have UTF-8 enabled ($LANG=\"%s\")\n", langText.c_str());
        printf("If you want to have support for diacritics and Unicode characters,\n");
        printf("please switch your locale to an UTF-8 locale, e.g. \"en_US.UTF-8\".\n");
    }
    fflush(stdout);
}

// ---------------------------------------------------------------- shared by the routines

void dump_errorstack()
{
    LIBMTP_Dump_Errorstack(device);
    LIBMTP_Clear_Errorstack(device);
}

namespace {

// A function-local static is built at first use and lives until the program exits, so the lock
// outlasts the console_device call that takes it.
devicelock::DeviceLock &consoleLock()
{
    static devicelock::DeviceLock lock;
    return lock;
}

bool &heldElsewhere()
{
    static bool held = false;
    return held;
}

ConsoleDetection &lastDetection()
{
    static ConsoleDetection detection;
    return detection;
}

} // namespace

LIBMTP_mtpdevice_t *console_device(const char *number)
{
    // Without a number the first device, index 0, is meant. Text that cannot be read as a number
    // returns before detection, and the stored findings stay as they were.
    int n = 0;
    if (number != nullptr && !read_device_number(number, &n))
        return nullptr;
    // As the library's Get_Device does it, with the printer's lock taken
    // between detection and opening; it is held until the tool ends.
    LIBMTP_raw_device_t *raw = nullptr;
    int count = 0;
    const int detected = LIBMTP_Detect_Raw_Devices(&raw, &count);
    // The library reports an empty bus as an error of its own.
    lastDetection() = {n, detected == 0 ? count : detected == LIBMTP_ERROR_NO_DEVICE_ATTACHED ? 0 : -1};
    // Indices start at 0: with two devices attached, 0 and 1 are accepted and 2 is refused. The
    // findings are stored before this test so that a caller can still tell why it got null.
    if (detected != 0 || n < 0 || n >= count) {
        free(raw);
        return nullptr;
    }
    // Only Busy stops here; any other outcome goes on to open the device.
    if (consoleLock().take(raw[n].bus_location, raw[n].devnum) == devicelock::Outcome::Busy) {
        heldElsewhere() = true;
        free(raw);
        return nullptr;
    }
    // The entry in raw must stay valid until the open call returns, so the list is freed after it.
    // The result is null when opening fails.
    LIBMTP_mtpdevice_t *opened = LIBMTP_Open_Raw_Device(&raw[n]);
    free(raw);
    return opened;
}

bool console_device_held_elsewhere()
{
    return heldElsewhere();
}

ConsoleDetection console_device_detection()
{
    return lastDetection();
}
