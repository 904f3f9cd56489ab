/*
 * Decodes a scanned JPEG, from a file or from memory, into rows of grey or RGB bytes and brings
 * them to the wanted resolution. Both decodeJpeg forms open a stream for decodeStream, which runs
 * decodeFile and then, if a Fit was given and the size is still off, resample. Fit::of sets the
 * target size, libjpeg does the coarse reduction in eighths and pixman the rest. A failed decode
 * leaves the page empty and the reason in error. cropArea separately turns a selection in
 * millimetres into pixels.
 */
#include "page.h"

#include "log.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <pixman.h>

namespace pelorin_sane {

namespace {

// How much larger than the glass a picture may be and still be this
// printer's page (its firmware's own margins).
const double kGlassMargin = 1.25;
// A density in whole dots per centimetre cannot say 300 dpi exactly (118
// dpcm is 299.7 dpi): within half a percent it is the same.
const double kDensityTolerance = 0.005;

struct ErrorManager
{
    // Must stay the first member: failDecoding casts libjpeg's pointer to it back to the whole
    // ErrorManager.
    jpeg_error_mgr pub;
    jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void failDecoding(j_common_ptr cinfo)
{
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    // libjpeg does not allow error_exit to return, so control jumps to the setjmp in decodeFile,
    // which frees the decoder and returns false.
    std::longjmp(manager->escape, 1);
}

// Warnings (level -1) mean damaged data: stop there as for an error.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        failDecoding(cinfo);
}

// Dots per inch from a JFIF density; 0 for none or an aspect ratio only.
double densityDpi(const jpeg_decompress_struct &cinfo, UINT16 density)
{
    if (!cinfo.saw_JFIF_marker || density == 0)
        return 0;
    if (cinfo.density_unit == 1)
        return density;
    if (cinfo.density_unit == 2) // dots per centimetre
        return density * 2.54;
    return 0;
}

// The smallest eighth libjpeg can decode at that is still no smaller than
// the wanted size, so that only a small reduction is left to filter.
int eighths(const jpeg_decompress_struct &cinfo, Size wanted)
{
    for (int m = 1; m < 8; ++m) {
        // The + 7 rounds up as libjpeg does. For 2480 x 3508 pixels and a wanted 827 x 1169, m = 2
        // gives a width of 620, too small, and m = 3 gives 930 x 1316, so 3 is returned.
        const long width = (long(cinfo.image_width) * m + 7) / 8;
        const long height = (long(cinfo.image_height) * m + 7) / 8;
        if (width >= wanted.width && height >= wanted.height)
            return m;
    }
    return 8;
}

// Out of memory is an answer here, not an exception through the decoder.
bool allocate(std::vector<unsigned char> &pixels, size_t size)
{
    try {
        pixels.resize(size);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Kept apart from the caller so that no C++ object lives in the frame the
// decoder's errors jump back to.
bool decodeFile(FILE *file, bool gray, Page &page, ErrorManager &errors, const Fit *fit, const Size *largest,
                Size &wanted)
{
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = failDecoding;
    errors.pub.emit_message = onMessage;
    errors.message[0] = '\0';
    // The jump target has to stand before jpeg_create_decompress, as that call and those after it
    // can fail into it.
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    if (largest && (cinfo.image_width > JDIMENSION(largest->width) || cinfo.image_height > JDIMENSION(largest->height))) {
        std::snprintf(errors.message, sizeof errors.message, "the picture is %u x %u pixels, more than the glass holds",
                      unsigned(cinfo.image_width), unsigned(cinfo.image_height));
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // jpeg_read_header sets the default output format, so colour space and scale are changed after
    // it and before jpeg_start_decompress, which fixes the output size.
    cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    page.xDpi = densityDpi(cinfo, cinfo.X_density);
    page.yDpi = densityDpi(cinfo, cinfo.Y_density);
    if (fit) {
        const int width = int(cinfo.image_width), height = int(cinfo.image_height);
        if ((page.xDpi > 0 || page.yDpi > 0) && !fit->believes(width, height, page.xDpi, page.yDpi))
            debug(1, "the picture's density %.1f x %.1f dpi does not fit this printer (a %.0f x %.0f mm page): "
                     "it is taken to cover the glass",
                  page.xDpi, page.yDpi, page.xDpi > 0 ? width * 25.4 / page.xDpi : 0.0,
                  page.yDpi > 0 ? height * 25.4 / page.yDpi : 0.0);
        wanted = fit->of(width, height, page.xDpi, page.yDpi);
        cinfo.scale_num = static_cast<unsigned>(eighths(cinfo, wanted));
        cinfo.scale_denom = 8;
    }
    jpeg_start_decompress(&cinfo);

    page.width = static_cast<int>(cinfo.output_width);
    page.height = static_cast<int>(cinfo.output_height);
    page.channels = cinfo.output_components;
    const size_t stride = size_t(page.width) * size_t(page.channels);
    if (!allocate(page.pixels, stride * size_t(page.height))) {
        std::snprintf(errors.message, sizeof errors.message, "no memory for the picture");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[8];
        // jpeg_read_scanlines may deliver fewer rows than asked. It moves output_scanline on by
        // what it gave, so the row pointers are rebuilt from there each round.
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(8, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = page.pixels.data() + (first + i) * stride;
        jpeg_read_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

} // namespace

// Both densities are needed, neither may exceed nativeDpi beyond the tolerance (301.5 for 300; no
// limit when nativeDpi is 0), and the page they imply must fit the glass with its margin. For a
// glass 210 mm wide that is 262.5 mm: 2480 pixels at 300 dpi make 210 mm and pass, at 72 dpi they
// would make 875 mm and fail.
bool Fit::believes(int width, int height, double xDpi, double yDpi) const
{
    if (xDpi <= 0 || yDpi <= 0)
        return false;
    if (nativeDpi > 0 && std::max(xDpi, yDpi) > nativeDpi * (1 + kDensityTolerance))
        return false;
    return width * 25.4 / xDpi <= glassWidthMm * kGlassMargin && height * 25.4 / yDpi <= glassHeightMm * kGlassMargin;
}

Size Fit::of(int width, int height, double xDpi, double yDpi) const
{
    const auto scaled = [this](double length, double dpi) {
        // Without this, 2480 pixels at 118 dots per centimetre (299.72 dpi) would become 2482 at
        // 300 dpi, and a picture already right would be resampled.
        if (std::fabs(dpi - resolution) < kDensityTolerance * resolution)
            dpi = resolution;
        return static_cast<int>(std::max(1L, std::lround(length * resolution / dpi)));
    };
    if (believes(width, height, xDpi, yDpi))
        return {scaled(width, xDpi), scaled(height, yDpi)};
    // Millimetres are passed as a length with 25.4 to the inch: 210 x 297 mm at 300 dpi gives 2480
    // x 3508, whatever the picture's own size.
    return {scaled(glassWidthMm, 25.4), scaled(glassHeightMm, 25.4)};
}

namespace {

bool decodeStream(FILE *file, bool gray, Page &page, std::string &error, const Fit *fit, const Size *largest)
{
    // Lives in this frame, so the message is still there after the jump out of the decoder.
    ErrorManager errors;
    Size wanted;
    const bool ok = decodeFile(file, gray, page, errors, fit, largest, wanted);
    // Callers hand the stream over: it is closed here after success and failure alike.
    std::fclose(file);
    if (!ok) {
        error = std::string("the picture does not decode: ") + errors.message;
        page = Page();
        return false;
    }
    if (fit && (page.width != wanted.width || page.height != wanted.height) && !resample(page, wanted)) {
        error = "no memory to scale the picture";
        page = Page();
        return false;
    }
    return true;
}

} // namespace

bool decodeJpeg(const std::string &path, bool gray, Page &page, std::string &error, const Fit *fit,
                const Size *largest)
{
    page = Page();
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    return decodeStream(file, gray, page, error, fit, largest);
}

bool decodeJpeg(const std::vector<unsigned char> &bytes, bool gray, Page &page, std::string &error, const Fit *fit,
                const Size *largest)
{
    page = Page();
    // fmemopen reads straight from bytes, which outlives the stream because decodeStream closes it
    // before returning. Mode "rb" does not write, which is what permits the const_cast.
    FILE *file = bytes.empty() ? nullptr : fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
    if (!file) {
        error = bytes.empty() ? "the picture is empty" : "no memory to read the picture";
        return false;
    }
    return decodeStream(file, gray, page, error, fit, largest);
}

// For 210 x 297 mm at 300 dpi this gives 3100 + 64 = 3164 wide and 4384 + 64 = 4448 high.
Size largestPicture(const Config &config)
{
    // A picture larger than the glass at the printer's density (and a
    // margin) is no page of this printer: refused before it costs memory.
    return {int(config.glassWidthMm / 25.4 * config.nativeDpi * kGlassMargin) + 64,
            int(config.glassHeightMm / 25.4 * config.nativeDpi * kGlassMargin) + 64};
}

namespace {

// pixman wants rows that start on 32-bit boundaries.
int paddedStride(int width, int channels)
{
    // Five RGB pixels take 15 bytes and are padded to 16.
    return (width * channels + 3) / 4 * 4;
}

struct PixmanImage
{
    pixman_image_t *image = nullptr;
    ~PixmanImage()
    {
        if (image)
            pixman_image_unref(image);
    }
};

} // namespace

// A false return leaves page as it was, since its pixels and size are replaced after the last
// check.
bool resample(Page &page, Size to)
{
    if (page.width <= 0 || page.height <= 0 || to.width <= 0 || to.height <= 0)
        return false;
    // Channels are filtered alike, so the byte order of the 24-bit format
    // does not matter as long as both sides share it.
    const pixman_format_code_t format = page.channels == 1 ? PIXMAN_a8 : PIXMAN_r8g8b8;
    const size_t rowBytes = size_t(page.width) * size_t(page.channels);
    const int fromStride = paddedStride(page.width, page.channels);
    const int toStride = paddedStride(to.width, page.channels);
    // uint32_t elements give the buffers the alignment pixman needs. The images below use this
    // memory without owning it, so both vectors are declared first and outlive them.
    std::vector<uint32_t> from(size_t(fromStride) / 4 * size_t(page.height));
    std::vector<uint32_t> into(size_t(toStride) / 4 * size_t(to.height));
    for (int y = 0; y < page.height; ++y)
        std::copy_n(page.pixels.data() + size_t(y) * rowBytes, rowBytes,
                    reinterpret_cast<unsigned char *>(from.data()) + size_t(y) * size_t(fromStride));

    PixmanImage source, target;
    source.image = pixman_image_create_bits(format, page.width, page.height, from.data(), fromStride);
    target.image = pixman_image_create_bits(format, to.width, to.height, into.data(), toStride);
    if (!source.image || !target.image)
        return false;
    // Source pixels per target pixel, because pixman's transform maps target positions back to the
    // source: 930 to 827 gives about 1.12.
    const double sx = double(page.width) / to.width;
    const double sy = double(page.height) / to.height;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(source.image, &transform);
    // The kernel reaches past the borders; repeating the edge pixels keeps them from mixing with
    // transparent black.
    pixman_image_set_repeat(source.image, PIXMAN_REPEAT_PAD);
    // A reduction widens the kernel to the reduction; an enlargement keeps
    // it one source pixel wide.
    int count = 0;
    pixman_fixed_t *params = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(std::max(1.0, sx)), pixman_double_to_fixed(std::max(1.0, sy)),
        PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_LANCZOS2, PIXMAN_KERNEL_LANCZOS2, 4, 4);
    if (!params)
        return false;
    const bool filtered =
        pixman_image_set_filter(source.image, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    // pixman_image_set_filter keeps its own copy of the parameters, so these are freed whether or
    // not it succeeded.
    free(params);
    if (!filtered)
        return false;
    pixman_image_composite32(PIXMAN_OP_SRC, source.image, nullptr, target.image, 0, 0, 0, 0, 0, 0, to.width,
                             to.height);

    const size_t toRow = size_t(to.width) * size_t(page.channels);
    page.pixels.assign(toRow * size_t(to.height), 0);
    for (int y = 0; y < to.height; ++y)
        std::copy_n(reinterpret_cast<const unsigned char *>(into.data()) + size_t(y) * size_t(toStride), toRow,
                    page.pixels.data() + size_t(y) * toRow);
    page.width = to.width;
    page.height = to.height;
    return true;
}

// The corners may come in either order and are clamped to the picture. At 300 dpi, tlx 10 and brx
// 100 give 118 and 1181, a width of 1063. Equal corners short of maxX give a width of 0, which the
// caller has to expect.
Area cropArea(double tlx, double tly, double brx, double bry, double maxX, double maxY,
              int dpi, int width, int height)
{
    const auto pixels = [dpi](double mm) { return static_cast<long>(std::lround(mm * dpi / 25.4)); };
    const long left = std::clamp<long>(pixels(std::min(tlx, brx)), 0, width);
    const long top = std::clamp<long>(pixels(std::min(tly, bry)), 0, height);
    const double right_mm = std::max(tlx, brx);
    const double bottom_mm = std::max(tly, bry);
    // A selection up to the full extent takes the picture's real edge: with maxX 210 at 300 dpi, a
    // page 2490 pixels wide would otherwise lose its last 10 columns.
    const long right = right_mm >= maxX ? width : std::clamp<long>(pixels(right_mm), 0, width);
    const long bottom = bottom_mm >= maxY ? height : std::clamp<long>(pixels(bottom_mm), 0, height);
    Area area;
    area.left = static_cast<int>(left);
    area.top = static_cast<int>(top);
    area.width = static_cast<int>(std::max(0L, right - left));
    area.height = static_cast<int>(std::max(0L, bottom - top));
    return area;
}

} // namespace pelorin_sane
