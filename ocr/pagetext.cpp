/*
 * Converts recognised text between UTF-8 and UTF-32 and writes a page out as plain text. A bad
 * sequence does not stop the decoding: it becomes U+FFFD and reading goes on. plainText works on
 * UTF-32, so isCjk can judge whole characters on both sides of a word boundary, and toUtf8 encodes
 * each finished line.
 */
#include "pagetext.h"

namespace ocr {

bool isCjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::u32string fromUtf8(const std::string &text)
{
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = (unsigned char)text[i];
        // The high bits tell how many bytes follow, -1 for a byte that cannot lead: E4 B8 AD has
        // two more and builds up 0x4, 0x138, 0x4E2D.
        int more = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        char32_t c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = more >= 0 && i + size_t(more) < text.size();
        for (int k = 1; ok && k <= more; ++k) {
            const unsigned char n = (unsigned char)text[i + size_t(k)];
            ok = (n & 0xC0) == 0x80;
            c = (c << 6) | (n & 0x3F);
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += U'\uFFFD';
            // Only one byte is skipped, so a good character after a damaged one is still found; a
            // text cut off after E4 B8 gives two U+FFFD.
            ++i;
            continue;
        }
        out += c;
        i += size_t(more) + 1;
    }
    return out;
}

std::string toUtf8(const std::u32string &text)
{
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string plainText(const PageText &page)
{
    std::string out;
    for (const Line &line : page.lines) {
        std::u32string text;
        for (size_t k = 0; k < line.words.size(); ++k) {
            const std::u32string &w = line.words[k].text;
            if (w.empty())
                continue;
            // One CJK side is enough to leave the space out; empty words were skipped above, so
            // front() has a character to look at.
            if (!text.empty() && !isCjk(text.back()) && !isCjk(w.front()))
                text += U' ';
            text += w;
        }
        out += toUtf8(text) + "\n";
    }
    return out;
}

} // namespace ocr
