/*
 * Answers eSCL requests for one printer. esclAnswer picks the handler by the path and checks the
 * method. A new job goes through parseScanSettings and jobRequestOf, which turns the client's
 * wishes into a JobRequest or a refusal, and on to Printer::start; later requests name the job by
 * the id in its URI. Jobs and pages live in Printer and nothing is kept here between requests.
 * Lengths are 1/300 inch towards the client and millimetres towards the printer.
 */
#include "esclapi.h"

#include "encode.h"
#include "webui.h"
#include "xmlwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace escl {

namespace {

// Both announced in the capabilities and compared with what a request asks for, so the two sides
// agree.
const char kGray8[] = "Grayscale8";
const char kRgb24[] = "RGB24";
// Seconds a client is asked to wait before asking again for a page that is
// not ready (NAPS2's own server says the same).
const int kPageRetrySeconds = 2;

// The offered resolution nearest to the one asked for (the lower one of two
// as near), as SANE rounds a value to its word list; without a wish 300 dpi
// when offered, else the finest below it, else the coarsest.
int chosenResolution(const std::vector<int> &offered, int asked)
{
    // The list must be ascending and not empty. 75, 150, 300, 600 gives 300; 100, 200, 600 gives
    // 200; 600, 1200 has none up to 300 and gives 600.
    if (asked <= 0) {
        int r = offered.front();
        for (int o : offered)
            if (o <= 300)
                r = o;
        return r;
    }
    // The strict comparison keeps the earlier value on a tie: of 150 and 300, a wish for 225 gets
    // 150.
    int r = offered.front();
    for (int o : offered)
        if (std::abs(o - asked) < std::abs(r - asked))
            r = o;
    return r;
}

// The same answer for an id of impossible length and for a job that Printer does not find for this
// owner.
Answer noSuchJob()
{
    return plainAnswer(404, "no such job");
}

Answer xml(std::string body)
{
    Answer a;
    a.contentType = "text/xml";
    a.body = std::move(body);
    return a;
}

// A path without scheme or host, used for the Location of a new job and for the JobUri elements
// alike. Its form must stay the one esclAnswer takes apart.
std::string jobUri(const Printer &printer, const std::string &id)
{
    return printer.setup().basePath + "/ScanJobs/" + id;
}

Answer startAnswer(Printer &printer, const ScanSettings &settings, const Owner &owner)
{
    JobRequest request;
    Answer refusal;
    // Settings that cannot be met are answered before the printer is asked for anything.
    if (!jobRequestOf(settings, printer.setup().caps, request, refusal))
        return refusal;
    const StartOutcome out = printer.start(request, owner);
    switch (out.result) {
    case StartResult::Started: {
        Answer a = plainAnswer(201, "");
        a.body.clear();
        a.location = jobUri(printer, out.id);
        return a;
    }
    // 503 tells the client that a later try may work, 409 that the request clashes with how things
    // stand, 500 that the service failed.
    case StartResult::Busy: return plainAnswer(503, "the printer is busy with another job");
    case StartResult::Gone: return plainAnswer(503, "the printer is gone");
    case StartResult::Held: return plainAnswer(503, "the scan could not start: " + out.detail);
    case StartResult::Refused: return plainAnswer(409, "the scan could not start: " + out.detail);
    case StartResult::NoResources:
        return plainAnswer(500, "the scan could not start: the service is short of resources");
    // Leaves the switch for the general 500 below, which also serves a value outside the enum.
    // Without a default label a compiler can warn about a result added later.
    case StartResult::Failed: break;
    }
    return plainAnswer(500, "the scan could not start: " + out.detail);
}

// Serves GET and HEAD through the same nextPage call, so a HEAD also takes the page and has to
// report it as not sent. For a GET the job's id goes out through pageJob, since whether the page
// arrives is known only after this returns. In all other cases pageJob is left as it was.
Answer nextDocumentAnswer(Printer &printer, const std::string &id, const Owner &owner,
                          std::chrono::milliseconds hold, bool look, std::string *pageJob)
{
    const PageTake take = printer.nextPage(id, owner, hold);
    switch (take.result) {
    case PageResult::Ready: {
        Answer a;
        a.contentType = take.page.mime;
        // The page travels as an open descriptor with its size, not as a body in memory.
        a.fd = take.fd;
        a.size = take.page.size;
        // A look at the page is no delivery.
        if (look)
            printer.pageSent(id, false);
        else if (pageJob)
            *pageJob = id;
        return a;
    }
    case PageResult::NotYet: {
        Answer a = plainAnswer(503, "the page is not ready yet");
        a.retryAfter = kPageRetrySeconds;
        return a;
    }
    case PageResult::Failed: return plainAnswer(500, "the scan failed");
    // An eSCL client asks for documents until it gets a 404, so this is the normal end of a job.
    case PageResult::NoMore: return plainAnswer(404, "no more pages");
    case PageResult::Unknown: break;
    }
    return noSuchJob();
}

Answer imageInfoAnswer(const Printer &printer, const std::string &id, const Owner &owner)
{
    JobView job;
    if (!printer.job(id, owner, job))
        return noSuchJob();
    // A width of 0 marks a job without a page yet.
    if (job.page.width == 0)
        return plainAnswer(404, "the page is not scanned yet");
    XmlWriter x("scan:ImageInfo");
    x.leaf("pwg:JobUri", jobUri(printer, job.id));
    x.leaf("pwg:JobUuid", job.id);
    x.leaf("scan:ActualWidth", job.page.width);
    x.leaf("scan:ActualHeight", job.page.height);
    x.leaf("scan:ActualBytesPerLine", job.page.bytesPerLine);
    return xml(x.finish());
}

} // namespace

