// The backend's picture decoder given arbitrary bytes as the printer's
// picture, with a resolution, a glass and a density bound from the first
// bytes: it refuses the picture, or returns a page of the channels asked
// for whose size never exceeds the glass at that resolution (with the size
// check's margin), whatever density the file claims.
#include "page.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kResolutions[] = {75, 100, 150, 200, 300, 600};
    pelorin_sane::Config config;
    config.nativeDpi = (data[0] & 1) ? 300 : 150;
    config.glassWidthMm = 40 + (data[0] >> 1) % 64;
    config.glassHeightMm = 40 + data[1] % 96;
    pelorin_sane::Fit fit;
    fit.resolution = kResolutions[(data[0] >> 7 | (data[1] >> 6) << 1) % 6];
    fit.glassWidthMm = config.glassWidthMm;
    fit.glassHeightMm = config.glassHeightMm;
    fit.nativeDpi = config.nativeDpi;
    const bool gray = data[1] & 0x20;
    const pelorin_sane::Size largest = pelorin_sane::largestPicture(config);
    const std::vector<unsigned char> picture(data + 2, data + size);

    pelorin_sane::Page page;
    std::string error;
    if (!pelorin_sane::decodeJpeg(picture, gray, page, error, &fit, &largest)) {
        if (error.empty() || !page.pixels.empty())
            std::abort();
        return 0;
    }
    // The margin, and half a percent where a density is taken as the resolution.
    const double limit = fit.resolution / 25.4 * 1.25 * 1.005;
    if (page.channels != (gray ? 1 : 3) || page.width <= 0 || page.height <= 0 ||
        page.width > fit.glassWidthMm * limit + 1 || page.height > fit.glassHeightMm * limit + 1 ||
        page.pixels.size() != size_t(page.width) * size_t(page.height) * size_t(page.channels))
        std::abort();
    return 0;
}
