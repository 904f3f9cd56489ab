/*
 * Stateless helpers for the scan protocol: they match USB ids, choose the control text, judge the
 * status text and walk libmtp's linked file list. The status check cuts the text into lines and
 * lets isBusyStatusLine judge each.
 */
#include "scanprotocol.h"

#include <cstring>
#include <strings.h>

namespace scanprotocol {

bool isAcceptedDevice(uint16_t vendor, uint16_t product)
{
    for (const UsbId &id : kAcceptedDevices) {
        if (id.vendor == vendor && id.product == product)
            return true;
    }
    return false;
}

const char *controlText(int colorType)
{
    return colorType == 0 ? "111" : "121";
}

bool isBusyStatusLine(const char *line, size_t size)
{
    // The line is taken as text: it ends at its first NUL byte.
    const void *nul = std::memchr(line, '\0', size);
    if (nul)
        size = static_cast<size_t>(static_cast<const char *>(nul) - line);
    return size == 1 && line[0] == '0';
}

bool statusSaysBusy(const char *content, size_t size)
{
    // Lines keep their line break; the last line read decides.
    bool busy = false;
    size_t start = 0;
    // "1\n0" yields "1\n", then "0": busy. "0\n" is one line of two bytes: not busy. Empty content
    // is not busy either.
    while (start < size) {
        const void *nl = std::memchr(content + start, '\n', size - start);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - content) + 1 : size;
        busy = isBusyStatusLine(content + start, end - start);
        start = end;
    }
    return busy;
}

LIBMTP_file_t *findListedFile(LIBMTP_file_t *files, const char *name)
{
    for (LIBMTP_file_t *f = files; f; f = f->next) {
        if (f->filename && strcasecmp(f->filename, name) == 0)
            return f;
    }
    return nullptr;
}

void destroyFileList(LIBMTP_file_t *files)
{
    while (files) {
        // Read before the record is freed, since its next pointer goes with it.
        LIBMTP_file_t *next = files->next;
        LIBMTP_destroy_file_t(files);
        files = next;
    }
}

} // namespace scanprotocol