// Millimetres to the nearest 1/300 inch: 215.9 gives 2550, and 297, which is 3507.87 dots, gives
// 3508. Rounding up can thus name a size slightly larger than the glass, which jobRequestOf allows
// for.
int glassDots(double mm)
{
    return int(std::lround(mm / 25.4 * 300));
}

// Requests without an owner of their own are owned by their client.
Owner ownerOf(const Request &r)
{
    return Owner{r.owner.empty() ? r.client : r.owner, r.client};
}

// The protocol's words for a job's state. The return after the switch is for a value outside the
// enum.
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

// A failed scan and a dropped page share one word, so a client cannot tell them apart by it.
const char *jobReasonText(JobReason reason)
{
    switch (reason) {
    case JobReason::Queued: return "JobQueued";
    case JobReason::Scanning: return "JobScanning";
    case JobReason::Completed: return "JobCompletedSuccessfully";
    case JobReason::CanceledByUser: return "JobCanceledByUser";
    case JobReason::PrinterHeld: return "ResourcesAreNotReady";
    case JobReason::Failed:
    case JobReason::PageDropped: return "AbortedBySystem";
    }
    return "AbortedBySystem";
}

// An empty or zero field means no wish and gets a default; any other must be something the printer
// offers. The first check that fails fills refusal and returns false. r is written only after all
// checks have passed, so a refusal leaves it untouched.
bool jobRequestOf(const ScanSettings &s, const Capabilities &c, JobRequest &r, Answer &refusal)
{
    const auto refuse = [&](const char *why) {
        refusal = plainAnswer(409, why);
        return false;
    };
    if (!s.inputSource.empty() && s.inputSource != "Platen")
        return refuse("only the platen is there");
    if (!s.colorMode.empty() && !((s.colorMode == kGray8 && c.gray) || (s.colorMode == kRgb24 && c.color)))
        return refuse("colour mode not offered");
    if (!s.format.empty() && s.format != kMimeJpeg && s.format != kMimePng && s.format != kMimePdf)
        return refuse("document format not offered");
    // Only two resolutions that are both given can clash; a single one serves for both directions
    // below.
    if (s.xResolution && s.yResolution && s.xResolution != s.yResolution)
        return refuse("different X and Y resolutions");
    if (s.hasRegion) {
        // Looked for inside the text, so a name with a namespace prefix is accepted too.
        if (!s.units.empty() && s.units.find("ThreeHundredthsOfInches") == std::string::npos)
            return refuse("region units not understood");
        // Compared in the dots the capabilities announce. An offset equal to the glass's size
        // would leave nothing to scan.
        if (s.xOffset >= glassDots(c.maxWidthMm) || s.yOffset >= glassDots(c.maxHeightMm))
            return refuse("the region lies outside the glass");
        // Only too small a region is refused; one reaching beyond the glass is cut to it further
        // down.
        if (s.width < kMinRegionDots || s.height < kMinRegionDots)
            return refuse("the region is smaller than the smallest offered (MinWidth, MinHeight)");
    }
    r.mode = !s.colorMode.empty() ? (s.colorMode == kGray8 ? ColorMode::Gray : ColorMode::Color)
                                  : (c.color ? ColorMode::Color : ColorMode::Gray);
    r.mime = s.format.empty() ? kMimeJpeg : s.format;
    r.resolution = chosenResolution(c.resolutions, s.xResolution ? s.xResolution : s.yResolution);
    // The whole glass, unless a region follows.
    r.tlx = r.tly = 0;
    r.brx = c.maxWidthMm;
    r.bry = c.maxHeightMm;
    if (s.hasRegion) {
        // An edge within a dot of the glass's is the glass's: the offered
        // size is rounded to whole dots, and the whole glass must give the
        // direct scan's pixels at every resolution.
        const auto edge = [](long dots, double maxMm) {
            // With a glass of 297 mm, 3508 dots are 297.01 mm and 3507 are 296.93, less than a dot
            // (0.085 mm) short; both become 297. 3506 dots stay 296.84.
            const double mm = dots * 25.4 / 300;
            return mm > maxMm - 25.4 / 300 ? maxMm : mm;
        };
        // Offsets are converted without that snapping: 300 dots are 25.4 mm.
        r.tlx = std::min(s.xOffset * 25.4 / 300, c.maxWidthMm);
        r.tly = std::min(s.yOffset * 25.4 / 300, c.maxHeightMm);
        r.brx = edge(s.xOffset + s.width, c.maxWidthMm);
        r.bry = edge(s.yOffset + s.height, c.maxHeightMm);
    }
    return true;
}

