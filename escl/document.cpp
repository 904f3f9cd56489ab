/*
 * Builds a PDF by hand, object by object, into an open stream. For each page the file is loaded
 * whole, a header reader takes its pixel size and channels and hands on the compressed bytes, and
 * writePdf wraps these in a page, a content stream and an image object. Object numbers are worked
 * out before anything is written, so that an object can refer to one that comes later. A running
 * byte count gives each object's offset, which the cross-reference table at the end needs.
 */
#include "document.h"
#include "encode.h"
#include "textlayer.h"

#include <cmath>
#include <cstring>

namespace escl {

namespace {

// Size in pixels and the compressed data: the whole file for a JPEG, only the joined IDAT contents
// for a PNG.
struct Picture
{
    int width = 0, height = 0, channels = 0;
    std::string data;    // what goes into the stream
};

// Replaces out with the file's bytes. fread returns 0 at the end and on an error alike, so ferror
// decides which it was. An empty file counts as read; the header readers then turn it down.
bool readAll(const std::string &path, std::string &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buffer[65536];
    size_t n;
    out.clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Big-endian number of up to 4 bytes: 0x01 0x2C gives 300. The caller makes sure that at + bytes
// lies within s. Without the cast a byte such as 0xE0 could be negative and spoil the higher bits.
unsigned be(const std::string &s, size_t at, int bytes)
{
    unsigned v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | (unsigned char)s[at + size_t(i)];
    return v;
}

// The frame header of a baseline or progressive JPEG.
bool readJpeg(std::string &&file, Picture &p)
{
    if (file.size() < 4 || be(file, 0, 2) != 0xFFD8)
        return false;
    size_t at = 2;
    while (at + 4 <= file.size()) {
        if ((unsigned char)file[at] != 0xFF)
            return false;
        const unsigned marker = (unsigned char)file[at + 1];
        // The length counts its own two bytes but not the marker's, hence the step of 2 + length
        // below: a segment at 2 of length 16 is followed by one at 20.
        const size_t length = be(file, at + 2, 2);
        // 0xC4 lies in the range of the frame headers but defines Huffman tables, so it is left
        // out and stepped over like any other segment.
        if ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7)) {
            if (at + 10 > file.size() || (unsigned char)file[at + 4] != 8)
                return false;
            p.height = int(be(file, at + 5, 2));
            p.width = int(be(file, at + 7, 2));
            p.channels = (unsigned char)file[at + 9];
            // Moved only now, as the fields above are read from file.
            p.data = std::move(file);
            return p.width > 0 && p.height > 0 && (p.channels == 1 || p.channels == 3);
        }
        at += 2 + length;
    }
    return false;
}

// The header and the compressed rows (the IDAT chunks joined) of a PNG.
bool readPng(const std::string &file, Picture &p)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (file.size() < 8 || file.compare(0, 8, signature, 8) != 0)
        return false;
    bool header = false;
    // 12 bytes are the least a chunk takes: length, type and CRC around no data.
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length = be(file, at, 4);
        const std::string type = file.substr(at + 4, 4);
        // Written as a subtraction, which the loop's condition keeps from going below zero; a huge
        // length cannot wrap round as it might in a sum.
        if (length > file.size() - at - 12)
            return false;
        if (type == "IHDR" && length >= 13) {
            p.width = int(be(file, at + 8, 4));
            p.height = int(be(file, at + 12, 4));
            const int depth = (unsigned char)file[at + 16], colour = (unsigned char)file[at + 17];
            const int interlace = (unsigned char)file[at + 20];
            // The image object promises 8 bits, one or three colours and rows in plain order;
            // PDF's PNG predictors cannot undo interlacing.
            if (depth != 8 || (colour != 0 && colour != 2) || interlace != 0)
                return false;
            p.channels = colour == 2 ? 3 : 1;
            header = true;
        } else if (type == "IDAT") {
            // Chunk borders fall anywhere in the zlib stream, so the pieces make one Flate stream
            // only when joined in file order.
            p.data.append(file, at + 8, length);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    return header && p.width > 0 && p.height > 0 && !p.data.empty();
}

} // namespace

