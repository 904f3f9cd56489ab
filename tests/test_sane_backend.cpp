// The SANE backend's own logic in-process, on the simulated printer-scanner:
// options, parameters, whole scans, cancelling, the fault statuses, and the
// pieces beneath (configuration, status rule, crop). Also runs under the
// sanitizers.
#include "backend.h"
#include "config.h"
#include "mtpsim.h"
#include "page.h"
#include "sanetest.h"
#include "scanprotocol.h"

#include <sane/saneopts.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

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
        unsetenv("TMPDIR");
        unsetenv("SANE_CONFIG_DIR");
        mtpsim::reset();
    }

    void attachPrinter(const std::string &extraScenario = std::string())
    {
        FaultCase c{"printer", extraScenario.c_str(), true, SANE_STATUS_GOOD};
        writeScenario(dir, c);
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

    // Reads the frame to its end in chunks of the given size.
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
            EXPECT_GT(len, 0);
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
        {SANE_NAME_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, false},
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
    // The resolution is the device's, not the user's.
    SANE_Int dpi = 600;
    EXPECT_EQ(set(optionNamed(SANE_NAME_SCAN_RESOLUTION), &dpi), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_pelorin_control_option(handle, optionNamed(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_GET_VALUE,
                                          &dpi, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_EQ(dpi, 300) << "the documented fallback before any scan";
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
        {SANE_NAME_SCAN_TL_X, 400, 215.9, true},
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
    EXPECT_EQ(p.pixels_per_line, std::lround(215.9 * 300 / 25.4));
    EXPECT_EQ(p.lines, std::lround(297.0 * 300 / 25.4));
    EXPECT_EQ(p.bytes_per_line, p.pixels_per_line);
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
        {false, 0, 0, 215.9, 297},
        {true, 0, 0, 215.9, 297},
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
        ASSERT_EQ(setMm(SANE_NAME_SCAN_TL_X, row.tlx), SANE_STATUS_GOOD);
        ASSERT_EQ(setMm(SANE_NAME_SCAN_TL_Y, row.tly), SANE_STATUS_GOOD);
        ASSERT_EQ(setMm(SANE_NAME_SCAN_BR_X, row.brx), SANE_STATUS_GOOD);
        ASSERT_EQ(setMm(SANE_NAME_SCAN_BR_Y, row.bry), SANE_STATUS_GOOD);

        ASSERT_EQ(sane_pelorin_start(handle), SANE_STATUS_GOOD);
        const Picture page = decodeJpeg(demoPage(row.colour), !row.colour);
        ASSERT_GT(page.width, 0);
        // The demo pages carry no density: the fallback applies.
        const auto px = [](double mm) { return int(std::lround(mm * 300 / 25.4)); };
        const int left = std::min(px(std::min(row.tlx, row.brx)), page.width);
        const int top = std::min(px(std::min(row.tly, row.bry)), page.height);
        const int right = std::max(row.tlx, row.brx) >= 215.9 ? page.width : px(std::max(row.tlx, row.brx));
        const int bottom = std::max(row.tly, row.bry) >= 297 ? page.height : px(std::max(row.tly, row.bry));

        SANE_Parameters p;
        ASSERT_EQ(sane_pelorin_get_parameters(handle, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.format, row.colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
        EXPECT_EQ(p.pixels_per_line, right - left);
        EXPECT_EQ(p.lines, bottom - top);
        EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * (row.colour ? 3 : 1));

        std::vector<unsigned char> data;
        EXPECT_EQ(readAll(data, 1000), SANE_STATUS_EOF);
        EXPECT_TRUE(data == cut(page, left, top, right - left, bottom - top)) << "the streamed page differs";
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
        EXPECT_EQ(sane_pelorin_read(handle, &byte, 1, &len), c.expected);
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
        {"fallback-resolution 150", true},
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
    EXPECT_EQ(config.fallbackDpi, 150);
    // The application's own timing stands where nothing is set.
    const pelorin_sane::Config defaults;
    EXPECT_EQ(defaults.scanWaitGrayMs, 8 * 3 * 1000);
    EXPECT_EQ(defaults.scanWaitColorMs, 16 * 3 * 1000);
    EXPECT_EQ(defaults.fetchTries, 6);
    EXPECT_EQ(defaults.fetchPauseMs, 3 * 1000);
    EXPECT_EQ(defaults.uploadPauseMs, 5000);
    EXPECT_EQ(defaults.releasePauseMs, 6000);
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

TEST(SanePage, DensityAndDamage)
{
    pelorin_sane::Page page;
    std::string error;
    ASSERT_TRUE(pelorin_sane::decodeJpeg(demoPage(true), false, page, error)) << error;
    EXPECT_EQ(page.channels, 3);
    EXPECT_EQ(page.dpi, 0) << "the demo page gives an aspect ratio only";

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
