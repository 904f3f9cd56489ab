/*
 * Reads the settings file line by line into a Config that already holds the defaults, so a key
 * left out keeps its value. A line is cut at '#', split into key and value and matched in one
 * chain of keys. The first bad line ends the reading with a message, and what earlier lines set
 * stays in config. Rules that tie two settings together are checked after the last line, since
 * keys may come in any order.
 */
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace escl {

namespace {

// The whole text must be one decimal number: "80x" leaves end at 'x' and fails. errno is cleared
// first because strtol() sets it on overflow but does not reset it. On failure out stays as it
// was.
bool toInt(const std::string &text, int low, int high, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        return false;
    out = int(v);
    return true;
}

// !(v > 0) also refuses NaN, for which any such comparison is false; infinity fails the upper
// bound.
bool toSeconds(const std::string &text, double &out)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v > 0) || v > 86400)
        return false;
    out = v;
    return true;
}

} // namespace

bool loadConfig(const std::string &path, bool optional, Config &config, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        // Just a file that does not exist may be left out; one that exists but cannot be opened is
        // an error even when optional.
        if (optional && errno == ENOENT)
            return true;
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A '#' cuts the line inside a value too: "note Room #3" gives the note "Room".
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key))
            continue;
        std::string value;
        // The rest of the line is the value, inner spaces included; the loop below takes off
        // trailing blanks and the carriage return of CRLF files.
        std::getline(words >> std::ws, value);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        const std::string where = path + ":" + std::to_string(number) + ": ";
        bool ok = !value.empty();
        // An empty value skips the chain, so a key without one ends in the "needs a valid value"
        // error, unknown keys included.
        if (!ok) {
        } else if (key == "listen") {
            config.addresses.push_back(value);
        } else if (key == "interface") {
            config.interfaces.push_back(value);
        } else if (key == "port") {
            ok = toInt(value, 1, 65535, config.port);
        } else if (key == "page-keep") {
            ok = toInt(value, 1, 86400, config.pageKeepSeconds);
        } else if (key == "poll-interval") {
            ok = toSeconds(value, config.pollSeconds);
        } else if (key == "exit-when-idle") {
            ok = toInt(value, 0, 86400 * 365, config.exitIdleSeconds);
        } else if (key == "max-connections") {
            ok = toInt(value, 1, 1024, config.maxConnections);
        } else if (key == "max-connections-per-address") {
            ok = toInt(value, 1, 1024, config.maxConnectionsPerAddress);
        } else if (key == "ipv6-prefix") {
            ok = toInt(value, 1, 128, config.ipv6PrefixBits);
        } else if (key == "request-timeout") {
            ok = toInt(value, 1, 3600, config.requestTimeoutSeconds);
        } else if (key == "header-timeout") {
            ok = toInt(value, 1, 3600, config.headerTimeoutSeconds);
        } else if (key == "down-for") {
            ok = toInt(value, 0, 86400, config.downSeconds);
        } else if (key == "page-wait") {
            ok = toSeconds(value, config.pageWaitSeconds);
        } else if (key == "tls-port") {
            ok = toInt(value, 0, 65535, config.tlsPort);
        } else if (key == "tls-certificate") {
            config.tlsCertificate = value;
        } else if (key == "tls-key") {
            config.tlsKey = value;
        } else if (key == "searchable-pdf") {
            ok = value == "yes" || value == "no";
            config.searchablePdf = value == "yes";
        } else if (key == "ocr-languages") {
            ok = value.find_first_not_of("abcdefghijklmnopqrstuvwxyz_+") == std::string::npos;
            config.ocrLanguages = value;
        } else if (key == "note") {
            // It goes out as one TXT string, "note=" and the text: 255 bytes at most.
            if (value.size() > kMaxNoteBytes) {
                error = where + "\"note\" is longer than " + std::to_string(kMaxNoteBytes) + " bytes";
                return false;
            }
            config.note = value;
        } else if (key == "announce") {
            ok = value == "yes" || value == "no";
            config.announce = value == "yes";
        } else {
            error = where + "unknown setting \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = where + "\"" + key + "\" needs a valid value";
            return false;
        }
    }
    // Whatever two addresses do, others must find a free connection.
    if (config.maxConnectionsPerAddress * 2 >= config.maxConnections) {
        // With 128 connections in all, 63 per address pass (126 < 128) and 64 do not.
        error = path + ": \"max-connections-per-address\" must be less than half of \"max-connections\"";
        return false;
    }
    // A tls-port of 0 passes, as port is at least 1.
    if (config.tlsPort == config.port) {
        error = path + ": \"tls-port\" must differ from \"port\"";
        return false;
    }
    if (config.tlsCertificate.empty() != config.tlsKey.empty()) {
        error = path + ": \"tls-certificate\" and \"tls-key\" go together";
        return false;
    }
    return true;
}

} // namespace escl
