#include "backend.h"

#include "config.h"
#include "devicelock.h"
#include "log.h"
#include "page.h"
#ifdef PELORIN_SANE_IN_PROCESS
#include "scansession.h"
#else
#include "helpersession.h"
#endif
#include "usbbus.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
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

using Clock = std::chrono::steady_clock;

// What a scan takes from the options, copied at sane_start: the reader
// never looks at the handle.
// The printer's session runs in a helper process; the in-process tests
// run the same session inside the test, on the simulated MTP library.
#ifdef PELORIN_SANE_IN_PROCESS
using Session = ScanSession;
#else
using Session = HelperSession;
#endif

struct Request
{
    bool colour = false;
    double area[4] = {0, 0, 0, 0}; // mm: tl-x, tl-y, br-x, br-y
    // The resolution and the glass the page is delivered at.
    Fit fit;
    // The frame the front end is told at sane_start: the area on a page
    // that fills the glass. The page is fitted to it.
    Area promise;
};

// One scan beside the front end: a reader thread runs the protocol's waits
// and the fetch, and writes the frame into a pipe that sane_read reads and
// sane_get_select_fd hands out.
struct Job
{
    Request request;
    Config config;
    std::unique_ptr<Session> session; // holds the printer's lock
    int data[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex; // guards what the reader reports below
    bool arrived = false;
    Area frame;
    int dpi = 0;
    int channels = 1;
    SANE_Status result = SANE_STATUS_GOOD;
    std::atomic<bool> ended{false};

    ~Job()
    {
        for (int fd : data)
            if (fd >= 0)
                ::close(fd);
    }
};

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
    CancelToken cancel;
    // Scanning: the reader runs and the page has not been taken over yet;
    // Streaming: its frame is known; Finished: the frame was read to its end.
    enum class State { Idle, Scanning, Streaming, Finished } state = State::Idle;
    std::unique_ptr<Job> job;
    bool nonBlocking = false;
    Area crop;
    size_t received = 0;
    size_t total = 0;
    // A front end told "busy" gets "busy" again without the printer being
    // touched until then.
    Clock::time_point busyUntil;
    Clock::time_point finishedAt; // when the last frame was read to its end
};

// How long a handle that was told "busy" is kept off the printer.
constexpr std::chrono::milliseconds kBusyHoldoff{1000};
// A start this soon after a page, with no sane_cancel between, is a front
// end's feeder or batch loop asking for the next sheet, which a flatbed
// does not have. Putting a new page on the glass takes a person longer.
constexpr std::chrono::milliseconds kNextSheetWindow{2000};
// Longest a blocking sane_read waits for data before it returns with none:
// simple-scan and gscan2pdf act on Stop only between two reads.
constexpr int kIdleReadMs = 250;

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
    fit.nativeDpi = global->config.nativeDpi;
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
    g.devices = detectDevices(g.config);
    g.saneDevices.clear();
    g.list.clear();
    g.saneDevices.reserve(g.devices.size());
    // Reserved up front: the entries point into these strings.
    std::vector<std::string> &names = g.texts;
    names.clear();
    names.reserve(g.devices.size() * 3);
    for (const DeviceEntry &d : g.devices) {
        // The device's own name for itself.
        std::string model = usbProductName(d.bus, d.devnum);
        if (model.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, "MTP printer-scanner %04x:%04x", d.vendorId, d.productId);
            model = text;
        }
        names.push_back(d.name());
        names.push_back("Pelorin");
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

bool promised(const Area &a)
{
    return a.width > 0 && a.height > 0;
}

// Writes all of [data, data + size) into the non-blocking pipe, waiting for
// room; CANCELLED when a cancel comes first.
SANE_Status writeAll(int fd, const unsigned char *data, size_t size, const CancelToken &cancel)
{
    while (size > 0) {
        if (cancel.cancelled())
            return SANE_STATUS_CANCELLED;
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            waitFor(fd, POLLOUT, cancel, -1);
        } else if (n < 0 && errno != EINTR) {
            return SANE_STATUS_IO_ERROR; // the reading side is gone
        }
    }
    return SANE_STATUS_GOOD;
}

