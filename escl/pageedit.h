// A page of the browser's document turned and cut as its owner asked:
// kept as numbers beside the scanned file, which is never changed. The PDF
// applies them as the page's /Rotate and /CropBox; an image download is
// the picture decoded, cut, turned and encoded again (PNG: losslessly).
#ifndef PELORIN_ESCL_PAGEEDIT_H
#define PELORIN_ESCL_PAGEEDIT_H

#include "geometry.h"

#include <cstdio>
#include <string>
#include <vector>

namespace escl {

struct PageEdit
{
    int rotation = 0;              // clockwise, 0, 90, 180 or 270
    // The part kept, as fractions of the scanned page (unturned), from its
    // top left.
    double x = 0, y = 0, w = 1, h = 1;

    bool cropped() const { return x > 0 || y > 0 || w < 1 || h < 1; }
    bool none() const { return rotation == 0 && !cropped(); }
    // Turned by quarter turns (negative: the other way).
    void turn(int quarterTurns);
    // A box drawn on the page as it is shown (turned, not cut), in
    // fractions of what is shown; false for a box of no size.
    bool cropShown(double left, double top, double width, double height);
};

struct Pixels
{
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> data;
};

// A page file the service wrote (8-bit grey or RGB), decoded.
bool decodePage(const std::string &file, bool png, Pixels &pixels);

// The page as it stands: the scan turned and straightened as placement says
// and cut to its content (without OCR support: the scan as it is).
bool placedPage(const Pixels &scan, const ocr::Placement &placement, Pixels &page);

// The picture of file (a JPEG or a PNG as the service writes them) placed,
// then with the edit applied, into out as the same format. As shown: cut
// as well unless uncut is true (what the crop box is drawn on).
bool writeEdited(const std::string &file, bool png, int dpi, const PageEdit &edit, bool uncut, FILE *out,
                 const ocr::Placement &placement = ocr::Placement());

} // namespace escl

#endif
