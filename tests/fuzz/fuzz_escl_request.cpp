// Request handling of the eSCL daemon on any request: method, path, Host,
// Content-Type, the headers the page for browsers reads, and body cut from
// the input. Every answer is one of the statuses the daemon documents, a
// foreign Host never gets past the check, and nothing crashes. The printer
// is one SANE cannot open (SANE runs on an empty configuration), so a job
// that passes the checks fails to start.
#include "server.h"

#include <sane/sane.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

namespace {

escl::Service &service()
{
    static escl::Service *s = [] {
        static std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fuzz-escl-XXXXXX";
        if (!mkdtemp(&dir[0]))
            abort();
        // Nothing is written there (no job ever starts): the folder goes at the end.
        atexit([] { rmdir(dir.c_str()); });
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
        SANE_Int version = 0;
        sane_init(&version, nullptr);
        escl::Config config;
        auto *service = new escl::Service(config);
        escl::PrinterSetup setup;
        setup.device = {"pelorin:fuzz", "Pelorin", "fuzz"};
        setup.caps.resolutions = {75, 150, 300};
        setup.caps.maxWidthMm = 215.9;
        setup.caps.maxHeightMm = 297;
        setup.basePath = "/eSCL";
        setup.uuid = "00000000-0000-5000-8000-000000000000";
        setup.spoolDir = dir;
        service->setPrinters({std::make_shared<escl::Printer>(setup)});
        return service;
    }();
    return *s;
}

// The next field of the input, up to a NUL byte.
std::string field(const uint8_t *&data, size_t &size)
{
    std::string out;
    while (size > 0 && *data != 0) {
        out += char(*data++);
        --size;
    }
    if (size > 0) {
        ++data;
        --size;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    escl::Request r;
    const std::string method = field(data, size);
    static const char *methods[] = {"GET", "POST", "DELETE", "PUT"};
    r.method = method.size() == 1 ? methods[uint8_t(method[0]) % 4] : method;
    r.path = field(data, size);
    r.host = field(data, size);
    r.hasHost = !r.host.empty() || (size & 1);
    r.contentType = field(data, size);
    for (const char *const *name = escl::kPageHeaders; *name; ++name)
        r.headers[*name] = field(data, size);
    r.headers["?lang"] = field(data, size);
    r.body.assign(reinterpret_cast<const char *>(data), size);
    r.contentLength = (long long)size;
    r.client = "192.0.2.7";

    escl::Answer a = service().handle(r);
    if (a.fd >= 0)
        close(a.fd);
    static const std::set<int> statuses = {200, 201, 400, 403, 404, 405, 409, 413, 415, 421, 500, 503};
    if (!statuses.count(a.status))
        abort();
    std::string name;
    if (a.status < 400 && !r.hasHost)
        abort();
    // A host name that is no name at all never passes.
    if (a.status < 400 && r.hasHost && !escl::hostPart(r.host, name))
        abort();
    if (a.status == 201 && a.location.compare(0, 15, "/eSCL/ScanJobs/") != 0)
        abort();
    return 0;
}
