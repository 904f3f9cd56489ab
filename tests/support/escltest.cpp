/*
 * Builds raw HTTP requests, sends them over loopback TCP and parses what comes back, and runs the
 * eSCL daemon as a child process for the tests to talk to. A Daemon writes its configuration and
 * environment once, when constructed; start() then launches the child and watches its log until a
 * request is answered. get(), post() and del() each build text with request() and pass it to
 * exchange(), which opens a new connection every time. The child's pid is the state that start(),
 * running(), stop() and kill() share, and -1 there means that no child is left to signal or reap.
 */
#include "escltest.h"

#include "sanetest.h"
#include "usbmtp.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace escltest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s)
{
    // tolower() is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (char &c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

// Fills the reply from everything received. Without an "HTTP/" start or the blank line that ends
// the headers, status stays 0 and complete stays false, even if some bytes came.
void parse(Reply &r, const std::string &all)
{
    const size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return;
    const size_t space = all.find(' ');
    // atoi stops at the first non-digit: "HTTP/1.1 200 OK" has its first space at 8, so parsing
    // starts at "200 OK" and gives 200.
    r.status = std::atoi(all.c_str() + space + 1);
    size_t pos = all.find("\r\n") + 2;
    // The last header's line break is the one at end, so pos becomes end + 2 and the loop stops. A
    // reply without headers starts at end + 2 and skips the loop.
    while (pos < end) {
        const size_t eol = all.find("\r\n", pos);
        const std::string line = all.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A header sent twice keeps its last value.
            r.headers[lower(line.substr(0, colon))] = value;
        }
        pos = eol + 2;
    }
    r.body = all.substr(end + 4);
    const auto length = r.headers.find("content-length");
    // Without a Content-Length the reply is never complete, however much body came; a body longer
    // than announced is not complete either.
    r.complete = length != r.headers.end() && r.body.size() == std::stoull(length->second);
}

} // namespace

// The caller owns the returned descriptor and must close it. Close-on-exec keeps a connection a
// test holds open from leaking into a daemon launched meanwhile, which would keep it open after
// the test closes its end.
int connectFrom(int port, const std::string &source)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        // The port stays 0, so the kernel picks one; only the source address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A failed connection returns at once with connected false. On a timeout the bytes received so far
// are still parsed, so a test can see a status with complete false.
Reply exchange(int port, const std::string &raw, int timeoutMs, const std::string &source)
{
    Reply r;
    const auto start = Clock::now();
    const int fd = connectFrom(port, source);
    if (fd < 0)
        return r;
    r.connected = true;
    size_t sent = 0;
    while (sent < raw.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // otherwise end the test program.
        const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer and close before taking it all
        sent += size_t(n);
    }
    std::string all;
    char buffer[65536];
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed on each round, so timeoutMs limits the whole exchange and a server that
        // trickles bytes cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, size_t(n));
    }
    close(fd);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    parse(r, all);
    return r;
}

std::string request(const std::string &method, const std::string &path, const std::string &host,
                    const std::string &body, const std::string &contentType, const std::string &extraHeaders)
{
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty())
        raw += "Host: " + host + "\r\n";
    if (!contentType.empty())
        raw += "Content-Type: " + contentType + "\r\n";
    // A POST with an empty body still says "Content-Length: 0"; other methods name a length only
    // when they have a body.
    if (!body.empty() || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // extraHeaders goes in as it is, so each header in it must bring its own "\r\n". "Connection:
    // close" matters because exchange() reads until the server closes.
    raw += extraHeaders + "Connection: close\r\n\r\n" + body;
    return raw;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname() reads back. Nothing
// reserves it once the socket is closed, so Daemon::start() has to cope with losing it. Returns 0
// on failure.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A plain text search, not an XML parser: it finds only prefixed tags without attributes, such as
// "<pwg:State>". The value runs to the next "</", so an element with children yields their markup
// too.
std::string element(const std::string &xml, const std::string &localName)
{
    const std::string open = ":" + localName + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + open.size();
    const size_t to = xml.find("</", from);
    return to == std::string::npos ? std::string() : xml.substr(from, to - from);
}

// Values are inserted without escaping or range checks, so a test can ask for anything. With the
// defaults, 420 x 594 units of 1/300 inch are 1.4 x 1.98 inches, or 140 x 198 pixels at 100 dpi.
std::string scanSettings(const std::string &colorMode, const std::string &format, int resolution, int width,
                         int height, int x, int y)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
           "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"
           "<pwg:ScanRegions><pwg:ScanRegion>"
           "<pwg:Height>" + std::to_string(height) + "</pwg:Height>"
           "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
           "<pwg:Width>" + std::to_string(width) + "</pwg:Width>"
           "<pwg:XOffset>" + std::to_string(x) + "</pwg:XOffset>"
           "<pwg:YOffset>" + std::to_string(y) + "</pwg:YOffset>"
           "</pwg:ScanRegion></pwg:ScanRegions>"
           "<pwg:InputSource>Platen</pwg:InputSource>"
           "<scan:ColorMode>" + colorMode + "</scan:ColorMode>"
           "<scan:XResolution>" + std::to_string(resolution) + "</scan:XResolution>"
           "<scan:YResolution>" + std::to_string(resolution) + "</scan:YResolution>"
           "<pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>"
           "<scan:DocumentFormatExt>" + format + "</scan:DocumentFormatExt>"
           "</scan:ScanSettings>\n";
}

std::string jobPath(const Reply &created)
{
    const auto location = created.headers.find("location");
    if (location == created.headers.end())
        return std::string();
    // Absolute or a path; any printer's base ("/eSCL", "/eSCL-2", ...).
    const std::string &url = location->second;
    const size_t scheme = url.find("://");
    const size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    if (path == std::string::npos || url.compare(path, 5, "/eSCL") != 0)
        return std::string();
    return url.substr(path);
}

