/*
 * Serves eSCL and the web page through libmicrohttpd, with one daemon for each address and a
 * second one for TLS where that is on. A connection passes onAccept and onConnection; its requests
 * then run through onRequest into handleRequest(), which gathers headers and body in a Context and
 * passes them to Service::handle() unless mayUse() or refuseEarly() turns them down. onCompleted
 * tells the printer whether a page arrived and frees the Context. Connections have threads of
 * their own, so the printer list and the host names each sit behind a mutex.
 */
#include "server.h"

#include "log.h"

#include "connections.h"
#include "esclapi.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace escl {

namespace {

// A body past the limit is read and thrown away up to this much, so that
// the client still gets its 413; past it the connection is closed.
const size_t kMaxDiscard = 4 * 1024 * 1024;

// Monotonic, so setting the system clock does not disturb intervals; 12 s and 345678901 ns give
// 12345.
long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string lower(std::string s)
{
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (char &c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

// What one request carries from call to call. handleRequest() creates it on the first call and
// onCompleted deletes it; conn belongs to the connection and outlives it.
struct Context
{
    Connections::Conn *conn = nullptr;
    int drainMs = 0;
    Request request;
    // Set once the refusal in early has been queued; later calls for the same request must not
    // queue another answer.
    bool refused = false;
    Answer early;
    bool tooLarge = false;
    size_t discarded = 0;
    std::shared_ptr<Printer> printer; // of a page being sent
    std::string job;
};

Service *serviceOf(void *cls)
{
    return static_cast<Service *>(cls);
}

// Turns an Answer into a queued response and uses up its descriptor. MHD_NO makes the library drop
// the connection.
MHD_Result queue(MHD_Connection *c, Answer &a, const Request &r)
{
    MHD_Response *response;
    // From here the response owns the descriptor and closes it when it is destroyed; it is closed
    // by hand only if no response came about. Setting it to -1 keeps it from being used again.
    if (a.fd >= 0) {
        response = MHD_create_response_from_fd(uint64_t(a.size), a.fd);
        if (!response)
            ::close(a.fd);
        a.fd = -1;
    } else {
        // Copied because the Answer is a local of the caller and is gone before the library has
        // sent the body.
        response = MHD_create_response_from_buffer(a.body.size(), const_cast<char *>(a.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    if (!a.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.contentType.c_str());
    if (!a.location.empty()) {
        // The Host header has been checked against this machine's names. An
        // IPv6 literal carries no zone, which a link-local address needs to
        // be reached: the path alone is followed from where the client is.
        const std::string url =
            !r.host.empty() && r.host[0] == '[' ? a.location : (r.secure ? "https://" : "http://") + r.host + a.location;
        MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, url.c_str());
    }
    // The body of a 405 answer doubles as the Allow value, so it has to be a bare list of methods
    // without a line end, which the library refuses in a header.
    if (a.status == 405)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, a.body.c_str());
    if (a.status == 503)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(a.retryAfter > 0 ? a.retryAfter : 5).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    for (const auto &h : a.headers)
        MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
    // Queueing takes a reference of its own, so the destroy below gives up only this function's
    // and the response lives until it is sent.
    const MHD_Result result = MHD_queue_response(c, unsigned(a.status), response);
    MHD_destroy_response(response);
    return result;
}

// Called once for each header line. A lookup by name gives a single value, so repeated Host or
// Content-Length headers can be seen only by counting here.
MHD_Result countHeaders(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    Request &r = *static_cast<Request *>(cls);
    if (key && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
        ++r.hostCount;
    if (key && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        // The library frames the body by the first; a proxy in front may
        // have taken another.
        static thread_local std::string first;
        // The static text outlives a request, but the count starts at 0 in each new Request and so
        // the first header replaces it. The comparison is by text: "10" twice is fine, "10" and
        // "12" set lengthsDiffer, and so do "10" and "010".
        if (r.lengthCount++ == 0)
            first = value ? value : "";
        else if (first != (value ? value : ""))
            r.lengthsDiffer = true;
    }
    return MHD_YES;
}

// The library calls this several times for one request: first with *state null and the headers
// alone, then once for each piece of the body, and last with *uploadSize 0, when the answer is
// due.
MHD_Result handleRequest(void *cls, MHD_Connection *c, const char *url, const char *method,
                         const char *upload, size_t *uploadSize, void **state)
{
    Service *self = serviceOf(cls);
    auto *ctx = static_cast<Context *>(*state);
    if (!ctx) {
        // Stored in *state at once, so that onCompleted frees it even if something below throws.
        ctx = new Context;
        *state = ctx;
        Request &r = ctx->request;
        r.method = method ? method : "";
        r.path = url ? url : "";
        if (const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
            r.host = host;
            r.hasHost = true;
        }
        MHD_get_connection_values(c, MHD_HEADER_KIND, countHeaders, &r);
        if (const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE))
            r.contentType = type;
        if (const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            char *end = nullptr;
            const long long v = std::strtoll(length, &end, 10);
            // "12abc" gives -1. A number too large for long long is capped at the largest one by
            // strtoll, so refuseEarly() still sees it as over the limit.
            r.contentLength = (*end == '\0' && v >= 0) ? v : -1;
        }
        for (const char *const *name = kPageHeaders; *name; ++name)
            if (const char *value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, *name))
                r.headers[*name] = value;
        // Query arguments share the map with the headers; the "?" cannot occur in a header name,
        // so the two cannot collide.
        if (const char *lang = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "lang"))
            r.headers["?lang"] = lang;
        if (const char *view = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "view"))
            r.headers["?view"] = view;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r.client = addressText(info->client_addr);
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
            ctx->conn = static_cast<Connections::Conn *>(info->socket_context);
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION))
            r.secure = info->tls_session != nullptr;
        ctx->drainMs = self->config().requestTimeoutSeconds * 1000;
        if (self->connections()) {
            // Paired with requestEnded() in onCompleted, which runs for refused requests as well.
            self->connections()->requestStarted(ctx->conn);
            r.owner = self->connections()->ownerOf(ctx->conn);
        }
        // Decided on the headers alone, before any of the body is taken. mayUse() comes first, and
        // when it refuses, refuseEarly() is not run, so early is filled by one of them.
        if (!self->mayUse(ctx->conn, r, ctx->early) || self->refuseEarly(r, ctx->early)) {
            ctx->refused = true;
            return queue(c, ctx->early, r);
        }
        // MHD_YES without a queued response asks the library to go on with the body.
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // Once tooLarge is set, nothing more is appended, or the body would have a hole: with 60
        // KiB kept, a piece of 8 KiB sets it, and a later one of 2 KiB that would still fit is
        // dropped as well.
        if (!ctx->refused && !ctx->tooLarge && ctx->request.body.size() + *uploadSize <= kMaxBody) {
            ctx->request.body.append(upload, *uploadSize);
        } else {
            ctx->tooLarge = true;
            ctx->discarded += *uploadSize;
            // The count covers all pieces thrown away, those of a refused request included.
            if (ctx->discarded > kMaxDiscard)
                return MHD_NO;
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (ctx->refused)
        return MHD_YES;
    // For a page, handle() leaves the printer and the job in the Context, which keeps the printer
    // alive until onCompleted gives its verdict.
    Answer a = ctx->tooLarge ? plainAnswer(413, "the body is larger than 64 KiB")
                             : self->handle(ctx->request, &ctx->printer, &ctx->job);
    return queue(c, a, ctx->request);
}

// Nothing thrown may cross into the library: a request that fails in an
// unforeseen way is answered 500, or the connection is dropped.
MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                     const char *upload, size_t *uploadSize, void **state)
{
    try {
        return handleRequest(cls, c, url, method, upload, uploadSize, state);
    } catch (const std::exception &e) {
        logLine(std::string("request failed: ") + e.what());
    } catch (...) {
        logLine("request failed");
    }
    try {
        auto *ctx = static_cast<Context *>(*state);
        // The page counts as not sent, and the printer is dropped from the Context so that
        // onCompleted does not report a second time.
        if (ctx && ctx->printer) {
            ctx->printer->pageSent(ctx->job, false);
            ctx->printer.reset();
        }
        // An empty Request will do: this answer has no location, so neither host nor scheme is
        // needed.
        Answer a = plainAnswer(500, "the service failed on this request");
        return queue(c, a, Request());
    } catch (...) {
        return MHD_NO;
    }
}

