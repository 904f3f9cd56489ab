/*
 * Counts open connections in total and per address, cuts those that are slow to send a request,
 * and finds out who a client is. A connection passes through admit(), opened(), pairs of
 * requestStarted() and requestEnded(), and closed(), which frees its Conn. m_mutex guards the
 * counts, the open set and the refusals, which the watcher thread shares; kernel lookups run
 * outside it. The free functions compare addresses, ask the kernel for a peer's link address or
 * user, and decide whether a local user may scan.
 */
#include "connections.h"

#include "log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace escl {

using Clock = std::chrono::steady_clock;

namespace {

// Refusals of one address reach the log at most this often, with a count.
const auto kLogEvery = std::chrono::seconds(60);

} // namespace

// Lives in m_open from opened() to closed() or the destructor. address, local, peer and share are
// set before it gets there and do not change, so they can be read without the lock.
struct Connections::Conn
{
    int fd = -1;
    std::string address;
    bool local = false;      // the peer is this machine (any of its addresses)
    Clock::time_point since = Clock::now();
    bool inRequest = false;
    bool cut = false;
    // Separate from uid, because -1 is also a result worth keeping: asked, and no user found.
    bool uidKnown = false;
    long uid = -1;
    sockaddr_storage peer{};
    std::string owner;       // empty until asked
    std::string share;       // what its connections are counted under
};

Connections::Connections(const Limits &limits) : m_limits(limits), m_watcher(&Connections::watch, this) {}

// The lock is let go before the join, as the watcher needs it to leave its wait. The Conns are
// deleted after the join, since watch() walks m_open.
Connections::~Connections()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    m_watcher.join();
    for (Conn *c : m_open)
        delete c;
}

// Called with m_mutex held. The first refusal is logged at once; later ones add up until 60
// seconds have passed since the last line, and watch() reports those that no further refusal
// brings out. The newline in the key separates address from reason, and watch() splits there.
void Connections::refused(const std::string &address, const std::string &why)
{
    Refusals &r = m_refusals[address + "\n" + why];
    ++r.count;
    const auto now = Clock::now();
    if (!r.everLogged || now - r.logged >= kLogEvery) {
        logLine(why + ": " + std::to_string(r.count) + " connection" + (r.count > 1 ? "s" : "") +
                " from " + escapeForLog(address) + (r.everLogged ? " in the last minute" : ""));
        r.count = 0;
        r.logged = now;
        r.everLogged = true;
    }
}

// Checks without counting: the place is taken in opened(). peer must not be null here.
bool Connections::admit(const sockaddr *peer)
{
    const std::string address = addressText(peer);
    const std::string share = shareOf(peer, m_limits.ipv6Prefix);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_total >= m_limits.total) {
        refused(address, "refused, all connections taken");
        return false;
    }
    // No entry means no open connection, as closed() removes entries that reach 0. With a limit of
    // 32, the 33rd connection is refused.
    const auto it = m_perAddress.find(share);
    if (it != m_perAddress.end() && it->second >= m_limits.perAddress) {
        refused(share, "refused, too many connections from one address");
        return false;
    }
    return true;
}

// The address lookups come before the lock, since isThisMachine() may list the interfaces.
// Connections without a peer address share the empty key and count as not local.
Connections::Conn *Connections::opened(int fd, const sockaddr *peer)
{
    auto *c = new Conn;
    c->fd = fd;
    c->address = peer ? addressText(peer) : std::string();
    c->share = peer ? shareOf(peer, m_limits.ipv6Prefix) : std::string();
    c->local = peer && isThisMachine(peer);
    if (peer)
        std::memcpy(&c->peer, peer, peer->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(c);
    ++m_perAddress[c->share];
    ++m_total;
    return c;
}

// Takes c out of m_open under the lock before deleting it, so that watch() cannot meet a freed
// Conn. c must not be used afterwards.
void Connections::closed(Conn *c)
{
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.erase(c);
        if (--m_perAddress[c->share] <= 0)
            m_perAddress.erase(c->share);
        --m_total;
    }
    delete c;
}

// While inRequest is set, watch() leaves the connection alone, however long the answer takes.
void Connections::requestStarted(Conn *c)
{
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    c->inRequest = true;
}

void Connections::requestEnded(Conn *c)
{
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    c->inRequest = false;
    // The next request on a kept connection gets the full header time again, counted from here.
    c->since = Clock::now();
}

