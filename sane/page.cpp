#include "page.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace pelorin_sane {

namespace {

struct ErrorManager
{
    jpeg_error_mgr pub;
    jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void failDecoding(j_common_ptr cinfo)
{
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->escape, 1);
}

// Warnings (level -1) mean damaged data: stop there as for an error.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        failDecoding(cinfo);
}

int densityDpi(const jpeg_decompress_struct &cinfo)
{
    if (!cinfo.saw_JFIF_marker || cinfo.X_density == 0)
        return 0;
    if (cinfo.density_unit == 1)
        return cinfo.X_density;
    if (cinfo.density_unit == 2) // dots per centimetre
        return static_cast<int>(std::lround(cinfo.X_density * 2.54));
    return 0;
}

// Kept apart from the caller so that no C++ object lives in the frame the
// decoder's errors jump back to.
bool decodeFile(FILE *file, bool gray, Page &page, ErrorManager &errors)
{
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = failDecoding;
    errors.pub.emit_message = onMessage;
    errors.message[0] = '\0';
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);

    page.width = static_cast<int>(cinfo.output_width);
    page.height = static_cast<int>(cinfo.output_height);
    page.channels = cinfo.output_components;
    page.dpi = densityDpi(cinfo);
    const size_t stride = size_t(page.width) * size_t(page.channels);
    page.pixels.resize(stride * size_t(page.height));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[8];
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

bool decodeJpeg(const std::string &path, bool gray, Page &page, std::string &error)
{
    page = Page();
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    ErrorManager errors;
    const bool ok = decodeFile(file, gray, page, errors);
    std::fclose(file);
    if (!ok) {
        error = std::string("the picture does not decode: ") + errors.message;
        page = Page();
    }
    return ok;
}

Area cropArea(double tlx, double tly, double brx, double bry, double maxX, double maxY,
              int dpi, int width, int height)
{
    const auto pixels = [dpi](double mm) { return static_cast<long>(std::lround(mm * dpi / 25.4)); };
    const long left = std::clamp<long>(pixels(std::min(tlx, brx)), 0, width);
    const long top = std::clamp<long>(pixels(std::min(tly, bry)), 0, height);
    const double right_mm = std::max(tlx, brx);
    const double bottom_mm = std::max(tly, bry);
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
