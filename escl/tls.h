// The service's certificate for HTTPS: one the user names, or one of its
// own made at the first start and kept (0600) where the service keeps its
// state. Clients of eSCL over TLS take a self-signed certificate as it is.
#ifndef PELORIN_ESCL_TLS_H
#define PELORIN_ESCL_TLS_H

#include <string>
#include <vector>

namespace escl {

struct TlsCredentials
{
    std::string certificate; // PEM
    std::string key;         // PEM
    std::string origin;      // where they came from, for the log
};

// The folder for the service's state: $STATE_DIRECTORY (systemd's
// StateDirectory=), else $XDG_STATE_HOME/pelorin-escl, else
// ~/.local/state/pelorin-escl.
std::string stateDirectory();

// Reads certificateFile and keyFile when both are named; otherwise the
// service's own pair in stateDir, made when it is not there yet (names:
// the certificate's host names). False with a message.
bool loadCredentials(const std::string &certificateFile, const std::string &keyFile, const std::string &stateDir,
                     const std::vector<std::string> &names, TlsCredentials &out, std::string &error);

// A new self-signed pair for these names (the first is the subject's).
bool makeSelfSigned(const std::vector<std::string> &names, TlsCredentials &out, std::string &error);

} // namespace escl

#endif