// Runs at the end of each request, however it ended, so a connection that is kept open comes here
// several times. *state is null when handleRequest() was not reached.
void onCompleted(void *cls, MHD_Connection *c, void **state, MHD_RequestTerminationCode code)
{
    auto *ctx = static_cast<Context *>(*state);
    if (!ctx)
        return;
    if (ctx->printer) {
        // The library calls a page sent once the kernel has its bytes; it is
        // delivered only once the client has acknowledged them all. Until
        // then a NextDocument asked for again waits for this verdict.
        bool complete = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
        // This may wait up to drainMs, the configured request timeout; it holds up just this
        // connection's own thread.
        if (complete) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            complete = info && clientHasEverything(info->connect_fd, ctx->drainMs);
        }
        if (!complete)
            logLine("job " + ctx->job + ": the page did not reach " + escapeForLog(ctx->request.client) +
                    " whole; kept for the next request");
        ctx->printer->pageSent(ctx->job, complete);
    }
    if (serviceOf(cls)->connections())
        serviceOf(cls)->connections()->requestEnded(ctx->conn);
    delete ctx;
    *state = nullptr;
}

// Asked before the library takes the connection on; MHD_NO closes it at once.
MHD_Result onAccept(void *cls, const sockaddr *addr, socklen_t)
{
    Connections *connections = serviceOf(cls)->connections();
    return !connections || connections->admit(addr) ? MHD_YES : MHD_NO;
}

