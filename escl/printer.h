// One printer-scanner offered by the service: what it can do, its jobs
// (one at a time scanning) and their pages on disk. Typed throughout: the
// eSCL adapter and the page turn these answers into their own.
#ifndef PELORIN_ESCL_PRINTER_H
#define PELORIN_ESCL_PRINTER_H

#include "job.h"
#include "saneaccess.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace ocr {
class Recognizer;
}

namespace escl {

struct PrinterSetup
{
    DeviceInfo device;
    Capabilities caps;
    std::string basePath;     // "/eSCL" for the first printer
    std::string uuid;         // stable across restarts
    std::string spoolDir;     // where finished pages wait for their client
    int pageKeepSeconds = 300;
    // A PDF page with its text layer, in these languages.
    bool searchablePdf = false;
    std::string ocrLanguages;
    // From the start of a scan to its page as the backend's waits are set,
    // grey and colour.
    double firstPageSeconds[2] = {0, 0};
};

class Printer
{
public:
    explicit Printer(const PrinterSetup &setup);
    // Cancels what runs, joins every worker and removes every page file.
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    const PrinterSetup &setup() const { return m_setup; }

    // A new job for owner, started in a worker of its own; the answer
    // waits until the backend has said whether the printer is free (or
    // about a second, after which a failure shows in the job).
    StartOutcome start(const JobRequest &request, const Owner &owner);
    // Waits up to hold for the page of the owner's job.
    PageTake nextPage(const std::string &id, const Owner &owner, std::chrono::milliseconds hold);
    // A page transfer ended: complete (the client has every byte) or not.
    void pageSent(const std::string &id, bool complete);
    // False when the owner has no such job.
    bool job(const std::string &id, const Owner &owner, JobView &view) const;
    bool cancel(const std::string &id, const Owner &owner);
    PrinterView view() const;
    // How long a scan in this mode takes, from the start to the page: as
    // the last one took, or as the backend's waits say before the first.
    double expectedSeconds(ColorMode mode) const;

    // Drops pages nobody fetched in time and old job records, and joins
    // the workers that have ended.
    void housekeeping();
    // The device left: jobs end, new ones are refused, the printer is Down.
    void unplugged();
    bool gone() const;
    bool scanning() const;
    // Cancels what runs and waits until every worker has ended.
    void shutdown();

private:
    struct Job;
    void run(const std::shared_ptr<Job> &job);
    SANE_Status scan(Job &job, std::string &failure);
    // The JPEG scanned for a searchable PDF, read and written as that PDF.
    SANE_Status makeSearchable(Job &job, Page &page, std::string &failure);
    std::shared_ptr<Job> find(const std::string &id, const Owner &owner) const;
    void finish(Job &job, JobState state, JobReason reason);
    void removeFile(Job &job);
    JobView viewOf(const Job &job) const;

    PrinterSetup m_setup;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<std::shared_ptr<Job>> m_jobs;      // newest first
    std::list<std::shared_ptr<Job>> m_running;   // whose workers are not joined
    std::shared_ptr<Job> m_active;               // holds the device
    bool m_gone = false;
    double m_lastSeconds[2] = {0, 0};            // grey, colour
    // For searchable PDFs; one job at a time uses it.
    std::shared_ptr<ocr::Recognizer> m_recognizer;
    bool m_recognizerFailed = false;
};

} // namespace escl

#endif
