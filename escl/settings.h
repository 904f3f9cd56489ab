// The scan:ScanSettings a client POSTs, read with libxml2 (no network, no
// entity substitution, no DTD loading; a document with a DOCTYPE is refused).
#ifndef PELORIN_ESCL_SETTINGS_H
#define PELORIN_ESCL_SETTINGS_H

#include <cstddef>
#include <string>

namespace escl {

struct ScanSettings
{
    // Empty when the client did not say; eSCL's own words otherwise.
    std::string colorMode;    // "Grayscale8", "RGB24", ...
    std::string format;       // MIME type: DocumentFormatExt, else DocumentFormat
    std::string inputSource;  // "Platen", "Feeder", ...
    std::string intent;
    std::string units;        // ContentRegionUnits
    int xResolution = 0;      // 0: not given
    int yResolution = 0;
    bool hasRegion = false;   // lengths in 1/300 inch
    long xOffset = 0, yOffset = 0, width = 0, height = 0;
};

// Fills settings from the document; false with a short reason when it is no
// well-formed ScanSettings document or a number in it is not one.
bool parseScanSettings(const char *data, size_t size, ScanSettings &settings, std::string &error);

} // namespace escl

#endif