// The frame's rows: the cut of the page, white where a promised frame
// reaches past the page.
SANE_Status stream(Job &job, const Page &page, const Area &cut, const Area &frame, const CancelToken &cancel)
{
    const size_t channels = size_t(page.channels);
    const size_t line = size_t(frame.width) * channels;
    const size_t stride = size_t(page.width) * channels;
    const size_t copied = size_t(std::min(cut.width, frame.width)) * channels;
    std::vector<unsigned char> chunk;
    chunk.reserve(std::max<size_t>(line, 65536));
    for (int y = 0; y < frame.height; ++y) {
        const size_t at = chunk.size();
        chunk.resize(at + line, 0xFF);
        if (y < cut.height && copied > 0) {
            const unsigned char *row = page.pixels.data() + size_t(cut.top + y) * stride + size_t(cut.left) * channels;
            std::memcpy(chunk.data() + at, row, copied);
        }
        if (chunk.size() + line > chunk.capacity() || y + 1 == frame.height) {
            const SANE_Status st = writeAll(job.data[1], chunk.data(), chunk.size(), cancel);
            if (st != SANE_STATUS_GOOD)
                return st;
            chunk.clear();
        }
    }
    return SANE_STATUS_GOOD;
}

// The scan and the frame into the pipe.
SANE_Status readPage(Job &job, const CancelToken &cancel)
{
    const Request &r = job.request;
    Page page;
    SANE_Status st = job.session->scan(r.colour, page);
    job.session.reset(); // device, lock and work folder are given up here at the latest
    if (st == SANE_STATUS_GOOD && cancel.cancelled())
        st = SANE_STATUS_CANCELLED;
    Area cut;
    if (st == SANE_STATUS_GOOD) {
        // The page comes at the asked resolution; the area maps onto it.
        cut = cropArea(r.area[0], r.area[1], r.area[2], r.area[3], r.fit.glassWidthMm, r.fit.glassHeightMm,
                       r.fit.resolution, page.width, page.height);
        // An area wholly beside a smaller page is empty glass: white, as
        // promised. Without a promise there is nothing to deliver.
        if ((cut.width == 0 || cut.height == 0) && !promised(r.promise)) {
            debug(1, "the scan area lies outside the %d x %d page", page.width, page.height);
            st = SANE_STATUS_INVAL;
        }
    }
    if (st == SANE_STATUS_GOOD) {
        // The frame promised at the start: a page smaller than the glass is
        // padded with white, as a flatbed shows its empty glass.
        Area frame = cut;
        if (promised(r.promise)) {
            frame.width = r.promise.width;
            frame.height = r.promise.height;
        }
        {
            std::lock_guard<std::mutex> hold(job.mutex);
            job.frame = frame;
            job.dpi = r.fit.resolution;
            job.channels = page.channels;
            job.arrived = true;
        }
        debug(2, "streaming %d x %d of a %d x %d page at %d dpi (the file's density %.1f x %.1f)", frame.width,
              frame.height, page.width, page.height, r.fit.resolution, page.xDpi, page.yDpi);
        st = stream(job, page, cut, frame, cancel);
    }
    return st;
}

// The reader thread: the protocol's waits and the fetch, then the frame into
// the pipe. Closing the pipe's writing end is its last act: whoever waits on
// the other end wakes up and finds the result.
void runReader(Job *jobPointer, const CancelToken *cancelPointer)
{
    Job &job = *jobPointer;
    SANE_Status st;
    try {
        st = readPage(job, *cancelPointer);
    } catch (const std::bad_alloc &) {
        debug(1, "out of memory while scanning");
        st = SANE_STATUS_NO_MEM;
    } catch (const std::exception &e) {
        debug(1, "the scan failed: %s", e.what());
        st = SANE_STATUS_IO_ERROR;
    } catch (...) {
        debug(1, "the scan failed");
        st = SANE_STATUS_IO_ERROR;
    }
    job.session.reset();
    {
        std::lock_guard<std::mutex> hold(job.mutex);
        job.result = st;
    }
    job.ended = true;
    ::close(job.data[1]);
    job.data[1] = -1;
}

// Takes over what the reader has found out about the frame.
void adopt(Scanner &s)
{
    if (!s.job || s.state != Scanner::State::Scanning)
        return;
    std::lock_guard<std::mutex> hold(s.job->mutex);
    if (!s.job->arrived)
        return;
    s.crop = s.job->frame;
    s.resolution = s.job->dpi;
    s.total = size_t(s.crop.width) * size_t(s.crop.height) * size_t(s.job->channels);
    s.state = Scanner::State::Streaming;
}

