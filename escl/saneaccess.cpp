/*
 * Finds the pelorin devices through libsane, reads what one of them can do and gets or sets its
 * options by name. listDevices() and readCapabilities() take saneLock() themselves, while the
 * option helpers expect their caller to hold it. The helpers go through findOption(), which turns
 * a name into an index and a descriptor, and then check the descriptor before they touch a value.
 * lockHeld() stands apart: it asks the kernel rather than SANE.
 */
#include "saneaccess.h"

#include "devicelock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace escl {

// The mutex is not recursive, so a thread that holds it must not call listDevices() or
// readCapabilities().
std::mutex &saneLock()
{
    static std::mutex lock;
    return lock;
}

bool isOurDevice(const std::string &saneName)
{
    return saneName.compare(0, 8, "pelorin:") == 0;
}

bool listDevices(std::vector<DeviceInfo> &devices)
{
    // Cleared before the query, so a failure leaves an empty list and the return value alone tells
    // it from "no device".
    devices.clear();
    std::lock_guard<std::mutex> guard(saneLock());
    const SANE_Device **list = nullptr;
    if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || !list)
        return false;
    for (; *list; ++list) {
        const SANE_Device *d = *list;
        if (!d->name || !isOurDevice(d->name))
            continue;
        // Copied while the lock is held, since SANE's list is valid only until the next
        // sane_get_devices. A null vendor or model becomes empty text, as std::string cannot be
        // built from null.
        devices.push_back({d->name, d->vendor ? d->vendor : "", d->model ? d->model : ""});
    }
    std::sort(devices.begin(), devices.end(),
              [](const DeviceInfo &a, const DeviceInfo &b) { return a.name < b.name; });
    return true;
}

int findOption(SANE_Handle h, const char *name, const SANE_Option_Descriptor **desc)
{
    // Option 0 holds the number of options, so the search starts at 1 and ends at the first index
    // without a descriptor.
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, i);
        if (!d)
            return -1;
        if (d->name && std::strcmp(d->name, name) == 0 && d->type != SANE_TYPE_GROUP) {
            if (desc)
                *desc = d;
            return i;
        }
    }
}

SANE_Status setString(SANE_Handle h, const char *name, const std::string &value)
{
    const SANE_Option_Descriptor *d = nullptr;
    const int i = findOption(h, name, &d);
    if (i < 0 || d->type != SANE_TYPE_STRING)
        return SANE_STATUS_UNSUPPORTED;
    if (!SANE_OPTION_IS_SETTABLE(d->cap) || !SANE_OPTION_IS_ACTIVE(d->cap))
        return SANE_STATUS_UNSUPPORTED;
    if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        bool offered = false;
        for (const SANE_String_Const *s = d->constraint.string_list; s && *s; ++s)
            offered = offered || value == *s;
        if (!offered)
            return SANE_STATUS_INVAL;
    }
    // A backend may treat the buffer as d->size bytes long, so it is at least that large: "Gray"
    // for an option of size 10 goes out as 4 letters and 6 zeros.
    std::vector<char> buffer(std::max<size_t>(size_t(d->size), value.size() + 1), '\0');
    std::memcpy(buffer.data(), value.c_str(), value.size());
    SANE_Int info = 0;
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, buffer.data(), &info);
}

SANE_Status setNumber(SANE_Handle h, const char *name, double value)
{
    const SANE_Option_Descriptor *d = nullptr;
    const int i = findOption(h, name, &d);
    // Exactly one word: for an option that holds an array of words the backend would read past the
    // single word passed below.
    if (i < 0 || d->size != SANE_Int(sizeof(SANE_Word)))
        return SANE_STATUS_UNSUPPORTED;
    if (!SANE_OPTION_IS_SETTABLE(d->cap) || !SANE_OPTION_IS_ACTIVE(d->cap))
        return SANE_STATUS_UNSUPPORTED;
    SANE_Word word;
    // A FIXED value has 16 fraction bits, so 215.9 becomes 14149222. An INT is rounded to the
    // nearest: 299.6 gives 300 and -2.6 gives -3.
    if (d->type == SANE_TYPE_FIXED)
        word = SANE_FIX(value);
    else if (d->type == SANE_TYPE_INT)
        word = SANE_Word(value + (value < 0 ? -0.5 : 0.5));
    else
        return SANE_STATUS_UNSUPPORTED;
    SANE_Int info = 0;
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &word, &info);
}

