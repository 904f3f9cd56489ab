/*
 * Runs the scans of one SANE device and answers the eSCL requests about them. startJob creates a
 * job and a detached worker; the worker's run calls scan, which encodes the page line by line into
 * a spool file, then renames the file and settles the job's state. nextDocument waits for that
 * state and hands out an open descriptor, and pageSent has to follow when the transfer ends. One
 * mutex guards the job list and what threads share of a job, one condition variable tells of
 * changes, and m_active lets just one job scan at a time.
 */
#include "printer.h"

#include "log.h"
#include "webui.h"
#include "xmlwriter.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace escl {

namespace {

using Clock = std::chrono::steady_clock;

// How long POST ScanJobs waits for sane_start to say whether the printer is
// free; a backend that scans inside sane_start is taken as busy scanning.
const auto kStartAnswerWait = std::chrono::seconds(3);
// Job records stay in ScannerStatus this long after they end, at most this many.
const int kRecordSeconds = 300;
const size_t kMaxRecords = 20;
// A page larger than this is not taken from the backend.
const size_t kMaxPageBytes = size_t(1) << 30;

// Both compared with what clients send and written into the capabilities, so the spelling is part
// of the protocol.
const char kGray8[] = "Grayscale8";
const char kRgb24[] = "RGB24";

std::string newUuid()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Falling back to "jpg" holds because checkSettings lets only the three formats through and
// startJob turns an empty one into JPEG.
const char *extension(const std::string &mime)
{
    if (mime == kMimePng)
        return "png";
    if (mime == kMimePdf)
        return "pdf";
    return "jpg";
}


double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The offered resolution nearest to the one asked for (the lower one of two
// as near), as SANE rounds a value to its word list; without a wish 300 dpi
// when offered, else the finest below it, else the coarsest.
int chosenResolution(const std::vector<int> &offered, int asked)
{
    // The list must be ascending and not empty. Without a wish, 75, 150, 300, 600 gives 300; 75,
    // 150 gives 150; 600, 1200 gives 600.
    if (asked <= 0) {
        int r = offered.front();
        for (int o : offered)
            if (o <= 300)
                r = o;
        return r;
    }
    // The strict comparison keeps the earlier, lower value on a tie: with 200 and 300 offered, 250
    // gives 200.
    int r = offered.front();
    for (int o : offered)
        if (std::abs(o - asked) < std::abs(r - asked))
            r = o;
    return r;
}

// The worker is done with such a job. Its state may still move among these three, as when cancel
// or housekeeping discards a finished page, but not back to Pending or Processing.
bool terminal(JobState s)
{
    return s == JobState::Completed || s == JobState::Canceled || s == JobState::Aborted;
}

} // namespace

// Takes 8-bit grey or interleaved RGB only; a backend that sends red, green and blue as separate
// frames is refused. A line count of -1, SANE's way of saying the height is unknown, passes, and
// scan then gathers the rows first.
bool usableFrame(const SANE_Parameters &p)
{
    if (p.depth != 8 || (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB))
        return false;
    // A line must hold its pixels in the frame's own format: three bytes
    // each for RGB.
    const long perPixel = p.format == SANE_FRAME_RGB ? 3 : 1;
    // Padding at the end of a line is allowed: 100 RGB pixels need at least 300 bytes, and 304
    // will do.
    return p.pixels_per_line > 0 && p.pixels_per_line <= 65500 &&
           long(p.bytes_per_line) >= long(p.pixels_per_line) * perPixel && p.lines <= 65500;
}

// Millimetres to the 1/300 inch units of eSCL regions, rounded to the nearest: 215.9 mm gives
// 2550, 297 mm gives 3508.
int glassDots(double mm)
{
    return int(std::lround(mm / 25.4 * 300));
}

const char *jobStateText(JobState state)
{
    switch (state) {
    case JobState::Pending: return "Pending";
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
    }
    return "Aborted";
}

// One scan, held by the job list, the worker and, while it runs, m_active. What startJob fills in
// before the worker exists stays fixed and is read without the lock; the handle, the state and the
// flags shared between threads change under m_mutex.
struct Printer::Job
{
    std::string id;
    std::string client;
    std::string colorMode;
    std::string mime;
    int resolution = 0;
    bool hasRegion = false;
    double tlx = 0, tly = 0, brx = 0, bry = 0; // mm
    JobState state = JobState::Pending;
    std::string reason = "JobQueued";
    Clock::time_point created = Clock::now();
    Clock::time_point ended;
    // Used by the worker alone, so it needs no lock.
    Clock::time_point scanned;       // the backend's last byte
    bool startReported = false;
    SANE_Status startStatus = SANE_STATUS_GOOD;
    bool listed = true;              // false once refused with 503
    bool answered = false;           // POST ScanJobs has had its answer
    SANE_Handle handle = nullptr;    // while the device is open
    bool cancelRequested = false;
    std::string part;                // the page while it is written
    std::string file;                // the page, while it waits for its client
    long long fileSize = 0;
    // Stays true after the page is delivered or dropped: it says that the scan gave a page, not
    // that the file is still there.
    bool pageReady = false;
    bool delivered = false;
    int sending = 0;                 // transfers of the page under way
    bool dropped = false;            // page removed unfetched
    // A width of 0 means there is no image information yet; imageInfo goes by it.
    int width = 0, height = 0, bytesPerLine = 0, dpi = 0;
};

Printer::Printer(const PrinterSetup &setup) : m_setup(setup) {}

Printer::~Printer()
{
    // No worker runs: each holds the printer until it has ended.
    for (auto &job : m_jobs)
        removeFiles(*job);
}

// Refuses new jobs, cancels those there are and blocks until the last worker has left. There is no
// time limit: it lasts until the backend reacts to the cancel. Afterwards no thread of this
// printer holds a SANE handle.
void Printer::shutdown()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_gone = true;
    for (auto &job : m_jobs) {
        job->cancelRequested = true;
        // A handle seen here is still open, because run clears it under this lock before closing
        // it.
        if (job->handle)
            sane_cancel(job->handle);
    }
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_active && m_workers == 0; });
}