// What opened() returns is kept as the socket context: handleRequest() finds it there for each
// request, and closed() gets it back when the connection ends.
void onConnection(void *cls, MHD_Connection *c, void **socketContext, MHD_ConnectionNotificationCode code)
{
    Connections *connections = serviceOf(cls)->connections();
    if (!connections)
        return;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo *peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        *socketContext = connections->opened(fd ? fd->connect_fd : -1, peer ? peer->client_addr : nullptr);
    } else {
        connections->closed(static_cast<Connections::Conn *>(*socketContext));
        *socketContext = nullptr;
    }
}

// The library's messages, each kind (its format) told at most once a
// minute with a count of the others: clients that hang up early by the
// thousand cannot flood the log.
void onLibraryMessage(void *, const char *format, va_list args)
{
    struct Seen
    {
        int count = 0;
        std::chrono::steady_clock::time_point logged;
    };
    // Shared by all daemons and their threads, hence the mutex, which is released before the text
    // is formatted and logged.
    static std::mutex mutex;
    static std::map<std::string, Seen> seen;
    const auto now = std::chrono::steady_clock::now();
    int more = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the map small; the counts lost with it are only those of messages held back.
        if (seen.size() > 256)
            seen.clear();
        Seen &s = seen[format ? format : ""];
        // A default time point marks a kind not logged yet. If one message is logged and 40 more
        // follow within the minute, the first one after it is logged with "and 40 more".
        if (s.logged != std::chrono::steady_clock::time_point() && now - s.logged < std::chrono::minutes(1)) {
            ++s.count;
            return;
        }
        more = s.count;
        s.count = 0;
        s.logged = now;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    logLine("http: " + escapeForLog(line) +
            (more ? " (and " + std::to_string(more) + " more like it in the last minute)" : std::string()));
}

} // namespace

// Splits a Host header into a lower-case name and a checked port. "[FE80::1]:8080" gives "fe80::1"
// and "Printer.local.:80" gives "printer.local". name may have been changed even when the result
// is false.
bool hostPart(const std::string &header, std::string &name)
{
    std::string h = header;
    std::string port;
    if (!h.empty() && h[0] == '[') {
        const size_t close = h.find(']');
        if (close == std::string::npos)
            return false;
        name = lower(h.substr(1, close - 1));
        const std::string rest = h.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        port = rest.empty() ? std::string() : rest.substr(1);
        if (name.find_first_not_of("0123456789abcdef:.") != std::string::npos)
            return false;
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves ":1" as
        // the port, which is not all digits.
        const size_t colon = h.find(':');
        if (colon != std::string::npos) {
            port = h.substr(colon + 1);
            if (port.empty())
                return false;
            h.erase(colon);
        }
        name = lower(h);
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_") != std::string::npos)
            return false;
    }
    // The port is checked for its form and then dropped; callers get the name alone.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return !name.empty() && name.size() <= 255;
}

HostNames::HostNames()
{
    refresh();
}

void HostNames::setPublishedName(const std::string &fqdn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept apart from m_names as well, because refresh() builds that set anew and has to put the
    // name back.
    m_published = lower(fqdn);
    if (!m_published.empty() && m_published.back() == '.')
        m_published.pop_back();
    if (!m_published.empty())
        m_names.insert(m_published);
}

