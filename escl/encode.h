// The scanned page in the format a client asked for: JPEG (libjpeg-turbo),
// PNG (libpng) or PDF (one JPEG page, the page the scanned area's true
// size). Written row by row into a file as the rows come, so that a page is
// never held whole in memory.
#ifndef PELORIN_ESCL_ENCODE_H
#define PELORIN_ESCL_ENCODE_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace escl {

struct Image
{
    int width = 0;
    int height = 0;
    int channels = 0; // 1 grey, 3 RGB
    int dpi = 0;
    std::vector<unsigned char> pixels; // rows top to bottom, no padding
};

extern const char kMimeJpeg[];
extern const char kMimePng[];
extern const char kMimePdf[];

// Takes the rows of one page, top to bottom, and writes the encoded page to
// a file it does not own. Every call returns false once anything failed
// (the file cannot be written, the encoder's own error); the file's
// contents are then of no use.
class PageWriter
{
public:
    virtual ~PageWriter() = default;
    // width * channels bytes.
    virtual bool addRow(const unsigned char *row) = 0;
    // After the last row: the file is complete once this returns true.
    virtual bool finish() = 0;

    // By MIME type; null for an unknown type or a size no encoder takes.
    static std::unique_ptr<PageWriter> create(const std::string &mime, FILE *out, int width, int height,
                                              int channels, int dpi);
};

// A number for a PDF: no exponent, no trailing zeros.
std::string pdfNumber(double v);

bool encodeJpeg(const Image &image, std::string &out);
bool encodePng(const Image &image, std::string &out);
bool encodePdf(const Image &image, std::string &out);
// By MIME type; false for an unknown one or when the encoder fails.
bool encode(const Image &image, const std::string &mime, std::string &out);
// The same into a file.
bool encodeTo(const Image &image, const std::string &mime, FILE *out);

} // namespace escl

#endif
