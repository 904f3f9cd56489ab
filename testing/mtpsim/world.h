#ifndef MTPSIM_WORLD_H
#define MTPSIM_WORLD_H

// Internal state shared by the control API and the library calls.

#include "mtpsim.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

namespace mtpsim::detail {

struct Storage
{
    uint32_t id = 0;
    std::string description;
    uint64_t capacity = 64ull << 20;
};

struct AlbumMeta
{
    std::string name, artist, composer, genre;
    std::vector<uint32_t> tracks;
};

struct Job
{
    std::string text;
    int opensLeft = 0;
    std::chrono::steady_clock::time_point start;
};

struct Dev
{
    DeviceSetup setup;
    // Unplugged from a test thread while a scan thread looks at the bus.
    std::atomic<bool> attached{true};
    bool vanishOnRelease = false;
    bool defaultStorage = true;
    std::vector<Storage> storages;
    std::map<uint32_t, Object> objs;
    std::map<uint32_t, AlbumMeta> albums;
    uint32_t nextId = 1;
    int opens = 0;
    int handles = 0;
    bool hasScanner = false;
    Scanner scanner;
    std::vector<Job> jobs;
    int started = 0;
    int finished = 0;
};

struct Rule
{
    Op op;
    long target;
    Fault how;
};

struct World
{
    std::vector<std::unique_ptr<Dev>> devs;
    std::vector<Call> calls;
    std::vector<LocalFile> downloads;
    std::vector<Rule> rules;
    std::map<Op, long> uses;
    bool initialised = false;
    bool envChecked = false;
};

World &world();
// Reads PELORIN_MTPSIM_SCENARIO once, at the first library call.
void ensureLoaded();
Dev *dev(int index); // nullptr when out of range

// Counts one use of op; the fault planned for this use, if any.
bool takeFault(Op op, Fault *how);

void record(const char *name, std::vector<std::pair<std::string, std::string>> args);

uint64_t usedBytes(const Dev &d, uint32_t storage);
uint32_t newObject(Dev &d, Object o); // gives it the next id
void eraseObject(Dev &d, uint32_t id); // with everything below it
LIBMTP_filetype_t typeForName(const std::string &name);

// Firmware: runs due scans; called at every library call touching a device
// and, with opened set, when the device is opened.
void firmwareTick(Dev &d, bool opened);
// Firmware: an object arrived through the library.
void firmwareUpload(Dev &d, const Object &o);

std::string hex(uint32_t v);

} // namespace mtpsim::detail

#endif
