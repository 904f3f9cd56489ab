/*
 * Announces services as DNS-SD entries through an Avahi client that runs on its own poll thread.
 * publish() stores the list in the shared State and calls commit(), which returns at once while
 * the client is not running; onClient() calls commit() again when it is, so list and daemon may
 * come in either order. Name clashes reach onGroup() or show as a return value in commit(); both
 * choose another name and build the group anew. Callbacks run with the poll lock held, so
 * publish() and retry() take it before they touch State.
 */
#include "announce.h"

#include "log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cstring>

namespace escl {

const char kPublishedHost[] = "{host}";

// Shared by the callers' threads and the poll thread, under the poll lock once that thread runs.
// The client owns the group, which dies with it.
struct Announcer::State
{
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    std::vector<Announcement> services;
    // names[k] belongs to services[k]; an empty string means that no name has been chosen yet.
    std::vector<std::string> names;   // as published, after clashes
    std::function<void(const std::string &)> onHostName;
    // Keeps a missing daemon to one log line per outage; cleared when the client runs.
    bool saidMissing = false;
};

namespace {

void commit(Announcer::State &s);

void onGroup(AvahiEntryGroup *g, AvahiEntryGroupState state, void *data)
{
    auto &s = *static_cast<Announcer::State *>(data);
    // This clash shows up after the commit and does not tell which service it concerns, so all
    // names move on: "Printer" becomes "Printer #2", then "Printer #3".
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another machine uses the name: take the next free one.
        for (std::string &name : s.names) {
            char *other = avahi_alternative_service_name(name.c_str());
            name = other;
            avahi_free(other);
        }
        avahi_entry_group_reset(g);
        commit(s);
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        for (size_t k = 0; k < s.names.size() && k < s.services.size(); ++k)
            logLine("announced \"" + escapeForLog(s.names[k]) + "\" as _uscan._tcp" +
                    (s.services[k].tlsPort ? " and _uscans._tcp" : ""));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        logLine(std::string("announcement failed: ") + avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
    }
}

// Builds the group from nothing on each call. Chosen names outlive the call, so a service keeps
// its changed name when the daemon restarts.
void commit(Announcer::State &s)
{
    if (!s.client || avahi_client_get_state(s.client) != AVAHI_CLIENT_S_RUNNING)
        return;
    if (!s.group)
        s.group = avahi_entry_group_new(s.client, onGroup, &s);
    if (!s.group)
        return;
    // The reset comes before the test for an empty list: publishing no services thus withdraws the
    // old ones.
    avahi_entry_group_reset(s.group);
    if (s.services.empty())
        return;
    s.names.resize(s.services.size());
    for (size_t k = 0; k < s.services.size(); ++k) {
        if (s.names[k].empty())
            s.names[k] = s.services[k].name;
        const Announcement &a = s.services[k];
        // URLs name this machine as Avahi publishes it (it may have added "-2").
        const char *fqdn = avahi_client_get_host_name_fqdn(s.client);
        // Walks backwards because avahi_string_list_add() puts its entry in front, which restores
        // the order of the input. The caller frees the list.
        const auto txtOf = [&](const std::vector<std::string> &entries) {
            AvahiStringList *txt = nullptr;
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                std::string entry = *it;
                const size_t at = entry.find(kPublishedHost);
                if (at != std::string::npos)
                    entry.replace(at, std::strlen(kPublishedHost), fqdn ? fqdn : "localhost");
                txt = avahi_string_list_add(txt, entry.c_str());
            }
            return txt;
        };
        // Each interface once; "every interface" stands for all of them.
        std::vector<int> interfaces;
        for (int index : a.interfaces)
            if (std::find(interfaces.begin(), interfaces.end(), index) == interfaces.end())
                interfaces.push_back(index);
        // {2, 3, 2} has become {2, 3}; {2, 0} becomes {0}, as 0 already covers interface 2.
        if (interfaces.empty() || std::find(interfaces.begin(), interfaces.end(), 0) != interfaces.end())
            interfaces = {0};
        struct Kind
        {
            const char *type;
            int port;
            const std::vector<std::string> &txt;
        };
        const Kind kinds[] = {{"_uscan._tcp", a.port, a.txt}, {"_uscans._tcp", a.tlsPort, a.tlsTxt}};
        for (const Kind &kind : kinds) {
            if (kind.port <= 0)
                continue;
            AvahiStringList *txt = txtOf(kind.txt);
            for (int index : interfaces) {
                const AvahiIfIndex i = index > 0 ? AvahiIfIndex(index) : AVAHI_IF_UNSPEC;
                const int r = avahi_entry_group_add_service_strlst(s.group, i, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                                   s.names[k].c_str(), kind.type, nullptr, nullptr,
                                                                   uint16_t(kind.port), txt);
                // A clash known at once concerns this name alone. Entries already added may carry
                // the old name, so the group starts over; the inner commit() finishes the job,
                // hence the return.
                if (r == AVAHI_ERR_COLLISION) {
                    char *other = avahi_alternative_service_name(s.names[k].c_str());
                    s.names[k] = other;
                    avahi_free(other);
                    avahi_string_list_free(txt);
                    avahi_entry_group_reset(s.group);
                    commit(s);
                    return;
                }
                if (r < 0)
                    logLine(std::string("cannot announce: ") + avahi_strerror(r));
            }
            avahi_string_list_free(txt);
        }
    }
    avahi_entry_group_commit(s.group);
}

void onClient(AvahiClient *c, AvahiClientState state, void *data);

void connect(Announcer::State &s)
{
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one to appear.
    s.client = avahi_client_new(avahi_threaded_poll_get(s.poll), AVAHI_CLIENT_NO_FAIL, onClient, &s, &error);
    // Without a system bus there is nothing to wait on: retry() tries again.
    if (!s.client && !s.saidMissing)
        logLine(std::string("not announced: ") + avahi_strerror(error) +
                " (no Avahi daemon; the printers are served all the same)");
    if (!s.client)
        s.saidMissing = true;
}

void onClient(AvahiClient *c, AvahiClientState state, void *data)
{
    auto &s = *static_cast<Announcer::State *>(data);
    // avahi_client_new() can run this callback before it returns, when connect() has not stored
    // the client yet; commit() needs it.
    s.client = c;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (const char *fqdn = avahi_client_get_host_name_fqdn(c))
            s.onHostName(fqdn);
        s.saidMissing = false;
        commit(s);
        break;
    // The host name is in doubt, so the entries that point to it are withdrawn; the running state
    // brings them back.
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        if (s.group)
            avahi_entry_group_reset(s.group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        if (!s.saidMissing)
            logLine("no Avahi daemon: the printers are served but not announced on the network");
        s.saidMissing = true;
        break;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for the next one.
            if (s.group)
                s.group = nullptr;
            // A disconnected client cannot be used again. Freeing it frees the group as well,
            // which is why the pointer to that was just dropped.
            avahi_client_free(c);
            s.client = nullptr;
            connect(s);
        } else {
            logLine(std::string("not announced: ") + avahi_strerror(avahi_client_errno(c)));
        }
        break;
    }
}

} // namespace