// Waits for the reader's end (it ends soon after a cancel) and gives its
// result. Without wait, only a reader that has ended is collected.
SANE_Status collect(Scanner &s, bool wait)
{
    if (!s.job)
        return SANE_STATUS_GOOD;
    if (!wait && !s.job->ended)
        return SANE_STATUS_GOOD;
    if (s.job->thread.joinable())
        s.job->thread.join();
    const SANE_Status st = s.job->result;
    s.job.reset();
    return st;
}

SANE_Status told(Scanner &s, SANE_Status st)
{
    if (st == SANE_STATUS_DEVICE_BUSY)
        s.busyUntil = Clock::now() + kBusyHoldoff;
    return st;
}

// After a cancel: the reader is waited for in blocking mode (so that the
// printer and the files are free when the call returns); in non-blocking
// mode a reader still busy giving up is collected later.
SANE_Status endCancelled(Scanner &s)
{
    collect(s, !s.nonBlocking);
    s.state = Scanner::State::Idle;
    return SANE_STATUS_CANCELLED;
}

// The end of the pipe: the reader's result decides what the front end hears.
SANE_Status endOfPipe(Scanner &s)
{
    adopt(s);
    SANE_Status st = collect(s, true);
    if (st == SANE_STATUS_GOOD && s.cancel.cancelled())
        st = SANE_STATUS_CANCELLED;
    if (st == SANE_STATUS_GOOD && (s.state != Scanner::State::Streaming || s.received != s.total)) {
        debug(1, "the frame ended after %zu of %zu bytes", s.received, s.total);
        st = SANE_STATUS_IO_ERROR;
    }
    s.state = st == SANE_STATUS_GOOD ? Scanner::State::Finished : Scanner::State::Idle;
    s.finishedAt = Clock::now();
    return told(s, st == SANE_STATUS_GOOD ? SANE_STATUS_EOF : st);
}

// Stops a handle's scan and waits for its reader.
void stopScan(Scanner &s)
{
    if (s.job && !s.job->ended)
        s.cancel.cancel();
    collect(s, true);
    s.state = Scanner::State::Idle;
}

} // namespace
} // namespace pelorin_sane

using namespace pelorin_sane;
namespace {


SANE_Status entry_init(SANE_Int *version, SANE_Auth_Callback)
{
    if (version)
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, PELORIN_SANE_BUILD);
    if (!global)
        global = new Global;
    global->config = loadConfig();
    devicelock::setReporter([](const char *message) { debug(1, "%s", message); });
    debug(2, "version %s, control script %s", PELORIN_VERSION, global->config.controlScript.c_str());
    return SANE_STATUS_GOOD;
}

void entry_exit(void)
{
    if (global)
        for (const std::unique_ptr<Scanner> &s : global->open)
            stopScan(*s);
    delete global;
    global = nullptr;
}

SANE_Status entry_get_devices(const SANE_Device ***list, SANE_Bool)
{
    if (!global || !list)
        return SANE_STATUS_INVAL;
    refreshDevices();
    *list = global->list.data();
    return SANE_STATUS_GOOD;
}

SANE_Status entry_open(SANE_String_Const name, SANE_Handle *handle)
{
    if (!global || !handle)
        return SANE_STATUS_INVAL;
    const std::vector<DeviceEntry> devices = detectDevices(global->config);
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

void entry_close(SANE_Handle handle)
{
    if (!global || !handle)
        return;
    stopScan(*scanner(handle));
    global->open.remove_if([handle](const std::unique_ptr<Scanner> &s) { return s.get() == handle; });
}

const SANE_Option_Descriptor *entry_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    if (!handle || option < 0 || option >= kOptionCount)
        return nullptr;
    return &scanner(handle)->options[option];
}

SANE_Status entry_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void *value,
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
    if ((s.state == Scanner::State::Scanning || s.state == Scanner::State::Streaming) && !s.cancel.cancelled())
        return SANE_STATUS_DEVICE_BUSY;
    if (action == SANE_ACTION_SET_VALUE)
        return setValue(s, option, value, info);
    return SANE_STATUS_INVAL; // nothing here is automatic
}

