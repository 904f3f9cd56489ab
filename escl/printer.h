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

class Printer
{
public:
    explicit Printer(const PrinterSetup &setup);
    // Cancels what runs and waits for it; removes every page file.
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    const PrinterSetup &setup() const { return m_setup; }

    Answer capabilities(const std::string &baseUrl) const;
    Answer status() const;
    // POST ScanJobs: 201 with the job's path, 503 while busy, 409 for
    // settings it cannot do.
    Answer startJob(const ScanSettings &settings, const std::string &client);
    // GET NextDocument: waits for the page, then sends it; 404 after.
    Answer nextDocument(const std::string &id);
    // A page transfer ended: complete or not.
    void pageSent(const std::string &id, bool complete);
    Answer imageInfo(const std::string &id) const;
    Answer cancel(const std::string &id);

    // Drops pages nobody fetched in time and old job records.
    void housekeeping();
    // The device left: jobs end, new ones are refused.
    void unplugged();
    bool scanning() const;

private:
    struct Job;
    void run(std::shared_ptr<Job> job);
    std::shared_ptr<Job> find(const std::string &id) const;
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

} // namespace escl

#endif
