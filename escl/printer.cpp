/*
 * Runs scans one at a time, each in a worker thread, and keeps finished pages as spool files until
 * they are fetched, cancelled or too old. start() publishes a job and waits briefly while its
 * worker goes through run() and scan(), which report the start and write a .part file that is then
 * renamed. nextPage() hands out an open descriptor and pageSent() records how that transfer ended.
 * m_mutex guards the lists and the job fields that threads share, and m_changed wakes the waiters.
 * find(), viewOf(), finish() and removeFile() take no lock themselves: their callers hold it,
 * except the destructor, which runs after the workers are joined.
 */
#include "printer.h"

#include "document.h"
#include "encode.h"
#include "log.h"
#include "pageedit.h"
#include "sanesession.h"
#ifdef PELORIN_HAVE_OCR
#include "searchable.h"
#endif

#include <uuid/uuid.h>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace escl {

namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for sane_start to say whether the printer is
// free; a backend that scans inside sane_start is taken as busy scanning.
const auto kStartAnswerWait = std::chrono::milliseconds(900);
// Job records stay this long after they end, at most this many.
const int kRecordSeconds = 300;
const size_t kMaxRecords = 20;

std::string newUuid()
{
    uuid_t id;
    uuid_generate_random(id);
    // A UUID in text form is 36 characters, plus the terminating zero.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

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

// Held means that the backend reports the device in use; Busy, for a job of this service, comes
// from start() itself without asking the backend. SANE_STATUS_INVAL may come from configuring as
// well as from starting, since scan() reports both through startStatus.
StartResult startResultOf(SANE_Status st)
{
    switch (st) {
    case SANE_STATUS_GOOD: return StartResult::Started;
    case SANE_STATUS_DEVICE_BUSY: return StartResult::Held;
    case SANE_STATUS_INVAL: return StartResult::Refused;
    default: return StartResult::Failed;
    }
}

} // namespace

// A terminal state can still change into another one: cancel() and housekeeping() turn Completed
// into Canceled or Aborted. Nothing leads back to Pending or Processing, so a waiter that has seen
// true here may rely on it.
bool terminal(JobState s)
{
    return s == JobState::Completed || s == JobState::Canceled || s == JobState::Aborted;
}

// Shared by the lists, m_active and the worker's own lambda. A job has to stay in m_running until
// its worker is joined, because destroying a std::thread that is still joinable ends the program.
struct Printer::Job
{
    std::string id;
    Owner owner;
    JobRequest request;
    JobState state = JobState::Pending;
    JobReason reason = JobReason::Queued;
    Clock::time_point created = Clock::now();
    Clock::time_point ended;
    Clock::time_point scanned;       // the backend's last byte
    bool startReported = false;
    SANE_Status startStatus = SANE_STATUS_GOOD;
    bool listed = true;              // false once its start was refused
    bool answered = false;           // the start has had its answer
    // Only a request: the worker acts on it in run(), once the device work has ended, and the
    // state stays as it was until then.
    bool cancelRequested = false;
    // Set and cleared under m_mutex, so whoever holds the lock and finds it non-null may call
    // cancel() on it.
    std::shared_ptr<SaneSession> session; // while the device is open
    std::string part;                // the page while it is written
    std::string file;                // the page, while it waits for its client
    Page page;
    bool pageReady = false;
    bool delivered = false;
    // Never above 1: nextPage() waits for 0 and raises it under the same lock.
    int sending = 0;                 // transfers of the page under way
    bool dropped = false;            // page removed unfetched
    std::thread worker;
    bool workerDone = false;
};

Printer::Printer(const PrinterSetup &setup) : m_setup(setup) {}

// Workers use this object and their job until they end, so they are joined before the page files
// are removed.
Printer::~Printer()
{
    shutdown();
    for (auto &job : m_jobs)
        removeFile(*job);
}

void Printer::shutdown()
{
    std::list<std::shared_ptr<Job>> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set in the same locked section that collects the workers, so that no start() can add
        // another one afterwards.
        m_gone = true;
        for (auto &job : m_jobs) {
            job->cancelRequested = true;
            if (job->session)
                job->session->cancel();
        }
        // Taking the whole list leaves housekeeping() nothing to join, so no thread is joined
        // twice. The joins follow after the lock is released, because run() needs the lock to
        // finish.
        running.swap(m_running);
        m_changed.notify_all();
    }
    for (auto &job : running)
        if (job->worker.joinable())
            job->worker.join();
}