Announcer::Announcer(std::function<void(const std::string &)> onHostName) : m_state(new State)
{
    m_state->onHostName = std::move(onHostName);
    m_state->poll = avahi_threaded_poll_new();
    if (!m_state->poll) {
        logLine("not announced: no memory for Avahi");
        return;
    }
    avahi_threaded_poll_lock(m_state->poll);
    connect(*m_state);
    avahi_threaded_poll_unlock(m_state->poll);
    avahi_threaded_poll_start(m_state->poll);
}

// The thread stops first, so that no callback meets a freed client, and the client goes before the
// poll object it is registered with.
Announcer::~Announcer()
{
    if (m_state->poll) {
        avahi_threaded_poll_stop(m_state->poll);
        if (m_state->client)
            avahi_client_free(m_state->client); // frees the group too
        avahi_threaded_poll_free(m_state->poll);
    }
    delete m_state;
}

// A null client means that connect() failed; an existing one waits for the daemon by itself.
void Announcer::retry()
{
    if (!m_state->poll)
        return;
    avahi_threaded_poll_lock(m_state->poll);
    if (!m_state->client)
        connect(*m_state);
    avahi_threaded_poll_unlock(m_state->poll);
}

// Clearing the names makes each service start from its own name again.
void Announcer::publish(const std::vector<Announcement> &services)
{
    if (!m_state->poll)
        return;
    avahi_threaded_poll_lock(m_state->poll);
    m_state->services = services;
    m_state->names.clear();
    commit(*m_state);
    avahi_threaded_poll_unlock(m_state->poll);
}

} // namespace escl