// Takes no lock itself: allowed() calls it with m_mutex held, and the constructor before the
// object is shared.
void HostNames::refresh()
{
    std::set<std::string> names = {"localhost", "localhost.localdomain", "ip6-localhost", "::1"};
    char host[256] = "";
    // One byte is held back so that a name cut off at the end still has its closing zero.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        const std::string h = lower(host);
        names.insert(h);
        // "scan.example.org" adds "scan" and "scan.local" too; without a dot, find gives npos and
        // substr keeps the whole name.
        const std::string shortName = h.substr(0, h.find('.'));
        names.insert(shortName);
        names.insert(shortName + ".local");
    }
    const std::set<std::string> addresses = machineAddresses();
    names.insert(addresses.begin(), addresses.end());
    if (!m_published.empty())
        names.insert(m_published);
    m_names.swap(names);
    m_refreshedMs = nowMs();
}

bool HostNames::allowed(const std::string &header)
{
    std::string name;
    if (!hostPart(header, name))
        return false;
    // All of 127.0.0.0/8 is this machine.
    in_addr v4;
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_names.count(name))
        return true;
    // Addresses come and go: look again, at most once a second.
    if (nowMs() - m_refreshedMs > 1000) {
        refresh();
        return m_names.count(name) > 0;
    }
    return false;
}

Service::Service(const Config &config) : m_config(config), m_web(config) {}

Service::~Service()
{
    stop();
}

// The order matters: credentials and limits come before the first daemon, since startDaemon()
// hands over the certificate and the callbacks use m_connections as soon as a client connects.
bool Service::start(std::string &error)
{
    if (m_config.tlsPort > 0 && !m_tls) {
        TlsCredentials credentials;
        std::string why;
        char host[256] = "";
        std::vector<std::string> names;
        if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
            const std::string h = lower(host);
            names = {h.substr(0, h.find('.')), h.substr(0, h.find('.')) + ".local"};
        }
        names.push_back("localhost");
        // A certificate named in the configuration must load or the start fails; without one, a
        // failure here just leaves the service on HTTP.
        if (loadCredentials(m_config.tlsCertificate, m_config.tlsKey, stateDirectory(), names, credentials, why)) {
            m_certificate = credentials.certificate;
            m_key = credentials.key;
            m_tls = true;
            logLine("HTTPS on port " + std::to_string(m_config.tlsPort) + " with " + escapeForLog(credentials.origin));
        } else if (!m_config.tlsCertificate.empty()) {
            error = why;
            return false;
        } else {
            logLine("no HTTPS: " + escapeForLog(why));
        }
    }
    if (!m_connections) {
        Connections::Limits limits;
        limits.total = m_config.maxConnections;
        limits.perAddress = m_config.maxConnectionsPerAddress;
        limits.ipv6Prefix = m_config.ipv6PrefixBits;
        limits.headerSeconds = m_config.headerTimeoutSeconds;
        m_connections.reset(new Connections(limits));
    }
    // Three lists in step: entry k of each describes the same address.
    std::vector<sockaddr_storage> addresses;
    std::vector<std::string> texts;
    std::vector<int> indexes;
    const auto add = [&](const sockaddr *sa, socklen_t len, int ifIndex) {
        sockaddr_storage s{};
        std::memcpy(&s, sa, len);
        if (s.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in &>(s).sin_port = htons(uint16_t(m_config.port));
        else
            reinterpret_cast<sockaddr_in6 &>(s).sin6_port = htons(uint16_t(m_config.port));
        addresses.push_back(s);
        texts.push_back(addressText(sa));
        // Loopback carries no multicast: nothing to announce there.
        indexes.push_back(isLoopback(sa) ? -1 : ifIndex);
    };
    std::vector<std::string> wanted = m_config.addresses;
    // With nothing configured the service is reachable from this machine alone.
    if (wanted.empty() && m_config.interfaces.empty())
        wanted = {"127.0.0.1", "::1"};
    for (const std::string &text : wanted) {
        addrinfo hints{};
        // Numeric addresses only, so a start does not wait for a name server.
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found) {
            error = "\"" + escapeForLog(text) + "\" is no numeric address";
            return false;
        }
        // An IPv6 address with a zone, such as "fe80::1%eth0", brings its interface along. Others
        // are looked up among the machine's addresses; the index stays 0 where no interface
        // carries the address, as with 0.0.0.0.
        int ifIndex = 0;
        if (found->ai_family == AF_INET6)
            ifIndex = int(reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_scope_id);
        // The interface an address belongs to, for the announcement.
        ifaddrs *list = nullptr;
        if (ifIndex == 0 && getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == found->ai_family && addressText(i->ifa_addr) == addressText(found->ai_addr))
                    ifIndex = int(if_nametoindex(i->ifa_name));
            freeifaddrs(list);
        }
        add(found->ai_addr, found->ai_addrlen, ifIndex);
        freeaddrinfo(found);
    }
    for (const std::string &name : m_config.interfaces) {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) {
            error = "cannot list the network interfaces";
            return false;
        }
        bool any = false;
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            // An interface appears once for each of its addresses, and an entry may have no
            // address at all.
            if (!i->ifa_addr || name != i->ifa_name)
                continue;
            if (i->ifa_addr->sa_family == AF_INET)
                add(i->ifa_addr, sizeof(sockaddr_in), int(if_nametoindex(i->ifa_name))), any = true;
            else if (i->ifa_addr->sa_family == AF_INET6)
                add(i->ifa_addr, sizeof(sockaddr_in6), int(if_nametoindex(i->ifa_name))), any = true;
        }
        freeifaddrs(list);
        // One without an address yet is followed; one that is not there is a mistake.
        if (!any && if_nametoindex(name.c_str()) == 0) {
            error = "interface \"" + escapeForLog(name) + "\" does not exist";
            return false;
        }
        if (!any)
            logLine("interface \"" + escapeForLog(name) + "\" has no address yet");
    }
    // Nothing listens until the whole configuration has been read, so a mistake in a later entry
    // does not leave earlier ones being served.
    for (size_t k = 0; k < addresses.size(); ++k)
        listen(addresses[k], texts[k], indexes[k]);
    // A start without any daemon counts as good here; followInterfaces() opens them once addresses
    // appear.
    if (m_daemons.empty() && m_failed.empty() && !m_config.interfaces.empty() && addresses.empty())
        return true; // waiting for the interfaces' addresses
    // One working address is enough; those that failed were logged by listen().
    if (m_daemons.empty()) {
        error = "cannot listen on any address at port " + std::to_string(m_config.port);
        return false;
    }
    return true;
}