JobView Printer::viewOf(const Job &job) const
{
    JobView v;
    v.id = job.id;
    v.state = job.state;
    v.reason = job.reason;
    v.ageSeconds = seconds(Clock::now() - job.created);
    v.scanned = job.pageReady;
    // True only while a page can still be fetched. pageReady alone is not enough, as it stays true
    // after the page was delivered, dropped or cancelled.
    v.toTransfer = job.pageReady && !job.delivered && !job.dropped && job.state == JobState::Completed;
    v.page = job.page;
    return v;
}

PrinterView Printer::view() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PrinterView v;
    // Down wins over Processing: after unplugged() a cancelled worker may still be active for a
    // while.
    v.state = m_gone ? PrinterState::Down : m_active ? PrinterState::Processing : PrinterState::Idle;
    for (const auto &job : m_jobs)
        if (job->listed)
            v.jobs.push_back(viewOf(*job));
    return v;
}

StartOutcome Printer::start(const JobRequest &request, const Owner &owner)
{
    StartOutcome out;
    auto job = std::make_shared<Job>();
    job->id = newUuid();
    job->owner = owner;
    job->request = request;
    job->part = m_setup.spoolDir + "/" + job->id + ".part";

    // Held from the check of m_active until the job is published, so two clients starting together
    // cannot both get the device.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gone || m_active) {
        out.result = m_gone ? StartResult::Gone : StartResult::Busy;
        return out;
    }
    // The worker first, the job published after: a worker that cannot be
    // made leaves nothing behind. It waits for this lock before it reports.
    try {
        // The lambda holds its own reference to the job, so the record may leave m_jobs while the
        // worker still uses it.
        job->worker = std::thread([this, job] { run(job); });
    } catch (const std::exception &e) {
        logLine(std::string("no scan started: ") + e.what());
        out.result = StartResult::NoResources;
        return out;
    }
    m_active = job;
    m_jobs.push_front(job);
    m_running.push_back(job);
    // Waiting releases the lock, which lets the worker report. When the time runs out with no
    // report, the job counts as started and a later failure shows in its state.
    m_changed.wait_for(lock, kStartAnswerWait, [&] { return job->startReported; });
    job->answered = true;
    m_changed.notify_all();
    if (job->startReported && job->startStatus != SANE_STATUS_GOOD) {
        // Refused at once: the client never hears of this job.
        job->listed = false;
        // Makes run() take its cancel branch, where an unlisted job is neither finished nor logged
        // as cancelled, only removed from m_jobs.
        job->cancelRequested = true;
        out.result = startResultOf(job->startStatus);
        out.detail = statusText(job->startStatus);
        return out;
    }
    out.result = StartResult::Started;
    out.id = job->id;
    return out;
}

// Takes the job from configuring to a complete .part file, in the worker and without the lock
// during slow calls. Each step runs only while st is good, but the start is reported either way,
// so that start() gets its answer even when configuring failed.
SANE_Status Printer::scan(Job &job, std::string &failure)
{
    auto session = std::make_shared<SaneSession>(m_setup.device.name);
    SANE_Status st = session->configure(job.request, m_setup.caps.resolutionSettable, failure);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here cancel(), shutdown() and unplugged() can reach the session. A request that
        // came earlier found no session to cancel, so it is passed on here.
        job.session = session;
        if (job.cancelRequested)
            session->cancel();
        if (st == SANE_STATUS_GOOD && !job.cancelRequested) {
            job.state = JobState::Processing;
            job.reason = JobReason::Scanning;
        }
    }
    if (st == SANE_STATUS_GOOD)
        st = session->start();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.startReported = true;
        job.startStatus = st;
        m_changed.notify_all();
    }
    Page page;
    // A searchable PDF is scanned as its JPEG, read, then written around it.
    JobRequest asScanned = job.request;
    const bool searchable = m_setup.searchablePdf && job.request.mime == kMimePdf;
    if (searchable)
        asScanned.mime = kMimeJpeg;
    if (st == SANE_STATUS_GOOD)
        st = session->readPage(asScanned, searchable ? job.part + ".jpg" : job.part, page, failure);
    job.scanned = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared under the lock before the local reference goes, so that no other thread can
        // cancel a session that is being closed.
        job.session.reset();
        if (st == SANE_STATUS_GOOD)
            job.page = page;
    }
    // The last reference: the device is given back here.
    session.reset();
    // Text recognition starts only after the device was given back. The job remains m_active
    // meanwhile, so start() still answers Busy.
    if (searchable && st == SANE_STATUS_GOOD) {
        st = makeSearchable(job, page, failure);
        std::lock_guard<std::mutex> lock(m_mutex);
        job.page = page;
    }
    if (searchable)
        ::unlink((job.part + ".jpg").c_str());
    return st;
}

