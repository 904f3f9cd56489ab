#include "sanetest.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <jpeglib.h>

namespace sanetest {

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
    spit(dir + "/colour.jpg", slurp(demoPage(true)));
    spit(dir + "/grey.jpg", slurp(demoPage(false)));
    const std::string grey = slurp(demoPage(false));
    spit(dir + "/cut.jpg", grey.substr(0, grey.size() / 2));
    std::string text;
    if (c.attach) {
        // "unopenable" belongs on the device line.
        const bool unopenable = std::string(c.scenario) == "unopenable\n";
        text = unopenable ? "device unopenable\n" : "device\n";
        text += "scanner colour colour.jpg\nscanner grey grey.jpg\n";
        if (!unopenable)
            text += c.scenario;
    }
    spit(dir + "/scenario.txt", text);
}

void writeConfig(const std::string &dir, const std::string &extra)
{
    const std::string script = dir + "/getctrl.sh";
    spit(script, "#!/bin/bash\necho run >> \"$(dirname \"$0\")/script-runs\"\necho ready\n");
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
    cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    p.width = int(cinfo.output_width);
    p.height = int(cinfo.output_height);
    p.channels = cinfo.output_components;
    p.pixels.resize(size_t(p.width) * p.height * p.channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = p.pixels.data() + size_t(cinfo.output_scanline) * p.width * p.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return p;
}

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
    in.get();
    if (!in || (magic != "P5" && magic != "P6") || maxval != 255)
        return Picture();
    p.channels = magic == "P6" ? 3 : 1;
    p.pixels.resize(size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char *>(p.pixels.data()), std::streamsize(p.pixels.size()));
    if (!in)
        return Picture();
    return p;
}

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