Daemon::Daemon(const std::string &dir, const usbmtp::Bus &bus, const std::string &pelorinConf,
               const std::string &esclConf)
    : m_dir(dir), m_port(freePort())
{
    mkdir(scratch().c_str(), 0700);
    std::ofstream(m_dir + "/dll.conf") << "pelorin\n";
    sanetest::writeConfig(m_dir, pelorinConf);
    // start() looks for the port setting as a whole line, "\nport N\n", to replace it; keep it on
    // a line of its own.
    std::ofstream(configPath()) << "# test daemon\nport " << m_port
                                << "\npoll-interval 0.2\nrequest-timeout 5\ntls-port 0\n" << esclConf;
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited environment, so the bus's values win over those of the same
    // name.
    for (const std::string &entry : bus.childEnvironment()) {
        const size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Appended, so directories already on the path are searched before the backend's.
    env["LD_LIBRARY_PATH"] += std::string(":") + SANE_BACKEND_DIR;
    env["SANE_CONFIG_DIR"] = m_dir;
    env["TMPDIR"] = scratch();
    env.erase("RUNTIME_DIRECTORY");
    // Its own certificate, where a test can look at it.
    env["STATE_DIRECTORY"] = m_dir + "/state";
    env.erase("SANE_DEBUG_PELORIN");
    for (const auto &kv : env)
        m_env.push_back(kv.first + "=" + kv.second);
}

Daemon::~Daemon()
{
    stop();
}

bool Daemon::start(int waitMs)
{
    // The port was free when it was chosen; another program (another
    // checkout's suite, say) may take it before the daemon binds it. The
    // daemon then says so (and ends, or serves only on its other addresses),
    // and a new port is tried. Only a daemon that said it serves counts, so
    // an answer from someone else's never does.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The log is appended to across launches; only text after this point belongs to the
        // present attempt.
        const size_t from = log().size();
        launch();
        const std::string port = std::to_string(m_port);
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        bool taken = false;
        while (Clock::now() < deadline && running()) {
            const std::string said = log().substr(from);
            if (said.find("cannot listen on 127.0.0.1:" + port) != std::string::npos) {
                taken = true; // it may serve elsewhere, but the tests ask on 127.0.0.1
                kill();
                break;
            }
            if (said.find("serving eSCL on") != std::string::npos &&
                get("/eSCL/ScannerCapabilities", 2000).status == 200)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Covers a daemon that ended by itself before the loop could read its message.
        taken = taken || (!running() && log().find("cannot listen on any address at port " + port, from) !=
                                            std::string::npos);
        // Only a lost port is worth another attempt. A daemon that is merely too slow stays
        // running until stop(), kill() or the destructor ends it.
        if (!taken)
            return false;
        std::string config = sanetest::readText(configPath());
        // The line breaks on both sides keep "tls-port" and longer numbers from matching.
        const std::string line = "\nport " + port + "\n";
        const size_t at = config.find(line);
        if (at == std::string::npos)
            return false; // a port the test chose itself
        m_port = freePort();
        config.replace(at, line.size(), "\nport " + std::to_string(m_port) + "\n");
        std::ofstream(configPath(), std::ios::trunc) << config;
    }
    return false;
}

// Strings and pointers are prepared before fork(), so the child only opens the log, redirects its
// output and executes. envp points into m_env, which must not change until then.
void Daemon::launch()
{
    std::vector<char *> envp;
    for (std::string &e : m_env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string logPath = m_dir + "/daemon.log";
    const std::string config = configPath();
    m_pid = fork();
    if (m_pid == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(log, STDERR_FILENO);
        dup2(log, STDOUT_FILENO);
        execle(PELORIN_ESCL_EXE, "pelorin-escl", "--config", config.c_str(), static_cast<char *>(nullptr),
               envp.data());
        // _exit() skips the exit handlers and buffered output the child inherited from the test
        // program.
        _exit(127);
    }
}

// Also reaps a child that has ended. The pid is then forgotten, since the kernel may give it to
// another process; its exit status is lost, and a later stop() returns -1.
bool Daemon::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// Waits up to 150 x 100 ms, 15 seconds, before resorting to SIGKILL. Also returns -1 when no child
// is running or a signal ended it.
int Daemon::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 150; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return -1;
}

void Daemon::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // May block without a limit of its own, because SIGKILL can be neither caught nor ignored.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string Daemon::log() const
{
    return sanetest::readText(m_dir + "/daemon.log");
}

std::vector<std::string> Daemon::files() const
{
    std::vector<std::string> out;
    std::vector<std::string> todo{scratch()};
    while (!todo.empty()) {
        const std::string dir = todo.back();
        todo.pop_back();
        for (const std::string &name : sanetest::entries(dir)) {
            const std::string path = dir + "/" + name;
            struct stat st;
            // lstat() does not follow links, so a link to a folder is listed as a file and cannot
            // lead the walk out of scratch() or round in circles. An entry that vanishes before
            // this call is listed too.
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                todo.push_back(path);
            else
                out.push_back(path);
        }
    }
    return out;
}

Reply Daemon::get(const std::string &path, int timeoutMs) const
{
    return exchange(m_port, request("GET", path, host()), timeoutMs);
}

Reply Daemon::post(const std::string &path, const std::string &xml) const
{
    return exchange(m_port, request("POST", path, host(), xml, "text/xml"));
}

Reply Daemon::del(const std::string &path) const
{
    return exchange(m_port, request("DELETE", path, host()));
}

} // namespace escltest
