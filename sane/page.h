#ifndef PELORIN_SANE_PAGE_H
#define PELORIN_SANE_PAGE_H

#include "config.h"

#include <string>
#include <vector>

namespace pelorin_sane {

// A decoded page: 8-bit grey (1 channel) or RGB (3), rows top to bottom.
struct Page
{
    int width = 0;
    int height = 0;
    int channels = 0;
    // The file's own density in dots per inch, across and down; 0 when it
    // gives none (or an aspect ratio only).
    double xDpi = 0;
    double yDpi = 0;
    std::vector<unsigned char> pixels;
};

// The size in pixels a page is to be delivered at.
struct Size
{
    int width = 0;
    int height = 0;
};

// What the printer's page becomes at a resolution: a picture with its own
// density keeps its physical size; one without covers the whole glass. So
// does one whose density no page of this printer can have: denser than the
// printer scans, or a page larger than the glass (with the margin the size
// check allows). The page is thus never larger than that glass at the
// resolution, whatever the file claims.
struct Fit
{
    int resolution = 0; // dpi
    double glassWidthMm = 0;
    double glassHeightMm = 0;
    int nativeDpi = 0; // the printer's own density; 0: no bound
    Size of(int width, int height, double xDpi, double yDpi) const;
    // Whether a picture of width x height pixels can have that density.
    bool believes(int width, int height, double xDpi, double yDpi) const;
};

// Decodes a JPEG file as grey or as RGB. Anything the decoder would only
// warn about (a cut file, a damaged segment) counts as a failure: a page
// with made-up parts is never handed on. With a fit the page comes back at
// the size it asks for: libjpeg's scaled decoding does the coarse part of a
// reduction and pixman's separable filter the rest (or an enlargement).
// False, with the reason, on failure.
// A picture whose header claims more than `largest` pixels across or down
// (when given) is refused before anything is allocated for it.
bool decodeJpeg(const std::string &path, bool gray, Page &page, std::string &error, const Fit *fit = nullptr,
                const Size *largest = nullptr);
// The same from the picture's bytes in memory.
bool decodeJpeg(const std::vector<unsigned char> &bytes, bool gray, Page &page, std::string &error,
                const Fit *fit = nullptr, const Size *largest = nullptr);
// The largest picture a page of this printer can be.
Size largestPicture(const Config &config);

// Resamples a page to the given size with pixman (Lanczos over a linear
// reconstruction). False when pixman cannot (out of memory).
bool resample(Page &page, Size to);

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
