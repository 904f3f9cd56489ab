/*
 * Builds the scan settings by laying the lines of one pelorin.conf over the defaults that Config
 * starts with. loadConfig walks the directories from configDirs, takes the first file that opens
 * and hands its lines to applyConfigLine, which picks a reader by key. A line that fails is logged
 * with its number and reading goes on, so the lines after it still count. No state is kept between
 * calls.
 */
#include "config.h"

#include "log.h"
#include "scanprotocol.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelorin_sane {

std::string defaultControlScript()
{
    return PELORIN_DEFAULT_CONTROL_SCRIPT;
}

std::vector<UsbId> defaultUsbIds()
{
    // scanprotocol lists the accepted devices in a UsbId type of its own, so each is copied field
    // by field.
    std::vector<UsbId> ids;
    for (const scanprotocol::UsbId &id : scanprotocol::kAcceptedDevices)
        ids.push_back({id.vendor, id.product});
    return ids;
}

std::vector<std::string> configDirs(const char *saneConfigDir, const std::string &systemDir)
{
    const std::vector<std::string> defaults{".", systemDir};
    if (!saneConfigDir || !*saneConfigDir)
        return defaults;
    std::vector<std::string> dirs;
    std::string text(saneConfigDir);
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        const std::string dir = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty parts are dropped, so "/a::/b:" gives "/a", "/b" and then, through its trailing
        // colon, "." and systemDir. A lone ":" gives just the defaults.
        if (!dir.empty())
            dirs.push_back(dir);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (!text.empty() && text.back() == ':')
        dirs.insert(dirs.end(), defaults.begin(), defaults.end());
    return dirs;
}

namespace {

// Seconds, possibly with a fraction, as whole milliseconds.
bool readSeconds(const std::string &text, int &ms)
{
    errno = 0;
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number: empty text and trailing characters fail. The test is
    // written as !(seconds >= 0) so that NaN fails too. The limit of an hour keeps the product, at
    // most 3600000, well inside an int. "2.5" becomes 2500.
    if (errno || end == text.c_str() || *end || !(seconds >= 0) || seconds > 3600)
        return false;
    ms = static_cast<int>(std::lround(seconds * 1000));
    return true;
}

bool readCount(const std::string &text, int low, int high, int &value)
{
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || n < low || n > high)
        return false;
    value = static_cast<int>(n);
    return true;
}

// "WIDTH HEIGHT" in millimetres, each from 10 mm to a metre.
bool readGlass(const std::string &text, Config &config)
{
    std::istringstream in(text);
    double width = 0, height = 0;
    std::string rest;
    // A third word makes the line bad, and both numbers are checked before either field of config
    // changes.
    if (!(in >> width >> height) || (in >> rest))
        return false;
    if (!(width >= 10 && width <= 1000 && height >= 10 && height <= 1000))
        return false;
    config.glassWidthMm = width;
    config.glassHeightMm = height;
    return true;
}

} // namespace

bool applyConfigLine(const std::string &line, Config &config, std::string &error)
{
    std::istringstream words(line);
    std::string key;
    // '#' counts just at the start of the first word. Later on it belongs to the value, so
    // "fetch-tries 6 # more" fails as a bad value.
    if (!(words >> key) || key[0] == '#')
        return true;
    std::string value;
    // The rest of the line is taken whole, for paths with spaces and for the two numbers of
    // glass-size; the trimming below also removes the '\r' of files with CRLF line ends.
    std::getline(words >> std::ws, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.pop_back();

    // Settings given in seconds.
    static const struct
    {
        const char *key;
        // A pointer to member lets one loop fill whichever duration the key names.
        int Config::*ms;
    } times[] = {
        {"script-timeout", &Config::scriptTimeoutMs}, {"upload-pause", &Config::uploadPauseMs},
        {"scan-wait-gray", &Config::scanWaitGrayMs},  {"scan-wait-color", &Config::scanWaitColorMs},
        {"fetch-pause", &Config::fetchPauseMs},       {"release-pause", &Config::releasePauseMs},
    };
    bool ok = false;
    bool known = true;
    if (key == "control-script") {
        config.controlScript = value;
        ok = !value.empty();
    } else if (key == "fetch-tries") {
        ok = readCount(value, 1, 1000, config.fetchTries);
    } else if (key == "native-resolution" || key == "fallback-resolution") {
        // The second name is the one earlier releases wrote.
        ok = readCount(value, 1, 4800, config.nativeDpi);
    } else if (key == "usb-ids") {
        ok = scanprotocol::parseUsbIds(value, config.usbIds);
    } else if (key == "glass-size") {
        ok = readGlass(value, config);
    } else {
        known = false;
        for (const auto &t : times) {
            if (key == t.key) {
                known = true;
                ok = readSeconds(value, config.*t.ms);
            }
        }
    }
    if (!known) {
        error = "unknown setting \"" + key + "\"";
        return false;
    }
    if (!ok)
        error = "bad value \"" + value + "\" for " + key;
    return ok;
}

Config loadConfig()
{
    return loadConfig(std::getenv("SANE_CONFIG_DIR"), PELORIN_SANE_CONFIG_DIR);
}

// With the defaults this is 5000 + 24000 + 3000 + 6000 = 38000 ms for grey and 62000 ms for
// colour.
int firstLookMs(const Config &config, bool colour)
{
    // As a scan runs: the pause after the upload, the printer's time, then
    // the pause and the release before the first look.
    return config.uploadPauseMs + (colour ? config.scanWaitColorMs : config.scanWaitGrayMs) + config.fetchPauseMs +
           config.releasePauseMs;
}

Config loadConfig(const char *saneConfigDir, const std::string &systemDir)
{
    Config config;
    for (const std::string &dir : configDirs(saneConfigDir, systemDir)) {
        const std::string path = dir + "/pelorin.conf";
        std::ifstream file(path);
        if (!file)
            continue;
        debug(2, "reading %s", path.c_str());
        std::string line, error;
        for (int number = 1; std::getline(file, line); ++number) {
            if (!applyConfigLine(line, config, error))
                debug(1, "%s:%d: %s (ignored)", path.c_str(), number, error.c_str());
        }
        // Later directories are not read, even for settings this file leaves out.
        break;
    }
    return config;
}

} // namespace pelorin_sane
