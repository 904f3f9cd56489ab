// The SANE backend library through SANE's own front ends: scanimage (and
// saned with the net backend) run as child processes, over the real MTP
// library and the emulated USB printer-scanner, or over the simulated
// library where a fault must be injected.
#include "cmtpctrl.h"
#include "devicelock.h"
#include "sanetest.h"
#include "testutil.h"
#include "usbmtp.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The backend's name of a printer on an emulated bus: each bus has a number
// of its own.
QString saneName(const usbmtp::Bus &bus, int index = 0)
{
    return QString::asprintf("pelorin:%03d:%03d", bus.busNumber(), usbmtp::Bus::deviceNumber(index));
}

using namespace sanetest;

// scanimage's words for the statuses the backend gives.
const char *statusText(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_DEVICE_BUSY: return "Device busy";
    case SANE_STATUS_IO_ERROR: return "Error during device I/O";
    case SANE_STATUS_INVAL: return "Invalid argument";
    case SANE_STATUS_CANCELLED: return "Operation was cancelled";
    default: return "?";
    }
}

class SaneFrontEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        config = tmp.path().toStdString();
        scratch = config + "/tmp";
        ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
        testutil::writeFile(QString::fromStdString(config + "/dll.conf"), "pelorin\n");
        writeConfig(config);
    }

    // scanimage's environment on the emulated USB bus: the stand-in libusb
    // first, then the backend's build folder.
    QProcessEnvironment usbEnvironment(const usbmtp::Bus &bus) const
    {
        QProcessEnvironment env = base();
        env.insert("USBMTP_BUS", QString::fromStdString(bus.busDir()));
        env.insert("LD_LIBRARY_PATH", QString::fromStdString(usbmtp::Bus::libraryDir()) + ":" + SANE_BACKEND_DIR);
        return env;
    }
    // ... and on the simulated library, which stands in for libmtp.so.9.
    QProcessEnvironment simEnvironment(const std::string &scenarioDir) const
    {
        QProcessEnvironment env = base();
        env.insert("PELORIN_MTPSIM_SCENARIO", QString::fromStdString(scenarioDir));
        env.insert("PELORIN_MTPSIM_LOG", QString::fromStdString(scenarioDir + "/calls.log"));
        env.insert("LD_LIBRARY_PATH", QString(SANE_BACKEND_DIR) + ":" + MTPSIM_LIBRARY_DIR);
        return env;
    }
    QProcessEnvironment base() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SANE_CONFIG_DIR", QString::fromStdString(config));
        env.insert("TMPDIR", QString::fromStdString(scratch));
        env.remove("SANE_DEBUG_PELORIN");
        return env;
    }

    static testutil::ProcResult scanimage(const QStringList &args, const QProcessEnvironment &env)
    {
        return testutil::run(SCANIMAGE, args, env, QByteArray(), 60000);
    }

    // A scan to a PNM file; its pixels, empty when the scan failed.
    Picture scan(const QStringList &options, const QProcessEnvironment &env, testutil::ProcResult *result = nullptr)
    {
        const std::string out = config + "/page.pnm";
        std::remove(out.c_str());
        const testutil::ProcResult r = scanimage(
            QStringList{"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(out)} + options, env);
        if (result)
            *result = r;
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        // The MTP library prints to standard output; none of that may reach
        // the front end's.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
        return readPnm(out);
    }

    QTemporaryDir tmp;
    std::string config;
    std::string scratch;
};

usbmtp::DeviceSetup demoPrinter()
{
    usbmtp::DeviceSetup setup;
    setup.colourPicture = demoPage(true);
    setup.greyPicture = demoPage(false);
    setup.scanDelayMs = 100;
    return setup;
}

// Waits until a text shows up in what a function reads (a process's
// standard error, a log file); false after 30 s.
template<typename Read>
bool waitForText(Read read, const char *text)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
        seen += read();
        if (seen.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// An A4 page at 150 dpi that says so in its file: at 150 dpi the backend
// hands on its own pixels.
const int kChartDpi = 150;
usbmtp::DeviceSetup chartPrinter(const std::string &dir)
{
    const std::string page = dir + "/chart.jpg";
    EXPECT_TRUE(writeJpeg(page, chart(1240, 1754, 210, 297), kChartDpi));
    usbmtp::DeviceSetup setup;
    setup.colourPicture = page;
    setup.greyPicture = page;
    setup.scanDelayMs = 100;
    return setup;
}

// Listing and scanning look at the bus's device list only: no other USB
// device is ever opened or probed (the MTP library's own detection would
// open each one it does not know).
TEST_F(SaneFrontEnd, ListsEachAcceptedPrinterOpeningNone)
{
    usbmtp::Bus bus;
    const std::string opened = config + "/opened.log";
    QProcessEnvironment env = usbEnvironment(bus);
    env.insert("USBMTP_OPEN_LOG", QString::fromStdString(opened));
    testutil::ProcResult r = scanimage({"-L"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(countLines(r.out.toStdString(), "pelorin:"), 0) << r.out.constData();

    usbmtp::DeviceSetup other;
    other.product = 0x6201;
    usbmtp::DeviceSetup second;
    second.product = 0x6210;
    second.productName = ""; // no name of its own: the backend makes one
    usbmtp::DeviceSetup locked;
    locked.openFails = true; // the MTP library cannot even look at it
    usbmtp::DeviceSetup stranger; // some other device of the machine
    stranger.vendor = 0x046d;
    stranger.product = 0xc077;
    stranger.scanner = false;
    bus.addDevice(demoPrinter());
    bus.addDevice(other);
    bus.addDevice(second);
    bus.addDevice(locked);
    bus.addDevice(stranger);
    r = scanimage({"-L"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    const std::string out = r.out.toStdString();
    // Listed by its ids, never opened for that: a printer this user may
    // not open is listed too, and its scan says why it fails.
    EXPECT_EQ(countLines(out, "pelorin:"), 3) << out;
    // The model is the device's USB product string.
    EXPECT_EQ(countLines(out, ("device `" + saneName(bus) + "' is a Pelorin Emulated printer-scanner multi-function "
                                                               "peripheral").toStdString()),
              1)
        << out;
    EXPECT_EQ(countLines(out, "MTP printer-scanner 2a5c:6210 multi-function peripheral"), 1) << out;
    EXPECT_EQ(countLines(out, "MTP printer-scanner 2a5c:6200 multi-function peripheral"), 1) << out;
    EXPECT_EQ(countLines(out, "6201"), 0) << out;
    for (int d = 0; d < 5; ++d)
        EXPECT_EQ(countLines(readText(bus.responderLog(d)), "OpenSession"), 0) << "device " << d << " was opened";

    // A scan on the first printer opens that one only.
    const std::string page = config + "/page.pnm";
    r = scanimage({"-d", saneName(bus), "--resolution", "75", "--format=pnm", "-o", QString::fromStdString(page)},
                  env);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_GT(readPnm(page).width, 0);
    const std::string log = readText(opened);
    EXPECT_GT(countLines(log, "2a5c:6200"), 0) << "the open log is not written";
    EXPECT_EQ(countLines(log, "2a5c:6201"), 0) << log;
    EXPECT_EQ(countLines(log, "046d:c077"), 0) << log;
}

TEST_F(SaneFrontEnd, ScansGiveTheDevicesPage)
{
    usbmtp::Bus bus;
    const usbmtp::DeviceSetup setup = chartPrinter(config);
    const int dev = bus.addDevice(setup);
    const QProcessEnvironment env = usbEnvironment(bus);
    struct Row
    {
        QStringList options;
        bool colour;
        int dpi;
        double left, top, width, height; // mm, -1: whole page
    };
    const Row rows[] = {
        {{"--mode", "Gray", "--resolution", "150"}, false, 150, -1, -1, -1, -1},
        {{"--mode", "Color", "--resolution", "150"}, true, 150, -1, -1, -1, -1},
        {{"--mode", "Color", "--resolution", "150", "-l", "10", "-t", "20", "-x", "15", "-y", "25"}, true, 150, 10,
         20, 15, 25},
        // The printer's own 300 dpi by default: the 150-dpi page enlarged.
        {{"--mode", "Color", "-l", "195", "-t", "0", "-x", "15", "-y", "30"}, true, 300, 195, 0, 15, 30},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options.join(' ').toStdString());
        const Picture got = scan(row.options, env);
        // The device's own page, decoded here.
        const std::string onDevice = bus.store(dev) + "/scan/01.jpg";
        const Picture page = decodeJpeg(onDevice, !row.colour);
        ASSERT_EQ(page.width, 1240);
        EXPECT_EQ(readText(onDevice), readText(setup.colourPicture)) << "the firmware left the wrong page";
        const auto px = [&](double mm) { return int(std::lround(mm * row.dpi / 25.4)); };
        int left = 0, top = 0, width = px(210), height = px(297);
        if (row.left >= 0) {
            left = px(row.left);
            top = px(row.top);
            width = px(row.left + row.width) - left;
            height = px(row.top + row.height) - top;
        }
        EXPECT_EQ(got.channels, row.colour ? 3 : 1);
        EXPECT_EQ(got.width, width);
        EXPECT_EQ(got.height, height);
        if (row.dpi == kChartDpi) {
            EXPECT_TRUE(got.pixels == cut(page, left, top, width, height)) << "pixels differ";
        }
        EXPECT_LT(meanDifference(got, row.dpi, left * 25.4 / row.dpi, top * 25.4 / row.dpi, page, kChartDpi,
                                 kChartDpi),
                  4);
        EXPECT_TRUE(entries(scratch).empty());
    }
    // scanimage's own check of a backend. Its first reads come while the
    // printer still scans: those come back empty (so that front ends can
    // stop meanwhile), which it calls "No data"; every other check passes.
    const testutil::ProcResult r = scanimage({"-d", "pelorin", "-T"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(countLines(r.err.toStdString(), "FAIL"), countLines(r.err.toStdString(), "FAIL No data"))
        << r.err.constData();
    EXPECT_GT(countLines(r.err.toStdString(), "PASS"), 10) << r.err.constData();
}

TEST_F(SaneFrontEnd, InterruptWhileWaitingEndsTheScanAndFreesTheDevice)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    writeConfig(config, "scan-wait-gray 60\n");
    QProcess front;
    front.setProcessEnvironment(usbEnvironment(bus));
    front.start(SCANIMAGE, {"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(config + "/page.pnm")});
    ASSERT_TRUE(front.waitForStarted());
    // The private folder appears when the scan starts; the control file has
    // gone up once the firmware has written its busy status.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((entries(scratch).empty() || readText(bus.store(0) + "/scan/scanning.txt") != "0")
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(entries(scratch).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto sent = std::chrono::steady_clock::now();
    kill(pid_t(front.processId()), SIGINT);
    ASSERT_TRUE(front.waitForFinished(2000)) << "scanimage did not end within 2 s";
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
    EXPECT_NE(front.exitCode(), 0);
    EXPECT_NE(front.readAllStandardError().indexOf("cancel"), -1);
    EXPECT_TRUE(entries(scratch).empty()) << "files left behind";

    writeConfig(config);
    const Picture next = scan({"--mode", "Gray"}, usbEnvironment(bus));
    EXPECT_GT(next.width, 0) << "the device is free again";
}

// The processes a program has started (the backend's helper).
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const std::string &task : entries(tasks)) {
        std::istringstream in(readText(tasks + "/" + task + "/children"));
        pid_t pid;
        while (in >> pid)
            found.push_back(pid);
    }
    return found;
}

// What a process has open, by path.
std::vector<std::string> openFiles(pid_t pid)
{
    std::vector<std::string> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : entries(fds)) {
        char target[4096] = {0};
        if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0)
            found.push_back(target);
    }
    return found;
}

bool alive(pid_t pid)
{
    // A zombie has ended too.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// kill -9 of the front end, or of its helper, in the middle of a scan: the
// printer is freed at once and no file stays behind.
TEST_F(SaneFrontEnd, KilledInTheMiddleOfAScan)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    for (const bool killFrontEnd : {true, false}) {
        SCOPED_TRACE(killFrontEnd ? "front end killed" : "helper killed");
        writeConfig(config, "scan-wait-gray 60\n");
        QProcessEnvironment env = usbEnvironment(bus);
        env.insert("SANE_DEBUG_PELORIN", "2");
        QProcess front;
        front.setProcessEnvironment(env);
        front.start(SCANIMAGE, {"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(config + "/page.pnm")});
        ASSERT_TRUE(front.waitForStarted());
        std::string said;
        ASSERT_TRUE(waitForText(
            [&] {
                front.waitForReadyRead(10);
                const std::string more = front.readAllStandardError().toStdString();
                said += more;
                return more;
            },
            "waiting 60.0 s for the printer"))
            << said;
        const std::vector<pid_t> helpers = childrenOf(pid_t(front.processId()));
        ASSERT_EQ(helpers.size(), 1u) << "the scan's helper";
        const pid_t helper = helpers[0];
        EXPECT_EQ(readText("/proc/" + std::to_string(helper) + "/comm"), "pelorin-scan-se\n");
        EXPECT_EQ(entries(scratch).size(), 1u) << "the scan's work folder";
        const auto sent = std::chrono::steady_clock::now();
        if (killFrontEnd) {
            kill(pid_t(front.processId()), SIGKILL);
            ASSERT_TRUE(front.waitForFinished(5000));
            while (alive(helper) && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2)) << "the helper outlived it";
        } else {
            kill(helper, SIGKILL);
            ASSERT_TRUE(front.waitForFinished(5000)) << "scanimage hangs on a dead helper";
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
            EXPECT_NE(front.exitCode(), 0);
            EXPECT_NE(front.readAllStandardError().indexOf(statusText(SANE_STATUS_IO_ERROR)), -1);
        }
        EXPECT_TRUE(entries(scratch).empty()) << "left behind: " << (entries(scratch).empty() ? "" : entries(scratch)[0]);
        // The printer is free for the next program at once (it says busy
        // until it has written the killed scan's page).
        devicelock::DeviceLock lock;
        EXPECT_EQ(lock.take(uint32_t(bus.busNumber()), uint32_t(usbmtp::Bus::deviceNumber(0))),
                  devicelock::Outcome::Taken);
        lock.release();
        const std::string picture = bus.store(0) + "/scan/01.jpg";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(picture.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writeConfig(config);
        const Picture next = scan({"--mode", "Gray"}, usbEnvironment(bus));
        EXPECT_GT(next.width, 0) << "the printer is free again";
        EXPECT_TRUE(entries(scratch).empty());
    }
}

// A helper that is missing, or ends with a code no scan ends with, is an
// I/O error for the front end, and the printer is free again.
TEST_F(SaneFrontEnd, AFailingHelperIsAnIoError)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    for (const char *helper : {"/bin/false", "/nonexistent/pelorin-scan-session"}) {
        SCOPED_TRACE(helper);
        QProcessEnvironment env = usbEnvironment(bus);
        env.insert("PELORIN_SCAN_HELPER", helper);
        const testutil::ProcResult r = scanimage(
            {"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(config + "/page.pnm")}, env);
        EXPECT_TRUE(r.finished);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.indexOf(statusText(SANE_STATUS_IO_ERROR)), -1) << r.err.constData();
        devicelock::DeviceLock lock;
        EXPECT_EQ(lock.take(uint32_t(bus.busNumber()), uint32_t(usbmtp::Bus::deviceNumber(0))),
                  devicelock::Outcome::Taken);
    }
}

// The backend loaded into this process, as a front end loads it.
struct LoadedBackend
{
    void *library = nullptr;
    template<typename F>
    F get(const char *name)
    {
        return reinterpret_cast<F>(dlsym(library, name));
    }
    LoadedBackend() { library = dlopen(SANE_BACKEND_DIR "/libsane-pelorin.so.1", RTLD_NOW | RTLD_LOCAL); }
    ~LoadedBackend()
    {
        if (library)
            dlclose(library);
    }
};

size_t entryCount(const char *dir)
{
    return entries(dir).size();
}

// A host with threads of its own: the backend touches none of its streams,
// and fifty scans leave it with the descriptors and threads it had after one.
TEST_F(SaneFrontEnd, TheHostKeepsItsStreamsDescriptorsAndThreads)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    // This process's environment as the front ends get it, for this test only.
    struct Restore
    {
        std::vector<std::pair<std::string, std::string>> saved;
        explicit Restore(std::initializer_list<const char *> names)
        {
            for (const char *name : names) {
                const char *value = getenv(name);
                saved.emplace_back(name, value ? std::string("=") + value : std::string());
            }
        }
        ~Restore()
        {
            for (const auto &v : saved) {
                if (v.second.empty())
                    unsetenv(v.first.c_str());
                else
                    setenv(v.first.c_str(), v.second.c_str() + 1, 1);
            }
        }
    } restore{"SANE_CONFIG_DIR", "TMPDIR", "USBMTP_BUS", "LD_LIBRARY_PATH", "SANE_DEBUG_PELORIN"};
    setenv("SANE_CONFIG_DIR", config.c_str(), 1);
    setenv("TMPDIR", scratch.c_str(), 1);
    setenv("USBMTP_BUS", bus.busDir().c_str(), 1);
    // The helper finds the stand-in libusb as the backend here does.
    setenv("LD_LIBRARY_PATH", usbmtp::Bus::libraryDir().c_str(), 1);
    unsetenv("SANE_DEBUG_PELORIN");

    LoadedBackend backend;
    ASSERT_NE(backend.library, nullptr) << dlerror();
    auto init = backend.get<SANE_Status (*)(SANE_Int *, SANE_Auth_Callback)>("sane_pelorin_init");
    auto exitBackend = backend.get<void (*)()>("sane_pelorin_exit");
    auto open = backend.get<SANE_Status (*)(SANE_String_Const, SANE_Handle *)>("sane_pelorin_open");
    auto close = backend.get<void (*)(SANE_Handle)>("sane_pelorin_close");
    auto start = backend.get<SANE_Status (*)(SANE_Handle)>("sane_pelorin_start");
    auto read = backend.get<SANE_Status (*)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *)>("sane_pelorin_read");
    ASSERT_TRUE(init && exitBackend && open && close && start && read);
    ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);

    // This process's standard output and error go to files while a thread
    // writes numbered lines to both.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    const std::string outPath = config + "/host-out.txt";
    const std::string errPath = config + "/host-err.txt";
    const int outFile = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(savedOut >= 0 && savedErr >= 0 && outFile >= 0 && errFile >= 0);
    dup2(outFile, 1);
    dup2(errFile, 2);
    std::atomic<bool> writing{true};
    int written = 0;
    std::thread writer([&] {
        while (writing) {
            std::printf("out %d\n", written);
            std::fflush(stdout);
            std::fprintf(stderr, "err %d\n", written);
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // A descriptor the host did not mark close-on-exec.
    const std::string marker = config + "/host-marker";
    const int markerFd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(markerFd, 0);
    bool helperSeen = false;
    bool markerInHelper = false;

    std::vector<unsigned char> first;
    size_t fdsAfterOne = 0, threadsAfterOne = 0;
    int good = 0;
    const auto began = std::chrono::steady_clock::now();
    const int kScans = 50;
    for (int n = 1; n <= kScans; ++n) {
        SANE_Handle h = nullptr;
        if (open("", &h) != SANE_STATUS_GOOD)
            break;
        std::vector<unsigned char> page;
        SANE_Status st = start(h);
        // The helper gets the descriptors it needs and no other.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (n == 1 && !helperSeen && std::chrono::steady_clock::now() < until) {
            for (pid_t child : childrenOf(getpid())) {
                if (readText("/proc/" + std::to_string(child) + "/comm") != "pelorin-scan-se\n")
                    continue;
                helperSeen = true;
                for (const std::string &file : openFiles(child))
                    markerInHelper = markerInHelper || file == marker;
            }
        }
        while (st == SANE_STATUS_GOOD) {
            SANE_Byte chunk[65536];
            SANE_Int len = 0;
            st = read(h, chunk, sizeof chunk, &len);
            page.insert(page.end(), chunk, chunk + len);
        }
        close(h);
        if (st != SANE_STATUS_EOF || page.empty())
            break;
        if (n == 1) {
            first = page;
            fdsAfterOne = entryCount("/proc/self/fd");
            threadsAfterOne = entryCount("/proc/self/task");
        } else if (page != first) {
            break;
        }
        ++good;
    }
    const size_t fdsAfterAll = entryCount("/proc/self/fd");
    const size_t threadsAfterAll = entryCount("/proc/self/task");
    const auto took = std::chrono::steady_clock::now() - began;
    writing = false;
    writer.join();
    std::fflush(stdout);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    for (int fd : {savedOut, savedErr, outFile, errFile, markerFd})
        ::close(fd);
    exitBackend();

    EXPECT_EQ(good, kScans) << "every page whole and the same";
    EXPECT_TRUE(helperSeen);
    EXPECT_FALSE(markerInHelper) << "the host's descriptor reached the helper";
    EXPECT_EQ(fdsAfterAll, fdsAfterOne);
    EXPECT_EQ(threadsAfterAll, threadsAfterOne);
    for (const std::string &path : {outPath, errPath}) {
        const std::string text = readText(path);
        const char *prefix = path == outPath ? "out " : "err ";
        std::string expected;
        for (int i = 0; i < written; ++i)
            expected += prefix + std::to_string(i) + "\n";
        EXPECT_TRUE(text == expected) << path << ": " << written << " lines written, " << countLines(text, prefix)
                                      << " arrived";
    }
    std::printf("%d scans in %lld ms\n", good,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

// A program run to its end as a child of this one, with what it took at
// most in memory.
struct Measured
{
    int exitCode = -1;
    long peakKb = 0;
    std::string out;
    std::string err;
};

Measured runMeasured(const std::vector<std::string> &argv, const QProcessEnvironment &env, const std::string &dir)
{
    const std::string outPath = dir + "/measured-out.txt", errPath = dir + "/measured-err.txt";
    std::vector<std::string> environment;
    for (const QString &v : env.toStringList())
        environment.push_back(v.toStdString());
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Measured m;
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << argv[0];
    if (failed)
        return m;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.peakKb = usage.ru_maxrss;
    m.out = readText(outPath);
    m.err = readText(errPath);
    return m;
}

// A picture whose file claims a density no page of this printer can have
// is taken to cover the glass: the front end gets the picture at the size
// it was promised, in memory of that order, never a black or empty page.
TEST_F(SaneFrontEnd, APictureThatLiesAboutItsDensityStillGivesThePicture)
{
    const Picture chartPage = chart(2480, 3508, 210, 297);
    for (const int claimed : {5, 72}) {
        SCOPED_TRACE(std::to_string(claimed) + " dpi claimed");
        const std::string file = config + "/says-" + std::to_string(claimed) + ".jpg";
        ASSERT_TRUE(writeJpeg(file, chartPage, claimed));
        usbmtp::DeviceSetup setup;
        setup.colourPicture = setup.greyPicture = file;
        setup.scanDelayMs = 100;
        usbmtp::Bus bus;
        bus.addDevice(setup);
        QProcessEnvironment env = usbEnvironment(bus);
        env.insert("SANE_DEBUG_PELORIN", "1");
        const std::string out = config + "/page.pnm";
        const Measured m = runMeasured({SCANIMAGE, "-d", "pelorin", "--mode", "Gray", "--resolution", "300",
                                        "--format=pnm", "-o", out},
                                       env, config);
        ASSERT_EQ(m.exitCode, 0) << m.err;
        EXPECT_NE(m.err.find("density"), std::string::npos) << "the debug log says why: " << m.err;
        const Picture got = readPnm(out);
        ASSERT_EQ(got.width, 2480);
        ASSERT_EQ(got.height, 3508);
        // The file's own pixels: nothing was scaled.
        EXPECT_TRUE(got.pixels == decodeJpeg(file, true).pixels) << "not the picture";
        // The frame is 8.7 MB; the front end, the decoded picture and the
        // frame's copy on its way stay well within 100 MB (1.76 GB when the
        // density was believed).
        EXPECT_LT(m.peakKb, 100 * 1024) << "peak memory of the front end";
    }
}

// Hosts that take their children's exit statuses themselves: one that
// ignores SIGCHLD (its children are collected by the kernel at once) and
// one that collects every child itself, as GUI toolkits do. The scan's end
// and status are the truth all the same.
TEST_F(SaneFrontEnd, AHostThatTakesItsChildrensEndsGetsTheTruth)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    const Picture reference = scan({"--mode", "Gray", "--resolution", "150"}, usbEnvironment(bus));
    ASSERT_GT(reference.width, 0);
    const std::string out = config + "/host-page.pnm";
    struct Host
    {
        const char *name;
        std::vector<std::string> argv;
    };
    const Host hosts[] = {
        {"ignores SIGCHLD",
         {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", SCANIMAGE, "-d", "pelorin", "--mode",
          "Gray", "--resolution", "150", "--format=pnm", "-o", out}},
        {"collects every child", {REAPING_HOST, SANE_BACKEND_DIR "/libsane-pelorin.so.1", out}},
    };
    for (const Host &host : hosts) {
        SCOPED_TRACE(host.name);
        std::remove(out.c_str());
        QProcessEnvironment env = usbEnvironment(bus);
        env.insert("SANE_DEBUG_PELORIN", "1");
        // The reaping host opens the first device at the backend's default
        // resolution and mode: 150 dpi grey is set for it in the settings.
        writeConfig(config, "native-resolution 150\n");
        Measured m = runMeasured(host.argv, env, config);
        EXPECT_EQ(m.exitCode, 0) << m.out << m.err;
        const Picture got = readPnm(out);
        EXPECT_TRUE(got.width == reference.width && got.height == reference.height && got.pixels == reference.pixels)
            << "not the page";
        // Which of the two collects a child is a race the reaping host
        // mostly wins; the kernel always does for the other.
        std::printf("%s: %s", host.name, m.out.c_str());

        // A helper that says nothing and fails: an I/O error, and the debug
        // log says why at level 1.
        env.insert("PELORIN_SCAN_HELPER", "/bin/false");
        m = runMeasured(host.argv, env, config);
        EXPECT_NE(m.exitCode, 0);
        const bool taken = m.err.find("the host program collected its exit status") != std::string::npos;
        EXPECT_TRUE(taken || m.err.find("the scan's helper failed with code 1") != std::string::npos) << m.err;
        if (host.argv[0] != REAPING_HOST) {
            EXPECT_TRUE(taken) << m.err;
        }
        devicelock::DeviceLock lock;
        EXPECT_EQ(lock.take(uint32_t(bus.busNumber()), uint32_t(usbmtp::Bus::deviceNumber(0))),
                  devicelock::Outcome::Taken);
    }
    writeConfig(config);
}

// A control script that leaves something running in the background: the
// scan neither waits for it nor lends it the printer's lock or a pipe.
TEST_F(SaneFrontEnd, AControlScriptThatLeavesSomethingRunningHoldsNothingOfOurs)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    const std::string script = config + "/forking.sh";
    const std::string pidFile = config + "/background-pid";
    testutil::writeFile(QString::fromStdString(script),
                        "#!/bin/bash\nsleep 30 &\necho $! > \"$(dirname \"$0\")/background-pid\"\necho started\n");
    chmod(script.c_str(), 0700);
    writeConfig(config, "control-script " + script + "\n");
    const auto began = std::chrono::steady_clock::now();
    const Picture page = scan({"--mode", "Gray"}, usbEnvironment(bus));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GT(page.width, 0);
    EXPECT_LT(took, std::chrono::seconds(8)) << "the scan waited for the script's background";
    // The printer is free the moment the scan is over.
    devicelock::DeviceLock lock;
    EXPECT_EQ(lock.take(uint32_t(bus.busNumber()), uint32_t(usbmtp::Bus::deviceNumber(0))),
              devicelock::Outcome::Taken);
    lock.release();
    const pid_t background = pid_t(std::atoi(readText(pidFile).c_str()));
    ASSERT_GT(background, 0);
    EXPECT_TRUE(alive(background)) << "the script's background process";
    std::vector<std::string> numbers = entries("/proc/" + std::to_string(background) + "/fd");
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << "descriptors beyond its standard streams";
    kill(background, SIGKILL);
    writeConfig(config);
}

// scanimage's batch on a flatbed: --batch ends after the page on the glass
// ("until the scanner returns a state other than OK"); --batch-prompt, the
// way its manual gives for a flatbed, scans again each time a person has
// changed the page and pressed Return.
TEST_F(SaneFrontEnd, ScanimagesBatchOnTheFlatbed)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    const std::string pattern = config + "/batch%d.pnm";
    for (const bool prompt : {false, true}) {
        SCOPED_TRACE(prompt ? "--batch-prompt" : "--batch");
        for (int n = 1; n <= 3; ++n)
            std::remove((config + "/batch" + std::to_string(n) + ".pnm").c_str());
        QProcess front;
        front.setProcessEnvironment(usbEnvironment(bus));
        QStringList args{"-d", "pelorin", "--resolution", "75", "--format=pnm",
                         "--batch=" + QString::fromStdString(pattern)};
        if (prompt)
            args << "--batch-prompt";
        front.start(SCANIMAGE, args);
        ASSERT_TRUE(front.waitForStarted());
        if (prompt) {
            // Return for the first page; the second page put on the glass a
            // few seconds after the first is done; then the end of input.
            front.write("\n");
            front.waitForBytesWritten();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (access((config + "/batch1.pnm").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            front.write("\n");
            front.waitForBytesWritten();
            while (access((config + "/batch2.pnm").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            front.closeWriteChannel();
        }
        ASSERT_TRUE(front.waitForFinished(60000));
        const std::string said = front.readAllStandardError().toStdString();
        EXPECT_EQ(front.exitCode(), 0) << said;
        const int pages = prompt ? 2 : 1;
        EXPECT_NE(said.find("Batch terminated, " + std::to_string(pages) + " page"), std::string::npos) << said;
        for (int n = 1; n <= 3; ++n) {
            const Picture page = readPnm(config + "/batch" + std::to_string(n) + ".pnm");
            EXPECT_EQ(page.width > 0, n <= pages) << "page " << n;
        }
    }
}

TEST_F(SaneFrontEnd, ThePrinterInUseByTheApplicationIsBusy)
{
    usbmtp::Bus bus;
    bus.addDevice(demoPrinter());
    bus.activate();
    QTemporaryDir work;
    CMtpCtrl::setLocalDir(work.filePath("work"));
    CMtpCtrl::setScriptDir(work.path());
    testutil::ProcResult r;
    {
        testutil::StdCapture console; // the application's link talks on the console
        CMtpCtrl link;
        ASSERT_TRUE(link.kxCreateLocalTmpDir());
        ASSERT_EQ(link.kxGetDeviceConnectStatus(), 0);
        r = scanimage({"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(config + "/page.pnm")},
                      usbEnvironment(bus));
    }
    CMtpCtrl::setLocalDir(QString());
    CMtpCtrl::setScriptDir(QString());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.indexOf(statusText(SANE_STATUS_DEVICE_BUSY)), -1) << r.err.constData();
    EXPECT_TRUE(entries(scratch).empty());
}

class SaneFrontEndFault : public SaneFrontEnd, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(SaneFrontEndFault, GivesTheMatchingStatusAndLeavesNothing)
{
    const FaultCase &c = GetParam();
    const std::string world = config + "/world";
    ASSERT_EQ(mkdir(world.c_str(), 0700), 0);
    writeScenario(world, c);
    const QProcessEnvironment env = simEnvironment(world);
    const testutil::ProcResult r =
        scanimage({"-d", "pelorin", "--format=pnm", "-o", QString::fromStdString(config + "/page.pnm")}, env);
    EXPECT_TRUE(r.finished);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.indexOf(statusText(c.expected)), -1) << r.err.constData();
    EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
    const std::string calls = readText(world + "/calls.log");
    EXPECT_EQ(countLines(calls, "Get_Folder_List"), countLines(calls, "Release_Device")) << calls;
    EXPECT_TRUE(entries(scratch).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SaneFrontEndFault, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The SANE port on loopback, free to listen on?
bool portFree(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    const bool free = bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return free;
}

bool accepting(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Alive, and not a zombie waiting for its parent.
bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SanedOnLoopback : public SaneFrontEnd
{
};

// The SANE port is one per machine. With root the test takes a network
// namespace of its own, so another checkout's saned can neither keep it from
// the port nor answer in its place; without root it skips when the port is
// taken, or is taken from it, by someone else.
[[noreturn]] void skipForTakenPort(int port)
{
    std::printf("note: port %d on 127.0.0.1 is taken, saned cannot be tried here: skipped\n", port);
    std::fflush(stdout);
    std::_Exit(77); // ctest counts this code as skipped
}

TEST_F(SanedOnLoopback, ASecondMachineScansThroughTheNetBackend)
{
    const int port = 6566; // the net backend knows no other
    // Entered by this thread, whose children (the bus, saned, scanimage) follow it.
    const bool ownNetwork = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
    if (testutil::provided("root")) {
        ASSERT_TRUE(ownNetwork) << "root cannot make a network namespace";
    }
    if (!portFree(port))
        skipForTakenPort(port);
    usbmtp::Bus bus;
    const usbmtp::DeviceSetup setup = chartPrinter(config);
    bus.addDevice(setup);
    testutil::writeFile(QString::fromStdString(config + "/saned.conf"), "127.0.0.1\n");
    QProcess saned;
    QProcessEnvironment sanedEnv = usbEnvironment(bus);
    sanedEnv.insert("SANE_DEBUG_PELORIN", "2");
    saned.setProcessEnvironment(sanedEnv);
    // Its log (the backend's steps among it) shows how far a scan is.
    const std::string sanedLog = config + "/saned.log";
    saned.setStandardErrorFile(QString::fromStdString(sanedLog));
    saned.start(SANED, {"-l", "-b", "127.0.0.1", "-e", "-d", "1"});
    ASSERT_TRUE(saned.waitForStarted());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepting(port) && saned.state() == QProcess::Running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A saned that could not bind ends; whoever accepts then is not ours.
    if (!ownNetwork && saned.state() != QProcess::Running)
        skipForTakenPort(port);
    ASSERT_EQ(saned.state(), QProcess::Running) << readText(sanedLog);
    ASSERT_TRUE(accepting(port));

    // The other machine: only the net backend, pointed at loopback.
    QTemporaryDir client;
    testutil::writeFile(client.filePath("dll.conf"), "net\n");
    testutil::writeFile(client.filePath("net.conf"), "127.0.0.1\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SANE_CONFIG_DIR", client.path());
    env.remove("LD_LIBRARY_PATH");
    testutil::ProcResult r = scanimage({"-L"}, env);
    EXPECT_NE(r.out.indexOf(("`net:127.0.0.1:" + saneName(bus) + "'").toUtf8()), -1) << r.out.constData() << r.err.constData();
    const std::string out = config + "/net.pnm";
    r = scanimage({"-d", "net:127.0.0.1:" + saneName(bus), "--mode", "Color", "--resolution", "150", "--format=pnm",
                   "-o", QString::fromStdString(out)},
                  env);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    const Picture got = readPnm(out);
    const Picture page = decodeJpeg(setup.colourPicture, false);
    EXPECT_EQ(got.width, page.width);
    EXPECT_TRUE(got.pixels == page.pixels) << "the page differs";

    // Ctrl-C while the printer scans: the client ends at once and saned's
    // child for it goes too. (An area inside the glass: the frame is known
    // before the page, so the client waits in sane_read, where a cancel
    // reaches saned.)
    writeConfig(config, "scan-wait-gray 60\n");
    QProcess front;
    front.setProcessEnvironment(env);
    front.start(SCANIMAGE, {"-d", "net:127.0.0.1:" + saneName(bus), "--mode", "Gray", "-x", "30", "-y", "40",
                            "--format=pnm", "-o", QString::fromStdString(config + "/cancelled.pnm")});
    ASSERT_TRUE(front.waitForStarted());
    std::ifstream log(sanedLog);
    ASSERT_TRUE(waitForText(
        [&] {
            std::string more;
            log.clear();
            std::getline(log, more, '\0');
            return more;
        },
        "waiting 60.0 s for the printer"))
        << readText(sanedLog);
    const std::vector<pid_t> children = childrenOf(pid_t(saned.processId()));
    ASSERT_EQ(children.size(), 1u) << "saned's child for the connection";
    const auto sent = std::chrono::steady_clock::now();
    kill(pid_t(front.processId()), SIGINT);
    ASSERT_TRUE(front.waitForFinished(2000)) << "scanimage did not end within 2 s";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count(),
              2000);
    EXPECT_NE(front.exitCode(), 0);
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running(children[0]) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(children[0])) << "saned's child is still there";

    usbmtp::stopProcess(pid_t(saned.processId()));
    saned.waitForFinished(2000);
    EXPECT_TRUE(entries(scratch).empty());
}

} // namespace
