// The scanned page in the format a client asked for: JPEG (libjpeg-turbo),
// PNG (libpng) or PDF (cairo, the JPEG embedded as it is, the page the
// scanned area's true size).
#ifndef PELORIN_ESCL_ENCODE_H
#define PELORIN_ESCL_ENCODE_H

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

bool encodeJpeg(const Image &image, std::string &out);
bool encodePng(const Image &image, std::string &out);
bool encodePdf(const Image &image, std::string &out);
// By MIME type; false for an unknown one or when the encoder fails.
bool encode(const Image &image, const std::string &mime, std::string &out);

} // namespace escl

#endif
