// /etc/pelorin/escl.conf: where the daemon listens and how long it keeps
// things. Lines "key value"; '#' starts a comment; a later line wins, except
// "listen" and "interface", which add up.
#ifndef PELORIN_ESCL_CONFIG_H
#define PELORIN_ESCL_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

namespace escl {

// The documented port: not HTTP's, IPP's or SANE's own.
constexpr int kDefaultPort = 8095;
constexpr int kDefaultTlsPort = 8096;
// The longest note: with "note=" it fills one DNS-SD TXT string.
constexpr size_t kMaxNoteBytes = 250;

struct Config
{
    // Numeric addresses ("listen") and interface names ("interface") to
    // serve on; both empty: loopback only (127.0.0.1 and ::1).
    std::vector<std::string> addresses;
    std::vector<std::string> interfaces;
    int port = kDefaultPort;
    // A finished page nobody fetches is dropped after this many seconds.
    int pageKeepSeconds = 300;
    // How often the printers are looked for.
    double pollSeconds = 5;
    // The daemon ends after this long without any printer (0: never).
    int exitIdleSeconds = 120;
    // HTTP bounds: open connections, of them from one address, and the
    // seconds a connection may stay silent.
    int maxConnections = 128;
    int maxConnectionsPerAddress = 32;
    // An IPv6 client is counted by this many leading bits of its address.
    int ipv6PrefixBits = 64;
    int requestTimeoutSeconds = 30;
    // A connection must send a whole request head within this many
    // seconds of connecting or of its last answer.
    int headerTimeoutSeconds = 5;
    // An unplugged printer is shown as Down this many seconds before it
    // disappears.
    int downSeconds = 60;
    // The longest a NextDocument request waits for a page not yet scanned
    // before it is answered 503 with Retry-After. Below the shortest
    // response timeout of the clients people use (25 s), long enough that
    // those which give up after a number of retries see a minute's scan.
    double pageWaitSeconds = 15;
    // Free text for the announcement's "note" (where the printer stands).
    std::string note;
    // Announce through Avahi (when there is something else than loopback).
    bool announce = true;
    // HTTPS on this port beside HTTP (0: none), with the named certificate
    // and key, or the service's own made at the first start.
    int tlsPort = kDefaultTlsPort;
    std::string tlsCertificate;
    std::string tlsKey;
    // The languages of searchable PDFs (Tesseract's names).
    std::string ocrLanguages = "chi_sim+eng";
    // A PDF asked for by an eSCL client comes with its text layer.
    bool searchablePdf = false;
};

// Reads the file into config. A missing file is no error when optional is
// true (the defaults stand). Returns false with a message naming the line.
bool loadConfig(const std::string &path, bool optional, Config &config, std::string &error);

} // namespace escl

#endif
