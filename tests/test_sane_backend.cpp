// The SANE backend's own logic in-process, on the simulated printer-scanner:
// options, parameters, whole scans, cancelling, the fault statuses, and the
// pieces beneath (configuration, status rule, crop). Also runs under the
// sanitizers.
#include "backend.h"
#include "config.h"
#include "devicelock.h"
#include "log.h"
#include "mtpsim.h"
#include "page.h"
#include "sanetest.h"
#include "scanprotocol.h"

#include <sane/saneopts.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace sanetest;

class SaneBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString();
        ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0700), 0);
        const char *given = getenv("TMPDIR");
        programTmp = given ? given : "";
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
        writeConfig(dir);
        mtpsim::reset();
    }
    void TearDown() override
    {
        if (handle)
            sane_pelorin_close(handle);
        sane_pelorin_exit();
        if (programTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", programTmp.c_str(), 1);
        unsetenv("SANE_CONFIG_DIR");
        mtpsim::reset();
    }
    std::string programTmp;

    // The printer with the demo pages, or with the given page for both modes.
    void attachPrinter(const std::string &extraScenario = std::string(), const std::string &page = std::string())
    {
        FaultCase c{"printer", extraScenario.c_str(), true, SANE_STATUS_GOOD};
        writeScenario(dir, c);
        if (!page.empty()) {
            const std::string bytes = readText(page);
            for (const char *name : {"/colour.jpg", "/grey.jpg"}) {
                FILE *f = std::fopen((dir + name).c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        ASSERT_TRUE(mtpsim::loadScenario(dir + "/scenario.txt"));
    }

    void openFirst()
    {
        ASSERT_EQ(sane_pelorin_init(nullptr, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_pelorin_open("", &handle), SANE_STATUS_GOOD);
    }

    SANE_Status set(SANE_Int option, void *value, SANE_Int *info = nullptr)
    {
        return sane_pelorin_control_option(handle, option, SANE_ACTION_SET_VALUE, value, info);
    }
    SANE_Int optionNamed(const char *name)
    {
        for (SANE_Int i = 0;; ++i) {
            const SANE_Option_Descriptor *d = sane_pelorin_get_option_descriptor(handle, i);
            if (!d)
                return -1;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
    }
    SANE_Status setMode(const char *mode)
    {
        char value[32];
        std::snprintf(value, sizeof value, "%s", mode);
        return set(optionNamed(SANE_NAME_SCAN_MODE), value);
    }
    SANE_Status setMm(const char *name, double mm, SANE_Int *info = nullptr)
    {
        SANE_Fixed value = SANE_FIX(mm);
        return set(optionNamed(name), &value, info);
    }
    SANE_Status setResolution(SANE_Int dpi, SANE_Int *info = nullptr)
    {
        return set(optionNamed(SANE_NAME_SCAN_RESOLUTION), &dpi, info);
    }
    SANE_Status setArea(double tlx, double tly, double brx, double bry)
    {
        for (const auto &[name, mm] : {std::pair{SANE_NAME_SCAN_TL_X, tlx}, std::pair{SANE_NAME_SCAN_TL_Y, tly},
                                       std::pair{SANE_NAME_SCAN_BR_X, brx}, std::pair{SANE_NAME_SCAN_BR_Y, bry}}) {
            const SANE_Status st = setMm(name, mm);
            if (st != SANE_STATUS_GOOD)
                return st;
        }
        return SANE_STATUS_GOOD;
    }

    // Reads the frame to its end in chunks of the given size. A read with
    // nothing (no data yet) is followed by the next, as front ends do.
    SANE_Status readAll(std::vector<unsigned char> &data, SANE_Int chunk = 32768)
    {
        std::vector<SANE_Byte> buffer(static_cast<size_t>(chunk));
        for (;;) {
            SANE_Int len = -1;
            const SANE_Status st = sane_pelorin_read(handle, buffer.data(), chunk, &len);
            if (st != SANE_STATUS_GOOD) {
                EXPECT_EQ(len, 0);
                return st;
            }
            EXPECT_GE(len, 0);
            data.insert(data.end(), buffer.begin(), buffer.begin() + len);
        }
    }

    int opens() { return countNamed("Get_Folder_List"); }
    int releases() { return countNamed("Release_Device"); }
    int countNamed(const char *name)
    {
        int n = 0;
        for (const std::string &c : mtpsim::callNames())
            n += c == name;
        return n;
    }

    QTemporaryDir tmp;
    std::string dir;
    SANE_Handle handle = nullptr;
};

TEST_F(SaneBackend, OptionsUseTheWellKnownNames)
{
    attachPrinter();
    openFirst();
    const SANE_Option_Descriptor *count = sane_pelorin_get_option_descriptor(handle, 0);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->type, SANE_TYPE_INT);
    EXPECT_EQ(count->cap, SANE_CAP_SOFT_DETECT);
    SANE_Int n = 0;
    ASSERT_EQ(sane_pelorin_control_option(handle, 0, SANE_ACTION_GET_VALUE, &n, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_pelorin_get_option_descriptor(handle, n), nullptr);
    EXPECT_NE(sane_pelorin_get_option_descriptor(handle, n - 1), nullptr);

    struct Row
    {
        const char *name;
        SANE_Value_Type type;
        SANE_Unit unit;
        bool settable;
    };
    const Row rows[] = {
        {SANE_NAME_SCAN_MODE, SANE_TYPE_STRING, SANE_UNIT_NONE, true},
        {SANE_NAME_SCAN_SOURCE, SANE_TYPE_STRING, SANE_UNIT_NONE, true},
        {SANE_NAME_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, true},
        {SANE_NAME_SCAN_TL_X, SANE_TYPE_FIXED, SANE_UNIT_MM, true},
        {SANE_NAME_SCAN_TL_Y, SANE_TYPE_FIXED, SANE_UNIT_MM, true},
        {SANE_NAME_SCAN_BR_X, SANE_TYPE_FIXED, SANE_UNIT_MM, true},
        {SANE_NAME_SCAN_BR_Y, SANE_TYPE_FIXED, SANE_UNIT_MM, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SANE_Int i = optionNamed(row.name);
        ASSERT_GT(i, 0);
        const SANE_Option_Descriptor *d = sane_pelorin_get_option_descriptor(handle, i);
        EXPECT_EQ(d->type, row.type);
        EXPECT_EQ(d->unit, row.unit);
        EXPECT_EQ(SANE_OPTION_IS_SETTABLE(d->cap), row.settable);
        EXPECT_TRUE(d->cap & SANE_CAP_SOFT_DETECT);
    }
    // A flatbed and nothing else, so that no front end offers a feeder.
    const SANE_Option_Descriptor *source = sane_pelorin_get_option_descriptor(handle, optionNamed(SANE_NAME_SCAN_SOURCE));
    ASSERT_EQ(source->constraint_type, SANE_CONSTRAINT_STRING_LIST);
    EXPECT_STREQ(source->constraint.string_list[0], "Flatbed");
    EXPECT_EQ(source->constraint.string_list[1], nullptr);
    char text[32] = "";
    ASSERT_EQ(sane_pelorin_control_option(handle, optionNamed(SANE_NAME_SCAN_SOURCE), SANE_ACTION_GET_VALUE, text,
                                          nullptr),
              SANE_STATUS_GOOD);
    EXPECT_STREQ(text, "Flatbed");
    std::snprintf(text, sizeof text, "Automatic Document Feeder");
    EXPECT_EQ(set(optionNamed(SANE_NAME_SCAN_SOURCE), text), SANE_STATUS_INVAL);

    // The usual resolutions up to the printer's own 300 dpi, that one first.
    const SANE_Option_Descriptor *resolution =
        sane_pelorin_get_option_descriptor(handle, optionNamed(SANE_NAME_SCAN_RESOLUTION));
    ASSERT_EQ(resolution->constraint_type, SANE_CONSTRAINT_WORD_LIST);
    const SANE_Word *list = resolution->constraint.word_list;
    EXPECT_EQ(std::vector<SANE_Word>(list + 1, list + 1 + list[0]), (std::vector<SANE_Word>{75, 100, 150, 200, 300}));
    SANE_Int dpi = 0;
    EXPECT_EQ(sane_pelorin_control_option(handle, optionNamed(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_GET_VALUE,
                                          &dpi, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_EQ(dpi, 300);
    struct Wanted
    {
        SANE_Int wanted, kept;
        bool inexact;
    };
    for (const Wanted &w : {Wanted{150, 150, false}, Wanted{600, 300, true}, Wanted{120, 100, true},
                            Wanted{10, 75, true}, Wanted{75, 75, false}}) {
        SANE_Int info = 0;
        dpi = w.wanted;
        EXPECT_EQ(setResolution(dpi, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(bool(info & SANE_INFO_INEXACT), w.inexact) << w.wanted;
        EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
        sane_pelorin_control_option(handle, optionNamed(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_GET_VALUE, &dpi,
                                    nullptr);
        EXPECT_EQ(dpi, w.kept) << w.wanted;
    }
    // The I/O mode and the select fd belong to a started scan.
    EXPECT_EQ(sane_pelorin_set_io_mode(handle, SANE_TRUE), SANE_STATUS_INVAL);
    SANE_Int fd = -1;
    EXPECT_EQ(sane_pelorin_get_select_fd(handle, &fd), SANE_STATUS_INVAL);
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_pelorin_set_io_mode(handle, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_pelorin_set_io_mode(handle, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_pelorin_get_select_fd(handle, &fd), SANE_STATUS_GOOD);
    EXPECT_GE(fd, 0);
    sane_pelorin_cancel(handle);
    SANE_Byte byte;
    SANE_Int len = -1;
    EXPECT_EQ(sane_pelorin_read(handle, &byte, 1, &len), SANE_STATUS_CANCELLED);
}

TEST_F(SaneBackend, SettingOptions)
{
    attachPrinter();
    openFirst();
    EXPECT_EQ(setMode(SANE_VALUE_SCAN_MODE_LINEART), SANE_STATUS_INVAL);
    SANE_Int info = 0;
    char colour[] = SANE_VALUE_SCAN_MODE_COLOR;
    EXPECT_EQ(set(optionNamed(SANE_NAME_SCAN_MODE), colour, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);

    struct Row
    {
        const char *name;
        double wanted, kept;
        bool inexact;
    };
    const Row rows[] = {
        {SANE_NAME_SCAN_TL_X, 10.5, 10.5, false},
        {SANE_NAME_SCAN_TL_X, 400, 210, true}, // the A4 glass
        {SANE_NAME_SCAN_BR_Y, -3, 0, true},
        {SANE_NAME_SCAN_BR_Y, 297, 297, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.wanted));
        info = 0;
        ASSERT_EQ(setMm(row.name, row.wanted, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(bool(info & SANE_INFO_INEXACT), row.inexact);
        EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
        SANE_Fixed got = 0;
        sane_pelorin_control_option(handle, optionNamed(row.name), SANE_ACTION_GET_VALUE, &got, nullptr);
        EXPECT_NEAR(SANE_UNFIX(got), row.kept, 0.001);
    }
}

TEST_F(SaneBackend, ParametersBeforeTheScanAreAnEstimate)
{
    attachPrinter();
    openFirst();
    SANE_Parameters p;
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_GRAY);
    EXPECT_EQ(p.depth, 8);
    EXPECT_TRUE(p.last_frame);
    // The whole glass at the printer's own density.
    EXPECT_EQ(p.pixels_per_line, 2480);
    EXPECT_EQ(p.lines, 3508);
    EXPECT_EQ(p.bytes_per_line, p.pixels_per_line);
    ASSERT_EQ(setResolution(150), SANE_STATUS_GOOD);
    ASSERT_EQ(setArea(10, 20, 30, 297), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, std::lround(30 * 150 / 25.4) - std::lround(10 * 150 / 25.4));
    EXPECT_EQ(p.lines, 1754 - std::lround(20 * 150 / 25.4));
    ASSERT_EQ(setMode(SANE_VALUE_SCAN_MODE_COLOR), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_RGB);
    EXPECT_EQ(p.bytes_per_line, 3 * p.pixels_per_line);
}

TEST_F(SaneBackend, ScansStreamTheDevicesPage)
{
    struct Row
    {
        bool colour;
        double tlx, tly, brx, bry; // mm; a br at its maximum means the page edge
    };
    const Row rows[] = {
        {false, 0, 0, 210, 297},
        {true, 0, 0, 210, 297},
        {true, 10, 20, 25, 45},
        {false, 25, 45, 10, 20}, // edges given the other way round
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.colour ? "colour " : "grey ") + std::to_string(row.tlx) + "," +
                     std::to_string(row.tly) + " " + std::to_string(row.brx) + "," + std::to_string(row.bry));
        mtpsim::reset();
        std::remove((dir + "/script-runs").c_str());
        attachPrinter("file /scan/scanStart.txt 999\nfile /scan/01.jpg last week's page\n");
        openFirst();
        ASSERT_EQ(setMode(row.colour ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
        ASSERT_EQ(setResolution(150), SANE_STATUS_GOOD);
        ASSERT_EQ(setArea(row.tlx, row.tly, row.brx, row.bry), SANE_STATUS_GOOD);

        // Under the widest umask the library's own mode would show as
        // rwxr-----; the reader downloads while the page is read.
        const mode_t oldMask = umask(0);
        const SANE_Status started = sane_pelorin_start(handle);
        ASSERT_EQ(started, SANE_STATUS_GOOD);
        const Picture page = decodeJpeg(demoPage(row.colour), !row.colour);
        ASSERT_EQ(page.width, 420);
        ASSERT_EQ(page.height, 594);
        // The demo pages carry no density: they cover the A4 glass, 1240 x
        // 1754 pixels at 150 dpi.
        const auto px = [](double mm) { return int(std::lround(mm * 150 / 25.4)); };
        const int left = px(std::min(row.tlx, row.brx));
        const int top = px(std::min(row.tly, row.bry));
        const int right = std::max(row.tlx, row.brx) >= 210 ? 1240 : px(std::max(row.tlx, row.brx));
        const int bottom = std::max(row.tly, row.bry) >= 297 ? 1754 : px(std::max(row.tly, row.bry));

        SANE_Parameters p;
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.format, row.colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
        EXPECT_EQ(p.pixels_per_line, right - left);
        EXPECT_EQ(p.lines, bottom - top);
        EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * (row.colour ? 3 : 1));

        Picture got;
        got.width = p.pixels_per_line;
        got.height = p.lines;
        got.channels = row.colour ? 3 : 1;
        EXPECT_EQ(readAll(got.pixels, 1000), SANE_STATUS_EOF);
        umask(oldMask);
        ASSERT_EQ(got.pixels.size(), size_t(p.bytes_per_line) * size_t(p.lines));
        EXPECT_LT(meanDifference(got, 150, left * 25.4 / 150, top * 25.4 / 150, page, 420 / (210 / 25.4),
                                 594 / (297 / 25.4)),
                  6)
            << "the streamed page differs";
        // The status file and the picture were written into private files.
        const std::vector<mtpsim::LocalFile> written = mtpsim::downloadsWritten();
        EXPECT_EQ(written.size(), 2u);
        for (const mtpsim::LocalFile &f : written)
            EXPECT_EQ(f.mode, 0600u) << f.path;
        SANE_Int len = -1;
        SANE_Byte byte;
        EXPECT_EQ(sane_pelorin_read(handle, &byte, 1, &len), SANE_STATUS_EOF);
        sane_pelorin_cancel(handle);

        // What the device saw, and what is left behind.
        const std::vector<mtpsim::Object> objects = mtpsim::objects(0);
        for (const mtpsim::Object &o : objects)
            EXPECT_NE(o.data, "last week's page") << "the old picture must go before the scan";
        EXPECT_EQ(mtpsim::scansStarted(0), 1);
        EXPECT_EQ(opens(), releases());
        EXPECT_EQ(countLines(readText(dir + "/script-runs"), "run"), opens())
            << "the control script runs before every opening";
        EXPECT_TRUE(entries(dir + "/tmp").empty());
        sane_pelorin_close(handle);
        handle = nullptr;
        sane_pelorin_exit();
    }
}

// Pages of an A4 printer-scanner at two pixel sizes, with and without their
// density in the file, written once for every row.
struct Fixture
{
    const char *name;
    int width, height; // pixels
    int dpi;           // in the file; 0: none, the page covers the glass
    // A density no page of this printer can have (a page metres wide, or
    // denser than the printer scans): the page covers the glass all the same.
    bool lies = false;
    int trueDpi() const { return lies ? 0 : dpi; }
};
const Fixture kFixtures[] = {
    {"a4-300-density", 2480, 3508, 300},
    {"a4-300-plain", 2480, 3508, 0},
    {"a4-150-density", 1240, 1754, 150},
    {"a4-150-plain", 1240, 1754, 0},
    {"a5-300-density", 1748, 2480, 300}, // smaller than the glass
    {"a4-300-says-5", 2480, 3508, 5, true},
    {"a4-300-says-72", 2480, 3508, 72, true},
    {"a4-150-says-600", 1240, 1754, 600, true},
};

const std::string &fixtureDir()
{
    static QTemporaryDir keep;
    static const std::string dir = [] {
        const std::string d = keep.path().toStdString();
        for (const Fixture &f : kFixtures) {
            const double widthMm = f.trueDpi() ? f.width * 25.4 / f.dpi : 210;
            const double heightMm = f.trueDpi() ? f.height * 25.4 / f.dpi : 297;
            writeJpeg(d + "/" + f.name + ".jpg", chart(f.width, f.height, widthMm, heightMm), f.dpi);
        }
        return d;
    }();
    return dir;
}

TEST_F(SaneBackend, PagesComeAtTheirTrueSize)
{
    struct Row
    {
        const char *fixture;
        int resolution;
        bool colour;
        double tlx, tly, brx, bry; // mm
        bool samePixels;           // the file's own pixels, unfiltered
    };
    const Row rows[] = {
        {"a4-300-density", 300, true, 0, 0, 210, 297, true},
        {"a4-300-plain", 300, false, 0, 0, 210, 297, true},
        {"a4-150-density", 150, true, 0, 0, 210, 297, true},
        {"a4-150-plain", 150, true, 0, 0, 210, 297, true},
        {"a4-300-density", 150, true, 0, 0, 210, 297, false},
        {"a4-300-plain", 150, false, 0, 0, 210, 297, false},
        {"a4-150-density", 300, true, 0, 0, 210, 297, false},
        {"a4-150-plain", 300, false, 0, 0, 210, 297, false},
        {"a4-300-density", 100, true, 0, 0, 210, 297, false}, // libjpeg's 3/8, then the filter
        {"a5-300-density", 150, true, 0, 0, 210, 297, false},
        // An area at each edge of the glass.
        {"a4-300-density", 150, true, 0, 100, 25, 140, false},
        {"a4-300-plain", 300, true, 190, 120, 210, 160, true},
        {"a4-150-density", 300, false, 50, 0, 90, 30, false},
        {"a4-150-plain", 150, true, 60, 270, 110, 297, true},
        // A lying density is ignored: without it the page would be metres
        // across (or a few pixels) and the front end's frame all white.
        {"a4-300-says-5", 300, false, 0, 0, 210, 297, true},
        {"a4-300-says-72", 300, true, 0, 0, 210, 297, true},
        {"a4-300-says-72", 150, false, 20, 30, 120, 200, false},
        {"a4-150-says-600", 150, true, 0, 0, 210, 297, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + " at " + std::to_string(row.resolution) + " dpi, " +
                     std::to_string(row.tlx) + "," + std::to_string(row.tly) + " " + std::to_string(row.brx) + "," +
                     std::to_string(row.bry));
        const Fixture &f = *std::find_if(std::begin(kFixtures), std::end(kFixtures),
                                         [&](const Fixture &x) { return std::string(x.name) == row.fixture; });
        const std::string file = fixtureDir() + "/" + f.name + ".jpg";
        mtpsim::reset();
        attachPrinter(std::string(), file);
        openFirst();
        ASSERT_EQ(setMode(row.colour ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
        ASSERT_EQ(setResolution(row.resolution), SANE_STATUS_GOOD);
        ASSERT_EQ(setArea(row.tlx, row.tly, row.brx, row.bry), SANE_STATUS_GOOD);

        // The page's size in mm: its density's, else the glass.
        const double xDpi = f.trueDpi() ? f.dpi : f.width / (210 / 25.4);
        const double yDpi = f.trueDpi() ? f.dpi : f.height / (297 / 25.4);
        const auto px = [&](double mm) { return int(std::lround(mm * row.resolution / 25.4)); };
        const int pageWidth = int(std::lround(f.width * row.resolution / xDpi));
        const int pageHeight = int(std::lround(f.height * row.resolution / yDpi));
        // The frame is the area on the glass, promised at the start: where
        // the page does not reach, the glass shows white.
        const int left = px(row.tlx), top = px(row.tly);
        const int right = px(row.brx), bottom = px(row.bry);
        const int coveredWidth = std::max(0, std::min(right, pageWidth) - left);
        const int coveredHeight = std::max(0, std::min(bottom, pageHeight) - top);

        // Before the scan: the area on the glass.
        SANE_Parameters p;
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.pixels_per_line, px(row.brx) - left);
        EXPECT_EQ(p.lines, px(row.bry) - top);

        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.pixels_per_line, right - left);
        EXPECT_EQ(p.lines, bottom - top);
        Picture got;
        got.width = p.pixels_per_line;
        got.height = p.lines;
        got.channels = row.colour ? 3 : 1;
        EXPECT_EQ(readAll(got.pixels), SANE_STATUS_EOF);
        ASSERT_EQ(got.pixels.size(), size_t(p.bytes_per_line) * size_t(p.lines));

        const Picture page = decodeJpeg(file, !row.colour);
        if (row.samePixels) {
            EXPECT_TRUE(got.pixels == cut(page, left, top, got.width, got.height)) << "the file's pixels differ";
        }
        // Where each pixel lies on the glass, it shows what the page has there.
        Picture onPage = got;
        onPage.width = coveredWidth;
        onPage.height = coveredHeight;
        onPage.pixels = cut(got, 0, 0, coveredWidth, coveredHeight);
        const double difference = meanDifference(onPage, row.resolution, left * 25.4 / row.resolution,
                                                 top * 25.4 / row.resolution, page, xDpi, yDpi);
        EXPECT_LT(difference, 4) << "the page is not where it belongs";
        size_t notWhite = 0;
        for (int y = 0; y < got.height; ++y)
            for (int x = 0; x < got.width; ++x)
                if (x >= coveredWidth || y >= coveredHeight)
                    for (int c = 0; c < got.channels; ++c)
                        notWhite += got.pixels[(size_t(y) * got.width + x) * got.channels + c] != 0xFF;
        EXPECT_EQ(notWhite, 0u) << "the glass beyond the page is not white";
        sane_pelorin_cancel(handle);
        sane_pelorin_close(handle);
        handle = nullptr;
        sane_pelorin_exit();
    }
}

TEST_F(SaneBackend, AnEmptyAreaIsRefusedBeforeThePrinterIsTouched)
{
    struct Row
    {
        double tlx, tly, brx, bry;
    };
    for (const Row &row : {Row{50, 20, 50, 80}, Row{10, 100, 60, 100}, Row{210, 0, 210, 297},
                           Row{0, 297, 210, 297}}) {
        mtpsim::reset();
        attachPrinter();
        openFirst();
        ASSERT_EQ(setArea(row.tlx, row.tly, row.brx, row.bry), SANE_STATUS_GOOD);
        EXPECT_EQ(sane_pelorin_start(handle), SANE_STATUS_INVAL);
        EXPECT_EQ(opens(), 0) << "the printer was opened";
        EXPECT_EQ(mtpsim::scansStarted(0), 0);
        EXPECT_TRUE(entries(dir + "/tmp").empty());
        sane_pelorin_close(handle);
        handle = nullptr;
        sane_pelorin_exit();
    }
}

TEST_F(SaneBackend, TheGlassComesFromTheConfiguration)
{
    writeConfig(dir, "glass-size 216 356\nnative-resolution 200\n");
    attachPrinter();
    openFirst();
    const SANE_Option_Descriptor *brx = sane_pelorin_get_option_descriptor(handle, optionNamed(SANE_NAME_SCAN_BR_X));
    const SANE_Option_Descriptor *bry = sane_pelorin_get_option_descriptor(handle, optionNamed(SANE_NAME_SCAN_BR_Y));
    EXPECT_NEAR(SANE_UNFIX(brx->constraint.range->max), 216, 0.001);
    EXPECT_NEAR(SANE_UNFIX(bry->constraint.range->max), 356, 0.001);
    const SANE_Word *list =
        sane_pelorin_get_option_descriptor(handle, optionNamed(SANE_NAME_SCAN_RESOLUTION))->constraint.word_list;
    EXPECT_EQ(std::vector<SANE_Word>(list + 1, list + 1 + list[0]), (std::vector<SANE_Word>{75, 100, 150, 200}));
    SANE_Parameters p;
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, std::lround(216 * 200 / 25.4));
    EXPECT_EQ(p.lines, std::lround(356 * 200 / 25.4));
    // The demo page (no density) fills this glass too.
    ASSERT_EQ(setResolution(100), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, std::lround(216 * 100 / 25.4));
    EXPECT_EQ(p.lines, std::lround(356 * 100 / 25.4));
}

TEST_F(SaneBackend, CancelFromAnotherThreadEndsAWaitingScan)
{
    writeConfig(dir, "scan-wait-gray 30\n");
    attachPrinter();
    openFirst();
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        // Once the private folder exists the scan is under way.
        while (entries(dir + "/tmp").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        started = true;
        cancelledAt = std::chrono::steady_clock::now();
        sane_pelorin_cancel(handle);
    });
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    SANE_Int len = -1;
    SANE_Byte byte;
    const SANE_Status st = sane_pelorin_read(handle, &byte, 1, &len);
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    canceller.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(st, SANE_STATUS_CANCELLED);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 500);
    EXPECT_TRUE(entries(dir + "/tmp").empty());
    EXPECT_EQ(sane_pelorin_read(handle, &byte, 1, &len), SANE_STATUS_CANCELLED);
    sane_pelorin_close(handle);
    handle = nullptr;
    EXPECT_EQ(opens(), releases());
}

// ---------------------------------------------------------------- front ends' ways of cancelling

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

long msSince(SteadyClock::time_point t)
{
    return long(std::chrono::duration_cast<Ms>(SteadyClock::now() - t).count());
}

// Where a scan is when the cancel comes. Each is recognised by what the
// backend says at that point (its debug messages reach the test through a
// listener, in the scan's own thread).
enum class Moment { BeforeUpload, UploadWait, ScanWait, FetchPause, ReleasePause, Download, Reading };

struct MomentInfo
{
    const char *name;
    const char *message; // the start of the backend's message; null: the front end's own moment
    const char *longWait; // the pelorin.conf line that makes this wait long
    bool holdsScan;       // the scan waits in the listener until the cancel is done
};

MomentInfo momentInfo(Moment m)
{
    switch (m) {
    case Moment::BeforeUpload: return {"BeforeUpload", "sending scanStart.txt", "", true};
    case Moment::UploadWait: return {"UploadWait", "waiting 30.0 s after the upload", "upload-pause 30\n", false};
    case Moment::ScanWait: return {"ScanWait", "waiting 30.0 s for the printer", "scan-wait-gray 30\n", false};
    case Moment::FetchPause:
        return {"FetchPause", "waiting 30.0 s before the next look", "fetch-pause 30\n", false};
    case Moment::ReleasePause:
        return {"ReleasePause", "waiting 30.0 s with the device released", "release-pause 30\n", false};
    case Moment::Download: return {"Download", "receiving 01.jpg", "", true};
    case Moment::Reading: return {"Reading", nullptr, "", false};
    }
    return {};
}

// What the listener saw; the listener is a plain function, so this is shared.
struct Probe
{
    std::mutex mutex;
    std::condition_variable changed;
    std::string message;
    bool holds = false;
    bool heard = false;
    pid_t thread = 0;
    bool cancelDone = false;

    void arm(const MomentInfo &m)
    {
        std::lock_guard<std::mutex> hold(mutex);
        message = m.message ? m.message : "";
        holds = m.holdsScan;
        heard = false;
        cancelDone = false;
        thread = 0;
    }
    void disarm()
    {
        std::lock_guard<std::mutex> hold(mutex);
        message.clear();
        cancelDone = true;
        changed.notify_all();
    }
    // The scan's thread, in the listener.
    void hear(const char *text)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (message.empty() || heard || std::strncmp(text, message.c_str(), message.size()) != 0)
            return;
        heard = true;
        thread = pid_t(syscall(SYS_gettid));
        changed.notify_all();
        if (holds)
            changed.wait(hold, [this] { return cancelDone; });
    }
    bool waitHeard(int ms)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, Ms(ms), [this] { return heard; });
    }
    void done()
    {
        std::lock_guard<std::mutex> hold(mutex);
        cancelDone = true;
        changed.notify_all();
    }
};
Probe probe;
void listen(const char *text)
{
    probe.hear(text);
}

// True once the thread sleeps in poll(): a wait that a cancel must cut short.
bool sleepsInPoll(pid_t tid)
{
    const auto until = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < until) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        if (in >> number && (number == SYS_poll || number == SYS_ppoll))
            return true;
        std::this_thread::sleep_for(Ms(2));
    }
    return false;
}

// The front ends' ways of calling (as seen in Debian 12's versions).
enum class Caller {
    SelectLoop,    // XSane: non-blocking reads from its main loop, Cancel from that loop
    Worker,        // simple-scan, gscan2pdf: blocking calls in a worker, Cancel from the GUI thread
    SignalHandler, // scanimage: blocking calls, Cancel from its SIGINT handler
};

const char *name(Caller c)
{
    switch (c) {
    case Caller::SelectLoop: return "SelectLoop";
    case Caller::Worker: return "Worker";
    case Caller::SignalHandler: return "SignalHandler";
    }
    return "";
}

struct CancelCase
{
    Caller caller;
    Moment moment;
};

void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << name(c.caller) << "/" << momentInfo(c.moment).name;
}

std::vector<CancelCase> cancelCases()
{
    std::vector<CancelCase> cases;
    for (Caller c : {Caller::SelectLoop, Caller::Worker, Caller::SignalHandler})
        for (Moment m : {Moment::BeforeUpload, Moment::UploadWait, Moment::ScanWait, Moment::FetchPause,
                         Moment::ReleasePause, Moment::Download, Moment::Reading})
            cases.push_back({c, m});
    return cases;
}

std::atomic<SANE_Handle> signalledHandle{nullptr};
std::atomic<bool> handlerRan{false};
void onSignal(int)
{
    sane_pelorin_cancel(signalledHandle.load());
    handlerRan = true;
}

// Waits for a flag another thread sets; a test that never sees it fails
// rather than hangs.
void waitUntil(const std::atomic<bool> &flag)
{
    const auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (!flag && SteadyClock::now() < until)
        std::this_thread::sleep_for(Ms(1));
    EXPECT_TRUE(flag) << "waited 20 s in vain";
}

class SaneBackendCancel : public SaneBackend, public ::testing::WithParamInterface<CancelCase>
{
protected:
    void TearDown() override
    {
        probe.disarm();
        pelorin_sane::setDebugListener(nullptr);
        SaneBackend::TearDown();
    }

    // The printer's lock is free once another holder can take it.
    bool lockFreeWithin(int ms)
    {
        const auto until = SteadyClock::now() + Ms(ms);
        do {
            devicelock::DeviceLock other;
            if (other.take(bus, devnum) == devicelock::Outcome::Taken)
                return true;
            std::this_thread::sleep_for(Ms(5));
        } while (SteadyClock::now() < until);
        return false;
    }
    bool filesGoneWithin(int ms)
    {
        const auto until = SteadyClock::now() + Ms(ms);
        while (!entries(dir + "/tmp").empty()) {
            if (SteadyClock::now() >= until)
                return false;
            std::this_thread::sleep_for(Ms(5));
        }
        return true;
    }

    unsigned bus = 0, devnum = 0;
};

// Every front end's way of cancelling, at every moment of a scan: the call
// in progress ends with CANCELLED, the printer (its lock) and the work files
// are free within 0.5 s, and the next scan works.
TEST_P(SaneBackendCancel, EndsTheScanAndFreesThePrinter)
{
    const CancelCase c = GetParam();
    const MomentInfo moment = momentInfo(c.moment);
    writeConfig(dir, moment.longWait);
    attachPrinter();
    openFirst();
    const SANE_Device **list = nullptr;
    ASSERT_EQ(sane_pelorin_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_TRUE(list[0]);
    ASSERT_EQ(std::sscanf(list[0]->name, "%u:%u", &bus, &devnum), 2);
    if (c.caller == Caller::SelectLoop) {
        // XSane takes the frame's size right after sane_start: an area that
        // ends inside the glass is known before the page comes.
        ASSERT_EQ(setMm(SANE_NAME_SCAN_BR_X, 30), SANE_STATUS_GOOD);
        ASSERT_EQ(setMm(SANE_NAME_SCAN_BR_Y, 40), SANE_STATUS_GOOD);
    }
    probe.arm(moment);
    pelorin_sane::setDebugListener(listen);

    std::atomic<long> bytesRead{0};
    SANE_Status final = SANE_STATUS_GOOD;
    long startMs = -1;
    SteadyClock::time_point cancelledAt;
    std::atomic<bool> cancelled{false};

    // The front end's calls, blocking, as scanimage and the workers make them.
    auto blockingScan = [&] {
        const auto t0 = SteadyClock::now();
        SANE_Status st = sane_pelorin_start(handle);
        startMs = msSince(t0);
        if (st != SANE_STATUS_GOOD)
            return st;
        SANE_Parameters p;
        st = sane_pelorin_get_parameters(handle, &p);
        if (st != SANE_STATUS_GOOD)
            return st;
        std::vector<SANE_Byte> buffer(4096);
        for (;;) {
            SANE_Int len = 0;
            st = sane_pelorin_read(handle, buffer.data(), SANE_Int(buffer.size()), &len);
            if (st != SANE_STATUS_GOOD)
                return st;
            bytesRead += len;
            // Cancelled in the middle of the frame: the next read after
            // data comes after the cancel.
            if (c.moment == Moment::Reading && len > 0)
                waitUntil(cancelled);
        }
    };
    // Waits for the moment, then has `cancel` done: at once when the scan
    // is held there, else once the scan's thread sleeps in its wait.
    auto atTheMoment = [&](const std::function<void()> &cancel) {
        if (c.moment == Moment::Reading) {
            const auto until = SteadyClock::now() + std::chrono::seconds(20);
            while (bytesRead == 0 && SteadyClock::now() < until)
                std::this_thread::sleep_for(Ms(1));
            ASSERT_GT(bytesRead, 0) << "nothing was read";
        } else {
            ASSERT_TRUE(probe.waitHeard(20000)) << "the scan never said: " << moment.message;
            if (!moment.holdsScan) {
                ASSERT_TRUE(sleepsInPoll(probe.thread));
            }
        }
        cancelledAt = SteadyClock::now();
        cancel();
        cancelled = true;
        probe.done();
    };

    switch (c.caller) {
    case Caller::Worker: {
        std::thread worker([&] { final = blockingScan(); });
        atTheMoment([&] { sane_pelorin_cancel(handle); });
        worker.join();
        break;
    }
    case Caller::SignalHandler: {
        struct sigaction action {}, old{};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART; // as signal() sets it
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &old);
        signalledHandle = handle;
        handlerRan = false;
        const pthread_t front = pthread_self();
        std::thread helper([&] {
            atTheMoment([&] {
                pthread_kill(front, SIGUSR1);
                waitUntil(handlerRan);
            });
        });
        final = blockingScan();
        helper.join();
        sigaction(SIGUSR1, &old, nullptr);
        break;
    }
    case Caller::SelectLoop: {
        // The GUI's own wake-up, as a button press reaches a main loop.
        const int button = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(button, 0);
        std::thread user([&] {
            atTheMoment([&] {
                const uint64_t one = 1;
                ASSERT_EQ(write(button, &one, sizeof one), ssize_t(sizeof one));
                waitUntil(handlerRan);
            });
        });
        handlerRan = false;
        const auto t0 = SteadyClock::now();
        final = sane_pelorin_start(handle);
        startMs = msSince(t0);
        SANE_Int fd = -1;
        SANE_Parameters p;
        if (final == SANE_STATUS_GOOD)
            final = sane_pelorin_get_parameters(handle, &p);
        EXPECT_LT(msSince(t0), 500) << "the frame's size made the main loop wait";
        if (final == SANE_STATUS_GOOD) {
            EXPECT_EQ(sane_pelorin_set_io_mode(handle, SANE_TRUE), SANE_STATUS_GOOD);
            EXPECT_EQ(sane_pelorin_get_select_fd(handle, &fd), SANE_STATUS_GOOD);
        }
        std::vector<SANE_Byte> buffer(4096);
        while (final == SANE_STATUS_GOOD) {
            // Cancelled in the middle of the frame: the user presses Cancel
            // before the loop reads on.
            const bool pressing = c.moment == Moment::Reading && bytesRead > 0 && !handlerRan;
            pollfd fds[2] = {{pressing ? -1 : fd, POLLIN, 0}, {button, POLLIN, 0}};
            if (poll(fds, 2, 30000) <= 0) {
                ADD_FAILURE() << "the main loop heard nothing for 30 s";
                sane_pelorin_cancel(handle);
                handlerRan = true;
                break;
            }
            if (fds[1].revents) {
                uint64_t n;
                EXPECT_EQ(read(button, &n, sizeof n), ssize_t(sizeof n));
                sane_pelorin_cancel(handle);
                handlerRan = true;
            }
            if (fds[0].revents) {
                // One read a wake-up, as XSane's input callback does; GOOD
                // with nothing means "later".
                SANE_Int len = 0;
                final = sane_pelorin_read(handle, buffer.data(), SANE_Int(buffer.size()), &len);
                bytesRead += len;
            }
        }
        user.join();
        close(button);
        break;
    }
    }
    const long cancelMs = msSince(cancelledAt);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(final, SANE_STATUS_CANCELLED);
    EXPECT_GE(startMs, 0);
    EXPECT_LT(startMs, 500) << "sane_start kept the front end waiting";
    EXPECT_LT(cancelMs, 500) << "the cancelled call returned late";
    EXPECT_TRUE(lockFreeWithin(std::max(0L, 500 - msSince(cancelledAt)))) << "the printer is still held";
    EXPECT_TRUE(filesGoneWithin(std::max(0L, 500 - msSince(cancelledAt)))) << "work files left behind";
    SANE_Int len = -1;
    SANE_Byte byte;
    EXPECT_EQ(sane_pelorin_read(handle, &byte, 1, &len), SANE_STATUS_CANCELLED);

    // The same handle scans again, with short waits.
    pelorin_sane::setDebugListener(nullptr);
    probe.disarm();
    sane_pelorin_close(handle);
    handle = nullptr;
    EXPECT_EQ(opens(), releases());
    sane_pelorin_exit();
    writeConfig(dir);
    openFirst();
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    SANE_Parameters p;
    ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
    std::vector<unsigned char> data;
    EXPECT_EQ(readAll(data), SANE_STATUS_EOF);
    EXPECT_EQ(data.size(), size_t(p.bytes_per_line) * size_t(p.lines));
    EXPECT_GT(data.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaneBackendCancel, ::testing::ValuesIn(cancelCases()),
                         [](const ::testing::TestParamInfo<CancelCase> &i) {
                             return std::string(name(i.param.caller)) + momentInfo(i.param.moment).name;
                         });

// CPU time of the whole process, in milliseconds.
long cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000L;
}

// A front end that retries at once after "busy" (simple-scan does, in a
// tight loop): the first answer comes at once, each retry within the
// hold-off waits it out first, so the loop makes about a call a second and
// uses next to no CPU; the printer is tried again only after the hold-off,
// and a cancel ends the wait at once.
TEST_F(SaneBackend, BusyIsNotTriedAgainAtOnce)
{
    struct Row
    {
        const char *name;
        const char *scenario;  // after the printer's lines
        bool anotherHolder;    // another program holds the printer's lock
    };
    const Row rows[] = {
        {"claimed by another program", "unopenable\n", false},
        {"the printer scans for someone else", "scanner status 0\n", false},
        {"locked by another program", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mtpsim::reset();
        FaultCase c{"busy", row.scenario, true, SANE_STATUS_DEVICE_BUSY};
        writeScenario(dir, c);
        ASSERT_TRUE(mtpsim::loadScenario(dir + "/scenario.txt"));
        openFirst();
        const SANE_Device **list = nullptr;
        ASSERT_EQ(sane_pelorin_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
        unsigned bus = 0, devnum = 0;
        ASSERT_EQ(std::sscanf(list[0]->name, "%u:%u", &bus, &devnum), 2);
        auto other = std::make_unique<devicelock::DeviceLock>();
        if (row.anotherHolder) {
            ASSERT_EQ(other->take(bus, devnum), devicelock::Outcome::Taken);
        }

        SANE_Byte byte;
        auto scan = [&] {
            SANE_Status st = sane_pelorin_start(handle);
            SANE_Int len = 0;
            while (st == SANE_STATUS_GOOD && (st = sane_pelorin_read(handle, &byte, 1, &len)) == SANE_STATUS_GOOD
                   && len == 0) {
            }
            return st;
        };
        const auto asked = SteadyClock::now();
        ASSERT_EQ(scan(), SANE_STATUS_DEVICE_BUSY);
        if (row.anotherHolder) {
            EXPECT_LT(msSince(asked), 200) << "a held printer is told at once";
        }
        const int opened = countNamed("Open_Raw_Device");
        EXPECT_EQ(opened, row.anotherHolder ? 0 : 1);

        // The front end's loop, for 2.5 s.
        const auto loop = SteadyClock::now();
        const long cpu0 = cpuMs();
        int calls = 0;
        while (msSince(loop) < 2500) {
            const auto before = SteadyClock::now();
            const int openedBefore = countNamed("Open_Raw_Device");
            ASSERT_EQ(scan(), SANE_STATUS_DEVICE_BUSY);
            ++calls;
            if (!row.anotherHolder) {
                EXPECT_LE(countNamed("Open_Raw_Device"), openedBefore + 1);
            }
            EXPECT_GT(msSince(before), 700) << "a retry was answered before the hold-off was over";
        }
        const long elapsed = msSince(loop);
        const long cpu = cpuMs() - cpu0;
        std::fprintf(stderr, "busy loop: %d calls in %ld ms, %ld ms of CPU\n", calls, elapsed, cpu);
        EXPECT_LE(calls, 4) << calls << " calls in " << elapsed << " ms";
        EXPECT_LT(cpu * 10, elapsed) << cpu << " ms of CPU in " << elapsed << " ms";
        EXPECT_LE(countNamed("Open_Raw_Device"), opened + calls) << "the printer was tried within a hold-off";

        // Stop during the wait ends it at once.
        std::thread stopper([&] {
            std::this_thread::sleep_for(Ms(200));
            sane_pelorin_cancel(handle);
        });
        const auto waiting = SteadyClock::now();
        EXPECT_EQ(sane_pelorin_start(handle), SANE_STATUS_CANCELLED);
        EXPECT_LT(msSince(waiting), 400);
        stopper.join();

        if (row.anotherHolder) {
            // Once the holder is gone and the hold-off over, the scan works.
            other.reset();
            ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
            std::vector<unsigned char> data;
            EXPECT_EQ(readAll(data), SANE_STATUS_EOF);
            EXPECT_GT(data.size(), 0u);
        }
        sane_pelorin_close(handle);
        handle = nullptr;
        EXPECT_EQ(opens(), releases());
        sane_pelorin_exit();
    }
}

// Work folders of a front end killed in the middle of a scan go at the next
// scan; nothing that may belong to a live process or another user is
// touched.
TEST_F(SaneBackend, WorkFoldersOfEndedProcessesGoAtTheNextScan)
{
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string tmpDir = dir + "/tmp";
    const std::string d = std::to_string(dead);
    auto folder = [&](const std::string &name) {
        EXPECT_EQ(mkdir((tmpDir + "/" + name).c_str(), 0700), 0) << name;
        return tmpDir + "/" + name;
    };
    auto file = [](const std::string &path) { std::ofstream(path) << "x"; };
    const std::string killed = folder("pelorin-sane." + d + ".AbC123");
    file(killed + "/01.jpg");
    file(killed + "/scanning.txt");
    folder("pelorin-sane." + d + ".Zz9yX8");
    const std::vector<std::string> gone = {"pelorin-sane." + d + ".AbC123", "pelorin-sane." + d + ".Zz9yX8"};

    std::vector<std::string> stay = {
        "pelorin-sane." + std::to_string(getppid()) + ".LiVe01", // its process runs
        "pelorin-sane.Old123",                                  // no owner to ask
        "pelorin-sane." + d + ".abc",                            // not a name we make
        "pelorin-sane." + d + ".LnK123",                         // a link, not a folder
        "pelorin-sane." + d + ".file01",                         // a file
        "other." + d + ".AbC123",
    };
    folder(stay[0]);
    folder(stay[1]);
    folder(stay[2]);
    ASSERT_EQ(mkdir((dir + "/target").c_str(), 0700), 0);
    file(dir + "/target/keep.txt");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (tmpDir + "/" + stay[3]).c_str()), 0);
    file(tmpDir + "/" + stay[4]);
    folder(stay[5]);
    if (geteuid() == 0) {
        const std::string foreign = "pelorin-sane." + d + ".OtHer1";
        ASSERT_EQ(chown(folder(foreign).c_str(), 65534, 65534), 0);
        stay.push_back(foreign);
    }

    attachPrinter();
    openFirst();
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    std::vector<unsigned char> data;
    EXPECT_EQ(readAll(data), SANE_STATUS_EOF);
    std::vector<std::string> left = entries(tmpDir);
    std::sort(left.begin(), left.end());
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(left, stay);
    EXPECT_EQ(readText(dir + "/target/keep.txt"), "x");
}

class SaneBackendFault : public SaneBackend, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(SaneBackendFault, GivesTheMatchingStatusAndLeavesNothing)
{
    const FaultCase &c = GetParam();
    writeScenario(dir, c);
    ASSERT_TRUE(mtpsim::loadScenario(dir + "/scenario.txt"));
    ASSERT_EQ(sane_pelorin_init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Status opened = sane_pelorin_open("", &handle);
    if (c.expected == SANE_STATUS_INVAL) {
        EXPECT_EQ(opened, SANE_STATUS_INVAL);
        handle = nullptr;
    } else {
        ASSERT_EQ(opened, SANE_STATUS_GOOD);
        // The printer's faults are found by the scan beside the front end:
        // sane_start returns at once, and the first read tells.
        EXPECT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        SANE_Int len = -1;
        SANE_Byte byte;
        SANE_Status st;
        while ((st = sane_pelorin_read(handle, &byte, 1, &len)) == SANE_STATUS_GOOD && len == 0) {
        }
        EXPECT_EQ(st, c.expected);
        EXPECT_EQ(len, 0);
        EXPECT_NE(sane_pelorin_read(handle, &byte, 1, &len), SANE_STATUS_GOOD);
        EXPECT_EQ(len, 0);
        sane_pelorin_close(handle);
        handle = nullptr;
    }
    EXPECT_EQ(opens(), releases());
    EXPECT_TRUE(entries(dir + "/tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SaneBackendFault, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

TEST(SaneConfig, DirectoriesFollowSaneConfigDir)
{
    using pelorin_sane::configDirs;
    const std::vector<std::string> defaults{".", "/etc/sane.d"};
    EXPECT_EQ(configDirs(nullptr, "/etc/sane.d"), defaults);
    EXPECT_EQ(configDirs("", "/etc/sane.d"), defaults);
    EXPECT_EQ(configDirs("/a:/b", "/etc/sane.d"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(configDirs("/a:", "/etc/sane.d"), (std::vector<std::string>{"/a", ".", "/etc/sane.d"}));
}

TEST(SaneConfig, Lines)
{
    struct Row
    {
        const char *line;
        bool ok;
    };
    const Row rows[] = {
        {"", true},
        {"   # a comment", true},
        {"scan-wait-gray 1.5", true},
        {"fetch-tries 2", true},
        {"fetch-tries 0", false},
        {"release-pause -1", false},
        {"upload-pause soon", false},
        {"colour-depth 16", false},
        {"control-script /opt/my printer/getctrl.sh  ", true},
        {"glass-size 216 356", true},
        {"glass-size 216", false},
        {"glass-size 216 356 1", false},
        {"glass-size 0 297", false},
        {"native-resolution 0", false},
        {"native-resolution 600", true},
        {"fallback-resolution 150", true}, // the earlier name
        {"usb-ids 2a5c:6300 2A5C:6310", true},
        {"usb-ids", false},
        {"usb-ids 2a5c-6200", false},
        {"usb-ids 2a5c:62000", false},
        {"usb-ids 2a5c:6200 printer", false},
    };
    pelorin_sane::Config config;
    for (const Row &row : rows) {
        std::string error;
        EXPECT_EQ(pelorin_sane::applyConfigLine(row.line, config, error), row.ok) << row.line;
        EXPECT_EQ(error.empty(), row.ok) << row.line;
    }
    EXPECT_EQ(config.scanWaitGrayMs, 1500);
    EXPECT_EQ(config.fetchTries, 2);
    EXPECT_EQ(config.releasePauseMs, 6000);
    EXPECT_EQ(config.controlScript, "/opt/my printer/getctrl.sh");
    EXPECT_EQ(config.glassWidthMm, 216);
    EXPECT_EQ(config.glassHeightMm, 356);
    EXPECT_EQ(config.nativeDpi, 150);
    ASSERT_EQ(config.usbIds.size(), 2u);
    EXPECT_EQ(config.usbIds[0].vendor, 0x2a5c);
    EXPECT_EQ(config.usbIds[0].product, 0x6300);
    EXPECT_EQ(config.usbIds[1].product, 0x6310);
    // The application's own timing stands where nothing is set.
    const pelorin_sane::Config defaults;
    EXPECT_EQ(defaults.scanWaitGrayMs, 8 * 3 * 1000);
    EXPECT_EQ(defaults.scanWaitColorMs, 16 * 3 * 1000);
    EXPECT_EQ(defaults.fetchTries, 6);
    EXPECT_EQ(defaults.fetchPauseMs, 3 * 1000);
    EXPECT_EQ(defaults.uploadPauseMs, 5000);
    EXPECT_EQ(defaults.releasePauseMs, 6000);
    EXPECT_EQ(defaults.nativeDpi, 300);
    EXPECT_EQ(defaults.glassWidthMm, 210);
    EXPECT_EQ(defaults.glassHeightMm, 297);
    ASSERT_EQ(defaults.usbIds.size(), 2u);
    EXPECT_EQ(defaults.usbIds[0].product, 0x6200);
    EXPECT_EQ(defaults.usbIds[1].product, 0x6210);
}

TEST(ScanProtocol, StatusRule)
{
    struct Row
    {
        std::string content;
        bool busy;
    };
    const Row rows[] = {
        {"0", true},          {"0\n", false},        {"1", false},     {"", false},
        {"1\n0", true},       {"0\n1", false},       {"00", false},    {std::string("0\0x", 3), true},
        {"0\r\n", false},     {"1\n0\n", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(scanprotocol::statusSaysBusy(row.content.data(), row.content.size()), row.busy)
            << '"' << row.content << '"';
    EXPECT_STREQ(scanprotocol::controlText(0), "111");
    EXPECT_STREQ(scanprotocol::controlText(1), "121");
    EXPECT_STREQ(scanprotocol::controlText(-1), "121");
}

TEST(SanePage, CropArea)
{
    struct Row
    {
        double tlx, tly, brx, bry;
        int left, top, width, height;
    };
    // A 1000 x 2000 page at 254 dpi: 10 pixels a millimetre.
    const Row rows[] = {
        {0, 0, 215.9, 297, 0, 0, 1000, 2000},   // to the page's edges
        {10, 20, 30, 50, 100, 200, 200, 300},
        {30, 50, 10, 20, 100, 200, 200, 300},   // swapped edges
        {90, 190, 200, 210, 900, 1900, 100, 100}, // beyond the page: clamped
        {150, 0, 200, 10, 1000, 0, 0, 100},     // outside: empty
    };
    for (const Row &r : rows) {
        const pelorin_sane::Area a = pelorin_sane::cropArea(r.tlx, r.tly, r.brx, r.bry, 215.9, 297, 254, 1000, 2000);
        EXPECT_EQ(a.left, r.left);
        EXPECT_EQ(a.top, r.top);
        EXPECT_EQ(a.width, r.width);
        EXPECT_EQ(a.height, r.height);
    }
}

TEST(SanePage, SizeAtAResolution)
{
    struct Row
    {
        int width, height;
        double xDpi, yDpi;
        int resolution;
        int wantWidth, wantHeight;
    };
    const Row rows[] = {
        {2480, 3508, 300, 300, 300, 2480, 3508},
        {2480, 3508, 300, 300, 150, 1240, 1754},
        {2480, 3508, 0, 0, 150, 1240, 1754},       // no density: the A4 glass
        {420, 594, 0, 0, 300, 2480, 3508},         // the demo page's size
        {1748, 2480, 300, 300, 150, 874, 1240},    // an A5 page keeps its size
        {1000, 1000, 200, 100, 100, 500, 1000},    // densities across and down differ
        {2480, 3508, 118 * 2.54, 118 * 2.54, 300, 2480, 3508}, // 118 dots per cm
        {2480, 3508, 290, 290, 300, 2566, 3629},   // 3 % off is another density
    };
    for (const Row &r : rows) {
        const pelorin_sane::Fit fit{r.resolution, 210, 297};
        const pelorin_sane::Size size = fit.of(r.width, r.height, r.xDpi, r.yDpi);
        EXPECT_EQ(size.width, r.wantWidth) << r.width << " px at " << r.xDpi << " dpi to " << r.resolution;
        EXPECT_EQ(size.height, r.wantHeight) << r.height << " px at " << r.yDpi << " dpi to " << r.resolution;
    }
}

TEST(SanePage, DensityAndDamage)
{
    pelorin_sane::Page page;
    std::string error;
    for (bool colour : {false, true}) {
        ASSERT_TRUE(pelorin_sane::decodeJpeg(demoPage(colour), !colour, page, error)) << error;
        EXPECT_EQ(page.channels, colour ? 3 : 1);
        EXPECT_EQ(page.xDpi, 0) << "the demo pages give an aspect ratio only";
        EXPECT_EQ(page.yDpi, 0);
        EXPECT_EQ(page.width, 420);
        EXPECT_EQ(page.height, 594);
    }
    // A file that gives its density.
    QTemporaryDir fixtures;
    const std::string dense = fixtures.filePath("dense.jpg").toStdString();
    ASSERT_TRUE(writeJpeg(dense, chart(64, 48, 10, 10), 150));
    ASSERT_TRUE(pelorin_sane::decodeJpeg(dense, false, page, error)) << error;
    EXPECT_EQ(page.xDpi, 150);
    EXPECT_EQ(page.yDpi, 150);
    ASSERT_TRUE(writeJpeg(dense, chart(64, 48, 10, 10), 118, true)); // dots per centimetre
    ASSERT_TRUE(pelorin_sane::decodeJpeg(dense, false, page, error)) << error;
    EXPECT_NEAR(page.xDpi, 299.72, 0.001);
    EXPECT_NEAR(page.yDpi, 299.72, 0.001);

    QTemporaryDir tmp;
    const std::string whole = readText(demoPage(true));
    const std::string cutPath = tmp.filePath("cut.jpg").toStdString();
    FILE *f = std::fopen(cutPath.c_str(), "wb");
    std::fwrite(whole.data(), 1, whole.size() - 200, f);
    std::fclose(f);
    EXPECT_FALSE(pelorin_sane::decodeJpeg(cutPath, false, page, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(page.pixels.empty());
}

} // namespace

// ---------------------------------------------------------------- stop, parameters, unplug, glass, bounds

namespace {

// simple-scan and gscan2pdf: blocking reads in a worker, and the user's Stop
// acted on only between two calls. While the page is awaited every read
// comes back (empty) within 250 ms, so Stop frees the printer within a
// second; a scan left alone still delivers its whole page.
TEST_F(SaneBackend, ABlockingReaderSeesStopBetweenReads)
{
    writeConfig(dir, "scan-wait-gray 2\n");
    attachPrinter();
    openFirst();
    const SANE_Device **list = nullptr;
    ASSERT_EQ(sane_pelorin_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    unsigned bus = 0, devnum = 0;
    ASSERT_EQ(std::sscanf(list[0]->name, "%u:%u", &bus, &devnum), 2);

    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "left alone");
        std::atomic<bool> stopAsked{false};
        SANE_Status final = SANE_STATUS_GOOD;
        long longestMs = 0;
        int empty = 0;
        size_t bytes = 0;
        SANE_Parameters p{};
        std::thread worker([&] {
            final = sane_pelorin_start(handle);
            if (final == SANE_STATUS_GOOD)
                final = sane_pelorin_get_parameters(handle, &p);
            std::vector<SANE_Byte> buffer(32768);
            while (final == SANE_STATUS_GOOD) {
                if (stopAsked) {
                    sane_pelorin_cancel(handle); // between two calls, as the worker queues it
                    stopAsked = false;
                }
                const auto t0 = SteadyClock::now();
                SANE_Int len = 0;
                final = sane_pelorin_read(handle, buffer.data(), SANE_Int(buffer.size()), &len);
                longestMs = std::max(longestMs, msSince(t0));
                empty += final == SANE_STATUS_GOOD && len == 0;
                bytes += size_t(len);
            }
            sane_pelorin_cancel(handle);
        });
        SteadyClock::time_point asked;
        if (stop) {
            std::this_thread::sleep_for(Ms(700)); // the printer's wait
            asked = SteadyClock::now();
            stopAsked = true;
        }
        worker.join();
        if (stop) {
            EXPECT_EQ(final, SANE_STATUS_CANCELLED);
            EXPECT_LT(msSince(asked), 1000) << "Stop took this long to end the scan";
            devicelock::DeviceLock other;
            EXPECT_EQ(other.take(bus, devnum), devicelock::Outcome::Taken) << "the printer is still held";
            EXPECT_TRUE(entries(dir + "/tmp").empty());
            EXPECT_EQ(bytes, 0u);
        } else {
            EXPECT_EQ(final, SANE_STATUS_EOF);
            EXPECT_EQ(bytes, size_t(p.bytes_per_line) * size_t(p.lines));
            EXPECT_GT(empty, 4) << "the wait of 2 s came back empty this often";
        }
        // 250 ms and the machine's own delays.
        EXPECT_LE(longestMs, 600) << "a read blocked this long";
    }
}

// After a scan, read to its end or cancelled, the parameters are those of
// the options again (XSane showed the last scan's size until the next one).
TEST_F(SaneBackend, ParametersFollowTheOptionsAfterAScan)
{
    attachPrinter();
    openFirst();
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        ASSERT_EQ(setResolution(150), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        SANE_Parameters during{};
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &during), SANE_STATUS_GOOD);
        if (cancel) {
            sane_pelorin_cancel(handle);
        } else {
            std::vector<unsigned char> data;
            ASSERT_EQ(readAll(data), SANE_STATUS_EOF);
        }
        ASSERT_EQ(setResolution(300), SANE_STATUS_GOOD);
        SANE_Parameters after{};
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &after), SANE_STATUS_GOOD);
        EXPECT_EQ(after.pixels_per_line, std::lround(210 * 300 / 25.4));
        EXPECT_EQ(after.lines, std::lround(297 * 300 / 25.4));
        EXPECT_EQ(during.pixels_per_line * 2, after.pixels_per_line);
        ASSERT_EQ(setMode(SANE_VALUE_SCAN_MODE_COLOR), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &after), SANE_STATUS_GOOD);
        EXPECT_EQ(after.format, SANE_FRAME_RGB);
        EXPECT_EQ(after.bytes_per_line, after.pixels_per_line * 3);
        ASSERT_EQ(setMode(SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
        sane_pelorin_cancel(handle);
    }
}

// A flatbed's batch is its one page: a start right after a finished page
// without sane_cancel (a feeder or batch loop) is "no documents", and the
// printer is not opened for it. After a cancel, or once a person could have
// changed the page, the glass is scanned again.
TEST_F(SaneBackend, ABatchFromTheFlatbedEndsAfterItsPage)
{
    attachPrinter();
    openFirst();
    ASSERT_EQ(setResolution(75), SANE_STATUS_GOOD);
    std::vector<unsigned char> first;
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    ASSERT_EQ(readAll(first), SANE_STATUS_EOF);
    const int opened = opens();
    EXPECT_EQ(sane_pelorin_start(handle), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(opens(), opened) << "the printer was opened for a sheet it cannot have";
    // The front end ends the batch as it ends any.
    sane_pelorin_cancel(handle);

    struct Row
    {
        const char *name;
        bool cancel;
        int pauseMs;
    };
    for (const Row &row : {Row{"after a cancel", true, 0}, Row{"a person's pause later", false, 2100}}) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> page;
        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        ASSERT_EQ(readAll(page), SANE_STATUS_EOF);
        EXPECT_TRUE(page == first);
        if (row.cancel)
            sane_pelorin_cancel(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseMs));
        const int before = opens();
        std::vector<unsigned char> again;
        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        ASSERT_EQ(readAll(again), SANE_STATUS_EOF);
        EXPECT_TRUE(again == first);
        EXPECT_GT(opens(), before) << "the glass was not scanned again";
        sane_pelorin_cancel(handle);
    }
}

// A printer unplugged during any of the scan's waits: the front end hears
// it within 4 s (the bus is looked at, the device never opened for it),
// the printer's lock and the work files are given up.
TEST_F(SaneBackend, UnplugDuringAWaitIsToldWithinFourSeconds)
{
    for (Moment m : {Moment::UploadWait, Moment::ScanWait, Moment::FetchPause, Moment::ReleasePause}) {
        const MomentInfo moment = momentInfo(m);
        SCOPED_TRACE(moment.name);
        mtpsim::reset();
        writeConfig(dir, moment.longWait);
        attachPrinter();
        openFirst();
        probe.arm(moment);
        pelorin_sane::setDebugListener(listen);
        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        std::thread unplug([&] {
            if (probe.waitHeard(20000))
                mtpsim::detach(0);
        });
        SANE_Status st;
        SANE_Int len = 0;
        SANE_Byte byte;
        SteadyClock::time_point unplugged;
        bool heard = false;
        while ((st = sane_pelorin_read(handle, &byte, 1, &len)) == SANE_STATUS_GOOD && len == 0) {
            if (!heard && probe.waitHeard(0)) {
                heard = true;
                unplugged = SteadyClock::now();
            }
        }
        unplug.join();
        pelorin_sane::setDebugListener(nullptr);
        probe.disarm();
        ASSERT_TRUE(heard);
        EXPECT_EQ(st, SANE_STATUS_IO_ERROR);
        std::fprintf(stderr, "unplugged in the %s: told after %ld ms\n", moment.name, msSince(unplugged));
        EXPECT_LT(msSince(unplugged), 4000);
        EXPECT_TRUE(entries(dir + "/tmp").empty());
        sane_pelorin_close(handle);
        handle = nullptr;
        EXPECT_EQ(opens(), releases());
        sane_pelorin_exit();
    }
}

// An area wholly on the empty glass beside a smaller page is white, as is
// every part of an area that reaches past the page.
TEST_F(SaneBackend, EmptyGlassIsWhite)
{
    // An A5 page at 300 dpi: 148 x 210 mm of the 210 x 297 mm glass.
    const std::string a5 = dir + "/a5.jpg";
    ASSERT_TRUE(writeJpeg(a5, chart(1748, 2480, 148, 210), 300));
    attachPrinter(std::string(), a5);
    openFirst();
    struct Row
    {
        double tlx, tly, brx, bry;
        bool allWhite;
    };
    const Row rows[] = {
        {160, 10, 200, 60, true},   // beside the page
        {10, 220, 60, 280, true},   // below it
        {160, 220, 210, 297, true}, // the far corner, to the glass's edge
        {100, 150, 200, 290, false}, // across its corner
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.tlx) + "," + std::to_string(r.tly));
        ASSERT_EQ(setResolution(100), SANE_STATUS_GOOD);
        ASSERT_EQ(setArea(r.tlx, r.tly, r.brx, r.bry), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
        std::vector<unsigned char> data;
        ASSERT_EQ(readAll(data), SANE_STATUS_EOF);
        ASSERT_EQ(data.size(), size_t(p.bytes_per_line) * size_t(p.lines));
        const size_t white = size_t(std::count(data.begin(), data.end(), 0xFF));
        if (r.allWhite) {
            EXPECT_EQ(white, data.size());
        } else {
            EXPECT_GT(white, 0u);
            EXPECT_LT(white, data.size());
        }
        sane_pelorin_cancel(handle);
    }
}

// A picture whose header claims far more than the glass holds is refused
// before its pixels are allocated; the scan ends with an I/O error and
// leaves nothing behind.
TEST_F(SaneBackend, APageLargerThanTheGlassIsRefused)
{
    // A small real picture whose frame header says 65500 x 65500.
    const std::string page = dir + "/huge.jpg";
    ASSERT_TRUE(writeJpeg(page, chart(64, 48, 10, 10), 0));
    std::string bytes = readText(page);
    const size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (size_t at : {sof + 5, sof + 7}) {
        bytes[at] = char(0xFF);
        bytes[at + 1] = char(0xDC);
    }
    std::ofstream(page, std::ios::binary) << bytes;
    pelorin_sane::Page decoded;
    std::string error;
    const pelorin_sane::Size largest{3200, 4500};
    EXPECT_FALSE(pelorin_sane::decodeJpeg(page, true, decoded, error, nullptr, &largest));
    EXPECT_NE(error.find("65500 x 65500"), std::string::npos) << error;
    EXPECT_TRUE(decoded.pixels.empty());

    attachPrinter(std::string(), page);
    openFirst();
    ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
    std::vector<unsigned char> data;
    EXPECT_EQ(readAll(data), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(entries(dir + "/tmp").empty());
}

} // namespace

namespace {

// Only the configured ids count: a printer with other ids is not listed,
// and the MTP library is never asked about it.
TEST_F(SaneBackend, OnlyTheConfiguredUsbIdsAreLookedAt)
{
    attachPrinter();
    for (const char *ids : {"usb-ids 2a5c:6300\n", "usb-ids 2a5c:6300 2a5c:6200\n"}) {
        SCOPED_TRACE(ids);
        writeConfig(dir, ids);
        mtpsim::clearCalls();
        ASSERT_EQ(sane_pelorin_init(nullptr, nullptr), SANE_STATUS_GOOD);
        const SANE_Device **list = nullptr;
        ASSERT_EQ(sane_pelorin_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
        const bool listed = list[0] != nullptr;
        EXPECT_EQ(listed, std::strstr(ids, "6200") != nullptr);
        EXPECT_EQ(sane_pelorin_open("", &handle), listed ? SANE_STATUS_GOOD : SANE_STATUS_INVAL);
        EXPECT_EQ(countNamed("Detect_Raw_Devices"), 0) << "the MTP library's detection probes every device";
        if (handle)
            sane_pelorin_close(handle);
        handle = nullptr;
        sane_pelorin_exit();
    }
}

} // namespace