// Recognition is optional: when it cannot be loaded, the JPEG cannot be decoded or no text
// results, the PDF is still written with the picture alone. Only trouble with the output file
// fails the job. The recognizer is used without the lock, which holds because only the worker of
// m_active comes here.
SANE_Status Printer::makeSearchable(Job &job, Page &page, std::string &failure)
{
    const std::string jpeg = job.part + ".jpg";
    DocumentPage doc{jpeg, false, page.dpi, PageEdit(), nullptr, {}};
#ifdef PELORIN_HAVE_OCR
    // Loaded for the first PDF and kept for later ones. A failed load is remembered, so it is
    // neither tried nor logged again for each page.
    if (!m_recognizer && !m_recognizerFailed) {
        auto recognizer = std::make_shared<ocr::Recognizer>();
        std::string error;
        if (recognizer->load(m_setup.ocrLanguages, "", error))
            m_recognizer = recognizer;
        else
            logLine("searchable PDF: " + error + "; PDF pages go without text");
        m_recognizerFailed = !m_recognizer;
    }
    Pixels pixels;
    if (m_recognizer && decodePage(jpeg, false, pixels)) {
        ocr::Picture picture;
        picture.width = pixels.width;
        picture.height = pixels.height;
        picture.channels = pixels.channels;
        picture.dpi = page.dpi;
        picture.pixels = pixels.data.data();
        // The client chose its region: turned and straightened, not cut.
        ocr::Treatment treatment;
        treatment.crop = false;
        auto result = std::make_shared<ocr::Searchable>();
        std::string error;
        if (ocr::makeSearchable(*m_recognizer, picture, treatment, *result, error)) {
            // Points at the text inside result while sharing ownership of the whole result, so the
            // text lives as long as doc.text refers to it.
            doc.text = std::shared_ptr<const ocr::PageText>(result, &result->text);
            doc.placement = result->placement;
        } else {
            logLine("job " + job.id + ": no text for the PDF: " + error);
        }
    }
#endif
    // The x makes fopen fail if the file exists already, rather than overwrite it.
    FILE *f = std::fopen(job.part.c_str(), "wbx");
    const bool written = f && writePdf({doc}, f);
    const bool flushed = f && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    struct stat info;
    const bool sized = f && fstat(fileno(f), &info) == 0;
    // fclose() comes before the other checks so that an opened file is closed even when writing
    // failed. Its own result counts too, as buffered data can fail that late. The size was taken
    // before, while the descriptor was open.
    if (!f || std::fclose(f) != 0 || !written || !flushed || !sized) {
        failure = "spool file";
        return SANE_STATUS_IO_ERROR;
    }
    page.mime = kMimePdf;
    page.size = (long long)info.st_size;
    return SANE_STATUS_GOOD;
}

