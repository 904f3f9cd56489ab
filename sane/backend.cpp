#include "backend.h"

#include "config.h"
#include "log.h"
#include "page.h"
#include "scansession.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

// The scan area covers a letter-wide A4 glass; an edge at its far end means
// the edge of whatever page the device delivers.
const SANE_Range kXRange = {0, SANE_FIX(215.9), 0};
const SANE_Range kYRange = {0, SANE_FIX(297.0), 0};

using Clock = std::chrono::steady_clock;

// What a scan takes from the options, copied at sane_start: the reader
// never looks at the handle.
struct Request
{
    bool colour = false;
    double area[4] = {0, 0, 0, 0}; // mm: tl-x, tl-y, br-x, br-y
    int fallbackDpi = 300;
    // The frame the front end is told before the page arrives; empty when
    // the page's own size decides it.
    Area promise;
};

// One scan beside the front end: a reader thread runs the protocol's waits
// and the fetch, and writes the frame into a pipe that sane_read reads and
// sane_get_select_fd hands out.
struct Job
{
    Request request;
    Config config;
    std::unique_ptr<ScanSession> session; // holds the printer's lock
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
    SANE_Fixed area[4] = {0, 0, kXRange.max, kYRange.max}; // tl-x, tl-y, br-x, br-y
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
};

// How long a handle that was told "busy" is kept off the printer.
constexpr std::chrono::milliseconds kBusyHoldoff{1000};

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

