/*
 * Builds the inputs and reads back the results for scanner tests, from fault scenarios and
 * configuration to JPEG and PNM pictures. A test passes a row of the fault table and its own
 * directory to the scenario writer, which puts the pages beside the text that refers to them.
 * Pictures travel as interleaved 8-bit samples, rows top to bottom without padding, so each
 * function finds a pixel at (y * width + x) * channels. A generated chart can be written as JPEG
 * and later serve as the reference that a delivered picture is measured against in millimetres.
 */
#include "sanetest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <jpeglib.h>

namespace sanetest {

// The table is a function-local static, so the returned reference and the text pointers in its
// rows stay valid for the whole run. NoDevice is the one row without a device and the one that
// expects SANE_STATUS_INVAL.
const std::vector<FaultCase> &faultCases()
{
    static const std::vector<FaultCase> cases = {
        {"ScannerBusy", "scanner status 0\n", true, SANE_STATUS_DEVICE_BUSY},
        {"NoDevice", "", false, SANE_STATUS_INVAL},
        {"ClaimedByAnotherProgram", "unopenable\n", true, SANE_STATUS_DEVICE_BUSY},
        {"StatusDownloadFails", "fail download 1\n", true, SANE_STATUS_IO_ERROR},
        {"OldPictureStays", "file /scan/01.jpg old page\nfail delete 1\n", true, SANE_STATUS_IO_ERROR},
        {"UploadFails", "fail upload 1\n", true, SANE_STATUS_IO_ERROR},
        {"GoneMidScan", "vanish-after-release\n", true, SANE_STATUS_IO_ERROR},
        {"PictureNeverComes", "scanner after-reopens -1\n", true, SANE_STATUS_IO_ERROR},
        {"PictureDownloadFails", "fail download 2 half-way\n", true, SANE_STATUS_IO_ERROR},
        {"PictureDoesNotDecode", "scanner grey cut.jpg\n", true, SANE_STATUS_IO_ERROR},
    };
    return cases;
}

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

} // namespace

std::string demoPage(bool colour)
{
    return std::string(PELORIN_SOURCE_DIR) + (colour ? "/testing/mtpsim/demo/colour.jpg" : "/testing/mtpsim/demo/grey.jpg");
}

void writeScenario(const std::string &dir, const FaultCase &c)
{
    // The pages are copied even for a case without a device, so the directory differs between
    // cases only in scenario.txt.
    spit(dir + "/colour.jpg", slurp(demoPage(true)));
    spit(dir + "/grey.jpg", slurp(demoPage(false)));
    const std::string grey = slurp(demoPage(false));
    // The first half of the bytes gives a picture whose data stops early; the PictureDoesNotDecode
    // row names it as its grey page.
    spit(dir + "/cut.jpg", grey.substr(0, grey.size() / 2));
    std::string text;
    if (c.attach) {
        // "unopenable" belongs on the device line.
        const bool unopenable = std::string(c.scenario) == "unopenable\n";
        text = unopenable ? "device unopenable\n" : "device\n";
        text += "scanner colour colour.jpg\nscanner grey grey.jpg\n";
        // The case's own lines follow the standard ones, so a row such as "scanner grey cut.jpg"
        // comes after the line that names grey.jpg.
        if (!unopenable)
            text += c.scenario;
    }
    spit(dir + "/scenario.txt", text);
}

void writeConfig(const std::string &dir, const std::string &extra)
{
    const std::string script = dir + "/getctrl.sh";
    // The script finds its directory from $0, so script-runs lands beside it whatever the caller's
    // working directory is. Each run appends one "run" line, which countLines can count.
    spit(script, "#!/bin/bash\necho run >> \"$(dirname \"$0\")/script-runs\"\necho ready\n");
    // The file is created without execute permission; the owner needs it to start the script by
    // its path.
    chmod(script.c_str(), 0700);
    spit(dir + "/pelorin.conf", "# short waits for tests\ncontrol-script " + script +
                                    "\nupload-pause 0\nscan-wait-gray 0.1\nscan-wait-color 0.1\n"
                                    "fetch-tries 3\nfetch-pause 0\nrelease-pause 0.05\n" + extra);
}

Picture decodeJpeg(const std::string &path, bool gray)
{
    Picture p;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return p;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // The colour space has to be set between these two calls: reading the header fills in a
    // default, and starting the decompression fixes the output format.
    cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    p.width = int(cinfo.output_width);
    p.height = int(cinfo.output_height);
    p.channels = cinfo.output_components;
    // The output size and component count are valid once decompression has started, so the buffer
    // can't be sized earlier.
    p.pixels.resize(size_t(p.width) * p.height * p.channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        // libjpeg advances output_scanline by the rows it delivers, which moves this pointer on
        // and ends the loop.
        JSAMPROW row = p.pixels.data() + size_t(cinfo.output_scanline) * p.width * p.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return p;
}

Picture chart(int width, int height, double widthMm, double heightMm)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = 3;
    p.pixels.resize(size_t(width) * height * 3);
    // Top left corners of squares with 12 mm sides. The 20 is that side plus a margin of 8: on a
    // page 210 mm wide the right squares run from 190 to 202. The last entry subtracts half a side
    // to centre its square.
    const double squares[][2] = {{8, 8}, {widthMm - 20, 8}, {8, heightMm - 20}, {widthMm - 20, heightMm - 20},
                                 {widthMm / 2 - 6, heightMm / 2 - 6}};
    for (int y = 0; y < height; ++y) {
        // Positions are taken at pixel centres, hence the half. Sampling at pixel edges would
        // shift charts of different resolutions against each other.
        const double ymm = (y + 0.5) * heightMm / height;
        for (int x = 0; x < width; ++x) {
            const double xmm = (x + 0.5) * widthMm / width;
            bool dark = false;
            for (const auto &sq : squares)
                dark |= xmm >= sq[0] && xmm < sq[0] + 12 && ymm >= sq[1] && ymm < sq[1] + 12;
            unsigned char *px = p.pixels.data() + (size_t(y) * width + x) * 3;
            // The waves stay within 38 to 218 here and in green, and 68 to 188 in blue, so the
            // casts can't overflow and the squares at 10 remain darker than their surroundings.
            px[0] = dark ? 10 : static_cast<unsigned char>(128 + 90 * std::sin(xmm / 23));
            px[1] = dark ? 10 : static_cast<unsigned char>(128 + 90 * std::cos(ymm / 31));
            px[2] = dark ? 10 : static_cast<unsigned char>(128 + 60 * std::sin((xmm + ymm) / 41));
        }
    }
    return p;
}