SANE_Status entry_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    if (!handle || !params)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.state == Scanner::State::Scanning) {
        // Between sane_start and the end of the frame the standard wants
        // the exact frame: the one promised at the start. Without a promise
        // the page would decide, and this waits for it (a cancel ends the
        // wait).
        adopt(s);
        while (s.state == Scanner::State::Scanning && !promised(s.crop)) {
            if (s.cancel.cancelled())
                return endCancelled(s);
            if (s.job->ended)
                return endOfPipe(s);
            waitFor(s.job->data[0], POLLIN, s.cancel, -1);
            adopt(s);
        }
    }
    // After the frame (read to its end or cancelled) the options decide
    // again, as before the scan.
    const bool exact =
        (s.state == Scanner::State::Scanning || s.state == Scanner::State::Streaming) && !s.cancel.cancelled();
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

SANE_Status entry_start(SANE_Handle handle)
{
    if (!handle || !global)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.job && !s.job->ended && !s.cancel.cancelled() && s.state != Scanner::State::Finished)
        return SANE_STATUS_DEVICE_BUSY; // this handle's scan still runs
    // The batch of a flatbed ends after its one page: simple-scan's "All
    // Pages From Feeder" gets that page, scanimage --batch ends with it,
    // and --batch-prompt scans again once a person has changed the page.
    const bool nextSheet = s.state == Scanner::State::Finished && !s.cancel.cancelled() &&
                           Clock::now() - s.finishedAt < kNextSheetWindow;
    collect(s, true); // a cancelled reader ends within moments
    s.state = Scanner::State::Idle;
    if (nextSheet) {
        debug(2, "no further page on the glass of %s: the batch ends", s.device.name().c_str());
        return SANE_STATUS_NO_DOCS;
    }
    s.received = s.total = 0;
    s.cancel.rearm();
    // Told "busy" a moment ago: a front end that asks again at once (in a
    // loop, as simple-scan does) waits here until the hold-off is over,
    // so it asks about once a second; its Stop ends the wait.
    const auto now = Clock::now();
    if (now < s.busyUntil) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.busyUntil - now);
        debug(2, "device %s was busy a moment ago; trying again in %lld ms", s.device.name().c_str(),
              static_cast<long long>(left.count()));
        waitFor(-1, 0, s.cancel, int(left.count()) + 1);
        if (s.cancel.cancelled())
            return SANE_STATUS_CANCELLED;
    }
    // An area with nothing in it is refused before the printer is touched.
    const Area wanted = predictedArea(s);
    if (wanted.width == 0 || wanted.height == 0) {
        debug(1, "the scan area is empty at %d dpi", s.resolution);
        return SANE_STATUS_INVAL;
    }

    auto job = std::make_unique<Job>();
    Request &r = job->request;
    r.colour = colour(s);
    for (int i = 0; i < 4; ++i)
        r.area[i] = mm(s.area[i]);
    r.fit = fitOf(s);
    r.promise = wanted;
    job->config = global->config;
    job->session = std::make_unique<Session>(job->config, s.cancel);
    job->session->setFit(r.fit);
    // What can be known at once: the printer is free and attached.
    const SANE_Status claimed = job->session->claim(s.device);
    if (claimed != SANE_STATUS_GOOD)
        return told(s, claimed);
    if (!usbAttached(s.device.bus, s.device.devnum, s.device.id())) {
        debug(1, "device %s is not attached", s.device.name().c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (pipe2(job->data, O_CLOEXEC | O_NONBLOCK) != 0) {
        debug(1, "no pipe for the scan: %s", std::strerror(errno));
        return SANE_STATUS_NO_MEM;
    }
    // The front end's signals stay with the front end's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        job->thread = std::thread(runReader, job.get(), &s.cancel);
    } catch (const std::exception &e) {
        debug(1, "cannot start the scan: %s", e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!job->thread.joinable())
        return SANE_STATUS_NO_MEM;
    s.crop = r.promise;
    s.job = std::move(job);
    s.nonBlocking = false;
    s.state = Scanner::State::Scanning;
    debug(2, "scan started on %s", s.device.name().c_str());
    return SANE_STATUS_GOOD;
}

SANE_Status entry_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length)
{
    if (length)
        *length = 0;
    if (!handle || !data || !length || maxLength < 0)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.cancel.cancelled())
        return endCancelled(s);
    if (s.state == Scanner::State::Finished)
        return SANE_STATUS_EOF;
    if (s.state == Scanner::State::Idle || !s.job)
        return SANE_STATUS_INVAL;
    if (maxLength == 0)
        return SANE_STATUS_GOOD;
    for (;;) {
        const ssize_t n = ::read(s.job->data[0], data, size_t(maxLength));
        if (n > 0) {
            adopt(s);
            s.received += size_t(n);
            *length = static_cast<SANE_Int>(n);
            return SANE_STATUS_GOOD;
        }
        if (n == 0)
            return endOfPipe(s);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            debug(1, "reading the scan's pipe: %s", std::strerror(errno));
            stopScan(s);
            return SANE_STATUS_IO_ERROR;
        }
        if (s.nonBlocking)
            return SANE_STATUS_GOOD; // nothing yet; the select fd says when
        // Nothing for a while: back to the front end with nothing, so that a
        // Stop it only looks at between reads is seen within moments.
        const bool ready = waitFor(s.job->data[0], POLLIN, s.cancel, kIdleReadMs);
        if (s.cancel.cancelled())
            return endCancelled(s);
        if (!ready)
            return SANE_STATUS_GOOD;
    }
}

