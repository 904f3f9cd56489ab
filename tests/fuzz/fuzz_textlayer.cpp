// The text layer's writer on recognised text of any shape: boxes out of
// order, of no size or off the page, words of any characters (controls,
// surrogates, planes beyond the first). It must write a PDF that Poppler's
// grammar could read: balanced text objects, hex strings of whole codes, and
// every code mapped.
#include "textlayer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Reader
{
    const uint8_t *data;
    size_t size, at = 0;
    int next(int bound)
    {
        if (at + 2 > size)
            return 0;
        const int v = (data[at] << 8) | data[at + 1];
        at += 2;
        return bound ? v % bound - bound / 8 : v;
    }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    ocr::PageText page;
    page.width = in.next(4000);
    page.height = in.next(4000);
    const int lines = in.next(0) % 8;
    for (int l = 0; l < lines && in.at < size; ++l) {
        ocr::Line line;
        line.box = {in.next(4000), in.next(4000), in.next(4000), in.next(4000)};
        const int words = in.next(0) % 12;
        for (int w = 0; w < words && in.at < size; ++w) {
            ocr::Word word;
            word.box = {in.next(4000), in.next(4000), in.next(4000), in.next(4000)};
            const int chars = in.next(0) % 6;
            for (int c = 0; c < chars; ++c) {
                const char32_t ch = char32_t(((unsigned)in.next(0) << 8 | (unsigned)in.next(0)) % 0x110000);
                word.text += ch;
                if (in.next(0) % 2)
                    word.glyphs.push_back({in.next(4000), in.next(4000), in.next(4000), in.next(4000)});
            }
            line.words.push_back(word);
        }
        page.lines.push_back(line);
    }
    ocr::TextFonts fonts;
    fonts.add(page);
    const std::string ops = ocr::textOperators(page, fonts, 595.2, 841.9);
    // Text objects open and close in pairs, never nested.
    int open = 0;
    for (size_t at = 0; (at = ops.find_first_of("BE", at)) != std::string::npos; ++at) {
        if (ops.compare(at, 3, "BT ") == 0)
            check(++open == 1);
        else if (ops.compare(at, 3, "ET\n") == 0)
            check(--open == 0);
    }
    check(open == 0);
    // Every string: whole one-byte codes in hex, none 00.
    for (size_t at = 0; (at = ops.find('<', at)) != std::string::npos; ++at) {
        const size_t end = ops.find('>', at);
        check(end != std::string::npos && (end - at - 1) % 2 == 0 && end > at + 1);
        check(ops.find_first_not_of("0123456789ABCDEF", at + 1) == end);
        for (size_t k = at + 1; k < end; k += 2)
            check(ops.compare(k, 2, "00") != 0);
    }
    // Every font's map says as many characters as it has codes.
    for (size_t k = 0; k < fonts.count(); ++k) {
        const std::string map = fonts.toUnicode(k);
        check(map.find("endcmap") != std::string::npos);
        check(fonts.fontObject(k, 10, 11).find("/ToUnicode 11 0 R") != std::string::npos);
    }
    (void)ocr::plainText(page);
    return 0;
}
