#include "backend.h"

#include "config.h"
#include "log.h"
#include "page.h"
#include "scansession.h"
#include "usbnames.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace pelorin_sane {
namespace {

enum Option {
    kNumOptions,
    kModeGroup,
    kMode,
    kSource,
    kResolution,
    kGeometryGroup,
    kTlX,
    kTlY,
    kBrX,
    kBrY,
    kOptionCount
};

const char kGray[] = SANE_VALUE_SCAN_MODE_GRAY;
const char kColor[] = SANE_VALUE_SCAN_MODE_COLOR;
SANE_String_Const kModes[] = {kGray, kColor, nullptr};
// A flatbed only: front ends that see no feeder offer no batch of pages.
const char kFlatbed[] = "Flatbed";
SANE_String_Const kSources[] = {kFlatbed, nullptr};
// The usual resolutions; those up to the printer's own density are offered.
const SANE_Word kResolutions[] = {75, 100, 150, 200, 300, 600, 1200, 2400, 4800};

struct Scanner
{
    DeviceEntry device;
    SANE_Option_Descriptor options[kOptionCount];
    char mode[16] = SANE_VALUE_SCAN_MODE_GRAY;
    SANE_Word resolution = 0;
    // Count first, as SANE's word lists have it.
    std::vector<SANE_Word> resolutions;
    // The glass: an edge at its far end means the edge of whatever page the
    // device delivers.
    SANE_Range xRange = {0, 0, 0};
    SANE_Range yRange = {0, 0, 0};
    SANE_Fixed area[4] = {0, 0, 0, 0}; // tl-x, tl-y, br-x, br-y
    std::atomic<bool> cancelled{false};
    enum class State { Idle, Scanning, Streaming, Finished } state = State::Idle;
    Page page;
    Area crop;
    size_t sent = 0;
};

struct Global
{
    Config config;
    std::vector<DeviceEntry> devices;
    std::vector<SANE_Device> saneDevices;
    std::vector<const SANE_Device *> list{nullptr};
    std::vector<std::string> texts; // what the SANE_Device entries point to
    std::list<std::unique_ptr<Scanner>> open;
};

Global *global = nullptr;

SANE_Option_Descriptor describe(SANE_String_Const name, SANE_String_Const title, SANE_String_Const desc,
                                SANE_Value_Type type, SANE_Unit unit, SANE_Int size, SANE_Int cap)
{
    SANE_Option_Descriptor d;
    std::memset(&d, 0, sizeof d);
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = cap;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

void initOptions(Scanner &s, const Config &config)
{
    s.resolutions.assign(1, 0);
    for (SANE_Word dpi : kResolutions)
        if (dpi < config.nativeDpi)
            s.resolutions.push_back(dpi);
    s.resolutions.push_back(config.nativeDpi);
    s.resolutions[0] = SANE_Word(s.resolutions.size() - 1);
    s.resolution = config.nativeDpi;
    s.xRange = {0, SANE_FIX(config.glassWidthMm), 0};
    s.yRange = {0, SANE_FIX(config.glassHeightMm), 0};
    s.area[2] = s.xRange.max;
    s.area[3] = s.yRange.max;

    const SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    SANE_Option_Descriptor *o = s.options;
    o[kNumOptions] = describe(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
                              SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT);
    o[kModeGroup] = describe("", SANE_I18N("Scan Mode"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    o[kMode] = describe(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
                        SANE_UNIT_NONE, sizeof s.mode, settable);
    o[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    o[kMode].constraint.string_list = kModes;
    o[kSource] = describe(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, SANE_TYPE_STRING,
                          SANE_UNIT_NONE, sizeof kFlatbed, settable);
    o[kSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    o[kSource].constraint.string_list = kSources;
    o[kResolution] = describe(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                              "Density of the delivered picture. The printer scans at its own density; a lower "
                              "resolution is made by scaling its page.",
                              SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), settable);
    o[kResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    o[kResolution].constraint.word_list = s.resolutions.data();
    o[kGeometryGroup] = describe("", SANE_I18N("Geometry"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    const struct
    {
        Option index;
        SANE_String_Const name, title, desc;
        const SANE_Range *range;
    } edges[] = {
        {kTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &s.xRange},
        {kTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &s.yRange},
        {kBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &s.xRange},
        {kBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &s.yRange},
    };
    for (const auto &e : edges) {
        o[e.index] = describe(e.name, e.title, e.desc, SANE_TYPE_FIXED, SANE_UNIT_MM, sizeof(SANE_Word), settable);
        o[e.index].constraint_type = SANE_CONSTRAINT_RANGE;
        o[e.index].constraint.range = e.range;
    }
}

bool colour(const Scanner &s)
{
    return std::strcmp(s.mode, kColor) == 0;
}

void dropPage(Scanner &s)
{
    s.page = Page();
    s.sent = 0;
}

double mm(SANE_Fixed value)
{
    return SANE_UNFIX(value);
}

SANE_Status setValue(Scanner &s, SANE_Int option, void *value, SANE_Int *info)
{
    if (option == kMode) {
        const char *wanted = static_cast<const char *>(value);
        for (int i = 0; kModes[i]; ++i) {
            if (std::strcmp(wanted, kModes[i]) == 0) {
                std::snprintf(s.mode, sizeof s.mode, "%s", kModes[i]);
                *info |= SANE_INFO_RELOAD_PARAMS;
                return SANE_STATUS_GOOD;
            }
        }
        return SANE_STATUS_INVAL;
    }
    if (option == kSource)
        return std::strcmp(static_cast<const char *>(value), kFlatbed) == 0 ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
    if (option == kResolution) {
        // The nearest offered value, as SANE's constraint rule has it.
        const SANE_Word wanted = *static_cast<SANE_Word *>(value);
        SANE_Word kept = s.resolutions[1];
        for (size_t i = 1; i < s.resolutions.size(); ++i)
            if (std::abs(s.resolutions[i] - wanted) < std::abs(kept - wanted))
                kept = s.resolutions[i];
        if (kept != wanted)
            *info |= SANE_INFO_INEXACT;
        s.resolution = kept;
        *static_cast<SANE_Word *>(value) = kept;
        *info |= SANE_INFO_RELOAD_PARAMS;
        return SANE_STATUS_GOOD;
    }
    const SANE_Range *range = s.options[option].constraint.range;
    const SANE_Fixed wanted = *static_cast<SANE_Fixed *>(value);
    const SANE_Fixed kept = std::clamp(wanted, range->min, range->max);
    if (kept != wanted)
        *info |= SANE_INFO_INEXACT;
    s.area[option - kTlX] = kept;
    *static_cast<SANE_Fixed *>(value) = kept;
    *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

Fit fitOf(const Scanner &s)
{
    Fit fit;
    fit.resolution = s.resolution;
    fit.glassWidthMm = mm(s.xRange.max);
    fit.glassHeightMm = mm(s.yRange.max);
    return fit;
}

Area areaOn(const Scanner &s, int width, int height)
{
    return cropArea(mm(s.area[0]), mm(s.area[1]), mm(s.area[2]), mm(s.area[3]), mm(s.xRange.max), mm(s.yRange.max),
                    s.resolution, width, height);
}

Area predictedArea(const Scanner &s)
{
    const Size glass = fitOf(s).of(0, 0, 0, 0);
    return areaOn(s, glass.width, glass.height);
}

SANE_Status refreshDevices()
{
    Global &g = *global;
    g.devices = detectDevices();
    g.saneDevices.clear();
    g.list.clear();
    g.saneDevices.reserve(g.devices.size());
    // Reserved up front: the entries point into these strings.
    std::vector<std::string> &names = g.texts;
    names.clear();
    names.reserve(g.devices.size() * 3);
    for (const DeviceEntry &d : g.devices) {
        // The device's own name for itself, else the MTP library's table.
        std::string model = usbProductName(d.bus, d.devnum);
        if (model.empty())
            model = d.product;
        if (model.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, "MTP printer-scanner %04x:%04x", d.vendorId, d.productId);
            model = text;
        }
        names.push_back(d.name());
        names.push_back(d.vendor.empty() ? "Pelorin" : d.vendor);
        names.push_back(model);
        SANE_Device sd;
        sd.name = names[names.size() - 3].c_str();
        sd.vendor = names[names.size() - 2].c_str();
        sd.model = names[names.size() - 1].c_str();
        sd.type = "multi-function peripheral";
        g.saneDevices.push_back(sd);
    }
    for (const SANE_Device &sd : g.saneDevices)
        g.list.push_back(&sd);
    g.list.push_back(nullptr);
    debug(2, "%zu printer-scanner(s) attached", g.devices.size());
    return SANE_STATUS_GOOD;
}

Scanner *scanner(SANE_Handle handle)
{
    return static_cast<Scanner *>(handle);
}

} // namespace
} // namespace pelorin_sane

using namespace pelorin_sane;

SANE_Status sane_pelorin_init(SANE_Int *version, SANE_Auth_Callback)
{
    if (version)
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, PELORIN_SANE_BUILD);
    if (!global)
        global = new Global;
    global->config = loadConfig();
    debug(2, "version %s, control script %s", PELORIN_VERSION, global->config.controlScript.c_str());
    QuietMtp quiet;
    LIBMTP_Init();
    return SANE_STATUS_GOOD;
}

void sane_pelorin_exit(void)
{
    delete global;
    global = nullptr;
}

SANE_Status sane_pelorin_get_devices(const SANE_Device ***list, SANE_Bool)
{
    if (!global || !list)
        return SANE_STATUS_INVAL;
    refreshDevices();
    *list = global->list.data();
    return SANE_STATUS_GOOD;
}

SANE_Status sane_pelorin_open(SANE_String_Const name, SANE_Handle *handle)
{
    if (!global || !handle)
        return SANE_STATUS_INVAL;
    const std::vector<DeviceEntry> devices = detectDevices();
    const bool first = !name || !*name;
    auto match = std::find_if(devices.begin(), devices.end(),
                              [&](const DeviceEntry &d) { return first || d.name() == name; });
    if (match == devices.end()) {
        debug(1, "no printer-scanner %s attached", first ? "at all is" : name);
        return SANE_STATUS_INVAL;
    }
    auto s = std::make_unique<Scanner>();
    s->device = *match;
    initOptions(*s, global->config);
    *handle = s.get();
    global->open.push_back(std::move(s));
    debug(2, "opened %s", match->name().c_str());
    return SANE_STATUS_GOOD;
}

void sane_pelorin_close(SANE_Handle handle)
{
    if (!global)
        return;
    global->open.remove_if([handle](const std::unique_ptr<Scanner> &s) { return s.get() == handle; });
}

const SANE_Option_Descriptor *sane_pelorin_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    if (!handle || option < 0 || option >= kOptionCount)
        return nullptr;
    return &scanner(handle)->options[option];
}

SANE_Status sane_pelorin_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void *value,
                                        SANE_Int *info)
{
    SANE_Int ignored = 0;
    if (!info)
        info = &ignored;
    *info = 0;
    if (!handle || option < 0 || option >= kOptionCount || !value)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.options[option].type == SANE_TYPE_GROUP)
        return SANE_STATUS_INVAL;

    if (action == SANE_ACTION_GET_VALUE) {
        switch (option) {
        case kNumOptions: *static_cast<SANE_Word *>(value) = kOptionCount; break;
        case kMode: std::memcpy(value, s.mode, sizeof s.mode); break;
        case kSource: std::memcpy(value, kFlatbed, sizeof kFlatbed); break;
        case kResolution: *static_cast<SANE_Word *>(value) = s.resolution; break;
        default: *static_cast<SANE_Word *>(value) = s.area[option - kTlX]; break;
        }
        return SANE_STATUS_GOOD;
    }
    if (!SANE_OPTION_IS_SETTABLE(s.options[option].cap))
        return SANE_STATUS_INVAL;
    if (s.state == Scanner::State::Scanning || s.state == Scanner::State::Streaming)
        return SANE_STATUS_DEVICE_BUSY;
    if (action == SANE_ACTION_SET_VALUE)
        return setValue(s, option, value, info);
    return SANE_STATUS_INVAL; // nothing here is automatic
}

SANE_Status sane_pelorin_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    if (!handle || !params)
        return SANE_STATUS_INVAL;
    const Scanner &s = *scanner(handle);
    const bool exact = s.state == Scanner::State::Streaming || s.state == Scanner::State::Finished;
    params->format = colour(s) ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params->last_frame = SANE_TRUE;
    params->depth = 8;
    // Before the page arrives: the area on a page that fills the glass, as
    // one without a density of its own does.
    const Area area = exact ? s.crop : predictedArea(s);
    params->pixels_per_line = area.width;
    params->lines = area.height;
    params->bytes_per_line = params->pixels_per_line * (colour(s) ? 3 : 1);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_pelorin_start(SANE_Handle handle)
{
    if (!handle || !global)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.state == Scanner::State::Scanning)
        return SANE_STATUS_DEVICE_BUSY;
    // An area with nothing in it is refused before the printer is touched.
    const Area wanted = predictedArea(s);
    if (wanted.width == 0 || wanted.height == 0) {
        debug(1, "the scan area is empty at %d dpi", s.resolution);
        return SANE_STATUS_INVAL;
    }
    dropPage(s);
    s.cancelled = false;
    s.state = Scanner::State::Scanning;
    SANE_Status st;
    {
        ScanSession session(global->config, s.cancelled);
        session.setFit(fitOf(s));
        st = session.scan(s.device, colour(s), s.page);
    }
    if (st == SANE_STATUS_GOOD && s.cancelled)
        st = SANE_STATUS_CANCELLED;
    if (st == SANE_STATUS_GOOD) {
        s.crop = areaOn(s, s.page.width, s.page.height);
        if (s.crop.width == 0 || s.crop.height == 0) {
            debug(1, "the scan area lies outside the %d x %d page", s.page.width, s.page.height);
            st = SANE_STATUS_INVAL;
        }
    }
    if (st != SANE_STATUS_GOOD) {
        dropPage(s);
        s.state = Scanner::State::Idle;
        return st;
    }
    s.state = Scanner::State::Streaming;
    debug(2, "streaming %d x %d of a %d x %d page at %d dpi (the file's density %.1f x %.1f)", s.crop.width,
          s.crop.height, s.page.width, s.page.height, s.resolution, s.page.xDpi, s.page.yDpi);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_pelorin_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length)
{
    if (length)
        *length = 0;
    if (!handle || !data || !length || maxLength < 0)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.cancelled) {
        dropPage(s);
        s.state = Scanner::State::Idle;
        return SANE_STATUS_CANCELLED;
    }
    if (s.state == Scanner::State::Finished)
        return SANE_STATUS_EOF;
    if (s.state != Scanner::State::Streaming)
        return SANE_STATUS_INVAL;

