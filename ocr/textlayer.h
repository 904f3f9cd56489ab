// A text layer of our own for a scanned page in a PDF: the recognised
// words as invisible text (render mode 3) over the picture, one text object
// per line, each word stretched over its box. Readers (Poppler, pdf.js,
// PDFium) join glyphs by their places: CJK characters are written touching,
// so nothing comes between them; Latin words get one real space between
// them, stretched over the gap, so exactly one space comes out.
//
// The fonts are Type 3 fonts of empty glyphs, defined in the file itself
// (no font to find or substitute), 255 characters each, each with a
// ToUnicode map for search and copy.
#ifndef PELORIN_OCR_TEXTLAYER_H
#define PELORIN_OCR_TEXTLAYER_H

#include "pagetext.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ocr {

// The characters of a document's text layers, in fonts of 255 codes.
class TextFonts
{
public:
    // Takes every character of the page (and the space).
    void add(const PageText &page);
    size_t count() const { return m_fonts.size(); }
    // The font's dictionary; its glyphs all draw glyphObject (an empty
    // procedure), its ToUnicode map is toUnicodeObject.
    std::string fontObject(size_t font, int glyphObject, int toUnicodeObject) const;
    std::string toUnicode(size_t font) const;
    // The content of the one glyph procedure: an empty glyph 1000 wide.
    static std::string glyphProcedure();
    // Font index and code of a character added before; false otherwise.
    bool codeOf(char32_t c, size_t &font, int &code) const;

private:
    std::vector<std::vector<char32_t>> m_fonts;
    std::map<char32_t, std::pair<size_t, int>> m_codes;
};

// Resource name of a text font ("T0", "T1", ...).
std::string fontName(size_t font);

// The operators that draw the page's text, invisible, for a page whose
// picture fills widthPt x heightPt points (the page's pixels scaled to it).
// Characters fonts does not know are left out.
std::string textOperators(const PageText &page, const TextFonts &fonts, double widthPt, double heightPt);

} // namespace ocr

#endif