// Expects three samples per pixel, as chart() produces; p.channels is not consulted.
bool writeJpeg(const std::string &path, const Picture &p, int density, bool perCm)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(p.width);
    cinfo.image_height = JDIMENSION(p.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space set above, and they reset the JFIF density
    // fields, so the density has to be written after this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    cinfo.write_JFIF_header = TRUE;
    // JFIF units are 2 for dots per centimetre, 1 for dots per inch and 0 for a bare aspect ratio,
    // which is then given as 1:1.
    cinfo.density_unit = density > 0 ? (perCm ? 2 : 1) : 0;
    cinfo.X_density = UINT16(density > 0 ? density : 1);
    cinfo.Y_density = UINT16(density > 0 ? density : 1);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(p.pixels.data()) + size_t(cinfo.next_scanline) * p.width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Buffered data may reach the disk only at the close, so its result decides whether the write
    // succeeded.
    return std::fclose(f) == 0;
}

double meanDifference(const Picture &got, int dpi, double leftMm, double topMm, const Picture &reference,
                      double refXDpi, double refYDpi)
{
    // Pictures that can't be compared score 255, the largest difference possible for 8-bit
    // samples, so a test with an upper limit below that fails.
    if (got.width <= 0 || got.height <= 0 || got.channels != reference.channels)
        return 255;
    double sum = 0;
    for (int y = 0; y < got.height; ++y) {
        // Goes from the delivered pixel's centre to millimetres, then to a reference row. At 100
        // dpi from the top edge, row 0 lies at 0.127 mm, which at 300 dpi is 1.5 and so row 1, the
        // middle of the three it covers.
        const double ymm = topMm + (y + 0.5) * 25.4 / dpi;
        // Rounding or a slightly larger delivered area can point past the reference; the clamp
        // then uses its edge row.
        const int ry = std::clamp(int(ymm * refYDpi / 25.4), 0, reference.height - 1);
        for (int x = 0; x < got.width; ++x) {
            const double xmm = leftMm + (x + 0.5) * 25.4 / dpi;
            const int rx = std::clamp(int(xmm * refXDpi / 25.4), 0, reference.width - 1);
            const unsigned char *a = got.pixels.data() + (size_t(y) * got.width + x) * got.channels;
            const unsigned char *b = reference.pixels.data() + (size_t(ry) * reference.width + rx) * got.channels;
            for (int c = 0; c < got.channels; ++c)
                sum += std::abs(int(a[c]) - int(b[c]));
        }
    }
    return sum / (double(got.width) * got.height * got.channels);
}

// The rectangle must lie inside the picture, since the offsets are used without a bounds check.
// The result has width * height * channels bytes with no row gaps.
std::vector<unsigned char> cut(const Picture &p, int left, int top, int width, int height)
{
    std::vector<unsigned char> out;
    for (int y = top; y < top + height; ++y) {
        const auto *row = p.pixels.data() + (size_t(y) * p.width + left) * p.channels;
        out.insert(out.end(), row, row + size_t(width) * p.channels);
    }
    return out;
}

Picture readPnm(const std::string &path)
{
    Picture p;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic;
    // Comment lines may follow the magic number.
    while (in >> std::ws && in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
    }
    in >> p.width >> p.height >> maxval;
    // Exactly one whitespace byte separates the header from the samples. Skipping whitespace
    // freely here would swallow samples that happen to have such values.
    in.get();
    // A maximum of 255 means one byte per sample, the layout the read below relies on.
    if (!in || (magic != "P5" && magic != "P6") || maxval != 255)
        return Picture();
    p.channels = magic == "P6" ? 3 : 1;
    p.pixels.resize(size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char *>(p.pixels.data()), std::streamsize(p.pixels.size()));
    // A file shorter than its header promises counts as unreadable, so no half-filled picture is
    // returned.
    if (!in)
        return Picture();
    return p;
}

// Names come in the order readdir gives, which is not sorted. A directory that can't be opened
// gives an empty list.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string readText(const std::string &path)
{
    return slurp(path);
}

// A line counts once however often it contains the word, and the word may be part of a longer one.
int countLines(const std::string &text, const std::string &word)
{
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        n += line.find(word) != std::string::npos;
    return n;
}

} // namespace sanetest
