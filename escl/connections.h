// The service's connections as the kernel shows them: how many each address
// holds, how long one may take to send its request, what refusals the log
// hears of, who a local client is, and whether a client has a page's bytes.
#ifndef PELORIN_ESCL_CONNECTIONS_H
#define PELORIN_ESCL_CONNECTIONS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace escl {

class Connections
{
public:
    struct Limits
    {
        int total = 128;         // open connections
        int perAddress = 32;     // of them from one address (IPv6: one prefix)
        int ipv6Prefix = 64;     // the bits of an IPv6 address that make one host's
        int headerSeconds = 5;   // from connecting (or the last answer) to a whole request head
    };
    explicit Connections(const Limits &limits);
    ~Connections();
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;

    // Before a connection is taken: false when all are taken or the address
    // holds its share. A refusal is counted for the log.
    bool admit(const sockaddr *peer);

    struct Conn;
    Conn *opened(int fd, const sockaddr *peer);
    void closed(Conn *conn);
    // A whole request head arrived / its answer is done.
    void requestStarted(Conn *conn);
    void requestEnded(Conn *conn);
    // The uid of the process at the other end of a connection from this
    // machine, asked of the kernel once per connection and outside the lock
    // admissions wait on; -1 when unknown or not from this machine.
    long peerUid(Conn *conn);
    // The peer is this machine: loopback or any address of its interfaces.
    bool isLocalConn(const Conn *conn) const;
    // Who the peer is, for the jobs it makes: a user of this machine by
    // uid, a host on a link of this machine by its link-layer address (the
    // same for its IPv4 and IPv6 addresses, temporary ones too), any other
    // peer by its address.
    // Asked of the kernel once per connection, outside the lock.
    std::string ownerOf(Conn *conn);

private:
    void watch();
    void refused(const std::string &address, const std::string &why);

    const Limits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<Conn *> m_open;
    std::map<std::string, int> m_perAddress;
    int m_total = 0;
    struct Refusals
    {
        int count = 0;
        std::chrono::steady_clock::time_point logged;
        bool everLogged = false;
    };
    std::map<std::string, Refusals> m_refusals; // by address and reason
    bool m_stopping = false;
    std::thread m_watcher;
};

// True for 127.0.0.0/8 and ::1 (also as a mapped IPv4 address).
bool isLoopback(const sockaddr *sa);
// True for loopback and for any address of this machine's interfaces.
bool isThisMachine(const sockaddr *sa);
std::string addressText(const sockaddr *sa);
// The same, an IPv4 address mapped into IPv6 as the IPv4 address it is.
std::string unmappedText(const sockaddr *sa);
// Every address of this machine's interfaces, as text.
std::set<std::string> machineAddresses();
// What a peer's connections are counted under: an IPv4 address itself, an
// IPv6 address's prefix of that many bits ("2001:db8:1:2::/64"), since one
// host may use any address of its /64.
std::string shareOf(const sockaddr *sa, int ipv6Prefix);

// The uid that owns the TCP socket at the far end of fd, when that end is
// on this machine; -1 otherwise.
long localPeerUid(int fd);

// The link-layer address the kernel's neighbour table holds for an address
// on one of this machine's links ("02:00:5e:10:00:01"); empty when it
// holds none (loopback, a routed peer, an entry not complete).
std::string linkAddressOf(const sockaddr *peer);

// May this user use the printer: root, a member of the "scanner" group, or
// the user of an active session on a seat of this machine.
bool localUserMayScan(long uid);

// Waits until the client has acknowledged every byte sent on fd: true, or
// false when the connection broke first or the time ran out.
bool clientHasEverything(int fd, int timeoutMs);

} // namespace escl

#endif
