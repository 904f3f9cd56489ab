/*
 * Finds or makes the PEM certificate and key for HTTPS. loadCredentials() takes the pair the user
 * named, else the pair kept in the state folder, else has makeSelfSigned() build one in memory
 * with GnuTLS and writes both files for the next start. Nothing is remembered between calls:
 * results go into the caller's TlsCredentials and reasons into error. On false the credentials may
 * be half filled and are not to be used.
 */
#include "tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace escl {

namespace {

const char kCertificateName[] = "tls-certificate.pem";
const char kKeyName[] = "tls-key.pem";
// Long enough never to expire under a service left alone; clients take a
// self-signed certificate without looking at its dates.
const long kValidDays = 3650;

// An empty file gives an empty string and still counts as read; whether the text is PEM at all is
// not looked at here.
bool readFile(const std::string &path, std::string &out, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    out = all.str();
    return true;
}

// Written whole or not at all, readable by the service alone.
bool writePrivate(const std::string &path, const std::string &data, std::string &error)
{
    // Made beside the target, so that the rename below stays within one file system and replaces
    // an old file in one step. A part file left by an interrupted run goes first, or O_EXCL would
    // refuse the name.
    const std::string part = path + ".part";
    ::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < data.size();) {
        // write() may take fewer bytes than asked: of 700 with 500 taken, the next round starts at
        // 500.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    // On the disk before the rename: otherwise a power cut could leave the final name on an empty
    // file.
    ok = ok && fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    ok = ok && std::rename(part.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = "cannot write \"" + path + "\": " + std::strerror(errno);
        ::unlink(part.c_str());
    }
    return ok;
}

bool makeFolders(const std::string &path)
{
    // Starts at 1 so that a leading slash makes no empty name: "/a/b" tries "/a", then "/a/b". A
    // folder already there is passed over with its mode unchanged.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// The text of an exported datum, which is freed.
std::string taken(int result, gnutls_datum_t &d)
{
    std::string out;
    if (result == GNUTLS_E_SUCCESS && d.data)
        out.assign(reinterpret_cast<const char *>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

} // namespace

std::string stateDirectory()
{
    if (const char *s = std::getenv("STATE_DIRECTORY"); s && *s) {
        // systemd may give several, separated by colons: the first is ours.
        const std::string all = s;
        return all.substr(0, all.find(':'));
    }
    // Only an absolute path counts; a relative one would depend on the folder the service was
    // started in.
    if (const char *x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
        return std::string(x) + "/pelorin-escl";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/pelorin-escl";
}

bool makeSelfSigned(const std::vector<std::string> &names, TlsCredentials &out, std::string &error)
{
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Frees whichever handles exist, so the steps up to the signature can all leave through it;
    // both handles start as null for that reason.
    const auto fail = [&](const char *what, int code) {
        error = std::string("cannot make a certificate (") + what + "): " + gnutls_strerror(code);
        if (crt)
            gnutls_x509_crt_deinit(crt);
        if (key)
            gnutls_x509_privkey_deinit(key);
        return false;
    };
    int r = gnutls_x509_privkey_init(&key);
    if (r != GNUTLS_E_SUCCESS)
        return fail("key", r);
    // ECDSA P-256: what phones and Macs take, made in an instant.
    r = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (r != GNUTLS_E_SUCCESS)
        return fail("key", r);
    if ((r = gnutls_x509_crt_init(&crt)) != GNUTLS_E_SUCCESS)
        return fail("certificate", r);
    unsigned char serial[16];
    if (getrandom(serial, sizeof serial, 0) != ssize_t(sizeof serial))
        return fail("serial number", GNUTLS_E_RANDOM_FAILED);
    serial[0] &= 0x7F; // a positive number
    // With no names the certificate is for "localhost" and gets no alternative names below.
    const std::string subject = names.empty() ? std::string("localhost") : names.front();
    const time_t now = std::time(nullptr);
    // Valid from a day ago, for clients whose clocks run behind. The basic constraints (0, -1) say
    // that this is no CA and set no path length.
    if ((r = gnutls_x509_crt_set_version(crt, 3)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_expiration_time(crt, now + kValidDays * 24 * 3600)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, subject.data(),
                                           unsigned(subject.size()))) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_key(crt, key)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) != GNUTLS_E_SUCCESS ||
        (r = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) != GNUTLS_E_SUCCESS)
        return fail("fields", r);
    for (const std::string &n : names)
        if ((r = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(), unsigned(n.size()),
                                                      GNUTLS_FSAN_APPEND)) != GNUTLS_E_SUCCESS)
            return fail("names", r);
    // Signed last, since the signature covers the fields set above; crt is passed as its own
    // issuer, which makes it self-signed.
    if ((r = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) != GNUTLS_E_SUCCESS)
        return fail("signature", r);
    gnutls_datum_t pem{nullptr, 0};
    // taken() gets pem by reference, so it sees what the export wrote whichever argument is
    // evaluated first. It also frees the text, hence the reset of pem before the second export.
    out.certificate = taken(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem), pem);
    pem = {nullptr, 0};
    out.key = taken(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem), pem);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    if (out.certificate.empty() || out.key.empty()) {
        error = "cannot make a certificate (export)";
        return false;
    }
    return true;
}

bool loadCredentials(const std::string &certificateFile, const std::string &keyFile, const std::string &stateDir,
                     const std::vector<std::string> &names, TlsCredentials &out, std::string &error)
{
    if (!certificateFile.empty() || !keyFile.empty()) {
        if (certificateFile.empty() || keyFile.empty()) {
            error = "\"tls-certificate\" and \"tls-key\" go together";
            return false;
        }
        out.origin = certificateFile;
        return readFile(certificateFile, out.certificate, error) && readFile(keyFile, out.key, error);
    }
    const std::string cert = stateDir + "/" + kCertificateName;
    const std::string key = stateDir + "/" + kKeyName;
    out.origin = cert;
    struct stat st;
    // Both must be there: with one missing, say after a first start cut short between the two
    // writes, a whole new pair is made and written.
    if (::stat(cert.c_str(), &st) == 0 && ::stat(key.c_str(), &st) == 0)
        return readFile(cert, out.certificate, error) && readFile(key, out.key, error);
    if (!makeFolders(stateDir)) {
        error = "cannot make the folder \"" + stateDir + "\": " + std::strerror(errno);
        return false;
    }
    if (!makeSelfSigned(names, out, error))
        return false;
    // The key first: a certificate is only ever there with its key.
    return writePrivate(key, out.key, error) && writePrivate(cert, out.certificate, error);
}

} // namespace escl