void initOptions(Scanner &s)
{
    const SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    SANE_Option_Descriptor *o = s.options;
    o[kNumOptions] = describe(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
                              SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT);
    o[kModeGroup] = describe("", SANE_I18N("Scan Mode"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    o[kMode] = describe(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
                        SANE_UNIT_NONE, sizeof s.mode, settable);
    o[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    o[kMode].constraint.string_list = kModes;
    o[kResolution] = describe(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                              "Density of the scanned picture. The printer decides it; it shows the value "
                              "of the last scan, or the configured fallback when none said.",
                              SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT);
    o[kGeometryGroup] = describe("", SANE_I18N("Geometry"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
    const struct
    {
        Option index;
        SANE_String_Const name, title, desc;
        const SANE_Range *range;
    } edges[] = {
        {kTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &kXRange},
        {kTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &kYRange},
        {kBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &kXRange},
        {kBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &kYRange},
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
    const SANE_Range *range = s.options[option].constraint.range;
    const SANE_Fixed wanted = *static_cast<SANE_Fixed *>(value);
    const SANE_Fixed kept = std::clamp(wanted, range->min, range->max);
    if (kept != wanted)
        *info |= SANE_INFO_INEXACT;
    s.area[option - kTlX] = kept;
    *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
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
        char model[64];
        std::snprintf(model, sizeof model, "MTP printer-scanner %04x:%04x", d.vendorId, d.productId);
        names.push_back(d.name());
        names.push_back(d.vendor.empty() ? "Pelorin" : d.vendor);
        names.push_back(d.product.empty() ? model : d.product);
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

// The frame a scan will have, when the options alone decide it: an area that
// ends before the glass's far edges, at the density in force. The page is
// then fitted to it, so the front end can be told the exact frame before the
// page exists. An area reaching a far edge means the page's own edge, which
// only the page tells.
Area promisedFrame(const Scanner &s)
{
    if (std::max(s.area[0], s.area[2]) >= kXRange.max || std::max(s.area[1], s.area[3]) >= kYRange.max)
        return Area();
    const int unbounded = 1 << 24;
    return cropArea(mm(s.area[0]), mm(s.area[1]), mm(s.area[2]), mm(s.area[3]), mm(kXRange.max), mm(kYRange.max),
                    s.resolution, unbounded, unbounded);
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
        if (y < cut.height) {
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
    const int dpi = page.dpi > 0 ? page.dpi : r.fallbackDpi;
    if (st == SANE_STATUS_GOOD) {
        cut = cropArea(r.area[0], r.area[1], r.area[2], r.area[3], mm(kXRange.max), mm(kYRange.max), dpi, page.width,
                       page.height);
        if (cut.width == 0 || cut.height == 0) {
            debug(1, "the scan area lies outside the %d x %d page", page.width, page.height);
            st = SANE_STATUS_INVAL;
        }
    }
    if (st == SANE_STATUS_GOOD) {
        Area frame = cut;
        if (promised(r.promise)) {
            frame.width = r.promise.width;
            frame.height = r.promise.height;
        }
        {
            std::lock_guard<std::mutex> hold(job.mutex);
            job.frame = frame;
            job.dpi = dpi;
            job.channels = page.channels;
            job.arrived = true;
        }
        debug(2, "streaming %d x %d of a %d x %d page at %d dpi", frame.width, frame.height, page.width, page.height,
              dpi);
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
    if (global)
        for (const std::unique_ptr<Scanner> &s : global->open)
            stopScan(*s);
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
    s->resolution = global->config.fallbackDpi;
    initOptions(*s);
    *handle = s.get();
    global->open.push_back(std::move(s));
    debug(2, "opened %s", match->name().c_str());
    return SANE_STATUS_GOOD;
}

void sane_pelorin_close(SANE_Handle handle)
{
    if (!global || !handle)
        return;
    stopScan(*scanner(handle));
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

SANE_Status sane_pelorin_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    if (!handle || !params)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.state == Scanner::State::Scanning) {
        // Between sane_start and the end of the frame the standard wants
        // the exact frame. A promised one is; otherwise the page decides,
        // and this waits for it (a cancel ends the wait).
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
    const bool exact = s.state != Scanner::State::Idle;
    params->format = colour(s) ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params->last_frame = SANE_TRUE;
    params->depth = 8;
    if (exact) {
        params->pixels_per_line = s.crop.width;
        params->lines = s.crop.height;
    } else {
        // Before the scan: the area at the last known density.
        const auto pixels = [&](SANE_Fixed from, SANE_Fixed to) {
            return static_cast<SANE_Int>((mm(std::max(from, to)) - mm(std::min(from, to))) * s.resolution / 25.4 + 0.5);
        };
        params->pixels_per_line = pixels(s.area[0], s.area[2]);
        params->lines = pixels(s.area[1], s.area[3]);
    }
    params->bytes_per_line = params->pixels_per_line * (colour(s) ? 3 : 1);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_pelorin_start(SANE_Handle handle)
{
    if (!handle || !global)
        return SANE_STATUS_INVAL;
    Scanner &s = *scanner(handle);
    if (s.job && !s.job->ended && !s.cancel.cancelled() && s.state != Scanner::State::Finished)
        return SANE_STATUS_DEVICE_BUSY; // this handle's scan still runs
    collect(s, true); // a cancelled reader ends within moments
    s.state = Scanner::State::Idle;
    s.received = s.total = 0;
    if (Clock::now() < s.busyUntil) {
        debug(1, "device %s was busy a moment ago; not trying again yet", s.device.name().c_str());
        return SANE_STATUS_DEVICE_BUSY;
    }
    if (s.area[0] == s.area[2] || s.area[1] == s.area[3]) {
        debug(1, "the scan area is empty");
        return SANE_STATUS_INVAL;
    }

    auto job = std::make_unique<Job>();
    Request &r = job->request;
    r.colour = colour(s);
    for (int i = 0; i < 4; ++i)
        r.area[i] = mm(s.area[i]);
    r.fallbackDpi = global->config.fallbackDpi;
    r.promise = promisedFrame(s);
    job->config = global->config;
    s.cancel.rearm();
    job->session = std::make_unique<ScanSession>(job->config, s.cancel);
    // What can be known at once: the printer is free and attached.
    const SANE_Status claimed = job->session->claim(s.device);
    if (claimed != SANE_STATUS_GOOD)
        return told(s, claimed);
    const std::vector<DeviceEntry> attached = detectDevices();
    if (std::none_of(attached.begin(), attached.end(), [&](const DeviceEntry &d) {
            return d.bus == s.device.bus && d.devnum == s.device.devnum;
        })) {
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

SANE_Status sane_pelorin_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length)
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
        waitFor(s.job->data[0], POLLIN, s.cancel, -1);
        if (s.cancel.cancelled())
            return endCancelled(s);
    }
}

void sane_pelorin_cancel(SANE_Handle handle)
{
    // May run in a signal handler or another thread: an atomic store and a
    // write to a pipe. The reader and every waiting call wake up from it.
    if (handle)
        scanner(handle)->cancel.cancel();
}

SANE_Status sane_pelorin_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking)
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

SANE_Status sane_pelorin_get_select_fd(SANE_Handle handle, SANE_Int *fd)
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