// out stays open and belongs to the caller; after false it may hold part of a PDF. missing is set
// when a page file cannot be opened or read, and stays false for a picture of the wrong kind.
bool writePdf(const std::vector<DocumentPage> &pages, FILE *out, bool *missing)
{
    if (missing)
        *missing = false;
    if (pages.empty())
        return false;
    // Counted from the first byte put here, not asked of the stream, so out must stand at the
    // start of its file for the offsets to be right.
    long written = 0;
    bool ok = true;
    const auto put = [&](const std::string &s) {
        ok = ok && std::fwrite(s.data(), 1, s.size(), out) == s.size();
        written += long(s.size());
    };
    // The text layers' fonts come after the pages: one empty glyph, then a
    // font and its ToUnicode map each.
    ocr::TextFonts fonts;
    // All texts are added before the first object is written, since the number of fonts decides
    // the resource names and the size of the offset table.
    for (const DocumentPage &page : pages)
        if (page.text)
            fonts.add(*page.text);
    // Two pages: catalog 1, page tree 2, pages from 3 and 6, glyph 9, first font 10 with its map
    // 11, second font 12 with its map 13.
    const size_t glyph = 3 + 3 * pages.size();
    std::string fontResources;
    for (size_t k = 0; k < fonts.count(); ++k)
        fontResources += "/" + ocr::fontName(k) + " " + std::to_string(glyph + 1 + 2 * k) + " 0 R ";
    // One slot more than the highest object number, as slot 0 is the table's free entry: two pages
    // without fonts make 9 slots, with two fonts 14.
    std::vector<long> offsets(glyph + (fonts.count() ? 1 + 2 * fonts.count() : 0), 0);
    const auto object = [&](size_t n, const std::string &body) {
        offsets[n] = written;
        put(std::to_string(n) + " 0 obj\n" + body + "\nendobj\n");
    };
    put("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(3 + 3 * i) + " 0 R ";
    object(2, "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size() && ok; ++i) {
        const DocumentPage &page = pages[i];
        std::string file;
        Picture p;
        if (!readAll(page.file, file)) {
            if (missing)
                *missing = true;
            return false;
        }
        if (page.dpi <= 0 || !(page.png ? readPng(file, p) : readJpeg(std::move(file), p)))
            return false;
        // n is the page, n + 1 its content stream, n + 2 its picture.
        const size_t n = 3 + 3 * i;
        // The scan's size, and the page's: turned a quarter, the other way round.
        const double sw = p.width * 72.0 / page.dpi, sh = p.height * 72.0 / page.dpi;
        const ocr::Placement &place = page.placement;
        const bool sideways = place.quarterTurns % 2 != 0;
        const double pw = sideways ? sh : sw, ph = sideways ? sw : sh;
        const std::string w = pdfNumber(pw), h = pdfNumber(ph);
        // Turned and cut by the page's own entries: the picture stays as
        // it was scanned.
        std::string edit;
        // The part kept: the owner's, of the document's part of the glass.
        double cx = 0, cy = 0, cw = pw, ch = ph;
        if (place.cropped) {
            const double unit = 72.0 / page.dpi;
            cx = place.content.x0 * unit;
            cy = place.content.y0 * unit;
            cw = place.content.width() * unit;
            ch = place.content.height() * unit;
        }
        // The edit's numbers are fractions of the kept part, measured from the top, while PDF
        // measures from the bottom. On a page 792 points high, the upper half (y 0, h 0.5) has top
        // 0 and bottom 396, and the box runs from 396 to 792.
        if (page.edit.cropped() || place.cropped) {
            const PageEdit &e = page.edit;
            const double x0 = cx + e.x * cw, x1 = cx + (e.x + e.w) * cw;
            const double top = cy + e.y * ch, bottom = cy + (e.y + e.h) * ch;
            edit += " /CropBox [ " + pdfNumber(x0) + " " + pdfNumber(ph - bottom) + " " + pdfNumber(x1) + " " +
                    pdfNumber(ph - top) + " ]";
        }
        if (page.edit.rotation)
            edit += " /Rotate " + std::to_string(page.edit.rotation);
        const std::string text = page.text ? ocr::textOperators(*page.text, fonts, pw, ph) : std::string();
        // Each page with text lists all the document's fonts, so a font has the same name on every
        // page.
        const std::string textFonts = text.empty() ? std::string() : " /Font << " + fontResources + ">>";
        object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 " + w + " " + h + " ]" + edit +
                      " /Resources << /XObject << /Im0 " + std::to_string(n + 2) + " 0 R >>" + textFonts +
                      " >> /Contents " + std::to_string(n + 1) + " 0 R >>");
        // The scan as it is, turned and straightened around the page's
        // centre (clockwise on the page is a negative angle in its space).
        const double angle = -(place.quarterTurns * 90 + place.skewDegrees) * 3.14159265358979323846 / 180;
        // The matrix maps the unit square, in which PDF draws an image, onto the page, with e and
        // f bringing its centre to the page's. A 612 by 792 scan with one quarter turn and no skew
        // gives 0 -612 792 0 0 612 on a 792 by 612 page.
        const double c = std::cos(angle), s = std::sin(angle);
        const double a = sw * c, b = sw * s, cc = -sh * s, d = sh * c;
        const double e = pw / 2 - (a + cc) / 2, f = ph / 2 - (b + d) / 2;
        // cos of a right angle comes out as about 6e-17, not 0; such leftovers and a negative zero
        // become a plain 0.
        const auto exact = [](double v) { return std::fabs(v) < 1e-9 ? 0.0 : v; };
        // q and Q keep the matrix to the picture; the text operators after them work in the page's
        // own points.
        const std::string draw = "q " + pdfNumber(exact(a)) + " " + pdfNumber(exact(b)) + " " + pdfNumber(exact(cc)) +
                                 " " + pdfNumber(exact(d)) + " " + pdfNumber(exact(e)) + " " + pdfNumber(exact(f)) +
                                 " cm /Im0 Do Q\n" + text;
        object(n + 1, "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream");
        std::string image = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.width) + " /Height " +
                            std::to_string(p.height) + " /ColorSpace " +
                            (p.channels == 3 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent 8 ";
        // Every PNG row begins with its filter byte, which predictor 15 expects. Colors and
        // Columns tell the reader how long a row is.
        if (page.png)
            image += "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " + std::to_string(p.channels) +
                     " /BitsPerComponent 8 /Columns " + std::to_string(p.width) + " >> ";
        else
            image += "/Filter /DCTDecode ";
        // Put in pieces instead of through object(), which would copy the whole picture into
        // another string; the offset must therefore be noted here.
        offsets[n + 2] = written;
        put(std::to_string(n + 2) + " 0 obj\n" + image + "/Length " + std::to_string(p.data.size()) + " >>\nstream\n");
        put(p.data);
        put("\nendstream\nendobj\n");
    }
    if (ok && fonts.count()) {
        const std::string procedure = ocr::TextFonts::glyphProcedure();
        // The one glyph procedure is shared: each font object below is given its number.
        object(glyph, "<< /Length " + std::to_string(procedure.size()) + " >>\nstream\n" + procedure + "\nendstream");
        for (size_t k = 0; k < fonts.count(); ++k) {
            const int font = int(glyph + 1 + 2 * k);
            object(size_t(font), fonts.fontObject(k, int(glyph), font + 1));
            const std::string map = fonts.toUnicode(k);
            object(size_t(font + 1), "<< /Length " + std::to_string(map.size()) + " >>\nstream\n" + map + "\nendstream");
        }
    }
    const long xref = written;
    put("xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n");
    for (size_t n = 1; n < offsets.size(); ++n) {
        char entry[24];
        // The format wants exactly 20 bytes an entry, so the space before the newline has to stay.
        std::snprintf(entry, sizeof entry, "%010ld 00000 n \n", offsets[n]);
        put(entry);
    }
    put("trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
    // Covers what fwrite reported; bytes still buffered in out can fail later, when the caller
    // flushes or closes it.
    return ok;
}

} // namespace escl
