/*
 * Turns recognised lines into PDF text operators and builds the Type 3 fonts they refer to.
 * TextFonts::add gives each usable character a font and a code; textOperators looks these up, and
 * fontObject and toUnicode describe the same numbering to the reader. A page has to be added
 * before its operators are written, or its new characters are left out. A font's dictionary and
 * map should be written after the last add, since a later page can still put characters into the
 * last font.
 */
#include "textlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ocr {

namespace {

const int kCodesPerFont = 255; // codes 1 to 255

// Two decimals without needless zeros: 12.50 becomes 12.5 and 100.00 becomes 100, as the stripping
// stops at the point. A tiny negative such as -0.001 comes out as -0 and is written as 0.
std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string s = text;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

std::string hex2(int v)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}

// UTF-16BE of a character, in hex.
std::string utf16(char32_t c)
{
    std::string out;
    const auto unit = [&](unsigned u) { out += hex2(int(u >> 8)) + hex2(int(u & 0xFF)); };
    if (c >= 0x10000) {
        // Characters past U+FFFF take a surrogate pair: U+20000 leaves 0x10000, whose upper ten
        // bits give D840 and lower ten DC00.
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    } else {
        unit(unsigned(c));
    }
    return out;
}

bool usable(char32_t c)
{
    // No controls and no surrogates: they have no place in a text layer.
    return c >= 0x20 && c != 0x7F && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

} // namespace

std::string fontName(size_t font)
{
    return "T" + std::to_string(font);
}

void TextFonts::add(const PageText &page)
{
    const auto take = [this](char32_t c) {
        // A character keeps the code it got first, however many pages repeat it, so operators
        // written earlier stay valid.
        if (!usable(c) || m_codes.count(c))
            return;
        if (m_fonts.empty() || m_fonts.back().size() >= size_t(kCodesPerFont))
            m_fonts.emplace_back();
        m_fonts.back().push_back(c);
        // The code is the character's place in its font counted from 1, which toUnicode relies on.
        // The 256th distinct character opens a second font and gets code 1 there.
        m_codes[c] = {m_fonts.size() - 1, int(m_fonts.back().size())};
    };
    // The space is taken even if no word holds one, because textOperators puts it between words.
    take(U' ');
    for (const Line &line : page.lines)
        for (const Word &word : line.words)
            for (char32_t c : word.text)
                take(c);
}

bool TextFonts::codeOf(char32_t c, size_t &font, int &code) const
{
    const auto it = m_codes.find(c);
    if (it == m_codes.end())
        return false;
    font = it->second.first;
    code = it->second.second;
    return true;
}

std::string TextFonts::glyphProcedure()
{
    // The advance of 1000 units is 1 em under the font matrix of 0.001; textOperators computes its
    // stretching from that width.
    return "1000 0 d0";
}

std::string TextFonts::fontObject(size_t font, int glyphObject, int toUnicodeObject) const
{
    // font must be below count(); it is not checked here. Names, widths and LastChar all run to n,
    // so a partly filled font declares just the codes it uses.
    const size_t n = m_fonts[font].size();
    std::string procs, names, widths;
    for (size_t k = 1; k <= n; ++k) {
        procs += "/g" + std::to_string(k) + " " + std::to_string(glyphObject) + " 0 R ";
        names += "/g" + std::to_string(k) + " ";
        widths += "1000 ";
    }
    return "<< /Type /Font /Subtype /Type3 /FontBBox [ 0 0 1000 1000 ] /FontMatrix [ 0.001 0 0 0.001 0 0 ] "
           "/CharProcs << " + procs + ">> /Encoding << /Type /Encoding /Differences [ 1 " + names + "] >> "
           "/FirstChar 1 /LastChar " + std::to_string(n) + " /Widths [ " + widths + "] /Resources << >> "
           "/ToUnicode " + std::to_string(toUnicodeObject) + " 0 R >>";
}

std::string TextFonts::toUnicode(size_t font) const
{
    const std::vector<char32_t> &chars = m_fonts[font];
    std::string map = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                      "/CMapName /Pelorin-Text-UCS def /CMapType 2 def\n"
                      "1 begincodespacerange <01> <FF> endcodespacerange\n";
    // At most 100 entries a block.
    for (size_t from = 0; from < chars.size(); from += 100) {
        // A full font of 255 characters gives blocks of 100, 100 and 55.
        const size_t to = std::min(chars.size(), from + 100);
        map += std::to_string(to - from) + " beginbfchar\n";
        for (size_t k = from; k < to; ++k)
            map += "<" + hex2(int(k + 1)) + "> <" + utf16(chars[k]) + ">\n";
        map += "endbfchar\n";
    }
    map += "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    return map;
}

