// How a scanned page lies on the glass: turned by quarter turns, skewed by
// a few degrees, and the part of the glass the document covers. Found on
// the grey picture; the page is then recognised upright and straight, and
// the PDF places the scan (unchanged) turned and straightened around its
// centre, cut to the document.
#ifndef PELORIN_OCR_GEOMETRY_H
#define PELORIN_OCR_GEOMETRY_H

#include "pagetext.h"
#include "recognizer.h"

#include <vector>

namespace ocr {

// The largest skew that is straightened.
constexpr double kMaxSkewDegrees = 10;

struct Placement
{
    int quarterTurns = 0;     // clockwise, that make the page upright
    double skewDegrees = 0;   // clockwise, that make its lines level
    bool cropped = false;     // content holds the document's part
    Box content;              // in the upright, straight page's pixels
};

// A grey picture of its own.
struct Grey
{
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;

    Picture picture(int dpi) const;
};

// The picture in grey (a colour page by its luminance).
Grey greyOf(const Picture &picture);

// The skew of the page's lines, in degrees clockwise to straighten them
// (within kMaxSkewDegrees; 0 when none is found).
double skewOf(const Grey &page);

// The page turned by quarter turns clockwise, then by degrees clockwise
// around its centre (white brought in at the corners).
Grey corrected(const Grey &page, int quarterTurns, double degrees);

// The box around what is not the white lid (paper is greyer than the lid),
// with a margin; false when the document covers nearly the whole glass.
bool contentOf(const Grey &page, int marginPixels, Box &box);

} // namespace ocr

#endif
