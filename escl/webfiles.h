// The page's files (HTML, style, script, texts, icons), built into the
// program so that it serves everything itself, also on a LAN without Internet.
#ifndef PELORIN_ESCL_WEBFILES_H
#define PELORIN_ESCL_WEBFILES_H

#include <cstddef>
#include <string>

namespace escl {

struct WebFile
{
    const char *path;           // as requested, "/app.js"
    const unsigned char *data;  // followed by a 0 byte
    size_t size;
};

// The file served at path, or nullptr.
const WebFile *webFile(const std::string &path);

} // namespace escl

#endif
