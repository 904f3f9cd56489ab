// The ScanSettings reader on any bytes: it never crashes, never expands an
// entity, and what it takes is within the bounds the printer code relies on.
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    escl::ScanSettings s;
    std::string error;
    const bool ok = escl::parseScanSettings(reinterpret_cast<const char *>(data), size, s, error);
    if (ok != error.empty() && ok)
        abort();
    if (!ok)
        return 0;
    if (s.xResolution < 0 || s.xResolution > 100000 || s.yResolution < 0 || s.yResolution > 100000)
        abort();
    if (s.hasRegion && (s.width < 1 || s.height < 1 || s.xOffset < 0 || s.yOffset < 0 || s.width > 1000000 ||
                        s.height > 1000000))
        abort();
    // Entities are never expanded: a value holds nothing the input lacks.
    for (const std::string *text : {&s.colorMode, &s.format, &s.inputSource, &s.intent, &s.units})
        if (text->size() > size)
            abort();
    return 0;
}
