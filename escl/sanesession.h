// One scan on one SANE device, from sane_open to sane_close. The rules of
// the dll (which calls take saneLock(), cancel before close, a handle never
// used after close) live here and nowhere else.
#ifndef PELORIN_ESCL_SANESESSION_H
#define PELORIN_ESCL_SANESESSION_H

#include "job.h"

#include <sane/sane.h>

#include <atomic>
#include <mutex>
#include <string>

namespace escl {

class SaneSession
{
public:
    // Opens the device; status() says whether it worked.
    explicit SaneSession(const std::string &device);
    // Cancels and closes: the device is given back.
    ~SaneSession();
    SaneSession(const SaneSession &) = delete;
    SaneSession &operator=(const SaneSession &) = delete;

    SANE_Status status() const { return m_status; }
    // Mode, flatbed, resolution (when settable) and area; failure names the
    // option that was refused.
    SANE_Status configure(const JobRequest &request, bool resolutionSettable, std::string &failure);
    SANE_Status start();
    // Reads the started frame into a page file at part, converted to the
    // request's mode and encoded as its format.
    SANE_Status readPage(const JobRequest &request, const std::string &part, Page &page, std::string &failure);
    // From any thread: the backend ends what it does as soon as it can.
    void cancel();
    bool canceled() const { return m_canceled; }

private:
    std::mutex m_handleMutex; // m_handle against cancel() from elsewhere
    SANE_Handle m_handle = nullptr;
    SANE_Status m_status = SANE_STATUS_GOOD;
    std::atomic<bool> m_canceled{false};
};

// Whether the service can read a frame of these parameters: 8-bit grey or
// RGB, each line long enough for its pixels.
bool usableFrame(const SANE_Parameters &p);

} // namespace escl

#endif
