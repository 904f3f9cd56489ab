/*
 * Gathers ending signals, USB events and address changes into one poll(), so that the main loop
 * sleeps in a single place. The constructor blocks the signals, start() gives them a descriptor,
 * and the two watch calls add their sources. wait() then reports what woke it as flags, without
 * details of the device or address.
 */
#include "events.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace escl {

namespace {

// Used for both the mask and the signalfd: a signal missing from the mask would keep its default
// action, one missing from the signalfd would stay pending unseen.
sigset_t endingSignals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    return s;
}

} // namespace

MainEvents::MainEvents()
{
    // A client gone mid-answer is no signal; the others are read here.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t s = endingSignals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

MainEvents::~MainEvents()
{
    if (m_addresses >= 0)
        close(m_addresses);
    if (m_signals >= 0)
        close(m_signals);
}

bool MainEvents::start(std::string &error)
{
    // A signal that came since the constructor blocked it is still pending and is read by the
    // first wait().
    const sigset_t s = endingSignals();
    m_signals = signalfd(-1, &s, SFD_CLOEXEC);
    if (m_signals < 0)
        error = std::string("cannot wait for signals: ") + std::strerror(errno);
    return m_signals >= 0;
}

bool MainEvents::watchUsb(const std::vector<UsbId> &ids, std::string &why)
{
    return m_usb.start(ids, why);
}

bool MainEvents::watchAddresses(std::string &why)
{
    m_addresses = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (m_addresses >= 0 && bind(m_addresses, reinterpret_cast<sockaddr *>(&groups), sizeof groups) != 0) {
        close(m_addresses);
        m_addresses = -1;
    }
    if (m_addresses < 0)
        why = std::strerror(errno);
    return m_addresses >= 0;
}

MainEvents::Woken MainEvents::wait(double seconds)
{
    Woken woken;
    // poll() skips a negative descriptor, so without an address socket that entry stays quiet.
    pollfd waits[3] = {{m_signals, POLLIN, 0}, {m_usb.fd(), POLLIN, 0}, {m_addresses, POLLIN, 0}};
    const int ready = poll(waits, 3, int(seconds * 1000));
    if (ready <= 0)
        return woken;
    if (waits[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(m_signals, &info, sizeof info) == ssize_t(sizeof info))
            woken.signal = strsignal(int(info.ssi_signo));
    }
    if ((waits[1].revents & POLLIN) && m_usb.take())
        woken.usb = true;
    if (m_addresses >= 0 && (waits[2].revents & POLLIN)) {
        // The messages are read only to empty the socket, else the next poll() would return at
        // once; a burst counts as one change.
        char buffer[8192];
        while (recv(m_addresses, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        woken.addresses = true;
    }
    return woken;
}

} // namespace escl
