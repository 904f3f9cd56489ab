#ifndef SCANPROTOCOL_H
#define SCANPROTOCOL_H

// What the printer-scanner's firmware expects, in one Qt-free place shared by
// the application's device link and the SANE backend: the accepted USB ids,
// the file names on the device, the control texts and the status rule.

#include <libmtp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace scanprotocol {

struct UsbId
{
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// Searched in this order; the first attached device matching any row wins.
constexpr UsbId kAcceptedDevices[] = {
    {0x2a5c, 0x6200},
    {0x2a5c, 0x6210},
};

bool isAcceptedDevice(uint16_t vendor, uint16_t product);

// "VVVV:PPPP ..." in hexadecimal, at least one pair; false (ids unchanged)
// when malformed. Inline: the SANE backend reads it without the MTP
// library the rest of this unit needs.
inline bool parseUsbIds(const std::string &text, std::vector<UsbId> &ids)
{
    std::istringstream in(text);
    std::vector<UsbId> read;
    std::string word;
    while (in >> word) {
        unsigned vendor = 0, product = 0;
        int used = 0;
        if (word.size() != 9 || std::sscanf(word.c_str(), "%4x:%4x%n", &vendor, &product, &used) != 2 || used != 9)
            return false;
        read.push_back({uint16_t(vendor), uint16_t(product)});
    }
    if (read.empty())
        return false;
    ids = read;
    return true;
}

// Device file names, found anywhere on the device with letter case ignored.
constexpr const char kStatusFile[] = "scanning.txt";
constexpr const char kControlFile[] = "scanStart.txt";
constexpr const char kPictureFile[] = "01.jpg";
// The folder the control file goes into.
constexpr const char kScanFolder[] = "/scan";

// The control file's whole content: "111" for black-and-white (colour index
// 0), "121" for any other index (colour). Always three bytes.
const char *controlText(int colorType);

// One line of the status file as read, with its line break when it has one.
// The device is busy when the last line is exactly "0" (text after a NUL
// byte does not count).
bool isBusyStatusLine(const char *line, size_t size);
// The same rule over the whole file.
bool statusSaysBusy(const char *content, size_t size);

// First listed file of that name, letter case ignored, whatever its folder.
LIBMTP_file_t *findListedFile(LIBMTP_file_t *files, const char *name);
// Frees a whole file listing (the library frees one record per call).
void destroyFileList(LIBMTP_file_t *files);

} // namespace scanprotocol

#endif
