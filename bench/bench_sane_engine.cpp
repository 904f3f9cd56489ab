// The SANE backend's scan beside the front end, in-process on the simulated
// printer-scanner: how long sane_start keeps the front end, how soon a
// cancel ends a waiting scan and frees the printer, and the CPU a whole scan
// with its waits costs.
//   bench_sane_engine [--runs N] [--wait SECONDS]
#include "backend.h"
#include "devicelock.h"
#include "log.h"
#include "mtpsim.h"

#include <jpeglib.h>
#include <sane/saneopts.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The steady clock counts from an arbitrary point, so only the difference of two calls means
// anything. A change of the system time during a run does not disturb it.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// User plus system time of this whole process, all threads together. The simulated device runs
// in-process, so its work is counted too.
double cpuMs()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// An A4 300-dpi colour page of noise-free bands: what the device leaves.
void writePage(const std::string &path, int width, int height)
{
    std::vector<unsigned char> row(size_t(width) * 3);
    FILE *f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager goes in before jpeg_create_compress, which already reports its own errors
    // through it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set above. They also choose a quality, so
    // jpeg_set_quality has to follow them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char *p = &row[size_t(x) * 3];
            // Red rises by one every 40 rows: row 100 gives 200 + 2 = 202, and after 249 it starts
            // again at 200.
            p[0] = (unsigned char)(200 + (y / 40) % 50);
            p[1] = (unsigned char)(x % 256);
            p[2] = (unsigned char)((x + y) % 256);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    // Writes the compressed data still held in the buffer to f, so it must come before fclose.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle
// value: 1, 2, 3, 4 gives 3. An empty list gives -1.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Set by listen when the backend logs its wait, and polled by the cancelling thread in main. It is
// atomic because the two may run on different threads; listen never clears it, so main does so
// before each scan.
std::atomic<bool> waiting{false};
void listen(const char *message)
{
    if (std::strncmp(message, "waiting", 7) == 0 && std::strstr(message, "for the printer"))
        waiting = true;
}

// Read from the device's name by openColour, and used by main to try for the same printer's lock.
unsigned bus = 0, devnum = 0;

// Starts the backend and returns a handle set to colour, or nullptr when no device is listed, its
// name is not two numbers or the open fails. A name "1:5" gives bus 1 and devnum 5. The list ends
// with a null entry, so list[0] is tested before its name is read.
SANE_Handle openColour()
{
    sane_pelorin_init(nullptr, nullptr);
    const SANE_Device **list = nullptr;
    if (sane_pelorin_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || !list[0]
        || std::sscanf(list[0]->name, "%u:%u", &bus, &devnum) != 2)
        return nullptr;
    SANE_Handle h = nullptr;
    if (sane_pelorin_open("", &h) != SANE_STATUS_GOOD)
        return nullptr;
    // A writable array, because control_option takes the value through a non-const pointer.
    char colour[] = SANE_VALUE_SCAN_MODE_COLOR;
    sane_pelorin_control_option(h, 2, SANE_ACTION_SET_VALUE, colour, nullptr);
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    double waitS = 5;
    // Stops one short of the end so that argv[i + 1] exists. Text that is no number reads as 0,
    // which becomes one run, or no wait.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--wait"))
            waitS = std::max(0.0, std::atof(argv[i + 1]));
    }
    // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char dir[] = "/tmp/bench-sane-engine.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string base = dir;
    writePage(base + "/page.jpg", 2480, 3508);
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // loadScenario reads it.
    std::ofstream(base + "/scenario.txt") << "device\nscanner colour page.jpg\nscanner grey page.jpg\n";
    setenv("SANE_CONFIG_DIR", dir, 1);
    mkdir((base + "/tmp").c_str(), 0700);
    mkdir((base + "/lock").c_str(), 0700);
    setenv("TMPDIR", (base + "/tmp").c_str(), 1);
    setenv("PELORIN_LOCK_DIR", (base + "/lock").c_str(), 1);
    pelorin_sane::setDebugListener(listen);

    // Cancel during the printer's wait: until the blocked sane_read returns,
    // and until another program could take the printer.
    std::ofstream(base + "/pelorin.conf") << "control-script /nonexistent\nupload-pause 0\nscan-wait-color 30\n";
    std::vector<double> start, readEnds, lockFree;
    for (int run = 0; run < runs; ++run) {
        mtpsim::loadScenario(base + "/scenario.txt");
        SANE_Handle h = openColour();
        // Cleared before the start, or the message of the previous run would trigger the cancel
        // too early.
        waiting = false;
        const double t0 = nowMs();
        if (!h || sane_pelorin_start(h) != SANE_STATUS_GOOD) {
            std::fprintf(stderr, "scan failed\n");
            return 1;
        }
        start.push_back(nowMs() - t0);
        double cancelledAt = 0;
        double freeAt = 0;
        // Plays the front end's user on a second thread, as the main thread is blocked in
        // sane_read. The two times it writes are plain doubles, so main reads them only after
        // join. It cancels only once listen has seen the wait, so the wording matched there has to
        // agree with the backend's message.
        std::thread user([&] {
            while (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancelledAt = nowMs();
            sane_pelorin_cancel(h);
            for (;;) {
                // A new lock object for each try. The one that succeeds goes out of scope at the
                // break, before freeAt is read.
                devicelock::DeviceLock other;
                if (other.take(bus, devnum) == devicelock::Outcome::Taken)
                    break;
            }
            freeAt = nowMs();
        });
        SANE_Byte byte;
        SANE_Int len = 0;
        while (sane_pelorin_read(h, &byte, 1, &len) == SANE_STATUS_GOOD) {
        }
        // Taken before join, which also waits for the printer's lock and would add that time to
        // the read.
        const double readEnd = nowMs();
        user.join();
        // With the cancel at 1000, the read's end at 1003 and the lock at 1010, the results are 3
        // and 10 ms.
        readEnds.push_back(readEnd - cancelledAt);
        lockFree.push_back(freeAt - cancelledAt);
        // Only after join, since the user thread cancels through the same handle.
        sane_pelorin_close(h);
        sane_pelorin_exit();
    }

    // A whole scan with its waits: CPU against wall time.
    std::ofstream(base + "/pelorin.conf") << "control-script /nonexistent\nupload-pause 1\nscan-wait-color "
                                          << waitS << "\nfetch-pause 1\nrelease-pause 1\n";
    mtpsim::loadScenario(base + "/scenario.txt");
    SANE_Handle h = openColour();
    // Both clocks start after openColour, so finding and opening the device is not counted.
    const double c0 = cpuMs(), w0 = nowMs();
    if (!h || sane_pelorin_start(h) != SANE_STATUS_GOOD)
        return 1;
    std::vector<SANE_Byte> buffer(32768);
    SANE_Int len = 0;
    size_t bytes = 0;
    SANE_Status st;
    while ((st = sane_pelorin_read(h, buffer.data(), SANE_Int(buffer.size()), &len)) == SANE_STATUS_GOOD)
        bytes += size_t(len);
    // Read before close and exit, to leave the clean-up out. CPU of 90 ms in 7200 ms of wall time
    // would print as 1.25 %.
    const double wall = nowMs() - w0, cpu = cpuMs() - c0;
    sane_pelorin_close(h);
    sane_pelorin_exit();

    std::printf("sane_start returns after (median of %d): %.2f ms\n", runs, median(start));
    std::printf("cancel in the printer's wait -> sane_read returns CANCELLED: %.2f ms (median), %.2f ms (worst)\n",
                median(readEnds), *std::max_element(readEnds.begin(), readEnds.end()));
    std::printf("cancel in the printer's wait -> printer's lock free:        %.2f ms (median), %.2f ms (worst)\n",
                median(lockFree), *std::max_element(lockFree.begin(), lockFree.end()));
    std::printf("whole colour scan, %.1f s of waits, 2480 x 3508 page, %zu bytes (%s): wall %.0f ms, CPU %.0f ms "
                "(%.2f %% of one core)\n",
                waitS + 2, bytes, st == SANE_STATUS_EOF ? "to the end" : "FAILED", wall, cpu, 100 * cpu / wall);
    std::string cleanup = "rm -rf " + base;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
