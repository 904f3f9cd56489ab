/*
 * Turns a stored JPEG or PNG page into an edited copy of the same format. The whole page is
 * decoded into memory as 8-bit grey or RGB, then the placement (turn, skew, content box) is
 * applied, then the user's crop, and last the user's rotation while rows are written. The crop is
 * kept as fractions of the placed page before that rotation, so cropShown() converts from what the
 * user sees and turn() can change the rotation without touching the crop.
 */
#include "pageedit.h"

#include "encode.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <vector>

namespace escl {

namespace {

// mgr must stay the first member: libjpeg hands back only a pointer to it, which jpegFailed()
// casts to the whole struct. The jump replaces libjpeg's default handler, which ends the process.
struct JpegError
{
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jpegFailed(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

bool decodeJpeg(FILE *in, Pixels &p)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFailed;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, in);
    jpeg_read_header(&cinfo, TRUE);
    // Has to be set between reading the header and starting to decompress. It leaves one or three
    // channels, which size the buffer below.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    p.width = int(cinfo.output_width);
    p.height = int(cinfo.output_height);
    p.channels = int(cinfo.output_components);
    p.data.resize(size_t(p.width) * p.height * p.channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = p.data.data() + size_t(cinfo.output_scanline) * p.width * p.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return p.width > 0 && p.height > 0;
}

bool decodePng(FILE *in, Pixels &p)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    const int colour = png_get_color_type(png, info);
    // No libpng conversions are set up, so only these formats give rows of exactly width *
    // channels bytes; palette, alpha and 16-bit images are refused.
    if (png_get_bit_depth(png, info) != 8 || (colour != PNG_COLOR_TYPE_GRAY && colour != PNG_COLOR_TYPE_RGB)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    p.width = int(png_get_image_width(png, info));
    p.height = int(png_get_image_height(png, info));
    p.channels = colour == PNG_COLOR_TYPE_RGB ? 3 : 1;
    p.data.resize(size_t(p.width) * p.height * p.channels);
    std::vector<png_bytep> rows(size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        rows[size_t(y)] = p.data.data() + size_t(y) * p.width * p.channels;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

bool decodePage(const std::string &file, bool png, Pixels &pixels)
{
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    return in && (png ? decodePng(in.get(), pixels) : decodeJpeg(in.get(), pixels));
}

// With nothing to correct the scan is copied as it is. Otherwise each channel is corrected as a
// grey plane of its own and the planes are interleaved again. In a build without OCR a needed
// correction returns false, though page then holds the uncorrected scan.
bool placedPage(const Pixels &scan, const ocr::Placement &placement, Pixels &page)
{
    if (placement.quarterTurns == 0 && placement.skewDegrees == 0 && !placement.cropped) {
        page = scan;
        return true;
    }
#ifdef PELORIN_HAVE_OCR
    // Each channel turned like the grey page the placement was found on.
    std::vector<ocr::Grey> planes;
    for (int c = 0; c < scan.channels; ++c) {
        ocr::Grey plane;
        plane.width = scan.width;
        plane.height = scan.height;
        plane.pixels.resize(size_t(scan.width) * scan.height);
        for (size_t i = 0; i < plane.pixels.size(); ++i)
            plane.pixels[i] = scan.data[i * size_t(scan.channels) + size_t(c)];
        planes.push_back(ocr::corrected(plane, placement.quarterTurns, placement.skewDegrees));
    }
    const ocr::Grey &first = planes.front();
    ocr::Box keep{0, 0, first.width, first.height};
    // The content box is in pixels of the corrected plane, with x1 and y1 exclusive. Clamping
    // keeps it inside and at least one pixel each way: on a plane 2480 wide, -5 to 5000 becomes 0
    // to 2480.
    if (placement.cropped) {
        keep.x0 = std::clamp(placement.content.x0, 0, first.width - 1);
        keep.y0 = std::clamp(placement.content.y0, 0, first.height - 1);
        keep.x1 = std::clamp(placement.content.x1, keep.x0 + 1, first.width);
        keep.y1 = std::clamp(placement.content.y1, keep.y0 + 1, first.height);
    }
    page.width = keep.width();
    page.height = keep.height();
    page.channels = scan.channels;
    page.data.resize(size_t(page.width) * page.height * page.channels);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            for (int c = 0; c < scan.channels; ++c)
                page.data[(size_t(y) * page.width + x) * page.channels + c] =
                    planes[size_t(c)].pixels[size_t(keep.y0 + y) * first.width + size_t(keep.x0 + x)];
    return true;
#else
    page = scan;
    return false;
#endif
}

// Negative turns work too, as the added 4 lifts C++'s negative remainder: from 0, -1 gives 3 and
// so 270; from 270, +1 gives 0.
void PageEdit::turn(int quarterTurns)
{
    rotation = ((rotation / 90 + quarterTurns) % 4 + 4) % 4 * 90;
}

// Takes fractions of the whole page as shown, turned by the current rotation, and replaces any
// earlier crop. With rotation 90, left 0.1, top 0.2, width 0.3 and height 0.4 become x 0.2, y 0.6,
// w 0.4 and h 0.3.
bool PageEdit::cropShown(double left, double top, double width, double height)
{
    left = std::clamp(left, 0.0, 1.0);
    top = std::clamp(top, 0.0, 1.0);
    const double right = std::clamp(left + width, 0.0, 1.0), bottom = std::clamp(top + height, 0.0, 1.0);
    // Slivers of half a percent or less are refused and leave the old crop; the negated test
    // refuses NaN as well.
    if (!(right - left > 0.005 && bottom - top > 0.005))
        return false;
    // A point shown at (u, v) lies on the scanned page at (su, sv).
    const auto back = [this](double u, double v, double &su, double &sv) {
        switch (rotation) {
        case 90: su = v, sv = 1 - u; break;
        case 180: su = 1 - u, sv = 1 - v; break;
        case 270: su = 1 - v, sv = u; break;
        default: su = u, sv = v;
        }
    };
    double x0, y0, x1, y1;
    back(left, top, x0, y0);
    back(right, bottom, x1, y1);
    x = std::min(x0, x1);
    y = std::min(y0, y1);
    w = std::fabs(x1 - x0);
    h = std::fabs(y1 - y0);
    return true;
}

// uncut ignores the crop but keeps placement and rotation. out is not closed here, and a failure
// midway can leave part of an image in it.
bool writeEdited(const std::string &file, bool png, int dpi, const PageEdit &edit, bool uncut, FILE *out,
                 const ocr::Placement &placement)
{
    Pixels scan, src;
    if (!decodePage(file, png, scan) || !placedPage(scan, placement, src))
        return false;
    // The part kept, in whole pixels of the scan.
    int left = 0, top = 0, width = src.width, height = src.height;
    if (!uncut && edit.cropped()) {
        // Rounding may reach the edge, so at least one pixel is kept inside: with src.width 10, x
        // 0.96 rounds to 10 and is held at 9, and w 0.04 rounds to 0 and becomes 1.
        left = std::clamp(int(std::lround(edit.x * src.width)), 0, src.width - 1);
        top = std::clamp(int(std::lround(edit.y * src.height)), 0, src.height - 1);
        width = std::clamp(int(std::lround(edit.w * src.width)), 1, src.width - left);
        height = std::clamp(int(std::lround(edit.h * src.height)), 1, src.height - top);
    }
    const bool sideways = edit.rotation == 90 || edit.rotation == 270;
    const int outWidth = sideways ? height : width, outHeight = sideways ? width : height;
    const int c = src.channels;
    std::unique_ptr<PageWriter> writer =
        PageWriter::create(png ? kMimePng : kMimeJpeg, out, outWidth, outHeight, c, dpi);
    if (!writer)
        return false;
    std::vector<unsigned char> row(size_t(outWidth) * c);
    for (int oy = 0; oy < outHeight; ++oy) {
        for (int ox = 0; ox < outWidth; ++ox) {
            // The pixel of the kept part that lands here.
            int sx, sy;
            // Rotation is clockwise and agrees with cropShown(). For a part 4 wide and 3 high
            // turned by 90, the output is 3 by 4 and its top left pixel comes from (0, 2), the
            // bottom left.
            switch (edit.rotation) {
            case 90: sx = oy, sy = height - 1 - ox; break;
            case 180: sx = width - 1 - ox, sy = height - 1 - oy; break;
            case 270: sx = width - 1 - oy, sy = ox; break;
            default: sx = ox, sy = oy;
            }
            const unsigned char *s = src.data.data() + (size_t(top + sy) * src.width + size_t(left + sx)) * c;
            std::copy(s, s + c, row.data() + size_t(ox) * c);
        }
        if (!writer->addRow(row.data()))
            return false;
    }
    return writer->finish();
}

} // namespace escl