// value is written only on success, so a default the caller put there survives a false return.
bool getNumber(SANE_Handle h, const char *name, double &value)
{
    const SANE_Option_Descriptor *d = nullptr;
    const int i = findOption(h, name, &d);
    if (i < 0 || d->size != SANE_Int(sizeof(SANE_Word)) || !SANE_OPTION_IS_ACTIVE(d->cap))
        return false;
    SANE_Word word = 0;
    if (sane_control_option(h, i, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD)
        return false;
    if (d->type == SANE_TYPE_FIXED)
        value = SANE_UNFIX(word);
    else if (d->type == SANE_TYPE_INT)
        value = word;
    else
        return false;
    return true;
}

namespace {

double asNumber(const SANE_Option_Descriptor *d, SANE_Word w)
{
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w);
}

// Upper end of a length option's range, in mm.
double rangeMax(SANE_Handle h, const char *name)
{
    const SANE_Option_Descriptor *d = nullptr;
    if (findOption(h, name, &d) < 0)
        return 0;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range)
        return asNumber(d, d->constraint.range->max);
    if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
        double best = 0;
        for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k)
            best = std::max(best, asNumber(d, d->constraint.word_list[k]));
        return best;
    }
    // With no constraint to go by, the current value serves. It stays 0 when that cannot be read,
    // which readCapabilities() turns down.
    double v = 0;
    getNumber(h, name, v);
    return v;
}

} // namespace

bool readCapabilities(const std::string &name, Capabilities &caps, std::string &error)
{
    caps = Capabilities();
    std::lock_guard<std::mutex> guard(saneLock());
    SANE_Handle h = nullptr;
    const SANE_Status st = sane_open(name.c_str(), &h);
    if (st != SANE_STATUS_GOOD) {
        error = std::string("cannot open: ") + statusText(st);
        return false;
    }
    const SANE_Option_Descriptor *d = nullptr;
    if (findOption(h, SANE_NAME_SCAN_RESOLUTION, &d) >= 0 && d->size == SANE_Int(sizeof(SANE_Word))) {
        caps.resolutionSettable = SANE_OPTION_IS_SETTABLE(d->cap);
        double now = 0;
        if (getNumber(h, SANE_NAME_SCAN_RESOLUTION, now) && now > 0)
            caps.currentResolution = int(now + 0.5);
        if (caps.resolutionSettable && d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
            for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k)
                caps.resolutions.push_back(int(asNumber(d, d->constraint.word_list[k]) + 0.5));
        } else if (caps.resolutionSettable && d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
            // A range: the usual steps inside it.
            const double low = asNumber(d, d->constraint.range->min), high = asNumber(d, d->constraint.range->max);
            // A range of 100 to 600 gives 100, 150, 200, 300 and 600.
            for (int r : {75, 100, 150, 200, 300, 600, 1200})
                if (r >= low && r <= high)
                    caps.resolutions.push_back(r);
        }
    }
    // A fixed resolution still yields one entry: the current one, or the default 300 when that
    // could not be read.
    if (caps.resolutions.empty())
        caps.resolutions.push_back(caps.currentResolution);
    std::sort(caps.resolutions.begin(), caps.resolutions.end());
    caps.resolutions.erase(std::unique(caps.resolutions.begin(), caps.resolutions.end()), caps.resolutions.end());

    caps.maxWidthMm = rangeMax(h, SANE_NAME_SCAN_BR_X);
    caps.maxHeightMm = rangeMax(h, SANE_NAME_SCAN_BR_Y);
    if (findOption(h, SANE_NAME_SCAN_MODE, &d) >= 0 && d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        // Both modes are on by default and stay on for a device without a mode list; with a list,
        // only what it names counts.
        caps.gray = caps.color = false;
        for (const SANE_String_Const *s = d->constraint.string_list; s && *s; ++s) {
            caps.gray = caps.gray || std::strcmp(*s, SANE_VALUE_SCAN_MODE_GRAY) == 0;
            caps.color = caps.color || std::strcmp(*s, SANE_VALUE_SCAN_MODE_COLOR) == 0;
        }
    }
    // Every path past a successful sane_open comes through here, so the checks below can return
    // without leaving a handle open.
    sane_close(h);
    if (caps.maxWidthMm <= 0 || caps.maxHeightMm <= 0) {
        error = "the device names no scan area";
        return false;
    }
    if (!caps.gray && !caps.color) {
        error = "the device offers neither Gray nor Color";
        return false;
    }
    return true;
}

const char *statusText(SANE_Status status)
{
    return sane_strstatus(status);
}

bool lockHeld(const std::string &saneName)
{
    // "pelorin:BUS:DEV", as the backend names its devices.
    unsigned bus = 0, dev = 0;
    if (std::sscanf(saneName.c_str(), "pelorin:%u:%u", &bus, &dev) != 2)
        return false;
    struct stat st;
    if (::stat(devicelock::lockPath(bus, dev).c_str(), &st) != 0)
        return false;
    char id[64];
    // /proc/locks names a file by device major and minor in hex and inode in decimal: inode 1234
    // on device 0:25 is "00:19:1234". The spaces put around it in the search keep 1234 from
    // matching 12345.
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find(" FLOCK ") != std::string::npos && line.find(std::string(" ") + id + " ") != std::string::npos)
            return true;
    return false;
}

} // namespace escl
