#ifndef PELORIN_SANE_PAGE_H
#define PELORIN_SANE_PAGE_H

#include <string>
#include <vector>

namespace pelorin_sane {

// A decoded page: 8-bit grey (1 channel) or RGB (3), rows top to bottom.
struct Page
{
    int width = 0;
    int height = 0;
    int channels = 0;
    int dpi = 0; // the picture's density in dots per inch; 0 when it has none
    std::vector<unsigned char> pixels;
};

// Decodes a JPEG file as grey or as RGB. Anything the decoder would only
// warn about (a cut file, a damaged segment) counts as a failure: a page
// with made-up parts is never handed on. False, with the reason, on failure.
bool decodeJpeg(const std::string &path, bool gray, Page &page, std::string &error);

// The part of a page a scan area in millimetres covers, in pixels.
struct Area
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// tl/br in mm at the given density, clamped to a page of width x height
// pixels. A bottom-right edge at or beyond its limit (maxX/maxY mm) means
// the page's own edge. Empty (width or height 0) when nothing is left.
Area cropArea(double tlx, double tly, double brx, double bry, double maxX, double maxY,
              int dpi, int width, int height);

} // namespace pelorin_sane

#endif