// Says what jobRequestOf will accept, from the same constants and the same Capabilities; a change
// to one needs the other. The resolutions must not be empty and must ascend, as the last is given
// as the optical maximum.
Answer capabilitiesAnswer(const PrinterSetup &setup, const std::string &baseUrl)
{
    const Capabilities &c = setup.caps;
    XmlWriter x("scan:ScannerCapabilities");
    x.leaf("pwg:Version", "2.63");
    x.leaf("pwg:MakeAndModel", setup.device.vendor + " " + setup.device.model);
    // Taken from the UUID, so it stays the same as long as that does.
    x.leaf("pwg:SerialNumber", setup.uuid.substr(0, 8));
    x.leaf("scan:Manufacturer", setup.device.vendor);
    x.leaf("scan:UUID", setup.uuid);
    x.leaf("scan:AdminURI", baseUrl + "/");
    x.leaf("scan:IconURI", baseUrl + kIconPath);
    x.open("scan:Platen");
    x.open("scan:PlatenInputCaps");
    x.leaf("scan:MinWidth", kMinRegionDots);
    x.leaf("scan:MaxWidth", glassDots(c.maxWidthMm));
    x.leaf("scan:MinHeight", kMinRegionDots);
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
    // The same formats are listed under both element names.
    for (const char *f : {kMimeJpeg, kMimePdf, kMimePng})
        x.leaf("pwg:DocumentFormat", f);
    for (const char *f : {kMimeJpeg, kMimePdf, kMimePng})
        x.leaf("scan:DocumentFormatExt", f);
    x.close();
    x.open("scan:SupportedResolutions");
    x.open("scan:DiscreteResolutions");
    // X and Y are offered as equal pairs only, which is why a request with two different ones is
    // refused.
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
    x.leaf("scan:MaxOpticalXResolution", c.resolutions.back());
    x.leaf("scan:MaxOpticalYResolution", c.resolutions.back());
    // The glass is the whole of what the printer can scan.
    x.leaf("scan:MaxPhysicalWidth", glassDots(c.maxWidthMm));
    x.leaf("scan:MaxPhysicalHeight", glassDots(c.maxHeightMm));
    // Platen and PlatenInputCaps have had no close() and are left to finish(); an element added
    // just above lands inside PlatenInputCaps.
    return xml(x.finish());
}