// Asks the kernel once and keeps the answer, a failed lookup included. A peer on another machine
// gives -1 without a lookup.
long Connections::peerUid(Conn *c)
{
    if (!c)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c->uidKnown || !c->local)
            return c->uid;
    }
    // Asked of the kernel without the lock that admissions take: it may
    // take a while. Only this connection's thread writes these fields.
    const long uid = localPeerUid(c->fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    c->uid = uid;
    c->uidKnown = true;
    return uid;
}

// Names the client, and keeps the name while the connection lasts: "user 1000" on this machine,
// "host" and the link address for a neighbour, else "address" and its IP address, as for a client
// behind a router.
std::string Connections::ownerOf(Conn *c)
{
    if (!c)
        return std::string();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!c->owner.empty())
            return c->owner;
    }
    // Only this connection's own thread asks: no one else writes c->owner.
    // On this machine the client is a user, whatever address it came by.
    std::string owner;
    // m_mutex must be free here: peerUid() takes it itself.
    if (c->local) {
        const long uid = peerUid(c);
        owner = uid >= 0 ? "user " + std::to_string(uid) : "address " + c->address;
    } else {
        const std::string link = linkAddressOf(reinterpret_cast<const sockaddr *>(&c->peer));
        owner = link.empty() ? "address " + c->address : "host " + link;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    c->owner = owner;
    return owner;
}

bool Connections::isLocalConn(const Conn *c) const
{
    return c && c->local;
}

// Holds the lock except while it waits. It looks about four times a second, so a late connection
// is cut roughly within a quarter of a second of its limit.
void Connections::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::milliseconds(250));
        const auto now = Clock::now();
        for (Conn *c : m_open) {
            // A connection that does not send its request in time is cut:
            // it would hold a place that others need. Closing its socket
            // is left to the library, which owns it and sees it end.
            if (!c->inRequest && !c->cut && now - c->since > std::chrono::seconds(m_limits.headerSeconds)) {
                ::shutdown(c->fd, SHUT_RDWR);
                // The Conn stays in m_open until closed() runs; without this mark each round would
                // shut it down and log it again.
                c->cut = true;
                refused(c->address, "closed, no whole request within " + std::to_string(m_limits.headerSeconds) + " s");
            }
        }
        // Counts not told yet, once their minute is over.
        for (auto &r : m_refusals) {
            if (r.second.count > 0 && now - r.second.logged >= kLogEvery) {
                const size_t cut = r.first.find('\n');
                logLine(r.first.substr(cut + 1) + ": " + std::to_string(r.second.count) + " connection" +
                        (r.second.count > 1 ? "s" : "") + " from " + escapeForLog(r.first.substr(0, cut)) +
                        " in the last minute");
                r.second.count = 0;
                r.second.logged = now;
            }
        }
    }
}

// In host order the top byte is the first number of the address, so all of 127.x.x.x counts. A
// mapped address keeps its IPv4 part in bytes 12 to 15, hence the test of byte 12.
bool isLoopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Writes ::ffff:a.b.c.d as a.b.c.d, so that an IPv4 client accepted on an IPv6 socket compares
// equal to the interface's own address.
std::string unmappedText(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
            return text;
        }
    }
    return addressText(sa);
}

std::set<std::string> machineAddresses()
{
    std::set<std::string> addresses;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next)
            if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
                addresses.insert(addressText(i->ifa_addr));
        freeifaddrs(list);
    }
    return addresses;
}

// A known address is answered from the kept set. An unknown one makes the set be read anew, unless
// that was done less than a second ago. The lock covers the static set, which all callers share.
bool isThisMachine(const sockaddr *sa)
{
    if (isLoopback(sa))
        return true;
    // The machine's addresses, looked at again at most once a second.
    static std::mutex mutex;
    static std::set<std::string> addresses;
    static Clock::time_point looked;
    const std::string peer = unmappedText(sa);
    std::lock_guard<std::mutex> lock(mutex);
    if (addresses.count(peer))
        return true;
    // The zero time point stands for not looked yet.
    if (Clock::now() - looked < std::chrono::seconds(1) && looked != Clock::time_point())
        return false;
    looked = Clock::now();
    addresses = machineAddresses();
    return addresses.count(peer) > 0;
}

