/*
 * Holds the one process-wide world of simulated devices, with their objects, pending scans,
 * planned faults and the record of calls. Tests and scenario files change it through the public
 * functions, which find a device by its index and do nothing or return an empty answer when the
 * index is unknown. An upload of the control file queues a job in firmwareUpload, and firmwareTick
 * finishes it after enough openings or enough time by putting the picture into the scan folder.
 * Faults work by counting: takeFault numbers the uses of an operation and failOn plans a failure
 * at a later number. A scenario is read line by line on an emptied world, and its scanners are
 * installed last.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>

namespace mtpsim {
namespace detail {

World &world()
{
    // Built at the first use, so it is ready even when another file's static initialiser asks for
    // it.
    static World w;
    return w;
}

void ensureLoaded()
{
    World &w = world();
    if (w.envChecked)
        return;
    // Set before loading, so that the environment is looked at once even when the scenario cannot
    // be read.
    w.envChecked = true;
    const char *scenario = getenv("PELORIN_MTPSIM_SCENARIO");
    if (scenario && *scenario)
        loadScenario(scenario);
}

Dev *dev(int index)
{
    World &w = world();
    // Indexes stay good until reset(), because detached devices keep their place in the list. A
    // negative or too large index gives null, which the public functions test for.
    if (index < 0 || index >= int(w.devs.size()))
        return nullptr;
    return w.devs[size_t(index)].get();
}

bool takeFault(Op op, Fault *how)
{
    World &w = world();
    // Counts the use even when no fault is planned, because failOn works out its target from this
    // number. Each use must therefore call this exactly once.
    const long use = ++w.uses[op];
    for (auto it = w.rules.begin(); it != w.rules.end(); ++it) {
        if (it->op == op && it->target == use) {
            *how = it->how;
            // A rule works once and is then gone. Leaving right after the erase matters, as the
            // iterator is no longer valid; without a match *how stays unwritten.
            w.rules.erase(it);
            return true;
        }
    }
    return false;
}

void record(const char *name, std::vector<std::pair<std::string, std::string>> args)
{
    Call c;
    c.name = name;
    c.args = std::move(args);
    world().calls.push_back(c);
    const char *log = getenv("PELORIN_MTPSIM_LOG");
    if (log && *log) {
        // Opened and closed for each call, so the lines written so far are on disk even if the
        // program dies later. When the log cannot be opened, the call is still kept in memory.
        if (FILE *f = fopen(log, "a")) {
            fprintf(f, "%s\n", c.text().c_str());
            fclose(f);
        }
    }
}

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

uint64_t usedBytes(const Dev &d, uint32_t storage)
{
    uint64_t used = 0;
    for (const auto &kv : d.objs)
        if (kv.second.storageId == storage)
            used += kv.second.data.size();
    return used;
}

uint32_t newObject(Dev &d, Object o)
{
    // Id 0 means the root and 0xFFFFFFFF "all"/"none": a device never hands them out.
    while (d.nextId == 0 || d.nextId == kNotFound || d.objs.count(d.nextId))
        ++d.nextId;
    // The counter moves on at once, so an erased object's id is not given out again until the
    // counter wraps or setNextId moves it. After 0xFFFFFFFE it stands at 0xFFFFFFFF, and the loop
    // above steps over that and 0 to 1, then over ids in use.
    o.id = d.nextId++;
    d.objs[o.id] = o;
    return o.id;
}

void eraseObject(Dev &d, uint32_t id)
{
    // The children are collected first because the recursive calls erase from the map being
    // walked. Leaving out the object itself keeps one that is its own parent from recursing
    // without end.
    std::vector<uint32_t> below;
    for (const auto &kv : d.objs)
        if (kv.second.parentId == id && kv.first != id)
            below.push_back(kv.first);
    for (uint32_t child : below)
        eraseObject(d, child);
    d.objs.erase(id);
    d.albums.erase(id);
}

LIBMTP_filetype_t typeForName(const std::string &name)
{
    // How a device reports the format of files it made itself.
    static const struct { const char *ext; LIBMTP_filetype_t type; } table[] = {
        {"jpg", LIBMTP_FILETYPE_JPEG}, {"jpeg", LIBMTP_FILETYPE_JPEG}, {"png", LIBMTP_FILETYPE_PNG},
        {"bmp", LIBMTP_FILETYPE_BMP},  {"tif", LIBMTP_FILETYPE_TIFF},  {"tiff", LIBMTP_FILETYPE_TIFF},
        {"gif", LIBMTP_FILETYPE_GIF},  {"txt", LIBMTP_FILETYPE_TEXT},  {"mp3", LIBMTP_FILETYPE_MP3},
        {"wav", LIBMTP_FILETYPE_WAV},  {"ogg", LIBMTP_FILETYPE_OGG},   {"html", LIBMTP_FILETYPE_HTML},
    };
    // The last dot counts and case does not: "a.b.JPG" is a JPEG. A name without a dot, or with an
    // ending not in the table, is of unknown type.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return LIBMTP_FILETYPE_UNKNOWN;
    const std::string ext = name.substr(dot + 1);
    for (const auto &row : table)
        if (strcasecmp(row.ext, ext.c_str()) == 0)
            return row.type;
    return LIBMTP_FILETYPE_UNKNOWN;
}

namespace {

// Looks at direct children only and returns the first match in the map's order if a name occurs
// twice. The firmware searches caseless, the path functions exactly: a folder "Scan" serves the
// scanner, yet find() with "/scan" does not see it.
uint32_t childNamed(const Dev &d, uint32_t parent, const std::string &name, bool caseless)
{
    for (const auto &kv : d.objs) {
        const Object &o = kv.second;
        if (o.parentId != parent)
            continue;
        if (caseless ? strcasecmp(o.name.c_str(), name.c_str()) == 0 : o.name == name)
            return o.id;
    }
    return kNotFound;
}

uint32_t scanFolder(const Dev &d)
{
    const uint32_t id = childNamed(d, 0, "scan", true);
    // A plain file named "scan" does not count as the scan folder.
    return id != kNotFound && d.objs.at(id).folder ? id : kNotFound;
}

void setStatusFile(Dev &d, const std::string &text)
{
    const uint32_t scan = scanFolder(d);
    // Without a scan folder there is nowhere to write, so setScanner makes the folder before it
    // calls this.
    if (scan == kNotFound)
        return;
    const uint32_t id = childNamed(d, scan, "scanning.txt", true);
    if (id == kNotFound) {
        Object o;
        o.parentId = scan;
        o.storageId = d.objs.at(scan).storageId;
        o.name = "scanning.txt";
        o.data = text;
        o.type = LIBMTP_FILETYPE_TEXT;
        newObject(d, o);
    } else {
        // An existing status file is rewritten in place and keeps its id, unlike the picture,
        // which is replaced as an object.
        d.objs[id].data = text;
    }
}

void finishJob(Dev &d, const Job &job)
{
    const uint32_t scan = scanFolder(d);
    // Counted before the text is looked at, so a job that yields no picture also counts as
    // finished and ends the busy status.
    ++d.finished;
    setStatusFile(d, d.scanner.status);
    if (scan == kNotFound)
        return;
    const std::string *picture = nullptr;
    // The whole text must match: "121" followed by a newline picks no picture.
    if (job.text == "121")
        picture = &d.scanner.colourPicture;
    else if (job.text == "111")
        picture = &d.scanner.greyPicture;
    // Without a picture the job ends here, and both an older "01.jpg" and the control file stay in
    // the folder.
    if (!picture)
        return;
    const uint32_t old = childNamed(d, scan, "01.jpg", true);
    // Erased first, so the folder does not end up with two objects of this name; newObject then
    // gives the new picture its own id.
    if (old != kNotFound)
        eraseObject(d, old);
    Object o;
    o.parentId = scan;
    o.storageId = d.objs.at(scan).storageId;
    o.name = "01.jpg";
    o.data = *picture;
    o.type = LIBMTP_FILETYPE_JPEG;
    newObject(d, o);
    if (d.scanner.removeControlFile) {
        const uint32_t ctrl = childNamed(d, scan, "scanStart.txt", true);
        if (ctrl != kNotFound)
            eraseObject(d, ctrl);
    }
}

} // namespace

// Finishes the scans that are due; opened is true when the call stands for an opening of the
// device. Jobs that are not due stay queued for a later call.
void firmwareTick(Dev &d, bool opened)
{
    if (!d.hasScanner || d.jobs.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Job> due;
    for (auto it = d.jobs.begin(); it != d.jobs.end();) {
        // An example with afterReopens 2: the first opening brings opensLeft to 1, the second to
        // 0, and the job is due. A value of -1 is neither counted down nor equal to 0, so such a
        // job waits for the time alone.
        if (opened && it->opensLeft > 0)
            --it->opensLeft;
        const bool byOpen = it->opensLeft == 0;
        // The time limit is read from the scanner now, while opensLeft was fixed at the upload. A
        // new setScanner can therefore change the wait of a pending job by time but not by
        // openings.
        const bool byTime = d.scanner.afterMs >= 0
            && now - it->start >= std::chrono::milliseconds(d.scanner.afterMs);
        if (byOpen || byTime) {
            due.push_back(*it);
            it = d.jobs.erase(it);
        } else {
            ++it;
        }
    }
    // Finished in the order they were queued, so when two are due together the later picture is
    // the one that remains.
    for (const Job &job : due)
        finishJob(d, job);
}

// Called for an uploaded object, and reacts just to a control file lying directly in the scan
// folder. Its name may be in any case.
void firmwareUpload(Dev &d, const Object &o)
{
    if (!d.hasScanner || o.folder || strcasecmp(o.name.c_str(), "scanStart.txt") != 0)
        return;
    if (o.parentId != scanFolder(d))
        return;
    Job job;
    job.text = o.data;
    job.opensLeft = d.scanner.afterReopens;
    job.start = std::chrono::steady_clock::now();
    ++d.started;
    // The busy text goes in before the tick below. In the other order, a job finished at once
    // would have its final status overwritten.
    if (!d.scanner.statusWhileBusy.empty())
        setStatusFile(d, d.scanner.statusWhileBusy);
    d.jobs.push_back(job);
    // Lets a scan with afterReopens 0 or afterMs 0 finish within the upload. The upload is no
    // opening, so false keeps it from using up one of the reopenings.
    firmwareTick(d, false);
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------- world

void reset()
{
    World &w = world();
    w.devs.clear();
    w.calls.clear();
    w.downloads.clear();
    w.rules.clear();
    // The counters go together with the rules, whose targets are absolute use numbers and mean
    // nothing without them.
    w.uses.clear();
    w.initialised = false;
    // Marks the environment as dealt with: a world a test builds after reset() must not be
    // replaced by the environment's scenario at the next library call.
    w.envChecked = true;
}

int attach(const DeviceSetup &setup)
{
    World &w = world();
    auto d = std::make_unique<Dev>();
    d->setup = setup;
    if (d->setup.devnum == 0) {
        // Takes the lowest number free on the same bus: with 1 and 2 in use there, the device gets
        // 3. Detached devices keep their numbers, so they can be plugged back without a clash.
        uint8_t n = 1;
        for (bool taken = true; taken; ++n) {
            taken = false;
            for (const auto &other : w.devs)
                if (other->setup.busLocation == setup.busLocation && other->setup.devnum == n)
                    taken = true;
            if (!taken) {
                d->setup.devnum = n;
                break;
            }
        }
    }
    d->storages.push_back(Storage{kPrimaryStorage, "Internal storage"});
    w.devs.push_back(std::move(d));
    return int(w.devs.size()) - 1;
}

void detach(int index)
{
    // Just a flag: the objects, counters and pending jobs stay for reattach().
    if (Dev *d = dev(index))
        d->attached = false;
}

void reattach(int index)
{
    if (Dev *d = dev(index)) {
        d->attached = true;
        // A planned vanishing is dropped too; otherwise the device would be gone again after the
        // next release.
        d->vanishOnRelease = false;
    }
}

void setOpenable(int index, bool openable)
{
    if (Dev *d = dev(index))
        d->setup.openable = openable;
}

int deviceCount()
{
    return int(world().devs.size());
}

// ---------------------------------------------------------------- objects

uint32_t addStorage(int index, uint32_t storageId, const std::string &description)
{
    Dev *d = dev(index);
    if (!d)
        return kNotFound;
    // The default storage gives way only while no object exists, because objects carry its id. On
    // a fresh device two calls leave just the two added storages; with a file made first, the
    // default one stays beside them.
    if (d->defaultStorage && d->objs.empty())
        d->storages.clear();
    d->defaultStorage = false;
    d->storages.push_back(Storage{storageId, description});
    return storageId;
}

static uint32_t addObject(int index, uint32_t parentId, const std::string &name, const std::string &data,
                          uint32_t storageId, bool folder)
{
    Dev *d = dev(index);
    if (!d)
        return kNotFound;
    if (parentId != 0) {
        auto it = d->objs.find(parentId);
        if (it == d->objs.end() || !it->second.folder)
            return kNotFound;
        // A child goes into its parent's storage unless the caller names another. A named storage
        // is taken as given, without a check that the device has it.
        if (storageId == 0)
            storageId = it->second.storageId;
    }
    if (storageId == 0)
        storageId = d->storages.empty() ? kPrimaryStorage : d->storages.front().id;
    Object o;
    o.parentId = parentId;
    o.storageId = storageId;
    o.name = name;
    o.folder = folder;
    o.data = data;
    o.type = folder ? LIBMTP_FILETYPE_FOLDER : typeForName(name);
    // The name is not checked against its siblings, so addFile called twice makes two objects of
    // one name. putFile and putFolder look for an existing one first.
    return newObject(*d, o);
}

uint32_t addFolder(int dev, uint32_t parentId, const std::string &name, uint32_t storageId)
{
    return addObject(dev, parentId, name, std::string(), storageId, true);
}

uint32_t addFile(int dev, uint32_t parentId, const std::string &name, const std::string &data,
                 uint32_t storageId)
{
    return addObject(dev, parentId, name, data, storageId, false);
}

static std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    // Empty parts are dropped, so "/scan//a/" gives "scan" and "a", while "/" gives nothing, which
    // the callers take as the root.
    while (std::getline(ss, part, '/'))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// Walks down from the root and makes the folders that are missing. A file in the way is refused,
// and that happens before anything is made: below a new folder there is nothing to collide with.
// An empty path returns 0, the root.
uint32_t putFolder(int index, const std::string &path)
{
    Dev *d = dev(index);
    if (!d)
        return kNotFound;
    uint32_t parent = 0;
    for (const std::string &part : components(path)) {
        uint32_t id = childNamed(*d, parent, part, false);
        if (id == kNotFound)
            id = addFolder(index, parent, part);
        else if (!d->objs[id].folder)
            return kNotFound;
        parent = id;
    }
    return parent;
}

uint32_t putFile(int index, const std::string &path, const std::string &data)
{
    Dev *d = dev(index);
    const size_t slash = path.rfind('/');
    // A slash is required and must not be the last character. "/a.txt" splits into an empty folder
    // path, meaning the root, and "a.txt"; a bare "a.txt" is refused.
    if (!d || slash == std::string::npos || slash + 1 == path.size())
        return kNotFound;
    const uint32_t parent = putFolder(index, path.substr(0, slash));
    if (parent == kNotFound)
        return kNotFound;
    const std::string name = path.substr(slash + 1);
    const uint32_t id = childNamed(*d, parent, name, false);
    if (id != kNotFound) {
        if (d->objs[id].folder)
            return kNotFound;
        d->objs[id].data = data;
        return id;
    }
    return addFile(index, parent, name, data);
}

static bool readHostFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    // An empty file puts the string stream into a failed state, but its text is still the right
    // empty one, so the result is true.
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

static bool loadDir(int index, uint32_t parent, const std::string &hostDir)
{
    DIR *dir = opendir(hostDir.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    // Closed before going down, so a deep tree does not hold one open directory for each level.
    closedir(dir);
    // Sorted, so that ids do not depend on the order the disk lists names in.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string &name : names) {
        const std::string full = hostDir + "/" + name;
        struct stat st;
        // stat follows symbolic links, so a link is loaded as what it points to. A name that
        // cannot be looked up is passed over and does not make the result false.
        if (stat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The call stands before "&& ok" so that an earlier failure does not keep the rest
            // from being loaded. The folder gets its id before its contents: "a/x.txt" and "b.txt"
            // on a new device become a = 1, x.txt = 2, b.txt = 3.
            ok = loadDir(index, addFolder(index, parent, name), full) && ok;
        } else if (S_ISREG(st.st_mode)) {
            std::string data;
            ok = readHostFile(full, &data) && ok;
            // An unreadable file is still added, with empty content; the false result tells of it.
            addFile(index, parent, name, data);
        }
    }
    return ok;
}

bool loadTree(int index, const std::string &hostDir)
{
    // The contents of hostDir go into the root; the folder itself gets no object.
    return dev(index) && loadDir(index, 0, hostDir);
}

void setNextId(int index, uint32_t id)
{
    // Stored as it is; newObject steps over 0, kNotFound and ids in use when the next object is
    // made.
    if (Dev *d = dev(index))
        d->nextId = id;
}

bool removeObject(int index, uint32_t id)
{
    Dev *d = dev(index);
    if (!d || !d->objs.count(id))
        return false;
    // Removing a folder takes everything below it along.
    eraseObject(*d, id);
    return true;
}

bool setContent(int index, uint32_t id, const std::string &data)
{
    Dev *d = dev(index);
    if (!d || !d->objs.count(id) || d->objs[id].folder)
        return false;
    d->objs[id].data = data;
    return true;
}

uint32_t find(int index, const std::string &path)
{
    Dev *d = dev(index);
    if (!d)
        return kNotFound;
    // A path without parts, such as "/", returns 0 for the root. Zero is thus a find, and callers
    // must compare with kNotFound.
    uint32_t at = 0;
    for (const std::string &part : components(path)) {
        at = childNamed(*d, at, part, false);
        if (at == kNotFound)
            return kNotFound;
    }
    return at;
}

bool exists(int index, uint32_t id)
{
    Dev *d = dev(index);
    return d && d->objs.count(id);
}

Object object(int index, uint32_t id)
{
    Dev *d = dev(index);
    // Tested first because the square brackets below would create an object for an unknown id.
    if (!d || !d->objs.count(id))
        return Object();
    return d->objs[id];
}

std::vector<Object> objects(int index)
{
    std::vector<Object> out;
    if (Dev *d = dev(index))
        for (const auto &kv : d->objs)
            out.push_back(kv.second);
    return out;
}

int openCount(int index)
{
    Dev *d = dev(index);
    return d ? d->opens : 0;
}

int openHandles(int index)
{
    Dev *d = dev(index);
    return d ? d->handles : 0;
}

// ---------------------------------------------------------------- scanner

void setScanner(int index, const Scanner &scanner)
{
    Dev *d = dev(index);
    if (!d)
        return;
    d->hasScanner = true;
    d->scanner = scanner;
    if (scanFolder(*d) == kNotFound)
        addFolder(index, 0, "scan");
    // A scan that is still pending keeps showing the busy text when there is one; finishJob writes
    // the normal status later.
    setStatusFile(*d, d->jobs.empty() || scanner.statusWhileBusy.empty() ? scanner.status
                                                                         : scanner.statusWhileBusy);
}

int scansStarted(int index)
{
    Dev *d = dev(index);
    return d ? d->started : 0;
}

int scansFinished(int index)
{
    Dev *d = dev(index);
    return d ? d->finished : 0;
}

// ---------------------------------------------------------------- faults

void failOn(Op op, int nth, Fault how)
{
    World &w = world();
    if (nth < 1)
        return;
    // Counted from the uses so far: after three openings, nth 2 gives target 5, so the fourth
    // opening works and the fifth fails. A value below 1 would name a use already past and is
    // ignored above.
    w.rules.push_back(Rule{op, w.uses[op] + nth, how});
}

void vanishAfterRelease(int index)
{
    if (Dev *d = dev(index))
        d->vanishOnRelease = true;
}

void clearFaults()
{
    // The use counters may stay, as new rules are set relative to them. A device that has already
    // vanished is not plugged back by this.
    world().rules.clear();
    for (auto &d : world().devs)
        d->vanishOnRelease = false;
}

// ---------------------------------------------------------------- calls

std::string Call::arg(const std::string &key) const
{
    // The first argument with this key wins. An empty result can also mean that the argument was
    // there with an empty value.
    for (const auto &kv : args)
        if (kv.first == key)
            return kv.second;
    return std::string();
}

std::string Call::text() const
{
    std::string out = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += args[i].first + "=" + args[i].second;
    }
    return out + ")";
}

std::vector<Call> calls()
{
    // Returns a copy, which a test can keep across clearCalls().
    return world().calls;
}

std::vector<std::string> callNames()
{
    std::vector<std::string> names;
    for (const Call &c : world().calls)
        names.push_back(c.name);
    return names;
}

void clearCalls()
{
    // Clears the record in memory alone: the log file, the list of downloads and the use counters
    // behind planned faults are untouched.
    world().calls.clear();
}

std::vector<LocalFile> downloadsWritten()
{
    return world().downloads;
}

// ---------------------------------------------------------------- scenario

namespace {

// Splits a line into words; "double quoted" words may hold blanks.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        // The cast is needed because isspace is undefined for negative values, which bytes above
        // 127 can have where char is signed.
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        std::string w;
        // A quote counts only at the start of a word. Two quotes in a row give an empty word, and
        // a missing closing quote takes the rest of the line; the step past the end is caught by
        // the loop conditions.
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"')
                w += line[i++];
            ++i;
        } else {
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                w += line[i++];
        }
        out.push_back(w);
    }
    return out;
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            // After a backslash n, t and r become control characters and any other character
            // stands for itself, so two backslashes give one. A single backslash at the end of the
            // text is kept.
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The text after the first `count` words of a line.
std::string restAfter(const std::string &line, int count)
{
    size_t i = 0;
    for (int n = 0; n < count; ++n) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
            ++i;
    }
    if (i < line.size())
        ++i; // the one blank that separates the text
    // Blanks beyond the separating one belong to the text: two blanks before "hi" give " hi". A
    // line that ends after the counted words gives an empty text.
    return i < line.size() ? line.substr(i) : std::string();
}

bool number(const std::string &text, unsigned long *value)
{
    char *end = nullptr;
    // strtoul sets errno when a value is too large but does not clear it on success, so an old
    // error would look like a new one.
    errno = 0;
    *value = strtoul(text.c_str(), &end, 0);
    // The whole text must be used up, so "12x" is refused. Base 0 accepts several notations:
    // "0x10" is 16, "010" is 8 and "10" is ten.
    return !text.empty() && end && *end == '\0' && errno == 0;
}

bool opNamed(const std::string &name, Op *op)
{
    static const std::map<std::string, Op> ops = {
        {"detect", Op::Detect},         {"open", Op::Open},       {"folders", Op::FolderList},
        {"listing", Op::FileListing},   {"download", Op::Download}, {"upload", Op::Upload},
        {"delete", Op::Delete},         {"newfolder", Op::CreateFolder},
        {"storage", Op::Storage},       {"album", Op::Album},
    };
    auto it = ops.find(name);
    if (it == ops.end())
        return false;
    *op = it->second;
    return true;
}

} // namespace

bool loadScenario(const std::string &path)
{
    // Done before the file is opened, so an unreadable scenario leaves an empty world and not the
    // previous one.
    reset();
    std::string file = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        file = path + "/scenario.txt";
    const size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "mtpsim: cannot read scenario %s\n", file.c_str());
        return false;
    }
    // Relative names start from the scenario's folder, not the working directory: for
    // "/t/s/scenario.txt", "a.jpg" means "/t/s/a.jpg".
    auto hostPath = [&](const std::string &p) { return p.empty() || p[0] == '/' ? p : base + "/" + p; };

    // Index of the last "device" line; the lines after it apply to that device until the next one.
    int current = -1;
    // Collected over the "scanner" lines and installed after the last line of the file.
    std::map<int, Scanner> scanners;
    std::string line;
    int lineNo = 0;
    // Returns false so that a caller can report and leave in one statement. What earlier lines
    // built stays in the world, but the scanners are not installed.
    auto fail = [&](const std::string &why) {
        fprintf(stderr, "mtpsim: %s:%d: %s\n", file.c_str(), lineNo, why.c_str());
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // Files with Windows line ends would otherwise carry a carriage return into text contents.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        const std::string &key = w[0];
        unsigned long n = 0;
        if (key == "device") {
            DeviceSetup setup;
            for (size_t i = 1; i < w.size(); ++i) {
                unsigned long vid = 0, pid = 0;
                const size_t colon = w[i].find(':');
                // The ids are written in hexadecimal without a prefix, as in "2a5c:6200"; putting
                // "0x" in front makes number() read them so.
                if (colon != std::string::npos && number("0x" + w[i].substr(0, colon), &vid)
                    && number("0x" + w[i].substr(colon + 1), &pid)) {
                    setup.vendorId = uint16_t(vid);
                    setup.productId = uint16_t(pid);
                } else if (w[i] == "bus" && i + 1 < w.size() && number(w[i + 1], &n)) {
                    setup.busLocation = uint32_t(n);
                    ++i;
                } else if (w[i] == "devnum" && i + 1 < w.size() && number(w[i + 1], &n)) {
                    setup.devnum = uint8_t(n);
                    ++i;
                } else if (w[i] == "known" && i + 2 < w.size()) {
                    setup.inLibraryTable = true;
                    setup.vendorName = w[i + 1];
                    setup.productName = w[i + 2];
                    // Skips the two names, which would otherwise be read as device words and
                    // refused.
                    i += 2;
                } else if (w[i] == "unopenable") {
                    setup.openable = false;
                } else {
                    return fail("bad device word " + w[i]);
                }
            }
            current = attach(setup);
            continue;
        }
        if (current < 0)
            return fail("\"device\" must come first");
        if (key == "storage" && w.size() >= 2 && number(w[1], &n)) {
            addStorage(current, uint32_t(n), w.size() >= 3 ? w[2] : "Internal storage");
        } else if (key == "next-id" && w.size() == 2 && number(w[1], &n)) {
            setNextId(current, uint32_t(n));
        } else if (key == "folder" && w.size() == 2) {
            if (putFolder(current, w[1]) == kNotFound)
                return fail("cannot make folder " + w[1]);
        } else if (key == "file" && w.size() >= 2) {
            // Takes the text from the raw line, because words() would lose its blanks and quotes.
            // With just a path on the line, the file is made empty.
            if (putFile(current, w[1], unescape(restAfter(line, 2))) == kNotFound)
                return fail("cannot make file " + w[1]);
        } else if (key == "file-from" && w.size() == 3) {
            std::string data;
            if (!readHostFile(hostPath(w[2]), &data))
                return fail("cannot read " + w[2]);
            if (putFile(current, w[1], data) == kNotFound)
                return fail("cannot make file " + w[1]);
        } else if (key == "tree" && w.size() == 2) {
            if (!loadTree(current, hostPath(w[1])))
                return fail("cannot read folder " + w[1]);
        } else if (key == "scanner" && w.size() >= 2) {
            // Looking up the entry creates it, so any scanner line gives the device a scanner.
            // That is why the branch for "on" below has nothing to do.
            Scanner &s = scanners[current];
            const std::string &what = w[1];
            std::string data;
            if (what == "on" && w.size() == 2) {
            } else if (what == "status") {
                s.status = unescape(restAfter(line, 2));
            } else if (what == "busy-status") {
                s.statusWhileBusy = unescape(restAfter(line, 2));
            } else if ((what == "colour" || what == "grey") && w.size() == 3) {
                if (!readHostFile(hostPath(w[2]), &data))
                    return fail("cannot read " + w[2]);
                (what == "colour" ? s.colourPicture : s.greyPicture) = data;
            } else if (what == "after-reopens" && w.size() == 3) {
                // atoi keeps the sign, so -1 can be written for "not by opening".
                s.afterReopens = atoi(w[2].c_str());
            } else if (what == "after-ms" && w.size() == 3) {
                s.afterMs = atoi(w[2].c_str());
            } else if (what == "keep-control-file" && w.size() == 2) {
                s.removeControlFile = false;
            } else {
                return fail("bad scanner line");
            }
        } else if (key == "fail" && w.size() >= 3) {
            Op op;
            if (!opNamed(w[1], &op) || !number(w[2], &n))
                return fail("bad fail line");
            Fault how = Fault::Fail;
            if (w.size() == 4 && w[3] == "half-way")
                how = Fault::HalfWay;
            else if (w.size() == 4 && w[3] == "no-object")
                how = Fault::NoObject;
            else if (w.size() != 3)
                return fail("bad fail line");
            // Building the world uses none of the counted operations, so these numbers count from
            // the end of loading: "fail open 2" hits the second opening.
            failOn(op, int(n), how);
        } else if (key == "vanish-after-release" && w.size() == 1) {
            vanishAfterRelease(current);
        } else {
            return fail("cannot read this line");
        }
    }
    // Done last, so that a "/scan" folder made by any line of the scenario is used and not made
    // twice. The scanner's status replaces the content that a "file" line gave "scanning.txt".
    for (const auto &kv : scanners)
        setScanner(kv.first, kv.second);
    return true;
}

} // namespace mtpsim
