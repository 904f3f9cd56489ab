// Publishes the printers as _uscan._tcp through the Avahi daemon. Without
// one the daemon still serves; the announcement follows when Avahi starts.
#ifndef PELORIN_ESCL_ANNOUNCE_H
#define PELORIN_ESCL_ANNOUNCE_H

#include <functional>
#include <string>
#include <vector>

namespace escl {

// In a TXT value: the host name Avahi publishes, once it is known.
extern const char kPublishedHost[];

struct Announcement
{
    std::string name;               // what users see
    int port = 0;
    std::vector<std::string> txt;   // "key=value"; kPublishedHost in a value stands for the host name
    std::vector<int> interfaces;    // empty or a 0 entry: every interface
    // eSCL over TLS under the same name (_uscans._tcp); 0: not offered.
    int tlsPort = 0;
    std::vector<std::string> tlsTxt;
};

class Announcer
{
public:
    // onHostName hears the host name Avahi publishes (for the Host check).
    explicit Announcer(std::function<void(const std::string &)> onHostName);
    ~Announcer();
    Announcer(const Announcer &) = delete;
    Announcer &operator=(const Announcer &) = delete;

    // Replaces what is published.
    void publish(const std::vector<Announcement> &services);
    // Connects again when there was no D-Bus to wait on.
    void retry();

    struct State;

private:
    State *m_state;
};

} // namespace escl

#endif