void entry_cancel(SANE_Handle handle)
{
    // May run in a signal handler or another thread: an atomic store and a
    // write to a pipe. The reader and every waiting call wake up from it.
    if (handle)
        scanner(handle)->cancel.cancel();
}

SANE_Status entry_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking)
{
    if (!handle)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    // As the standard has it: only for a scan that was started.
    if (!s.job)
        return SANE_STATUS_INVAL;
    s.nonBlocking = nonBlocking == SANE_TRUE;
    return SANE_STATUS_GOOD;
}

SANE_Status entry_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    if (!handle || !fd)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (!s.job)
        return SANE_STATUS_INVAL;
    // Readable when data is there, and when the scan has ended (cancelled,
    // failed or complete).
    *fd = s.job->data[0];
    return SANE_STATUS_GOOD;
}

void logged(const char *what, const char *why)
{
    debug(1, "%s failed inside: %s", what, why);
}

// Nothing thrown inside reaches the front end: an exception there would
// end the host program.
template<typename F>
SANE_Status guarded(const char *what, F body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        logged(what, "out of memory");
        return SANE_STATUS_NO_MEM;
    } catch (const std::exception &e) {
        logged(what, e.what());
        return SANE_STATUS_IO_ERROR;
    } catch (...) {
        logged(what, "unknown exception");
        return SANE_STATUS_IO_ERROR;
    }
}

} // namespace

SANE_Status sane_pelorin_init(SANE_Int *version, SANE_Auth_Callback authorize)
{
    return guarded("sane_init", [&] { return entry_init(version, authorize); });
}

void sane_pelorin_exit(void)
{
    guarded("sane_exit", [&] {
        entry_exit();
        return SANE_STATUS_GOOD;
    });
}

SANE_Status sane_pelorin_get_devices(const SANE_Device ***list, SANE_Bool localOnly)
{
    return guarded("sane_get_devices", [&] { return entry_get_devices(list, localOnly); });
}

SANE_Status sane_pelorin_open(SANE_String_Const name, SANE_Handle *handle)
{
    return guarded("sane_open", [&] { return entry_open(name, handle); });
}

void sane_pelorin_close(SANE_Handle handle)
{
    guarded("sane_close", [&] {
        entry_close(handle);
        return SANE_STATUS_GOOD;
    });
}

const SANE_Option_Descriptor *sane_pelorin_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    // Nothing in here allocates or throws.
    return entry_get_option_descriptor(handle, option);
}

SANE_Status sane_pelorin_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void *value,
                                        SANE_Int *info)
{
    return guarded("sane_control_option", [&] { return entry_control_option(handle, option, action, value, info); });
}

SANE_Status sane_pelorin_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    return guarded("sane_get_parameters", [&] { return entry_get_parameters(handle, params); });
}

SANE_Status sane_pelorin_start(SANE_Handle handle)
{
    return guarded("sane_start", [&] { return entry_start(handle); });
}

SANE_Status sane_pelorin_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length)
{
    return guarded("sane_read", [&] { return entry_read(handle, data, maxLength, length); });
}

void sane_pelorin_cancel(SANE_Handle handle)
{
    // Async-signal-safe and throws nothing.
    entry_cancel(handle);
}

SANE_Status sane_pelorin_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking)
{
    return guarded("sane_set_io_mode", [&] { return entry_set_io_mode(handle, nonBlocking); });
}

SANE_Status sane_pelorin_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    return guarded("sane_get_select_fd", [&] { return entry_get_select_fd(handle, fd); });
}
