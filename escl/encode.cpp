#include "encode.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <png.h>

namespace escl {

const char kMimeJpeg[] = "image/jpeg";
const char kMimePng[] = "image/png";
const char kMimePdf[] = "application/pdf";

namespace {

bool valid(const Image &image)
{
    return image.width > 0 && image.height > 0 && (image.channels == 1 || image.channels == 3) &&
           image.pixels.size() == size_t(image.width) * image.height * image.channels;
}

struct JpegError
{
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jpegFail(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

void pngWrite(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), length);
}

void pngFlush(png_structp) {}

cairo_status_t appendTo(void *closure, const unsigned char *data, unsigned int length)
{
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

bool encodeJpeg(const Image &image, std::string &out)
{
    if (!valid(image))
        return false;
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(image.width);
    cinfo.image_height = JDIMENSION(image.height);
    cinfo.input_components = image.channels;
    cinfo.in_color_space = image.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    if (image.dpi > 0 && image.dpi <= 65535) {
        cinfo.density_unit = 1; // dots per inch
        cinfo.X_density = UINT16(image.dpi);
        cinfo.Y_density = UINT16(image.dpi);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t(image.width) * image.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(reinterpret_cast<const char *>(buffer), size);
    std::free(buffer);
    return true;
}

bool encodePng(const Image &image, std::string &out)
{
    if (!valid(image))
        return false;
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.dpi > 0) {
        const auto perMetre = png_uint_32(image.dpi / 0.0254 + 0.5);
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    // Clients fetch the page once, over a local network: speed matters more
    // than the last few percent of size (level 6 took seconds for an A4 page).
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    const size_t stride = size_t(image.width) * image.channels;
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.data() + size_t(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool encodePdf(const Image &image, std::string &out)
{
    if (!valid(image) || image.dpi <= 0)
        return false;
    std::string jpeg;
    if (!encodeJpeg(image, jpeg))
        return false;
    out.clear();
    // The page is the scanned area's true size, in points.
    const double scale = 72.0 / image.dpi;
    cairo_surface_t *pdf =
        cairo_pdf_surface_create_for_stream(appendTo, &out, image.width * scale, image.height * scale);
    // The picture cairo falls back on; the JPEG attached to it is what goes
    // into the file, untouched.
    cairo_surface_t *picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    bool ok = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS &&
              cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        cairo_surface_flush(picture);
        unsigned char *data = cairo_image_surface_get_data(picture);
        const int stride = cairo_image_surface_get_stride(picture);
        for (int y = 0; y < image.height; ++y) {
            auto *row = reinterpret_cast<uint32_t *>(data + size_t(y) * stride);
            const unsigned char *src = image.pixels.data() + size_t(y) * image.width * image.channels;
            for (int x = 0; x < image.width; ++x) {
                const unsigned char *p = src + size_t(x) * image.channels;
                const uint32_t r = p[0], g = image.channels == 3 ? p[1] : p[0], b = image.channels == 3 ? p[2] : p[0];
                row[x] = (r << 16) | (g << 8) | b;
            }
        }
        cairo_surface_mark_dirty(picture);
        auto *copy = static_cast<unsigned char *>(std::malloc(jpeg.size()));
        ok = copy != nullptr;
        if (ok) {
            std::memcpy(copy, jpeg.data(), jpeg.size());
            ok = cairo_surface_set_mime_data(picture, CAIRO_MIME_TYPE_JPEG, copy, jpeg.size(), std::free, copy) ==
                 CAIRO_STATUS_SUCCESS;
            if (!ok)
                std::free(copy);
        }
    }
    if (ok) {
        cairo_t *cr = cairo_create(pdf);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, picture, 0, 0);
        cairo_paint(cr);
        cairo_show_page(cr);
        ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
    }
    cairo_surface_destroy(picture);
    cairo_surface_finish(pdf);
    ok = ok && cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(pdf);
    return ok && !out.empty();
}

bool encode(const Image &image, const std::string &mime, std::string &out)
{
    if (mime == kMimeJpeg)
        return encodeJpeg(image, out);
    if (mime == kMimePng)
        return encodePng(image, out);
    if (mime == kMimePdf)
        return encodePdf(image, out);
    return false;
}

} // namespace escl
