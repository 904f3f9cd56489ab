// The text recognised on a scanned page: lines of words, each with its box
// in the page's pixels (origin at the top left). What the recogniser gives
// and the text layer takes; no library's types in it.
#ifndef PELORIN_OCR_PAGETEXT_H
#define PELORIN_OCR_PAGETEXT_H

#include <string>
#include <vector>

namespace ocr {

struct Box
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // x1 and y1 past the last pixel

    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

struct Word
{
    std::u32string text;
    Box box;
    // Each character's own box, when the recogniser gave one per character
    // (else empty): CJK "words" may span their neighbours' boxes.
    std::vector<Box> glyphs;
    float confidence = 0; // 0 to 100
};

struct Line
{
    std::vector<Word> words;
    Box box;
};

struct PageText
{
    int width = 0, height = 0; // the page's pixels
    std::vector<Line> lines;   // in reading order
};

// Han characters, kana, hangul and the full-width forms: a script written
// without spaces between its words.
bool isCjk(char32_t c);

std::u32string fromUtf8(const std::string &text);
std::string toUtf8(const std::u32string &text);

// The page's text as a reader should give it: words of Latin script one
// space apart, CJK characters side by side, a line a line.
std::string plainText(const PageText &page);

} // namespace ocr

#endif