// The worker's whole life. Exceptions become a status here, because one that left a thread
// function would end the program.
void Printer::run(const std::shared_ptr<Job> &job)
{
    std::string failure;
    SANE_Status st = SANE_STATUS_GOOD;
    try {
        st = scan(*job, failure);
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Whatever threw left the session to this thread.
        job->session.reset();
    }
    // Still unset only when scan() threw before the reading step was over; finish() and the timing
    // need some value.
    if (job->scanned == Clock::time_point())
        job->scanned = Clock::now();
    std::string file;
    if (st == SANE_STATUS_GOOD) {
        // The final name appears only through the rename, so a file with it is complete. A job for
        // a PDF goes from id.part to id.pdf in the same directory.
        file = m_setup.spoolDir + "/" + job->id + "." + extension(job->request.mime);
        if (std::rename(job->part.c_str(), file.c_str()) != 0) {
            file.clear();
            st = SANE_STATUS_IO_ERROR;
            failure = "spool file";
        }
    }
    ::unlink(job->part.c_str());

    std::unique_lock<std::mutex> lock(m_mutex);
    // scan() threw before it could report; without this, start() would wait out its full time.
    if (!job->startReported) {
        job->startReported = true;
        job->startStatus = st;
        m_changed.notify_all();
    }
    // Whether the client hears of this job at all is for the start to say.
    m_changed.wait(lock, [&] { return job->answered; });
    // Cleared in the same locked section that settles the job, so the next start() finds the
    // printer free and this outcome recorded.
    m_active.reset();
    // Checked before the status: a cancel that arrives after the last byte still wins, and the
    // finished file is removed.
    if (job->cancelRequested) {
        if (!file.empty())
            ::unlink(file.c_str());
        if (job->listed)
            finish(*job, JobState::Canceled, JobReason::CanceledByUser);
    } else if (st == SANE_STATUS_GOOD) {
        job->file = file;
        job->pageReady = true;
        // Index 1 is colour, 0 grey. The time runs to the backend's last byte, so recognition and
        // PDF writing are not in it.
        m_lastSeconds[job->request.mode == ColorMode::Color] = seconds(job->scanned - job->created);
        finish(*job, JobState::Completed, JobReason::Completed);
    } else if (job->listed) {
        job->page = Page();
        // The printer can turn out busy only after start() has already answered Started; the
        // reason then tells this apart from other failures.
        finish(*job, JobState::Aborted, st == SANE_STATUS_DEVICE_BUSY ? JobReason::PrinterHeld : JobReason::Failed);
        if (!failure.empty())
            failure = " (" + failure + ")";
        logLine("job " + job->id + " failed: " + statusText(st) + failure);
    }
    if (!job->listed) {
        m_jobs.remove(job);
        logLine("job refused for client " + escapeForLog(job->owner.address) + ": " + statusText(job->startStatus));
    }
    // Set last under the lock: from here on, housekeeping() may join this thread.
    job->workerDone = true;
    m_changed.notify_all();
    lock.unlock();
    // The page's buffers, the backend's among them, go back to the system:
    // a service left running for months keeps its idle size.
    malloc_trim(0);
}

// Sets the end time from which housekeeping() counts both the page's and the record's age, then
// logs one line for the job.
void Printer::finish(Job &job, JobState state, JobReason reason)
{
    job.state = state;
    job.reason = reason;
    job.ended = Clock::now();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", seconds(job.ended - job.created));
    const char *outcome = state == JobState::Completed ? "completed" : state == JobState::Canceled ? "canceled" : "aborted";
    const JobRequest &r = job.request;
    std::string line = "job " + job.id + " client " + escapeForLog(job.owner.address) + " mode " +
                       (r.mode == ColorMode::Gray ? "Grayscale8" : "RGB24") + " format " + r.mime + " " +
                       std::to_string(r.resolution) + " dpi outcome " + outcome + " time " + took + " s";
    if (state == JobState::Completed) {
        // What the service itself added: encoding and writing the page.
        char own[48];
        std::snprintf(own, sizeof own, " (%.3f s after the backend's last byte)", seconds(job.ended - job.scanned));
        line += own;
    }
    logLine(line);
}

std::shared_ptr<Printer::Job> Printer::find(const std::string &id, const Owner &owner) const
{
    // Ids are no secret (the status lists them): only the job's owner may
    // reach it.
    for (const auto &job : m_jobs)
        if (job->listed && job->id == id)
            return job->owner.key == owner.key ? job : nullptr;
    return nullptr;
}

void Printer::removeFile(Job &job)
{
    if (!job.file.empty()) {
        ::unlink(job.file.c_str());
        job.file.clear();
    }
}

