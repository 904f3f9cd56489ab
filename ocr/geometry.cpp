#include "geometry.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>

namespace ocr {

namespace {

const double kPi = 3.14159265358979323846;

struct PixFree
{
    void operator()(PIX *p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

PixPtr pixOf(const Grey &g)
{
    PixPtr pix(pixCreate(g.width, g.height, 8));
    if (!pix)
        return pix;
    l_uint32 *data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < g.height; ++y) {
        l_uint32 *line = data + y * wpl;
        const unsigned char *row = g.pixels.data() + size_t(y) * g.width;
        for (int x = 0; x < g.width; ++x)
            SET_DATA_BYTE(line, x, row[x]);
    }
    return pix;
}

Grey greyOfPix(PIX *pix)
{
    Grey g;
    g.width = int(pixGetWidth(pix));
    g.height = int(pixGetHeight(pix));
    g.pixels.resize(size_t(g.width) * g.height);
    const l_uint32 *data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < g.height; ++y) {
        const l_uint32 *line = data + y * wpl;
        unsigned char *row = g.pixels.data() + size_t(y) * g.width;
        for (int x = 0; x < g.width; ++x)
            row[x] = (unsigned char)GET_DATA_BYTE(line, x);
    }
    return g;
}

// Leptonica's own messages stay out of the service's standard error.
struct Quiet
{
    Quiet() { setMsgSeverity(L_SEVERITY_NONE); }
} quiet;

} // namespace

Picture Grey::picture(int dpi) const
{
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = 1;
    p.dpi = dpi;
    p.pixels = pixels.data();
    return p;
}

Grey greyOf(const Picture &picture)
{
    Grey g;
    g.width = picture.width;
    g.height = picture.height;
    g.pixels.resize(size_t(g.width) * g.height);
    const size_t n = g.pixels.size();
    if (picture.channels == 1) {
        std::copy(picture.pixels, picture.pixels + n, g.pixels.begin());
    } else {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char *s = picture.pixels + i * 3;
            g.pixels[i] = (unsigned char)((s[0] * 299 + s[1] * 587 + s[2] * 114 + 500) / 1000);
        }
    }
    return g;
}

double skewOf(const Grey &page)
{
    PixPtr grey = pixOf(page);
    if (!grey)
        return 0;
    PixPtr binary(pixConvertTo1(grey.get(), 160));
    if (!binary)
        return 0;
    l_float32 angle = 0, confidence = 0;
    if (pixFindSkewSweepAndSearch(binary.get(), &angle, &confidence, 4, 2, float(kMaxSkewDegrees), 0.5f, 0.01f) != 0 ||
        confidence < 2.5f || std::fabs(angle) > kMaxSkewDegrees)
        return 0;
    // Leptonica's angle is the turn, clockwise, that levels the lines.
    return double(angle);
}

Grey corrected(const Grey &page, int quarterTurns, double degrees)
{
    PixPtr pix = pixOf(page);
    if (!pix)
        return page;
    const int quads = ((quarterTurns % 4) + 4) % 4;
    if (quads) {
        PixPtr turned(pixRotateOrth(pix.get(), quads));
        if (turned)
            pix = std::move(turned);
    }
    if (std::fabs(degrees) >= 0.05) {
        // Leptonica turns clockwise for a positive angle; the page keeps its
        // size (0, 0: not embedded in a larger one), as the PDF places it.
        PixPtr straight(pixRotate(pix.get(), float(degrees * kPi / 180), L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
        if (straight)
            pix = std::move(straight);
    }
    return greyOfPix(pix.get());
}

bool contentOf(const Grey &page, int margin, Box &box)
{
    // Not the lid: a scanner's white lid is whiter than paper, a receipt's
    // or a card's included, and than any photo.
    const int threshold = 248;
    int x0 = page.width, y0 = page.height, x1 = -1, y1 = -1;
    // Rows and columns with some ink: a speck of dust is no document.
    std::vector<int> rows(size_t(page.height), 0), cols(size_t(page.width), 0);
    for (int y = 0; y < page.height; ++y) {
        const unsigned char *row = page.pixels.data() + size_t(y) * page.width;
        for (int x = 0; x < page.width; ++x)
            if (row[x] < threshold) {
                ++rows[size_t(y)];
                ++cols[size_t(x)];
            }
    }
    // A row or column is the document's where a good part of it is: dust
    // and the glass's own edge are not.
    const int minimumRow = std::max(3, page.width / 50), minimumCol = std::max(3, page.height / 50);
    for (int y = 0; y < page.height; ++y)
        if (rows[size_t(y)] >= minimumRow) {
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    for (int x = 0; x < page.width; ++x)
        if (cols[size_t(x)] >= minimumCol) {
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
        }
    if (x1 < x0 || y1 < y0)
        return false;
    box.x0 = std::max(0, x0 - margin);
    box.y0 = std::max(0, y0 - margin);
    box.x1 = std::min(page.width, x1 + 1 + margin);
    box.y1 = std::min(page.height, y1 + 1 + margin);
    // Nearly the whole glass: nothing to cut.
    return double(box.width()) * box.height() < 0.8 * double(page.width) * page.height;
}

} // namespace ocr
