// Time from a downloaded picture to the last byte a SANE front end reads:
// an A4 300-dpi colour page (2480 x 3508) handed to the backend by the
// simulated printer-scanner with every wait set to 0, then read through
// sane_read in 32 KiB blocks as scanimage does. Beside it, the backend's
// decoder alone and djpeg on the same file.
//   bench_sane_read [--runs N]
#include "backend.h"
#include "mtpsim.h"
#include "page.h"

#include <jpeglib.h>
#include <sane/saneopts.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds from an arbitrary start; use only differences.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A page of paper tone with text-like blocks, a colour area and some noise.
void writePage(const std::string &path, int width, int height)
{
    std::vector<unsigned char> row(size_t(width) * 3);
    FILE *f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // Marks the 300 as dots per inch in the file's header. It has to stand after
    // jpeg_set_defaults, which resets the density, and before jpeg_start_compress, which writes
    // the header.
    c.density_unit = 1;
    c.X_density = c.Y_density = 300;
    jpeg_start_compress(&c, TRUE);
    // A fixed seed gives the same noise, and so the same file, on every run of the program;
    // results can then be compared.
    unsigned seed = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Gives -4 to 4. The first pixel's seed is 1103527590, shifted 16838, remainder 8,
            // noise 4, so paper red 245 becomes 249. The unsigned product wraps, which is well
            // defined.
            const int noise = int((seed >> 16) % 9) - 4;
            int r = 245, g = 240, b = 228;
            // Dark bands 40 rows high alternate with paper, and every seventh cell of 25 columns
            // stays blank. Row 320 is in band 8, which is even, so column 30 is dark there and
            // column 10 is not.
            if ((y / 40) % 2 == 0 && (x / 25) % 7 != 0 && y > 300 && y < 3000)
                r = g = b = 40;
            // Comes after the text so that it covers it. At x 500, y 700 the colour is 130, 90,
            // 100 before noise.
            if (x > 400 && x < 1400 && y > 600 && y < 1400) {
                r = 30 + x % 200;
                g = 90;
                b = 200 - y % 150;
            }
            unsigned char *p = &row[size_t(x) * 3];
            // The present colours with noise stay between 36 and 249. The clamp keeps a changed
            // colour from wrapping round in the cast to a byte.
            p[0] = (unsigned char)std::clamp(r + noise, 0, 255);
            p[1] = (unsigned char)std::clamp(g + noise, 0, 255);
            p[2] = (unsigned char)std::clamp(b + noise, 0, 255);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// Needs at least one value. main makes sure of it by running once or more and adding to each list
// in every completed run.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));

    // Has to be writable: mkdtemp puts the real name in place of the X's.
    char dir[] = "/tmp/bench-sane.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string base = dir;
    const std::string page = base + "/page.jpg";
    writePage(page, 2480, 3508);
    std::ofstream(base + "/scenario.txt") << "device\nscanner colour page.jpg\nscanner grey page.jpg\n";
    std::ofstream(base + "/pelorin.conf") << "control-script /nonexistent\nupload-pause 0\nscan-wait-color 0\n"
                                            "fetch-pause 0\nrelease-pause 0\n";
    setenv("SANE_CONFIG_DIR", dir, 1);
    mkdir((base + "/tmp").c_str(), 0700);
    setenv("TMPDIR", (base + "/tmp").c_str(), 1);

    std::vector<double> backend, decode, djpeg;
    size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        mtpsim::loadScenario(base + "/scenario.txt");
        sane_pelorin_init(nullptr, nullptr);
        SANE_Handle h = nullptr;
        sane_pelorin_open("", &h);
        char colour[] = SANE_VALUE_SCAN_MODE_COLOR;
        sane_pelorin_control_option(h, 2, SANE_ACTION_SET_VALUE, colour, nullptr);
        // The clock starts before sane_start, so the simulated scan is part of the figure, while
        // init, open and the option are not.
        const double t0 = nowMs();
        if (sane_pelorin_start(h) != SANE_STATUS_GOOD) {
            std::fprintf(stderr, "scan failed\n");
            return 1;
        }
        std::vector<SANE_Byte> buffer(32768);
        SANE_Int len = 0;
        // Starts again in each run, so the printed count is that of the last run and not a sum.
        // Three bytes for each of 2480 x 3508 pixels would make 26,099,520.
        bytes = 0;
        // Any status but GOOD ends the loop, the normal end of the page included.
        while (sane_pelorin_read(h, buffer.data(), SANE_Int(buffer.size()), &len) == SANE_STATUS_GOOD)
            bytes += size_t(len);
        backend.push_back(nowMs() - t0);
        sane_pelorin_close(h);
        sane_pelorin_exit();

        // Declared inside the loop, so that each decode starts with an empty page and cannot reuse
        // the memory of the one before.
        pelorin_sane::Page decoded;
        std::string error;
        const double t1 = nowMs();
        pelorin_sane::decodeJpeg(page, false, decoded, error);
        decode.push_back(nowMs() - t1);

        // Goes through the shell, which looks for djpeg on the PATH. The time therefore includes
        // starting both, unlike the in-process decoder's.
        const std::string command = "djpeg -ppm -outfile /dev/null " + page;
        const double t2 = nowMs();
        if (std::system(command.c_str()) != 0)
            djpeg.push_back(-1);
        else
            djpeg.push_back(nowMs() - t2);
    }
    std::printf("A4 300 dpi colour page, 2480 x 3508, %zu bytes read, median of %d runs\n", bytes, runs);
    std::printf("backend, sane_start (simulated device, no waits) + sane_read to EOF: %.0f ms\n", median(backend));
    std::printf("backend decoder alone:                                              %.0f ms\n", median(decode));
    std::printf("djpeg -ppm to /dev/null (process included):                         %.0f ms\n", median(djpeg));
    // Removes the picture, the settings and the temporary directory together; the exit status
    // tells whether that worked.
    std::string cleanup = "rm -rf " + base;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