// One IPv6 host can pick many addresses within its prefix, so connections are counted by prefix
// rather than by single address.
std::string shareOf(const sockaddr *sa, int ipv6Prefix)
{
    if (sa->sa_family != AF_INET6)
        return addressText(sa);
    in6_addr a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    // A mapped IPv4 address is that address; loopback is one machine.
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_LOOPBACK(&a))
        return unmappedText(sa);
    const int bits = std::max(0, std::min(128, ipv6Prefix));
    for (int i = 0; i < 16; ++i) {
        // With a prefix of 60, bytes 0 to 6 keep 8 bits (0xFF00 >> 8 = 0xFF), byte 7 keeps 4
        // (0xFF0, cut to 0xF0) and the rest keep none (0xFF00, cut to 0x00).
        const int keep = std::max(0, std::min(8, bits - i * 8));
        a.s6_addr[i] &= (unsigned char)(0xFF00 >> keep);
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

std::string addressText(const sockaddr *sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return text;
}

// Asks the kernel over netlink for its neighbour table and picks the peer's entry. The result is
// empty when there is none, as for a client behind a router, or when the kernel cannot be asked.
std::string linkAddressOf(const sockaddr *peer)
{
    unsigned char want[16];
    size_t wantLen = 0;
    int family = peer->sa_family;
    if (family == AF_INET) {
        std::memcpy(want, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, 4);
        wantLen = 4;
    } else if (family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            // The kernel lists this neighbour under IPv4, whatever socket the client came by.
            family = AF_INET;
            std::memcpy(want, a.s6_addr + 12, 4);
            wantLen = 4;
        } else {
            std::memcpy(want, a.s6_addr, 16);
            wantLen = 16;
        }
    } else {
        return std::string();
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return std::string();
    struct
    {
        nlmsghdr header;
        ndmsg nd;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = RTM_GETNEIGH;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.nd.ndm_family = uint8_t(family);
    std::string found;
    if (send(fd, &ask, sizeof ask, 0) == ssize_t(sizeof ask)) {
        std::vector<char> buffer(32768);
        bool done = false;
        // The table may come in several datagrams and ends with NLMSG_DONE. Waiting at most a
        // second for each keeps a lost answer from blocking the thread.
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            // NLMSG_OK and NLMSG_NEXT by hand: the macros compare signed with
            // unsigned lengths.
            size_t left = size_t(n);
            // True when a whole message is left: room for the header, a length that covers at
            // least the header, and no more than the bytes received.
            const auto whole = [&](const nlmsghdr *m) {
                return left >= sizeof(nlmsghdr) && m->nlmsg_len >= sizeof(nlmsghdr) && m->nlmsg_len <= left;
            };
            const auto next = [&](nlmsghdr *m) {
                // Capped at left, which is unsigned: a last message of 70 bytes aligns to 72, and
                // 70 - 72 would wrap round.
                const size_t step = std::min<size_t>(NLMSG_ALIGN(m->nlmsg_len), left);
                left -= step;
                return reinterpret_cast<nlmsghdr *>(reinterpret_cast<char *>(m) + step);
            };
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); whole(h); h = next(h)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                // After a match the rest is read but passed over; a second match would be appended
                // to found.
                if (h->nlmsg_type != RTM_NEWNEIGH || !found.empty())
                    continue;
                const auto *nd = static_cast<const ndmsg *>(NLMSG_DATA(h));
                // An entry that is being resolved or failed names no host.
                if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP))
                    continue;
                int attrLen = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *nd));
                const unsigned char *dst = nullptr, *ll = nullptr;
                size_t dstLen = 0, llLen = 0;
                for (auto *a = reinterpret_cast<rtattr *>(const_cast<ndmsg *>(nd) + 1); RTA_OK(a, attrLen);
                     a = RTA_NEXT(a, attrLen)) {
                    if (a->rta_type == NDA_DST) {
                        dst = static_cast<const unsigned char *>(RTA_DATA(a));
                        dstLen = RTA_PAYLOAD(a);
                    } else if (a->rta_type == NDA_LLADDR) {
                        ll = static_cast<const unsigned char *>(RTA_DATA(a));
                        llLen = RTA_PAYLOAD(a);
                    }
                }
                // The length is compared before the bytes, so memcmp() does not read past a
                // shorter address.
                if (!dst || !ll || llLen == 0 || dstLen != wantLen || std::memcmp(dst, want, wantLen) != 0)
                    continue;
                static const char digits[] = "0123456789abcdef";
                for (size_t i = 0; i < llLen; ++i) {
                    if (i)
                        found += ':';
                    found += digits[ll[i] >> 4];
                    found += digits[ll[i] & 15];
                }
            }
        }
    }
    close(fd);
    return found;
}

