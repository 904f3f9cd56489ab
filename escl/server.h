// The HTTP side: libmicrohttpd on the configured addresses, every request
// checked (Host, method, body type and size) before it reaches a printer.
#ifndef PELORIN_ESCL_SERVER_H
#define PELORIN_ESCL_SERVER_H

#include "config.h"
#include "http.h"
#include "connections.h"
#include "printer.h"
#include "tls.h"
#include "webui.h"

#include <map>
#include <memory>
#include <sys/socket.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace escl {

// POST bodies larger than this are refused (413).
constexpr size_t kMaxBody = 64 * 1024;


// Names and addresses a Host header may carry.
class HostNames
{
public:
    HostNames();
    // The name Avahi publishes (it may have added "-2" on a clash).
    void setPublishedName(const std::string &fqdn);
    // True when host (with an optional port) names this machine.
    bool allowed(const std::string &host);

private:
    void refresh();
    std::mutex m_mutex;
    std::set<std::string> m_names;
    std::string m_published;
    long long m_refreshedMs = 0;
};

// Splits "name:port" / "[v6]:port" into the lower-case name; false when it
// is no host at all.
bool hostPart(const std::string &header, std::string &name);

class Service
{
public:
    explicit Service(const Config &config);
    ~Service();

    // Binds every address; false with a message when none could be bound.
    bool start(std::string &error);
    // Serves addresses of the configured interfaces that came since (or
    // could not be bound before); true when there is a new one.
    bool followInterfaces();
    void stop();
    // The addresses actually served, as text.
    const std::vector<std::string> &endpoints() const { return m_endpoints; }
    // Those served over TLS too (tls-port).
    const std::vector<std::string> &tlsEndpoints() const { return m_tlsEndpoints; }
    // Interface indexes served (0: all of them, for "any").
    const std::vector<int> &interfaceIndexes() const { return m_ifIndexes; }
    bool loopbackOnly() const { return m_loopbackOnly; }

    void setPrinters(const std::vector<std::shared_ptr<Printer>> &printers);
    HostNames &hostNames() { return m_hosts; }

    // What a complete request comes to. Also sets *printer and *job for a
    // page, so that the end of its transfer can be reported.
    Answer handle(const Request &r, std::shared_ptr<Printer> *printer = nullptr, std::string *job = nullptr);
    // The first look, before any body arrives: a refusal or nothing.
    bool refuseEarly(const Request &r, Answer &answer);
    // False with a 403 when a local client's user may not use the printer.
    bool mayUse(Connections::Conn *conn, const Request &r, Answer &answer);

    const Config &config() const { return m_config; }
    // Null before start().
    Connections *connections() { return m_connections.get(); }

private:
    // One address: false when it is served already or cannot be bound.
    bool listen(const sockaddr_storage &address, const std::string &text, int ifIndex);
    MHD_Daemon *startDaemon(const sockaddr_storage &address, bool tls);
    // The same address on tls-port, when there are credentials.
    void listenTls(const sockaddr_storage &address, const std::string &where);

    const Config m_config;
    std::vector<MHD_Daemon *> m_daemons;
    std::vector<std::string> m_endpoints;
    std::vector<std::string> m_tlsEndpoints;
    bool m_tls = false;        // credentials loaded
    std::string m_certificate; // PEM, for the library's whole life
    std::string m_key;
    std::vector<int> m_ifIndexes;
    std::set<std::string> m_failed;   // addresses that could not be bound
    bool m_loopbackOnly = true;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Printer>> m_printers;
    HostNames m_hosts;
    std::unique_ptr<Connections> m_connections;
    WebUi m_web;
};

} // namespace escl

#endif