// Opens HTTP on one address, and HTTPS beside it when that is on. True only when a new HTTP
// listener came up: an address already served and one that cannot be bound both give false.
bool Service::listen(const sockaddr_storage &address, const std::string &text, int ifIndex)
{
    const bool v6 = address.ss_family == AF_INET6;
    std::string where = (v6 ? "[" + text : text);
    if (v6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr))
        where += "%" + std::to_string(reinterpret_cast<const sockaddr_in6 &>(address).sin6_scope_id);
    where += (v6 ? "]:" : ":") + std::to_string(m_config.port);
    // This makes it harmless to offer the same address again, which followInterfaces() does on
    // each call.
    for (const std::string &e : m_endpoints)
        if (e == where)
            return false;
    MHD_Daemon *d = startDaemon(address, false);
    if (!d) {
        // ::1 is missing where IPv6 is switched off; that alone is no
        // failure. An address still being checked (IPv6 duplicate address
        // detection) is tried again when the kernel says it is ready.
        if (m_failed.insert(where).second)
            logLine("cannot listen on " + where + " (yet)");
        return false;
    }
    // An entry in m_failed means the failure was logged, so the recovery is told too, and a later
    // failure would be logged afresh.
    if (m_failed.erase(where))
        logLine("listening on " + where + " now");
    m_daemons.push_back(d);
    m_endpoints.push_back(where);
    listenTls(address, where);
    // Announced only where it listens; loopback carries no multicast.
    if (ifIndex >= 0) {
        m_loopbackOnly = false;
        if (std::find(m_ifIndexes.begin(), m_ifIndexes.end(), ifIndex) == m_ifIndexes.end())
            m_ifIndexes.push_back(ifIndex);
    }
    return true;
}