// Reads only m_setup, which stays as constructed, so it takes no lock.
Answer Printer::capabilities(const std::string &baseUrl) const
{
    const Capabilities &c = m_setup.caps;
    XmlWriter x("scan:ScannerCapabilities");
    x.leaf("pwg:Version", "2.63");
    x.leaf("pwg:MakeAndModel", m_setup.device.vendor + " " + m_setup.device.model);
    x.leaf("pwg:SerialNumber", m_setup.uuid.substr(0, 8));
    x.leaf("scan:UUID", m_setup.uuid);
    x.leaf("scan:AdminURI", baseUrl + "/");
    x.leaf("scan:IconURI", baseUrl + kIconPath);
    x.open("scan:Platen");
    x.open("scan:PlatenInputCaps");
    x.leaf("scan:MinWidth", 16);
    // Rounding may offer slightly more than the glass has; startJob brings such an edge back.
    x.leaf("scan:MaxWidth", glassDots(c.maxWidthMm));
    x.leaf("scan:MinHeight", 16);
    x.leaf("scan:MaxHeight", glassDots(c.maxHeightMm));
    x.leaf("scan:MaxScanRegions", 1);
    x.open("scan:SettingProfiles");
    x.open("scan:SettingProfile");
    x.open("scan:ColorModes");
    if (c.gray)
        x.leaf("scan:ColorMode", kGray8);
    if (c.color)
        x.leaf("scan:ColorMode", kRgb24);
    x.close();
    x.open("scan:DocumentFormats");
    for (const char *f : {kMimeJpeg, kMimePdf, kMimePng})
        x.leaf("pwg:DocumentFormat", f);
    for (const char *f : {kMimeJpeg, kMimePdf, kMimePng})
        x.leaf("scan:DocumentFormatExt", f);
    x.close();
    x.open("scan:SupportedResolutions");
    x.open("scan:DiscreteResolutions");
    for (int r : c.resolutions) {
        x.open("scan:DiscreteResolution");
        x.leaf("scan:XResolution", r);
        x.leaf("scan:YResolution", r);
        x.close();
    }
    x.close();
    x.close();
    x.open("scan:ColorSpaces");
    x.leaf("scan:ColorSpace", "sRGB");
    x.close();
    x.close(); // SettingProfile
    x.close(); // SettingProfiles
    x.open("scan:SupportedIntents");
    for (const char *i : {"Document", "TextAndGraphic", "Photo", "Preview"})
        x.leaf("scan:Intent", i);
    x.close();
    // The last entry is the highest because the list is ascending.
    x.leaf("scan:MaxOpticalXResolution", c.resolutions.back());
    x.leaf("scan:MaxOpticalYResolution", c.resolutions.back());
    Answer a;
    a.contentType = "text/xml";
    a.body = x.finish();
    return a;
}