Answer statusAnswer(const Printer &printer)
{
    // A single view supplies both the printer's state and the job list.
    const PrinterView v = printer.view();
    XmlWriter x("scan:ScannerStatus");
    x.leaf("pwg:Version", "2.63");
    x.leaf("pwg:State", v.state == PrinterState::Down ? "Down" : v.state == PrinterState::Processing ? "Processing" : "Idle");
    // Without jobs the element is left out altogether. Once opened it too is left to finish().
    if (!v.jobs.empty())
        x.open("scan:Jobs");
    for (const JobView &job : v.jobs) {
        x.open("scan:JobInfo");
        x.leaf("pwg:JobUri", jobUri(printer, job.id));
        x.leaf("pwg:JobUuid", job.id);
        x.leaf("scan:Age", long(job.ageSeconds));
        // A job has one page at most, so both counts are 0 or 1.
        x.leaf("pwg:ImagesCompleted", job.scanned ? 1 : 0);
        x.leaf("pwg:ImagesToTransfer", job.toTransfer ? 1 : 0);
        x.leaf("pwg:JobState", jobStateText(job.state));
        x.open("pwg:JobStateReasons");
        x.leaf("pwg:JobStateReason", jobReasonText(job.reason));
        x.close();
        x.close();
    }
    return xml(x.finish());
}

// rest is the path without a leading slash, such as "ScannerStatus". The path is matched first and
// the method second, so an unknown path gives 404 and a known one with the wrong method 405.
Answer esclAnswer(Printer &printer, const std::string &rest, const Request &r, const EsclOptions &options,
                  std::string *pageJob)
{
    const Owner owner = ownerOf(r);
    // HEAD wherever GET is served: the same status and headers, no body.
    const auto only = [&](const char *method) {
        return r.method == method || (r.method == "HEAD" && std::strcmp(method, "GET") == 0);
    };
    const auto notAllowed = [](const char *allow) {
        // The allowed methods are handed over in the answer's body.
        Answer a = plainAnswer(405, "");
        a.body = allow;
        return a;
    };
    if (rest == "ScannerCapabilities") {
        if (!only("GET"))
            return notAllowed("GET, HEAD");
        return capabilitiesAnswer(printer.setup(), options.baseUrl);
    }
    if (rest == "ScannerStatus") {
        if (!only("GET"))
            return notAllowed("GET, HEAD");
        return statusAnswer(printer);
    }
    if (rest == "ScanJobs") {
        if (!only("POST"))
            return notAllowed("POST");
        ScanSettings settings;
        std::string problem;
        if (!parseScanSettings(r.body.data(), r.body.size(), settings, problem))
            return plainAnswer(400, "ScanSettings: " + problem);
        return startAnswer(printer, settings, owner);
    }
    const std::string jobs = "ScanJobs/";
    if (rest.compare(0, jobs.size(), jobs) != 0)
        return plainAnswer(404, "not found");
    // "ScanJobs/ab12/NextDocument" gives id "ab12" and what "NextDocument". Without a second
    // slash, or with nothing after it, what is empty and the job itself is meant.
    const std::string tail = rest.substr(jobs.size());
    const size_t slash = tail.find('/');
    const std::string id = tail.substr(0, slash);
    const std::string what = slash == std::string::npos ? std::string() : tail.substr(slash + 1);
    // An overlong id is turned away before Printer has to look it up.
    if (id.empty() || id.size() > 64)
        return noSuchJob();
    if (what.empty()) {
        if (!only("DELETE"))
            return notAllowed("DELETE");
        // Cancelling needs the owner too; when Printer declines, the client hears that there is no
        // such job.
        if (!printer.cancel(id, owner))
            return noSuchJob();
        Answer a = plainAnswer(200, "");
        a.body.clear();
        return a;
    }
    if (what == "NextDocument") {
        if (!only("GET"))
            return notAllowed("GET, HEAD");
        // Only GET and HEAD get this far, so the comparison is enough to tell a look from a
        // delivery.
        return nextDocumentAnswer(printer, id, owner, options.pageHold, r.method == "HEAD", pageJob);
    }
    if (what == "ScanImageInfo") {
        if (!only("GET"))
            return notAllowed("GET, HEAD");
        return imageInfoAnswer(printer, id, owner);
    }
    return plainAnswer(404, "not found");
}

} // namespace escl