    const size_t channels = size_t(s.page.channels);
    const size_t line = size_t(s.crop.width) * channels;
    const size_t total = line * size_t(s.crop.height);
    if (s.sent == total) {
        dropPage(s);
        s.state = Scanner::State::Finished;
        return SANE_STATUS_EOF;
    }
    const size_t stride = size_t(s.page.width) * channels;
    const unsigned char *origin = s.page.pixels.data() + size_t(s.crop.top) * stride + size_t(s.crop.left) * channels;
    size_t done = 0;
    while (done < size_t(maxLength) && s.sent < total) {
        const size_t row = s.sent / line;
        const size_t column = s.sent % line;
        const size_t n = std::min(line - column, size_t(maxLength) - done);
        std::memcpy(data + done, origin + row * stride + column, n);
        done += n;
        s.sent += n;
    }
    *length = static_cast<SANE_Int>(done);
    return SANE_STATUS_GOOD;
}

void sane_pelorin_cancel(SANE_Handle handle)
{
    // May run in a signal handler: a lock-free store and nothing else.
    if (handle)
        scanner(handle)->cancelled.store(true);
}

SANE_Status sane_pelorin_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking)
{
    if (!handle)
        return SANE_STATUS_INVAL;
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_pelorin_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    (void)fd;
    return handle ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_INVAL;
}