Answer Printer::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    XmlWriter x("scan:ScannerStatus");
    x.leaf("pwg:Version", "2.63");
    // Down wins over Processing: an unplugged printer may still have a worker winding up.
    x.leaf("pwg:State", m_gone ? "Down" : m_active ? "Processing" : "Idle");
    bool any = false;
    const auto now = Clock::now();
    for (const auto &job : m_jobs) {
        if (!job->listed)
            continue;
        // Opened with the first listed job, so that a printer without jobs shows no empty element.
        if (!any)
            x.open("scan:Jobs");
        any = true;
        x.open("scan:JobInfo");
        x.leaf("pwg:JobUri", m_setup.basePath + "/ScanJobs/" + job->id);
        x.leaf("pwg:JobUuid", job->id);
        x.leaf("scan:Age", long(seconds(now - job->created)));
        x.leaf("pwg:ImagesCompleted", job->pageReady ? 1 : 0);
        x.leaf("pwg:ImagesToTransfer", job->pageReady && !job->delivered && !job->dropped ? 1 : 0);
        x.leaf("pwg:JobState", jobStateText(job->state));
        x.open("pwg:JobStateReasons");
        x.leaf("pwg:JobStateReason", job->reason);
        x.close();
        x.close();
    }
    Answer a;
    a.contentType = "text/xml";
    a.body = x.finish();
    return a;
}

// An empty or zero field means the client has no wish and passes. The status is set to 409 first,
// so each refusal leaves with it, and becomes 201 only at the end. A resolution that is not
// offered is no reason to refuse: startJob takes the nearest one.
std::string Printer::checkSettings(const ScanSettings &s, int &httpStatus) const
{
    const Capabilities &c = m_setup.caps;
    httpStatus = 409;
    if (!s.inputSource.empty() && s.inputSource != "Platen")
        return "only the platen is there";
    if (!s.colorMode.empty() && !((s.colorMode == kGray8 && c.gray) || (s.colorMode == kRgb24 && c.color)))
        return "colour mode not offered";
    if (!s.format.empty() && s.format != kMimeJpeg && s.format != kMimePng && s.format != kMimePdf)
        return "document format not offered";
    if (s.xResolution && s.yResolution && s.xResolution != s.yResolution)
        return "different X and Y resolutions";
    if (s.hasRegion) {
        if (!s.units.empty() && s.units.find("ThreeHundredthsOfInches") == std::string::npos)
            return "region units not understood";
        // On a glass 2550 dots wide an offset of 2549 passes and 2550 does not. A region that
        // begins on the glass but reaches beyond it is accepted, and startJob cuts it off.
        if (s.xOffset >= glassDots(c.maxWidthMm) || s.yOffset >= glassDots(c.maxHeightMm))
            return "the region lies outside the glass";
    }
    httpStatus = 201;
    return std::string();
}

