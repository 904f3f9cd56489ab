// A document of scanned pages as one PDF: each page its true size, its
// picture taken into the file as it is (a JPEG as DCT data, a PNG's
// compressed rows as Flate data with PNG's predictors), never decoded.
#ifndef PELORIN_ESCL_DOCUMENT_H
#define PELORIN_ESCL_DOCUMENT_H

#include "pageedit.h"
#include "geometry.h"
#include "pagetext.h"

#include <memory>
#include <cstdio>
#include <string>
#include <vector>

namespace escl {

struct DocumentPage
{
    std::string file;   // a JPEG or PNG file as the service wrote it
    bool png = false;
    int dpi = 0;        // the page is its pixels at this resolution
    PageEdit edit;      // as the page's /Rotate and /CropBox
    std::shared_ptr<const ocr::PageText> text; // its text layer, when recognised
    // How the scan lies: the page is the scan turned, straightened and cut
    // to the document (edit then applies to that page). The text layer's
    // pixels are those of the page turned and straightened.
    ocr::Placement placement;
};

// Writes the PDF; false when a page file cannot be read or is not a
// picture of the kind the service writes (8 bits, grey or RGB, not
// interlaced). missing tells whether a page file was gone.
bool writePdf(const std::vector<DocumentPage> &pages, FILE *out, bool *missing = nullptr);

} // namespace escl

#endif