// A Ready result must be followed by one pageSent(), because until then further calls wait out
// hold and answer NotYet. The caller gets the open descriptor.
PageTake Printer::nextPage(const std::string &id, const Owner &owner, std::chrono::milliseconds hold)
{
    PageTake take;
    std::unique_lock<std::mutex> lock(m_mutex);
    std::shared_ptr<Job> job = find(id, owner);
    if (!job)
        return take;
    // A transfer of the page still under way is waited for too: a client
    // may ask for the next page as soon as it has the last byte, before the
    // server has seen the end of that transfer, and must then hear "no
    // more pages".
    if (!m_changed.wait_for(lock, hold, [&] { return terminal(job->state) && job->sending == 0; })) {
        take.result = PageResult::NotYet;
        return take;
    }
    if (job->state == JobState::Completed && !job->delivered && !job->file.empty()) {
        // Opened under the lock, so the file cannot be removed between check and open. A later
        // unlink takes only the name away, and the transfer goes on reading.
        const int fd = ::open(job->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ++job->sending;
            take.result = PageResult::Ready;
            take.fd = fd;
            take.page = job->page;
            return take;
        }
    }
    // Failed is for a job that never had a page. One aborted because its page was dropped has
    // pageReady set and answers NoMore.
    take.result = job->state == JobState::Aborted && !job->pageReady ? PageResult::Failed : PageResult::NoMore;
    return take;
}

void Printer::pageSent(const std::string &id, bool complete)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &job : m_jobs) {
        if (job->id != id || job->sending == 0)
            continue;
        --job->sending;
        // An incomplete transfer leaves the file in place, so the client can ask for the same page
        // again.
        if (complete) {
            job->delivered = true;
            removeFile(*job);
        }
    }
    m_changed.notify_all();
}

bool Printer::job(const std::string &id, const Owner &owner, JobView &view) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::shared_ptr<Job> job = find(id, owner);
    if (job)
        view = viewOf(*job);
    return job != nullptr;
}

bool Printer::cancel(const std::string &id, const Owner &owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Job> job = find(id, owner);
    if (!job)
        return false;
    // A running job is only asked to stop, and its worker sets Canceled later. An ended one is
    // settled here: an undelivered page makes it Canceled, while a delivered job stays Completed.
    if (!terminal(job->state)) {
        job->cancelRequested = true;
        if (job->session)
            job->session->cancel();
    } else {
        if (job->state == JobState::Completed && !job->delivered) {
            job->state = JobState::Canceled;
            job->reason = JobReason::CanceledByUser;
        }
        removeFile(*job);
    }
    m_changed.notify_all();
    return true;
}

void Printer::housekeeping()
{
    std::list<std::shared_ptr<Job>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        for (auto &job : m_jobs) {
            // Age counts from the end of the job, not from the last attempt to fetch the page.
            if (!job->file.empty() && now - job->ended > std::chrono::seconds(m_setup.pageKeepSeconds)) {
                removeFile(*job);
                job->dropped = true;
                job->state = JobState::Aborted;
                job->reason = JobReason::PageDropped;
                logLine("job " + job->id + ": page not fetched in time, dropped");
            }
        }
        size_t kept = 0;
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            Job &job = **it;
            // Records still holding a file or still running are kept whatever their number, but
            // they count. The list is newest first, so of 25 recently ended jobs without files the
            // first 20 stay and the five oldest go.
            const bool old = terminal(job.state) && job.file.empty() &&
                             (now - job.ended > std::chrono::seconds(kRecordSeconds) || kept >= kMaxRecords);
            if (old && *it != m_active) {
                it = m_jobs.erase(it);
            } else {
                ++kept;
                ++it;
            }
        }
        for (auto it = m_running.begin(); it != m_running.end();) {
            if ((*it)->workerDone) {
                ended.push_back(*it);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
    }
    // They have left their work: joining does not wait.
    for (auto &job : ended)
        job->worker.join();
}

// Does not wait for the worker. The records stay readable, and start() answers Gone from now on.
void Printer::unplugged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    if (m_active) {
        m_active->cancelRequested = true;
        if (m_active->session)
            m_active->session->cancel();
    }
    m_changed.notify_all();
}

double Printer::expectedSeconds(ColorMode mode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int colour = mode == ColorMode::Color;
    // Zero means that no scan in this mode has completed yet, so the configured estimate is used.
    return m_lastSeconds[colour] > 0 ? m_lastSeconds[colour] : m_setup.firstPageSeconds[colour];
}

bool Printer::gone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gone;
}

bool Printer::scanning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active != nullptr;
}

} // namespace escl