Answer Printer::startJob(const ScanSettings &s, const std::string &client)
{
    Answer a;
    a.contentType = "text/plain";
    const std::string problem = checkSettings(s, a.status);
    if (!problem.empty()) {
        a.body = problem + "\n";
        return a;
    }
    const Capabilities &c = m_setup.caps;
    auto job = std::make_shared<Job>();
    job->id = newUuid();
    job->client = client;
    job->part = m_setup.spoolDir + "/" + job->id + ".part";
    // Without a wish, colour when the printer has it.
    job->colorMode = !s.colorMode.empty() ? s.colorMode : c.color ? kRgb24 : kGray8;
    job->mime = s.format.empty() ? kMimeJpeg : s.format;
    // A client may name just one of the two; given both, they are equal by now.
    job->resolution = chosenResolution(c.resolutions, s.xResolution ? s.xResolution : s.yResolution);
    job->brx = c.maxWidthMm;
    job->bry = c.maxHeightMm;
    if (s.hasRegion) {
        job->hasRegion = true;
        // An edge within a dot of the glass's is the glass's: the offered
        // size is rounded to whole dots, and the whole glass must give the
        // direct scan's pixels at every resolution.
        const auto edge = [](long dots, double maxMm) {
            // A dot is about 0.085 mm. On a 297 mm glass, 3508 dots are 297.01 mm and 3507 are
            // 296.93 mm, and both become 297; 3506 dots stay 296.84 mm.
            const double mm = dots * 25.4 / 300;
            return mm > maxMm - 25.4 / 300 ? maxMm : mm;
        };
        job->tlx = std::min(s.xOffset * 25.4 / 300, c.maxWidthMm);
        job->tly = std::min(s.yOffset * 25.4 / 300, c.maxHeightMm);
        job->brx = edge(s.xOffset + s.width, c.maxWidthMm);
        job->bry = edge(s.yOffset + s.height, c.maxHeightMm);
    }

    // Up to here the job is known to this call alone. From here the lock is held except while
    // waiting below, so two requests cannot both find the printer free.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gone || m_active) {
        a.status = 503;
        a.body = m_gone ? "the printer is gone\n" : "the printer is busy with another job\n";
        return a;
    }
    // The worker first, the job published after: a worker that cannot be
    // made leaves nothing behind. It waits for this lock before it reports.
    try {
        // Keeps the printer alive until run returns, even if the main loop has dropped it
        // meanwhile. It needs a Printer owned by a shared_ptr.
        std::shared_ptr<Printer> self = shared_from_this();
        std::thread([self, job] { self->run(job); }).detach();
    } catch (const std::exception &e) {
        logLine(std::string("no scan started: ") + e.what());
        a.status = 500;
        a.body = "the scan could not start: the service is short of resources\n";
        return a;
    }
    m_active = job;
    m_jobs.push_front(job);
    // Counted down at the end of run; shutdown waits for zero.
    ++m_workers;
    // Waiting gives up the lock, and that lets the worker report. When the time runs out the job
    // counts as started and the client gets 201; a later failure then shows in the job's state.
    m_changed.wait_for(lock, kStartAnswerWait, [&] { return job->startReported; });
    // Lets run go on: it settles the job only after this, when it is known whether the job stays
    // listed.
    job->answered = true;
    m_changed.notify_all();
    if (job->startReported && job->startStatus != SANE_STATUS_GOOD) {
        // Refused at once: the client never hears of this job.
        job->listed = false;
        // Sends run down its cancel branch, where an unlisted job gets no final state and is then
        // taken out of the list.
        job->cancelRequested = true;
        // Busy gives 503, which invites another try; a setting the backend rejects gives 409,
        // anything else 500.
        a.status = job->startStatus == SANE_STATUS_DEVICE_BUSY ? 503
                   : job->startStatus == SANE_STATUS_INVAL     ? 409
                                                               : 500;
        a.body = std::string("the scan could not start: ") + statusText(job->startStatus) + "\n";
        return a;
    }
    a.status = 201;
    a.body.clear();
    a.location = m_setup.basePath + "/ScanJobs/" + job->id;
    return a;
}

