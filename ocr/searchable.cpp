/*
 * Finds how a scan lies, then recognises its text on a corrected grey copy. The order matters:
 * skew is measured on the upright page and the crop on the straightened one, so each step relies
 * on the one before. Text read from a cropped part is moved back at the end, so out.text is in the
 * whole corrected page's pixels either way.
 */
#include "searchable.h"

#include <algorithm>
#include <cmath>

namespace ocr {

bool makeSearchable(Recognizer &recognizer, const Picture &scan, const Treatment &treatment, Searchable &out,
                    std::string &error)
{
    out = Searchable();
    const Grey grey = greyOf(scan);
    Placement &p = out.placement;
    if (treatment.upright) {
        const int turns = recognizer.quarterTurns(grey.picture(scan.dpi));
        // An orientation that could not be told (-1) counts as upright.
        p.quarterTurns = turns > 0 ? turns : 0;
    }
    Grey upright = p.quarterTurns ? corrected(grey, p.quarterTurns, 0) : grey;
    if (treatment.straighten) {
        p.skewDegrees = skewOf(upright);
        // This starts again from grey because corrected applies the quarter turns itself; given
        // upright, it would turn the page twice. Below 0.05 degrees corrected would not rotate, so
        // the placement records no skew either.
        if (std::fabs(p.skewDegrees) >= 0.05)
            upright = corrected(grey, p.quarterTurns, p.skewDegrees);
        else
            p.skewDegrees = 0;
    }
    // The margin is a twelfth of an inch, 25 pixels at 300 dpi. content has a meaning only when
    // cropped is true.
    if (treatment.crop)
        p.cropped = contentOf(upright, std::max(1, scan.dpi / 12), p.content);
    if (!p.cropped)
        return recognizer.recognize(upright.picture(scan.dpi), out.text, error);
    // A document smaller than the glass is read on its own; a receipt or a
    // card, whose few lines the layout analysis may take for nothing, as
    // one block when that finds nothing.
    Grey part;
    part.width = p.content.width();
    part.height = p.content.height();
    part.pixels.resize(size_t(part.width) * part.height);
    for (int y = 0; y < part.height; ++y)
        std::copy_n(upright.pixels.data() + size_t(p.content.y0 + y) * upright.width + p.content.x0, part.width,
                    part.pixels.data() + size_t(y) * part.width);
    PageText text;
    if (!recognizer.recognize(part.picture(scan.dpi), text, error))
        return false;
    // recognize empties text first, so nothing of the first attempt remains.
    if (text.lines.empty() && !recognizer.recognize(part.picture(scan.dpi), text, error, true))
        return false;
    // Back in the page's pixels.
    out.text.width = upright.width;
    out.text.height = upright.height;
    // A box at x 10 in a part that starts at x 200 comes to x 210.
    const auto shift = [&](Box &b) {
        b.x0 += p.content.x0, b.x1 += p.content.x0;
        b.y0 += p.content.y0, b.y1 += p.content.y0;
    };
    for (Line &line : text.lines) {
        shift(line.box);
        for (Word &w : line.words) {
            shift(w.box);
            for (Box &g : w.glyphs)
                shift(g);
        }
    }
    out.text.lines = std::move(text.lines);
    return true;
}

} // namespace ocr
