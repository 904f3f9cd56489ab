// A scanned page made searchable: how it lies (upright, straight, the
// document's part of the glass) and its text, recognised on the page as it
// should stand. The scan itself is not changed: the PDF places it.
#ifndef PELORIN_OCR_SEARCHABLE_H
#define PELORIN_OCR_SEARCHABLE_H

#include "geometry.h"
#include "pagetext.h"
#include "recognizer.h"

#include <string>

namespace ocr {

struct Treatment
{
    bool upright = true;    // find the orientation and turn the page
    bool straighten = true; // straighten a skew up to kMaxSkewDegrees
    bool crop = true;       // cut the page to a document smaller than the glass
};

struct Searchable
{
    Placement placement;
    // The text, in the pixels of the page turned and straightened (its
    // size: the scan's, width and height swapped for a quarter turn).
    PageText text;
};

bool makeSearchable(Recognizer &recognizer, const Picture &scan, const Treatment &treatment, Searchable &out,
                    std::string &error);

} // namespace ocr

#endif
