// A scan job as the service keeps it: its state, its page and who it
// belongs to. No HTTP and no XML here: the eSCL adapter and the page both
// read these types and turn them into their own words.
#ifndef PELORIN_ESCL_JOB_H
#define PELORIN_ESCL_JOB_H

#include <string>
#include <vector>

namespace escl {

enum class JobState { Pending, Processing, Completed, Canceled, Aborted };

// Why a job is in its state.
enum class JobReason {
    Queued,
    Scanning,
    Completed,
    CanceledByUser,
    PrinterHeld,   // another program or the printer itself was busy
    Failed,        // the scan or the page file failed
    PageDropped,   // the page was not fetched in time
};

bool terminal(JobState state);

enum class ColorMode { Gray, Color };

// What a client asks of the printer, in the printer's own terms: a mode,
// a format, one of the offered resolutions and an area on the glass.
struct JobRequest
{
    ColorMode mode = ColorMode::Color;
    std::string mime;            // kMimeJpeg, kMimePng or kMimePdf
    int resolution = 300;
    double tlx = 0, tly = 0;     // mm from the glass's top left
    double brx = 0, bry = 0;
};

// Who may reach a job: a host on the network, or a user of this machine.
struct Owner
{
    std::string key;             // compared
    std::string address;         // the address it came from, for the log
};

// The scanned page once it is written.
struct Page
{
    int width = 0;               // 0 until scanned
    int height = 0;
    int bytesPerLine = 0;
    int dpi = 0;
    std::string mime;
    long long size = 0;
};

// One job at one moment.
struct JobView
{
    std::string id;
    JobState state = JobState::Pending;
    JobReason reason = JobReason::Queued;
    double ageSeconds = 0;
    bool scanned = false;        // the page was made
    bool toTransfer = false;     // and waits for its client
    Page page;
};

enum class PrinterState { Idle, Processing, Down };

struct PrinterView
{
    PrinterState state = PrinterState::Idle;
    std::vector<JobView> jobs;   // newest first, those clients may see
};

// What asking for a job comes to.
enum class StartResult {
    Started,
    Busy,        // a job of this service scans
    Gone,        // the printer was unplugged or the service ends
    Held,        // another program holds the printer
    Refused,     // the backend cannot do these settings
    Failed,      // the backend failed at the start
    NoResources, // no worker could be made
};

struct StartOutcome
{
    StartResult result = StartResult::Failed;
    std::string id;              // of a started job
    std::string detail;          // the backend's word, for a refusal
};

// What asking for a job's page comes to.
enum class PageResult {
    Ready,       // fd is the page, to be reported with pageSent()
    NotYet,      // still scanning when the wait ran out
    NoMore,      // delivered, canceled or dropped
    Failed,      // the scan failed
    Unknown,     // no such job for this owner
};

struct PageTake
{
    PageResult result = PageResult::Unknown;
    int fd = -1;                 // the taker closes it
    Page page;
};

} // namespace escl

#endif