std::string textOperators(const PageText &page, const TextFonts &fonts, double widthPt, double heightPt)
{
    if (page.width <= 0 || page.height <= 0)
        return std::string();
    // Points per pixel: a page scanned at 300 dpi and placed at its real size gives 0.24.
    const double sx = widthPt / page.width, sy = heightPt / page.height;
    std::string out;
    for (const Line &line : page.lines) {
        if (line.words.empty() || line.box.height() <= 0)
            continue;
        // One size for the whole line, its height: readers keep a line
        // together when its glyphs share a size and a baseline.
        const double size = std::max(1.0, line.box.height() * sy);
        // PDF counts y upwards from the bottom, pixels count downwards. With 0.24 points per pixel
        // on a page 842 points high, a line whose box ends at pixel 1000 gets its baseline at 602.
        const double baseline = heightPt - line.box.y1 * sy;
        std::string text = "BT 3 Tr\n";
        // No font has this index, so the first run of each line writes its own Tf and does not
        // depend on the line before.
        size_t current = size_t(-1);
        // Shows chars from x over width points, in as many runs as fonts.
        const auto show = [&](const std::u32string &chars, double x, double width) {
            std::vector<std::pair<size_t, int>> codes;
            for (char32_t c : chars) {
                size_t f;
                int code;
                if (fonts.codeOf(c, f, code))
                    codes.emplace_back(f, code);
            }
            if (codes.empty() || width <= 0)
                return;
            // Unknown characters are already dropped, so the remaining ones share the full width.
            // Five characters over 30 points get 6 each, which at size 12 is a Tz of 50.
            const double each = width / double(codes.size());
            // Every glyph is 1 em wide: stretched to its share of the box.
            text += number(std::max(0.01, 100.0 * each / size)) + " Tz\n";
            for (size_t k = 0; k < codes.size();) {
                size_t end = k;
                std::string hex;
                while (end < codes.size() && codes[end].first == codes[k].first)
                    hex += hex2(codes[end++].second);
                if (codes[k].first != current) {
                    current = codes[k].first;
                    text += "/" + fontName(current) + " " + number(size) + " Tf\n";
                }
                // Tm sets an absolute position, so each run is placed by the number of glyphs
                // before it and rounding does not add up from run to run.
                text += "1 0 0 1 " + number(x + each * double(k)) + " " + number(baseline) + " Tm <" + hex + "> Tj\n";
                k = end;
            }
        };
        // What is placed, in order: a CJK character on its own box, a word
        // of another script over its box.
        struct Piece
        {
            std::u32string text;
            double x0, x1;
        };
        std::vector<Piece> pieces;
        for (const Word &w : line.words) {
            if (w.text.empty() || w.box.width() <= 0)
                continue;
            // One character of another script is enough for the word to be placed as a whole over
            // its box.
            bool cjk = true;
            for (char32_t c : w.text)
                cjk = cjk && isCjk(c);
            // The glyph boxes are used only when there is one for each character; otherwise the
            // indexes would not match.
            if (cjk && w.glyphs.size() == w.text.size()) {
                for (size_t k = 0; k < w.text.size(); ++k)
                    pieces.push_back({w.text.substr(k, 1), w.glyphs[k].x0 * sx, w.glyphs[k].x1 * sx});
            } else if (cjk) {
                // No boxes of its own: the word's box shared out.
                const double each = w.box.width() * sx / double(w.text.size());
                for (size_t k = 0; k < w.text.size(); ++k)
                    pieces.push_back({w.text.substr(k, 1), w.box.x0 * sx + each * double(k),
                                      w.box.x0 * sx + each * double(k + 1)});
            } else {
                pieces.push_back({w.text, w.box.x0 * sx, w.box.x1 * sx});
            }
        }
        // end is where the last shown piece or space stops, in points.
        double end = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            Piece &p = pieces[i];
            // In reading order, never over the piece before.
            p.x0 = std::max(p.x0, end);
            // A piece pushed right by its neighbour could end up with no width, and show would
            // drop it; it keeps at least a tenth of the size, 1.2 points at size 12.
            p.x1 = std::max(p.x1, p.x0 + 0.1 * size);
            const Piece *next = i + 1 < pieces.size() ? &pieces[i + 1] : nullptr;
            // One CJK side is enough, the same rule as in plainText. If the next piece begins
            // before this one's end, end moves it along on its own turn.
            if (next && (isCjk(p.text.back()) || isCjk(next->text.front()))) {
                // Touching the next: no gap a reader could take for a space.
                if (next->x0 > p.x1)
                    p.x1 = next->x0;
                show(p.text, p.x0, p.x1 - p.x0);
                end = p.x1;
            } else if (next) {
                show(p.text, p.x0, p.x1 - p.x0);
                // One real space, over the gap to the next word.
                const double gap = std::max(next->x0 - p.x1, 0.1 * size);
                // With a word ending at 100 and the next at 104, the space is 4 wide. If the next
                // begins at 99, at size 12 the space is still 1.2 wide and the next word is moved
                // to 101.2.
                show(U" ", p.x1, gap);
                end = p.x1 + gap;
            } else {
                // The last piece of a line gets no space after it.
                show(p.text, p.x0, p.x1 - p.x0);
            }
        }
        text += "ET\n";
        out += text;
    }
    return out;
}

} // namespace ocr