// Finds the user at the other end of a TCP connection within this machine: the kernel then holds
// the client's socket too, and its record carries the uid. Returns -1 when a step fails.
long localPeerUid(int fd)
{
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0 || local.ss_family != peer.ss_family)
        return -1;
    // The kernel's own record of the other end's socket: the one whose
    // source is our peer and whose destination is us.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = uint8_t(local.ss_family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // All states, so that a client socket already closing can be found as well.
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto &l = reinterpret_cast<const sockaddr_in &>(local);
        const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
        // Source and destination are swapped against our own view, because the record wanted is
        // the client's. Ports stay in network byte order, as the request expects.
        ask.req.id.idiag_sport = p.sin_port;
        ask.req.id.idiag_dport = l.sin_port;
        std::memcpy(ask.req.id.idiag_src, &p.sin_addr, 4);
        std::memcpy(ask.req.id.idiag_dst, &l.sin_addr, 4);
    } else if (local.ss_family == AF_INET6) {
        const auto &l = reinterpret_cast<const sockaddr_in6 &>(local);
        const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
        ask.req.id.idiag_sport = p.sin6_port;
        ask.req.id.idiag_dport = l.sin6_port;
        std::memcpy(ask.req.id.idiag_src, &p.sin6_addr, 16);
        std::memcpy(ask.req.id.idiag_dst, &l.sin6_addr, 16);
        // A link-local peer's socket is bound to the link: it is found
        // only with the link's index.
        ask.req.id.idiag_if = l.sin6_scope_id;
    } else {
        return -1;
    }
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    long uid = -1;
    timeval wait{1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (send(nl, &ask, sizeof ask, 0) == ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = recv(nl, buffer, sizeof buffer, 0);
        // An exact lookup: one answer, the socket or an error.
        const auto *h = reinterpret_cast<const nlmsghdr *>(buffer);
        // Sizes are checked before the record is read. An error answer has another type and leaves
        // uid at -1.
        if (got >= ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) && ssize_t(h->nlmsg_len) <= got) {
            const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (msg->id.idiag_sport == ask.req.id.idiag_sport && msg->id.idiag_dport == ask.req.id.idiag_dport)
                uid = long(msg->idiag_uid);
        }
    }
    ::close(nl);
    return uid;
}

namespace {

// Key=value lines of a file of logind's.
std::map<std::string, std::string> readKeys(const std::string &path)
{
    // A file that cannot be opened gives an empty map; its keys then read as empty strings, which
    // match no user.
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Looks in the user database, first at the primary group and then at the others. Without a group
// named scanner the answer is no.
bool inScannerGroup(long uid)
{
    group g{}, *found = nullptr;
    passwd pw{}, *user = nullptr;
    std::vector<char> gbuf(16384), pbuf(16384);
    if (getgrnam_r("scanner", &g, gbuf.data(), gbuf.size(), &found) != 0 || !found)
        return false;
    if (getpwuid_r(uid_t(uid), &pw, pbuf.data(), pbuf.size(), &user) != 0 || !user)
        return false;
    if (user->pw_gid == found->gr_gid)
        return true;
    // If 64 is too few, getgrouplist() fails and puts the number needed into count: for 100 groups
    // the second call gets room for 100.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int k = 0; k < count; ++k)
        if (groups[size_t(k)] == found->gr_gid)
            return true;
    return false;
}

bool activeOnASeat(long uid)
{
    const std::string dir = "/run/systemd/sessions";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool active = false;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.find(".ref") != std::string::npos)
            continue;
        auto keys = readKeys(dir + "/" + name);
        // A key that is absent reads as empty, so a session without REMOTE counts as not remote.
        if (keys["UID"] == std::to_string(uid) && !keys["SEAT"].empty() && keys["REMOTE"] != "1" &&
            (keys["ACTIVE"] == "1" || keys["STATE"] == "active")) {
            active = true;
            break;
        }
    }
    closedir(d);
    return active;
}

} // namespace

// -1, the answer of a failed lookup, is refused before the other tests; root passes without a look
// at groups or sessions.
bool localUserMayScan(long uid)
{
    if (uid < 0)
        return false;
    return uid == 0 || inScannerGroup(uid) || activeOnASeat(uid);
}

// Looks at the socket's send queue every 10 ms until it is empty, the connection is gone or the
// time is up.
bool clientHasEverything(int fd, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Bytes sent and not yet acknowledged. A reset keeps the count of
        // what was lost; a normal end brings it to 0.
        int unacked = 0;
        if (ioctl(fd, SIOCOUTQ, &unacked) != 0)
            return false;
        if (unacked == 0)
            return true;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
            return false;
        // Tested after the queue, so a timeout of 0 still gets one look.
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace escl
