// Shared by the eSCL daemon's tests: a plain HTTP client that sends exactly
// the bytes a test gives it (so it can send what a proper client never
// would), and the daemon run as a child process on the emulated printer.
#ifndef ESCLTEST_H
#define ESCLTEST_H

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace usbmtp {
class Bus;
}

namespace escltest {

struct Reply
{
    bool connected = false;
    int status = 0;                              // 0: no status line came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;                       // the whole Content-Length arrived
    double seconds = 0;                          // from connecting to the last byte
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes;
// from another loopback address when source is given ("127.0.0.2").
Reply exchange(int port, const std::string &raw, int timeoutMs = 60000, const std::string &source = std::string());
// A TCP connection to 127.0.0.1:port from source (empty: the usual one); -1 on failure.
int connectFrom(int port, const std::string &source);

// A request with "Connection: close"; host empty: no Host header.
std::string request(const std::string &method, const std::string &path, const std::string &host,
                    const std::string &body = std::string(), const std::string &contentType = std::string(),
                    const std::string &extraHeaders = std::string());

// A TCP port on 127.0.0.1 that nothing listens on just now.
int freePort();

// The value of the first <...:name> element of an XML text, or empty.
std::string element(const std::string &xml, const std::string &localName);

// A ScanSettings document; the region in 1/300 inch (by default the size of
// the demo page at 300 dpi), 100 dpi unless a test needs more.
std::string scanSettings(const std::string &colorMode, const std::string &format, int resolution = 100,
                         int width = 420, int height = 594, int x = 0, int y = 0);

// The daemon on one emulated bus, with its own SANE configuration (only
// the pelorin backend) and scratch folder.
class Daemon
{
public:
    // dir: an empty folder of the test's; pelorinConf: extra lines for the
    // backend's pelorin.conf; esclConf: extra lines for escl.conf.
    Daemon(const std::string &dir, const usbmtp::Bus &bus, const std::string &pelorinConf = std::string(),
           const std::string &esclConf = std::string());
    ~Daemon();
    // Starts it and waits until it serves a printer at /eSCL; false when it
    // does not within the time.
    bool start(int waitMs = 20000);
    // SIGTERM; its exit status (-1: it had to be killed).
    int stop();
    // SIGKILL, as a crash or an impatient user would.
    void kill();
    bool running();
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;
    // The folder the daemon and the backend write their files in.
    std::string scratch() const { return m_dir + "/scratch"; }
    // Every file below scratch() (folders left out).
    std::vector<std::string> files() const;
    std::string configPath() const { return m_dir + "/escl.conf"; }

    Reply get(const std::string &path, int timeoutMs = 60000) const;
    Reply post(const std::string &path, const std::string &xml) const;
    Reply del(const std::string &path) const;

private:
    void launch();

    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    std::vector<std::string> m_env;
};

// The path of a job from a Location header ("http://host/eSCL/ScanJobs/ID").
std::string jobPath(const Reply &created);

} // namespace escltest

#endif