MHD_Daemon *Service::startDaemon(const sockaddr_storage &address, bool tls)
{
    // A copy, because the port differs between HTTP and HTTPS. The library binds to the address
    // from the options, so the port has to be in it.
    sockaddr_storage a = address;
    const uint16_t port = uint16_t(tls ? m_config.tlsPort : m_config.port);
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
    // A thread for each connection lets a handler block, as onCompleted does while it waits for
    // the client to take a page, without holding up the others.
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
                           (a.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0) | (tls ? MHD_USE_TLS : 0);
    // The limits are the service's own (onAccept), across all addresses
    // served; the library's is only a backstop.
    MHD_OptionItem options[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(onLibraryMessage), this},
        {MHD_OPTION_SOCK_ADDR, 0, &a},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(m_config.maxConnections + 16), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(onConnection), this},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(m_config.requestTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(64 * 1024), nullptr},
        // A connection thread only parses and copies: a small stack will do.
        {MHD_OPTION_THREAD_STACK_SIZE, intptr_t(1024 * 1024), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(onCompleted), this},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char *>(m_key.c_str())},
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char *>(m_certificate.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The option array ends at its first MHD_OPTION_END: without TLS that is the entry where the
    // key would be, so key and certificate are not looked at.
    return MHD_start_daemon(flags, port, onAccept, this, onRequest, this, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
}

void Service::listenTls(const sockaddr_storage &address, const std::string &where)
{
    if (!m_tls)
        return;
    // Cut at the last colon, since an IPv6 address has others inside: with TLS port 8443,
    // "[::1]:8080" becomes "[::1]:8443".
    const std::string tlsWhere = where.substr(0, where.rfind(':') + 1) + std::to_string(m_config.tlsPort);
    MHD_Daemon *d = startDaemon(address, true);
    if (!d) {
        if (m_failed.insert(tlsWhere).second)
            logLine("cannot listen for HTTPS on " + tlsWhere + "; HTTP is served there all the same");
        return;
    }
    m_failed.erase(tlsWhere);
    m_daemons.push_back(d);
    m_tlsEndpoints.push_back(tlsWhere);
}

// Opens listeners for addresses that the configured interfaces have gained and returns true when
// there was one. Listeners for addresses that went away are left as they are.
bool Service::followInterfaces()
{
    if (m_config.interfaces.empty())
        return false;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool added = false;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        if (std::find(m_config.interfaces.begin(), m_config.interfaces.end(), i->ifa_name) == m_config.interfaces.end())
            continue;
        sockaddr_storage s{};
        // The length follows the family, as the address behind ifa_addr is no larger than its own
        // type.
        std::memcpy(&s, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (s.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in &>(s).sin_port = htons(uint16_t(m_config.port));
        else
            reinterpret_cast<sockaddr_in6 &>(s).sin6_port = htons(uint16_t(m_config.port));
        if (listen(s, addressText(i->ifa_addr), isLoopback(i->ifa_addr) ? -1 : int(if_nametoindex(i->ifa_name)))) {
            // back() is the endpoint listen() has just added; the HTTPS ones go into a list of
            // their own.
            logLine("serving eSCL on " + m_endpoints.back() + " too");
            added = true;
        }
    }
    freeifaddrs(list);
    return added;
}

void Service::stop()
{
    // Stopping a daemon waits for its connection threads, so no request is using m_web when it is
    // stopped below. The list is emptied, which lets the destructor call this again after an
    // explicit stop().
    for (MHD_Daemon *d : m_daemons)
        MHD_stop_daemon(d);
    m_daemons.clear();
    m_web.stop();
}

void Service::setPrinters(const std::vector<std::shared_ptr<Printer>> &printers)
{
    // Starts as a copy of the new list and holds the previous one after the swap, so the lock
    // covers no more than the exchange.
    std::vector<std::shared_ptr<Printer>> old = printers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_printers.swap(old);
    }
    // A printer dropped here may be the last reference: it goes outside the
    // lock, so that no request waits for it.
    old.clear();
}

bool Service::mayUse(Connections::Conn *conn, const Request &r, Answer &a)
{
    // From this machine, by any of its addresses, the client is a user of
    // it: served only when that user may use the printer itself.
    if (!conn || !m_connections || !m_connections->isLocalConn(conn))
        return true;
    // Negative when the user behind the connection could not be found; the log line below tells
    // the two cases apart.
    const long uid = m_connections->peerUid(conn);
    if (localUserMayScan(uid))
        return true;
    a = plainAnswer(403, "this user may not use the printer (it takes root, the scanner group or the active session)");
    logLine("refused " + escapeForLog(r.client) + (uid >= 0 ? " (uid " + std::to_string(uid) + ")" : std::string(" (user unknown)")) +
            ": not allowed to use the printer");
    return false;
}

// Checks what the headers alone can tell; the first rule that fails fills a, is logged and gives
// true. It runs from handleRequest() before the body and once more from handle(), so it must not
// depend on the body.
bool Service::refuseEarly(const Request &r, Answer &a)
{
    if (!r.hasHost) {
        a = plainAnswer(400, "a Host header is needed");
    } else if (r.hostCount > 1) {
        a = plainAnswer(400, "more than one Host header");
    } else if (r.lengthsDiffer) {
        // Where the body ends is in doubt: nothing more is read from this
        // connection.
        a = plainAnswer(400, "Content-Length headers that differ");
        a.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    } else if (!m_hosts.allowed(r.host)) {
        // Another name for this address: DNS rebinding or a wrong proxy.
        a = plainAnswer(421, "this server does not answer for that host name");
    } else if (r.method == "POST" && r.contentLength > (long long)kMaxBody) {
        // This goes by the announced length; a body sent without one is measured as it arrives.
        a = plainAnswer(413, "the body is larger than 64 KiB");
    } else if (r.method == "POST") {
        // " Text/XML ; charset=utf-8" becomes "text/xml". A missing type ends up empty and is
        // refused as well.
        std::string type = lower(r.contentType.substr(0, r.contentType.find(';')));
        type.erase(0, type.find_first_not_of(" \t"));
        type.erase(type.find_last_not_of(" \t") + 1);
        // The page's own requests carry JSON, which no other site can send without asking first.
        if (WebUi::owns(r.path) ? type != "application/json" : type != "text/xml" && type != "application/xml")
            a = plainAnswer(415, WebUi::owns(r.path) ? "the body must be JSON (application/json)"
                                               : "the body must be XML (text/xml or application/xml)");
        else
            return false;
    } else {
        return false;
    }
    // A client decides how long its path is; the log takes the start of it.
    const auto cut = [](const std::string &s, size_t n) { return s.size() > n ? escapeForLog(s.substr(0, n)) + "..." : escapeForLog(s); };
    // Cut before escaping, so the cut cannot fall in the middle of an escape.
    logLine("refused " + cut(r.method, 16) + " " + cut(r.path, 200) + " from " + escapeForLog(r.client) + ": " +
            std::to_string(a.status));
    return true;
}

// Sends a request to the web page or to the printer whose base path it starts with. pagePrinter
// and pageJob are filled only when a page goes out; the caller then owes that printer a
// pageSent().
Answer Service::handle(const Request &r, std::shared_ptr<Printer> *pagePrinter, std::string *pageJob)
{
    Answer early;
    if (refuseEarly(r, early))
        return early;
    if (r.method == "POST" && r.body.size() > kMaxBody)
        return plainAnswer(413, "the body is larger than 64 KiB");
    std::shared_ptr<Printer> printer;
    std::string rest;
    if (WebUi::owns(r.path)) {
        // The list is copied under the lock and used after it, so a slow page does not hold up
        // setPrinters(), and the copies keep the printers alive.
        std::unique_lock<std::mutex> lock(m_mutex);
        const std::vector<std::shared_ptr<Printer>> printers = m_printers;
        lock.unlock();
        return m_web.handle(r, printers);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &p : m_printers) {
            const std::string &base = p->setup().basePath;
            // The slash after the base path is required: "/eSCL-2/ScannerStatus" does not match
            // "/eSCL", whose next character would be "-", but does match "/eSCL-2" and leaves
            // "ScannerStatus".
            if (r.path.compare(0, base.size(), base) == 0 && r.path.size() > base.size() && r.path[base.size()] == '/') {
                printer = p;
                rest = r.path.substr(base.size() + 1);
                break;
            }
        }
    }
    if (!printer)
        return plainAnswer(404, "not found");
    EsclOptions options;
    options.baseUrl = (r.secure ? "https://" : "http://") + r.host;
    // Fractions of a second count: 1.5 becomes 1500 ms.
    options.pageHold = std::chrono::milliseconds(std::lround(m_config.pageWaitSeconds * 1000));
    std::string job;
    Answer a = esclAnswer(*printer, rest, r, options, &job);
    if (!job.empty() && pagePrinter && pageJob) {
        *pagePrinter = printer;
        *pageJob = job;
    }
    return a;
}

Answer plainAnswer(int status, const std::string &text)
{
    Answer a;
    a.status = status;
    a.contentType = "text/plain";
    // The line end is part of the body, so a 405 answer, whose body becomes a header value in
    // queue(), cannot be built with this.
    a.body = text + "\n";
    return a;
}

} // namespace escl