namespace {

// Closes the spool file on the early returns of scan; on the good path the file is released and
// closed by hand so that the result can be checked.
struct FileCloser
{
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

// Opens and sets up the device, reads the frame and leaves the encoded page in job.part. The
// handle goes back through h whatever the outcome, and run closes it; failure gets a word for the
// log where the status alone says too little.
SANE_Status Printer::scan(Job &job, SANE_Handle &h, std::string &failure)
{
    SANE_Status st = SANE_STATUS_GOOD;
    {
        // Held for opening and setting options, not for sane_start or the reading, so that others
        // who need this lock do not wait through a whole scan.
        std::lock_guard<std::mutex> sane(saneLock());
        st = sane_open(m_setup.device.name.c_str(), &h);
        // run takes a non-null handle as one it has to close.
        if (st != SANE_STATUS_GOOD)
            h = nullptr;
        if (st == SANE_STATUS_GOOD) {
            const bool gray = job.colorMode == kGray8;
            // An option the backend does not have is no error: the conversion below gives the
            // client its channels anyway. Any other failure ends the attempt.
            SANE_Status o = setString(h, SANE_NAME_SCAN_MODE, gray ? SANE_VALUE_SCAN_MODE_GRAY : SANE_VALUE_SCAN_MODE_COLOR);
            if (o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
                st = o, failure = "mode";
            // The platen is the flatbed, where the backend has the option.
            o = setString(h, SANE_NAME_SCAN_SOURCE, "Flatbed");
            if (st == SANE_STATUS_GOOD && o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
                st = o, failure = "source";
            if (st == SANE_STATUS_GOOD && m_setup.caps.resolutionSettable) {
                o = setNumber(h, SANE_NAME_SCAN_RESOLUTION, job.resolution);
                if (o != SANE_STATUS_GOOD)
                    st = o, failure = "resolution";
            }
            // The far corner first, so that no step has the corners crossed.
            const struct { const char *name; double value; } edges[] = {
                {SANE_NAME_SCAN_TL_X, 0}, {SANE_NAME_SCAN_TL_Y, 0},
                {SANE_NAME_SCAN_BR_X, job.brx}, {SANE_NAME_SCAN_BR_Y, job.bry},
                {SANE_NAME_SCAN_TL_X, job.tlx}, {SANE_NAME_SCAN_TL_Y, job.tly},
            };
            // After an error the loop still goes on, but st and failure keep the first one.
            // Starting from 0, 0 matters when the device holds an older near corner: a left edge
            // left at 100 mm would lie beyond a new right edge at 50 mm.
            for (const auto &e : edges) {
                o = setNumber(h, e.name, e.value);
                if (st == SANE_STATUS_GOOD && o != SANE_STATUS_GOOD && o != SANE_STATUS_UNSUPPORTED)
                    st = o, failure = e.name;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here cancel, unplugged and shutdown can reach the device. A cancel that came
        // earlier found no handle and left only its flag, so the flag is looked at in the same
        // locked step.
        job.handle = h;
        if (job.cancelRequested && st == SANE_STATUS_GOOD)
            st = SANE_STATUS_CANCELLED;
        if (st == SANE_STATUS_GOOD) {
            job.state = JobState::Processing;
            job.reason = "JobScanning";
        }
    }
    // May block for long in some backends, so no lock is held.
    if (st == SANE_STATUS_GOOD)
        st = sane_start(h);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reported for good and bad starts alike: startJob is waiting to choose its answer.
        job.startReported = true;
        job.startStatus = st;
        m_changed.notify_all();
    }
    if (st != SANE_STATUS_GOOD)
        return st;

    // Asked after sane_start, when the values describe the real frame; before it they are only an
    // estimate.
    SANE_Parameters p;
    st = sane_get_parameters(h, &p);
    if (st != SANE_STATUS_GOOD)
        return st;
    const int from = p.format == SANE_FRAME_RGB ? 3 : 1;
    if (!usableFrame(p)) {
        failure = "frame format";
        return SANE_STATUS_UNSUPPORTED;
    }
    double dpi = 0;
    {
        std::lock_guard<std::mutex> sane(saneLock());
        // Read back, since the backend may have settled on another value than the one asked for,
        // and the page's true size depends on it.
        if (!getNumber(h, SANE_NAME_SCAN_RESOLUTION, dpi) || dpi <= 0)
            dpi = job.resolution;
    }
    // The page as the client asked for it: one channel for Grayscale8, three
    // for RGB24; each line converted and encoded into the file as it comes.
    const int to = job.colorMode == kGray8 ? 1 : 3;
    const int width = p.pixels_per_line;
    // Bytes of an output row, without the padding a backend's line may carry.
    const size_t stride = size_t(width) * to;
    // The "x" makes the call fail if the name exists rather than write over another file.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(job.part.c_str(), "wbx"));
    if (!file) {
        failure = "spool file";
        return SANE_STATUS_IO_ERROR;
    }
    std::unique_ptr<PageWriter> writer;
    std::vector<unsigned char> rows; // only for a frame of unknown height
    // The encoder needs the height at the start. When the backend does not know it, rows collects
    // the page and the writer is made after the last line.
    if (p.lines > 0) {
        writer = PageWriter::create(job.mime, file.get(), width, p.lines, to, int(dpi + 0.5));
        if (!writer) {
            failure = "encoding";
            return SANE_STATUS_IO_ERROR;
        }
    }
    std::vector<unsigned char> line(size_t(p.bytes_per_line));
    std::vector<unsigned char> row(stride);
    std::vector<unsigned char> buffer(64 * 1024);
    // Bytes of an unfinished line, carried from one read to the next.
    size_t filled = 0;
    int lines = 0;
    bool written = true;
    for (;;) {
        SANE_Int got = 0;
        const SANE_Status r = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &got);
        if (r == SANE_STATUS_EOF)
            break;
        if (r != SANE_STATUS_GOOD) {
            st = r;
            break;
        }
        if (got <= 0) {
            // The backend is still waiting for the printer.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Reads do not keep to line ends. With lines of 300 bytes, a read of 700 completes two and
        // leaves 100 in line; the next read first adds the missing 200.
        for (size_t at = 0; at < size_t(got);) {
            const size_t n = std::min(size_t(got) - at, line.size() - filled);
            std::memcpy(line.data() + filled, buffer.data() + at, n);
            filled += n;
            at += n;
            if (filled < line.size())
                continue;
            filled = 0;
            ++lines;
            if (p.lines > 0 && lines > p.lines)
                continue; // counted for the message, not written
            // Takes width pixels and so leaves out any padding. The grey weights add up to 1000
            // and the 500 rounds: white stays 255, pure red becomes 76. Grey turned into RGB
            // repeats its value three times.
            for (int x = 0; x < width; ++x) {
                const unsigned char *s = line.data() + size_t(x) * from;
                unsigned char *d = row.data() + size_t(x) * to;
                if (from == to)
                    std::copy(s, s + to, d);
                else if (to == 1)
                    d[0] = (unsigned char)((s[0] * 299 + s[1] * 587 + s[2] * 114 + 500) / 1000);
                else
                    d[0] = d[1] = d[2] = s[0];
            }
            if (writer) {
                // After a failed row nothing more is encoded, but the frame is still read to its
                // end; the failure is reported below.
                written = written && writer->addRow(row.data());
            } else if (rows.size() + stride > kMaxPageBytes || lines > 65500) {
                // Tested before the row is added, so memory stays within the limit even if the
                // backend never ends the frame. run removes the part file.
                failure = "page too large";
                return SANE_STATUS_NO_MEM;
            } else {
                rows.insert(rows.end(), row.begin(), row.end());
            }
        }
    }
    // Taken before the encoder is finished and the file flushed, so that the time logged by finish
    // covers that work.
    job.scanned = Clock::now();
    if (st != SANE_STATUS_GOOD)
        return st;
    if (lines == 0) {
        failure = "empty page";
        return SANE_STATUS_IO_ERROR;
    }
    if (p.lines > 0 && lines != p.lines) {
        // The parameters after sane_start are the frame: a page of another
        // height would not be what ScanImageInfo says.
        failure = "frame of " + std::to_string(lines) + " lines, " + std::to_string(p.lines) + " promised";
        return SANE_STATUS_IO_ERROR;
    }
    // The height is known now: the gathered rows go through the same encoder.
    if (!writer) {
        writer = PageWriter::create(job.mime, file.get(), width, lines, to, int(dpi + 0.5));
        for (int y = 0; writer && y < lines; ++y)
            written = written && writer->addRow(rows.data() + size_t(y) * stride);
        // Swapping gives the memory back at once, where clear() would keep it.
        std::vector<unsigned char>().swap(rows);
    }
    written = written && writer && writer->finish();
    // The writer uses the file without owning it, so it goes before the file is closed.
    writer.reset();
    // Brings a full disk or a write error to light before the page is offered: fflush empties
    // stdio's buffer, then fsync the kernel's.
    const bool flushed = std::fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    struct stat info;
    const bool sized = fstat(fileno(file.get()), &info) == 0;
    // Released so that fclose is called once and its result counts; it stands first in the
    // condition below, so the file is closed whatever else failed.
    FILE *f = file.release();
    if (std::fclose(f) != 0 || !written || !flushed || !sized) {
        failure = "spool file";
        return SANE_STATUS_IO_ERROR;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // imageInfo can answer from here on, a little before the job is Completed.
    job.width = width;
    job.height = lines;
    job.bytesPerLine = int(stride);
    job.dpi = int(dpi + 0.5);
    job.fileSize = (long long)info.st_size;
    return SANE_STATUS_GOOD;
}

// The worker's whole life: scan, give the device back, put the page in place, settle the job.
// Every exception is caught around the scan, because one leaving a detached thread would end the
// whole process.
void Printer::run(const std::shared_ptr<Job> &job)
{
    SANE_Handle h = nullptr;
    std::string failure;
    SANE_Status st = SANE_STATUS_GOOD;
    try {
        st = scan(*job, h, failure);
    } catch (const std::bad_alloc &) {
        st = SANE_STATUS_NO_MEM;
        failure = "out of memory";
    } catch (const std::exception &e) {
        st = SANE_STATUS_IO_ERROR;
        failure = e.what();
    } catch (...) {
        st = SANE_STATUS_IO_ERROR;
        failure = "unexpected failure";
    }
    if (job->scanned == Clock::time_point())
        job->scanned = Clock::now();
    // Give the device back.
    if (h) {
        // SANE wants this after a completed frame as well as after a broken one. The handle is
        // then withdrawn from the job before it is closed, so that no other thread cancels a
        // closed handle.
        sane_cancel(h);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            job->handle = nullptr;
        }
        std::lock_guard<std::mutex> sane(saneLock());
        sane_close(h);
    }
    std::string file;
    if (st == SANE_STATUS_GOOD) {
        // The page gets its final name only when complete. Both names lie in the same folder, so
        // this is a plain rename and no copy.
        file = m_setup.spoolDir + "/" + job->id + "." + extension(job->mime);
        if (std::rename(job->part.c_str(), file.c_str()) != 0) {
            file.clear();
            st = SANE_STATUS_IO_ERROR;
            failure = "spool file";
        }
    }
    ::unlink(job->part.c_str());

    std::unique_lock<std::mutex> lock(m_mutex);
    // For a scan that threw before it could report; startJob would otherwise wait its full time.
    if (!job->startReported) {
        job->startReported = true;
        job->startStatus = st;
        m_changed.notify_all();
    }
    // Whether the client hears of this job at all is for the POST to say.
    m_changed.wait(lock, [&] { return job->answered; });
    // The device is closed by now, so the next job may start.
    m_active.reset();
    // A cancel wins even over a page that is already complete: the file goes. A job refused at the
    // start comes this way too, but without a final state.
    if (job->cancelRequested) {
        if (!file.empty())
            ::unlink(file.c_str());
        if (job->listed)
            finish(*job, JobState::Canceled, "JobCanceledByUser");
    } else if (st == SANE_STATUS_GOOD) {
        job->file = file;
        job->pageReady = true;
        finish(*job, JobState::Completed, "JobCompletedSuccessfully");
    } else if (job->listed) {
        // Takes back the size that scan may have stored before the rename failed, so that
        // imageInfo does not describe a page that is not there.
        job->width = 0;
        finish(*job, JobState::Aborted,
               std::string(st == SANE_STATUS_DEVICE_BUSY ? "ResourcesAreNotReady" : "AbortedBySystem"));
        if (!failure.empty())
            failure = " (" + failure + ")";
        logLine("job " + job->id + " failed: " + statusText(st) + failure);
    }
    if (!job->listed) {
        // The thread holds its own pointer, so the job outlives its removal and can still be
        // logged.
        m_jobs.remove(job);
        logLine("job refused for client " + escapeForLog(job->client) + ": " + statusText(job->startStatus));
    }
    --m_workers;
    // Under the lock: whoever waits for the workers cannot go on before
    // this thread is done with the printer's members.
    m_changed.notify_all();
    lock.unlock();
    // The page's buffers, the backend's among them, go back to the system:
    // a service left running for months keeps its idle size.
    malloc_trim(0);
}

// Called by run with the lock held, once for each job that stays listed. The time logged runs from
// the POST, so it includes opening the device and waiting for it.
void Printer::finish(Job &job, JobState state, const std::string &reason)
{
    job.state = state;
    job.reason = reason;
    job.ended = Clock::now();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", seconds(job.ended - job.created));
    const char *outcome = state == JobState::Completed ? "completed" : state == JobState::Canceled ? "canceled" : "aborted";
    std::string line = "job " + job.id + " client " + escapeForLog(job.client) + " mode " + job.colorMode +
                       " format " + job.mime + " " + std::to_string(job.resolution) + " dpi outcome " + outcome +
                       " time " + took + " s";
    if (state == JobState::Completed) {
        // What the daemon itself added: encoding and writing the page.
        char own[48];
        std::snprintf(own, sizeof own, " (%.3f s after the backend's last byte)", seconds(job.ended - job.scanned));
        line += own;
    }
    logLine(line);
}

Answer Printer::noSuchJob()
{
    Answer a;
    a.status = 404;
    a.contentType = "text/plain";
    a.body = "no such job\n";
    return a;
}

// The caller holds m_mutex. An unknown id, a refused job and another client's job all give null,
// so the answer does not tell them apart.
std::shared_ptr<Printer::Job> Printer::find(const std::string &id, const std::string &client) const
{
    // Ids are no secret (ScannerStatus lists them): only the address that
    // made a job may reach it.
    for (const auto &job : m_jobs)
        if (job->listed && job->id == id)
            return job->client == client ? job : nullptr;
    return nullptr;
}

// May be called again: the emptied name makes the second call do nothing. A transfer that already
// has the file open reads on to the end, since the data stays until the last descriptor is closed.
void Printer::removeFiles(Job &job)
{
    if (!job.file.empty()) {
        ::unlink(job.file.c_str());
        job.file.clear();
    }
}

// Each answer with a descriptor raises sending and must be followed by pageSent; without it later
// requests for this job would wait out their time and get 503.
Answer Printer::nextDocument(const std::string &id, const std::string &client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::shared_ptr<Job> job = find(id, client);
    if (!job)
        return noSuchJob();
    Answer a;
    a.contentType = "text/plain";
    const auto deadline = Clock::now() + std::chrono::seconds(m_setup.pageWaitSeconds);
    // The page may take a minute: the request waits for it. A transfer of
    // the page still under way is waited for too: a client may ask for the
    // next page as soon as it has the last byte, before the server has seen
    // the end of that transfer, and must then hear "no more pages".
    if (!m_changed.wait_until(lock, deadline, [&] { return terminal(job->state) && job->sending == 0; })) {
        // The job is left as it is, and the client may ask again.
        a.status = 503;
        a.body = "the page is not ready yet\n";
        return a;
    }
    // A page whose transfer broke off is not marked delivered and can be fetched again.
    if (job->state == JobState::Completed && !job->delivered && !job->file.empty()) {
        // Opened under the lock, so that cancel or housekeeping cannot remove the file between the
        // test and the open.
        const int fd = ::open(job->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ++job->sending;
            a.status = 200;
            a.contentType = job->mime;
            a.fd = fd;
            a.size = job->fileSize;
            return a;
        }
    }
    // A page dropped by housekeeping is Aborted too, but its scan did not fail: pageReady sends
    // that case on to the 404 below.
    if (job->state == JobState::Aborted && !job->pageReady) {
        a.status = 500;
        a.body = "the scan failed\n";
        return a;
    }
    a.status = 404;
    a.body = "no more pages\n";
    return a;
}

// Ends what nextDocument began. The client was checked there, so the id is enough. An incomplete
// transfer only lowers the count and keeps the file; either way requests waiting for the transfer
// are woken.
void Printer::pageSent(const std::string &id, bool complete)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &job : m_jobs) {
            if (job->id != id || job->sending == 0)
                continue;
            --job->sending;
            if (complete) {
                job->delivered = true;
                removeFiles(*job);
            }
        }
        m_changed.notify_all();
    }
}

Answer Printer::imageInfo(const std::string &id, const std::string &client) const
{
    Answer a;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Job> job = find(id, client);
    // The sizes are known only after the last line, so a job still scanning gets 404 as well, with
    // a text of its own.
    if (!job || job->width == 0) {
        a.status = 404;
        a.contentType = "text/plain";
        a.body = job ? "the page is not scanned yet\n" : "no such job\n";
        return a;
    }
    XmlWriter x("scan:ImageInfo");
    x.leaf("pwg:JobUri", m_setup.basePath + "/ScanJobs/" + job->id);
    x.leaf("pwg:JobUuid", job->id);
    x.leaf("scan:ActualWidth", job->width);
    x.leaf("scan:ActualHeight", job->height);
    x.leaf("scan:ActualBytesPerLine", job->bytesPerLine);
    a.contentType = "text/xml";
    a.body = x.finish();
    return a;
}

Answer Printer::cancel(const std::string &id, const std::string &client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::shared_ptr<Job> job = find(id, client);
    if (!job)
        return noSuchJob();
    Answer a;
    a.contentType = "text/plain";
    // Only asks for the end: the worker sets the state and removes the page, so the answer may go
    // out while the job still shows Processing.
    if (!terminal(job->state)) {
        job->cancelRequested = true;
        // sane_cancel only raises a flag; the worker closes the handle
        // after clearing job->handle under this lock.
        if (job->handle)
            sane_cancel(job->handle);
    } else {
        // A page already delivered stays Completed, as there is nothing left to call off.
        if (job->state == JobState::Completed && !job->delivered) {
            job->state = JobState::Canceled;
            job->reason = "JobCanceledByUser";
        }
        removeFiles(*job);
    }
    m_changed.notify_all();
    a.status = 200;
    return a;
}

// Called by the main loop each round: first drops pages nobody fetched, then forgets old records.
// A dropped page leaves its record behind until its own time is up.
void Printer::housekeeping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = Clock::now();
    for (auto &job : m_jobs) {
        // A file name is set only once a job is Completed, so ended holds a real time here.
        if (!job->file.empty() && now - job->ended > std::chrono::seconds(m_setup.pageKeepSeconds)) {
            removeFiles(*job);
            job->dropped = true;
            job->state = JobState::Aborted;
            job->reason = "AbortedBySystem";
            logLine("job " + job->id + ": page not fetched in time, dropped");
        }
    }
    // New jobs go in at the front, so kept counts the newer records met so far: with 20 kept, an
    // older finished one goes even before its time. A record whose page still waits is kept, but
    // counts.
    size_t kept = 0;
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        Job &job = **it;
        const bool old = terminal(job.state) && job.file.empty() &&
                         (now - job.ended > std::chrono::seconds(kRecordSeconds) || kept >= kMaxRecords);
        if (old && *it != m_active) {
            it = m_jobs.erase(it);
        } else {
            ++kept;
            ++it;
        }
    }
}

// Unlike shutdown it does not wait for the worker, and calling it again does no harm. Nothing here
// resets m_gone: the main loop makes a new Printer for a device that returns.
void Printer::unplugged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    if (m_active) {
        m_active->cancelRequested = true;
        if (m_active->handle)
            sane_cancel(m_active->handle);
    }
    m_changed.notify_all();
}

bool Printer::gone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gone;
}

// True from the accepted POST until run has closed the device, so the main loop does not list
// devices while one is still open here.
bool Printer::scanning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active != nullptr;
}

} // namespace escl
