// One printer-scanner offered over eSCL: its capabilities, its jobs (one at
// a time scanning) and their pages on disk.
#ifndef PELORIN_ESCL_PRINTER_H
#define PELORIN_ESCL_PRINTER_H

#include "encode.h"
#include "saneaccess.h"
#include "settings.h"

#include <sane/sane.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace escl {

struct PrinterSetup
{
    DeviceInfo device;
    Capabilities caps;
    std::string basePath;     // "/eSCL" for the first printer
    std::string uuid;         // stable across restarts
    std::string spoolDir;     // where finished pages wait for their client
    int pageKeepSeconds = 300;
    int pageWaitSeconds = 600;
};

enum class JobState { Pending, Processing, Completed, Canceled, Aborted };
const char *jobStateText(JobState state);

// What a request to the printer comes to: an HTTP status and, for a page,
// an open file.
struct Answer
{
    int status = 200;
    std::string contentType;
    std::string body;
    int fd = -1;              // a page: the file to send (the taker closes it)
    long long size = 0;
    std::string location;     // a new job's path
    std::vector<std::pair<std::string, std::string>> headers; // more response headers
};

// Held by shared_ptr only: each job's worker holds the printer until it
// has ended, so the printer cannot go while a worker still uses it.
class Printer : public std::enable_shared_from_this<Printer>
{
public:
    explicit Printer(const PrinterSetup &setup);
    // Removes every page file.
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    const PrinterSetup &setup() const { return m_setup; }

    Answer capabilities(const std::string &baseUrl) const;
    Answer status() const;
    // POST ScanJobs: 201 with the job's path, 503 while busy, 409 for
    // settings it cannot do. The job belongs to the client's address:
    // a job id given with another address is unknown (404).
    Answer startJob(const ScanSettings &settings, const std::string &client);
    // GET NextDocument: waits for the page, then sends it; 404 after.
    Answer nextDocument(const std::string &id, const std::string &client);
    // A page transfer ended: complete (the client has every byte) or not.
    void pageSent(const std::string &id, bool complete);
    Answer imageInfo(const std::string &id, const std::string &client) const;
    Answer cancel(const std::string &id, const std::string &client);

    // Drops pages nobody fetched in time and old job records.
    void housekeeping();
    // The device left: jobs end, new ones are refused, the scanner is Down.
    void unplugged();
    bool gone() const;
    bool scanning() const;
    // Cancels what runs and waits until every worker has ended.
    void shutdown();

private:
    struct Job;
    void run(const std::shared_ptr<Job> &job);
    // The scan itself; the handle is left open for run() to close.
    SANE_Status scan(Job &job, SANE_Handle &h, std::string &failure);
    std::shared_ptr<Job> find(const std::string &id, const std::string &client) const;
    // The answer to a job id nobody knows.
    static Answer noSuchJob();
    void removeFiles(Job &job);
    void finish(Job &job, JobState state, const std::string &reason);
    std::string checkSettings(const ScanSettings &s, int &httpStatus) const;

    PrinterSetup m_setup;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<std::shared_ptr<Job>> m_jobs;   // newest first
    std::shared_ptr<Job> m_active;            // holds the device
    bool m_gone = false;
    int m_workers = 0;                        // job threads still running
};

// Whether the service can read a frame of these parameters: 8-bit grey or
// RGB, each line long enough for its pixels.
bool usableFrame(const SANE_Parameters &p);

// Lengths on the glass in 1/300 inch as offered to clients, rounded; a
// region edge within a dot of the glass's is taken as the glass's.
int glassDots(double mm);

} // namespace escl

#endif
