// pelorin-escl, the driverless network scanner service, as a child process
// on the emulated USB printer-scanner behind the SANE backend: the real
// client (Debian's sane-airscan through scanimage), HTTP requests of every
// kind, hostile ones included, and the jobs' life on the printer.
#include "config.h"
#include "devicelock.h"
#include "escltest.h"
#include "sanetest.h"
#include "testutil.h"
#include "usbmtp.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <jpeglib.h>

namespace {

using namespace escltest;
using namespace sanetest;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

usbmtp::DeviceSetup demoPrinter()
{
    usbmtp::DeviceSetup setup;
    setup.colourPicture = demoPage(true);
    setup.greyPicture = demoPage(false);
    setup.scanDelayMs = 100;
    return setup;
}

// The demo pages: 420 x 594 pixels, no density: they cover the glass.
const int kPageWidth = 420;
const int kPageHeight = 594;
// The glass of the backend's default configuration: A4.
const double kGlassWidthMm = 210;
const double kGlassHeightMm = 297;

// A length on the glass in pixels, rounded as the backend does.
int pixels(double mm, int dpi)
{
    return int(std::lround(mm * dpi / 25.4));
}

// A demo page whose file gives a density: the same bytes but for the JFIF
// header's, so it keeps a physical size of its own (420 / dpi inches wide)
// and, asked for that resolution, the backend hands on the file's pixels.
std::string pageWithDensity(const std::string &dir, bool colour, int dpi)
{
    std::string bytes = readText(demoPage(colour));
    // SOI, then APP0 "JFIF": units at 13, X and Y density at 14 and 16.
    EXPECT_EQ(bytes.compare(6, 5, std::string("JFIF\0", 5)), 0) << "the demo page has no JFIF header";
    bytes[13] = 1; // dots per inch
    bytes[14] = bytes[16] = char(dpi >> 8);
    bytes[15] = bytes[17] = char(dpi & 0xFF);
    const std::string path = dir + (colour ? "/colour-" : "/grey-") + std::to_string(dpi) + ".jpg";
    spit(path, bytes);
    return path;
}

usbmtp::DeviceSetup printerWithDensity(const std::string &dir, int dpi)
{
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = pageWithDensity(dir, true, dpi);
    setup.greyPicture = pageWithDensity(dir, false, dpi);
    return setup;
}

// What the backend delivers of a page at its own density, scanned at that
// density: the whole glass, the page in its top left corner, white beyond.
Picture onGlass(const Picture &page, int dpi)
{
    Picture glass;
    glass.width = pixels(kGlassWidthMm, dpi);
    glass.height = pixels(kGlassHeightMm, dpi);
    glass.channels = page.channels;
    glass.pixels.assign(size_t(glass.width) * glass.height * glass.channels, 0xFF);
    const size_t row = size_t(std::min(page.width, glass.width)) * page.channels;
    for (int y = 0; y < std::min(page.height, glass.height); ++y)
        std::copy_n(page.pixels.data() + size_t(y) * page.width * page.channels, row,
                    glass.pixels.data() + size_t(y) * glass.width * glass.channels);
    return glass;
}

// A picture a test can read: PNG and PNM through ImageMagick's convert.
Picture readImage(const std::string &path, bool gray)
{
    const std::string pnm = path + (gray ? ".pgm" : ".ppm");
    const testutil::ProcResult r = testutil::run("convert", {QString::fromStdString(path), QString::fromStdString(pnm)});
    if (r.exitCode != 0)
        return Picture();
    return readPnm(pnm);
}

// Largest difference of two pictures of the same size, -1 when they differ in size.
int maxDifference(const Picture &a, const std::vector<unsigned char> &b)
{
    if (a.pixels.size() != b.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < b.size(); ++i)
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b[i])));
    return worst;
}

double meanDifference(const Picture &a, const std::vector<unsigned char> &b)
{
    if (a.pixels.size() != b.size() || b.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < b.size(); ++i)
        sum += std::abs(int(a.pixels[i]) - int(b[i]));
    return sum / double(b.size());
}

class EsclTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString();
    }

    // Plugs in the printer and starts the daemon on it.
    void startDaemon(const std::string &pelorinConf = std::string(), const std::string &esclConf = std::string(),
                     const usbmtp::DeviceSetup &setup = demoPrinter())
    {
        device = bus.addDevice(setup);
        const std::string d = dir + "/daemon";
        mkdir(d.c_str(), 0700);
        daemon.reset(new Daemon(d, bus, pelorinConf, esclConf));
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }

    void TearDown() override
    {
        if (!daemon)
            return;
        // Whatever happened, the daemon is still there and ends cleanly,
        // taking its folder of pages with it.
        EXPECT_TRUE(daemon->running()) << daemon->log();
        EXPECT_EQ(daemon->stop(), 0) << daemon->log();
        EXPECT_EQ(daemon->files(), std::vector<std::string>()) << "files left behind";
        EXPECT_EQ(entries(daemon->scratch()), std::vector<std::string>()) << "the page folder stayed";
    }

    // The device's own page, decoded here.
    Picture devicePage(bool colour) const { return decodeJpeg(demoPage(colour), !colour); }

    // Waits until the job reaches one of the states; its ScannerStatus text.
    std::string waitForJob(const std::string &id, const std::vector<std::string> &states, double seconds = 30)
    {
        const auto start = Clock::now();
        std::string status;
        while (since(start) < seconds) {
            status = daemon->get("/eSCL/ScannerStatus").body;
            const size_t at = status.find(id);
            if (at != std::string::npos) {
                const std::string state = element(status.substr(at), "JobState");
                if (std::find(states.begin(), states.end(), state) != states.end())
                    return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << id << " did not reach the state: " << status;
        return status;
    }

    QTemporaryDir tmp;
    std::string dir;
    usbmtp::Bus bus;
    int device = -1;
    std::unique_ptr<Daemon> daemon;
};

// ---------------------------------------------------------------------------
// The real client: sane-airscan through scanimage, on a SANE configuration of
// its own that knows only the airscan backend and only this daemon.
// Debian's sane-airscan through scanimage on the device at url, configured
// in a folder of its own below dir.
testutil::ProcResult airscan(const std::string &dir, const std::string &url, const QStringList &options,
                             const std::string &out, int timeoutMs = 60000)
{
    const std::string client = dir + "/client";
    mkdir(client.c_str(), 0700);
    spit(client + "/dll.conf", "airscan\n");
    spit(client + "/airscan.conf", "[devices]\n\"Pelorin test\" = " + url + ", eSCL\n[options]\ndiscovery = disable\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SANE_CONFIG_DIR", QString::fromStdString(client));
    env.remove("LD_LIBRARY_PATH");
    env.remove("SANE_DEBUG_AIRSCAN");
    std::remove(out.c_str());
    return testutil::run(SCANIMAGE,
                         QStringList{"-d", "airscan:e0:Pelorin test", "--format=pnm", "-o", QString::fromStdString(out)} +
                             options,
                         env, QByteArray(), timeoutMs);
}

class AirscanClient : public EsclTest
{
protected:
    testutil::ProcResult scanimage(const QStringList &options, const std::string &out, int timeoutMs = 60000)
    {
        return airscan(dir, "http://" + daemon->host() + "/eSCL", options, out, timeoutMs);
    }
};

TEST_F(AirscanClient, ListsAndScansTheDevicesPageInEachMode)
{
    // Pages that say they are 100 dpi, scanned at 100 dpi: the pixels are
    // the files' own, on the glass.
    const int dpi = 100;
    startDaemon("", "", printerWithDensity(dir, dpi));
    struct Row
    {
        QStringList options;
        bool colour;
        int left, top, width, height; // pixels at 100 dpi; width 0: no area given, the whole glass
    };
    const auto mm = [dpi](int px) { return QString::number(px * 25.4 / dpi, 'f', 4); };
    const Row rows[] = {
        {{"--mode", "Gray"}, false, 0, 0, 0, 0},
        {{"--mode", "Color"}, true, 0, 0, 0, 0},
        {{"--mode", "Color"}, true, 60, 120, 240, 300},  // an area on the page
        {{"--mode", "Gray"}, false, 380, 550, 120, 100}, // across the page's corner onto the empty glass
    };
    for (const Row &row : rows) {
        QStringList options = row.options;
        options << "--resolution" << QString::number(dpi);
        if (row.width > 0)
            options << "-l" << mm(row.left) << "-t" << mm(row.top) << "-x" << mm(row.width) << "-y" << mm(row.height);
        SCOPED_TRACE(options.join(' ').toStdString());
        const std::string out = dir + "/page.pnm";
        const testutil::ProcResult r = scanimage(options, out);
        ASSERT_TRUE(r.finished) << r.err.constData() << daemon->log();
        ASSERT_EQ(r.exitCode, 0) << r.err.constData() << daemon->log();
        const Picture got = readPnm(out);
        const Picture page = devicePage(row.colour);
        ASSERT_EQ(page.width, kPageWidth);
        const Picture glass = onGlass(page, dpi);
        const int width = row.width > 0 ? row.width : glass.width;
        const int height = row.width > 0 ? row.height : glass.height;
        EXPECT_EQ(got.channels, row.colour ? 3 : 1);
        EXPECT_EQ(got.width, width);
        EXPECT_EQ(got.height, height);
        // sane-airscan takes PNG when offered: the pixels are the backend's own.
        EXPECT_EQ(maxDifference(got, cut(glass, row.left, row.top, width, height)), 0);
    }
    // One line per job, with what a person reading the log wants to know.
    const std::string log = daemon->log();
    EXPECT_EQ(countLines(log, "client 127.0.0.1 mode Grayscale8 format image/png 100 dpi outcome completed time"), 2)
        << log;
    EXPECT_EQ(countLines(log, "client 127.0.0.1 mode RGB24 format image/png 100 dpi outcome completed time"), 2)
        << log;
}

// eSCL over TLS on a port of its own, with a certificate the service made
// at its first start, kept for the next; curl and sane-airscan take it as
// phones do, self-signed.
TEST_F(AirscanClient, ScansOverHttpsWithACertificateOfItsOwn)
{
    const int tlsPort = freePort();
    startDaemon("", "tls-port " + std::to_string(tlsPort) + "\n", printerWithDensity(dir, 100));
    const std::string https = "https://127.0.0.1:" + std::to_string(tlsPort);
    const auto start = Clock::now();
    while (since(start) < 10 && countLines(daemon->log(), "serving eSCL over HTTPS on") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countLines(daemon->log(), "serving eSCL over HTTPS on 127.0.0.1:" + std::to_string(tlsPort)), 1)
        << daemon->log();
    const auto curl = [&](const QStringList &args) {
        return testutil::run("curl", QStringList{"-sS", "-k", "-D", "-", "--max-time", "30"} + args);
    };
    const testutil::ProcResult caps = curl({QString::fromStdString(https + "/eSCL/ScannerCapabilities")});
    ASSERT_EQ(caps.exitCode, 0) << caps.err.constData();
    EXPECT_TRUE(caps.out.startsWith("HTTP/1.1 200")) << caps.out.constData();
    EXPECT_TRUE(caps.out.contains(("<scan:AdminURI>" + https + "/<").c_str())) << caps.out.constData();
    // Plain HTTP is still there, and says http.
    EXPECT_NE(daemon->get("/eSCL/ScannerCapabilities").body.find("<scan:AdminURI>http://"), std::string::npos);
    const std::string state = daemon->configPath().substr(0, daemon->configPath().rfind('/')) + "/state";
    for (const char *name : {"/tls-certificate.pem", "/tls-key.pem"}) {
        struct stat st;
        ASSERT_EQ(stat((state + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    const std::string certificate = readText(state + "/tls-certificate.pem");
    EXPECT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);

    // A job made over TLS is followed over TLS.
    const std::string ticket = scanSettings("Grayscale8", "image/png");
    const testutil::ProcResult created =
        curl({"-H", "Content-Type: text/xml", "--data-binary", QString::fromStdString(ticket),
              QString::fromStdString(https + "/eSCL/ScanJobs")});
    EXPECT_TRUE(created.out.startsWith("HTTP/1.1 201")) << created.out.constData();
    EXPECT_TRUE(created.out.contains(("Location: " + https + "/eSCL/ScanJobs/").c_str())) << created.out.constData();
    const std::string job = element(daemon->get("/eSCL/ScannerStatus").body, "JobUri");
    const testutil::ProcResult page = curl({"-o", QString::fromStdString(dir + "/page.png"),
                                            QString::fromStdString(https + job + "/NextDocument")});
    EXPECT_TRUE(page.out.startsWith("HTTP/1.1 200")) << page.out.constData() << page.err.constData();
    EXPECT_EQ(maxDifference(readImage(dir + "/page.png", true), cut(onGlass(devicePage(false), 100), 0, 0, 140, 198)),
              0);

    // sane-airscan over https://, the whole glass.
    const std::string out = dir + "/page.pnm";
    const testutil::ProcResult r = airscan(dir, https + "/eSCL", {"--mode", "Gray", "--resolution", "100"}, out);
    ASSERT_TRUE(r.finished) << r.err.constData() << daemon->log();
    ASSERT_EQ(r.exitCode, 0) << r.err.constData() << daemon->log();
    EXPECT_EQ(maxDifference(readPnm(out), onGlass(devicePage(false), 100).pixels), 0);

    // What TLS adds to a page: A4 at 300 dpi in colour, once ready, fetched
    // over each.
    for (const std::string &base : {"http://" + daemon->host(), https}) {
        const testutil::ProcResult made =
            curl({"-H", "Content-Type: text/xml", "--data-binary",
                  QString::fromStdString(scanSettings("RGB24", "image/png", 300, 2480, 3508)),
                  QString::fromStdString(base + "/eSCL/ScanJobs")});
        ASSERT_TRUE(made.out.startsWith("HTTP/1.1 201")) << made.out.constData();
        const std::string id = element(daemon->get("/eSCL/ScannerStatus").body, "JobUuid");
        waitForJob(id, {"Completed"});
        const testutil::ProcResult fetched =
            testutil::run("curl", {"-sS", "-k", "-o", QString::fromStdString(dir + "/a4.png"), "-w", "%{time_total}",
                                   QString::fromStdString(base + "/eSCL/ScanJobs/" + id + "/NextDocument")});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.err.constData();
        std::printf("A4 colour page (%lld bytes) over %s: %s s\n", (long long)QFileInfo(QString::fromStdString(dir + "/a4.png")).size(),
                    base.substr(0, base.find(':')).c_str(), fetched.out.constData());
        RecordProperty("page_seconds_" + base.substr(0, base.find(':')), fetched.out.toStdString());
    }

    // The next start keeps the certificate clients may have pinned.
    EXPECT_EQ(daemon->stop(), 0);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    EXPECT_EQ(readText(state + "/tls-certificate.pem"), certificate);
}

// With the printer's own waits (about 40 s a page): neither the client nor
// the daemon may give up while the page is on its way. The whole glass at
// the printer's full 300 dpi, as a phone asks for a document.
TEST_F(AirscanClient, WaitsOutThePrintersRealTiming)
{
    startDaemon("upload-pause 5\nscan-wait-gray 24\nscan-wait-color 48\nfetch-tries 6\nfetch-pause 3\n"
                "release-pause 6\n", "", printerWithDensity(dir, 300));
    const auto start = Clock::now();
    const std::string out = dir + "/page.pnm";
    const testutil::ProcResult r = scanimage({"--mode", "Gray", "--resolution", "300"}, out, 150000);
    const double took = since(start);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.constData() << daemon->log();
    const Picture got = readPnm(out);
    const Picture glass = onGlass(devicePage(false), 300);
    EXPECT_EQ(got.width, 2480);
    EXPECT_EQ(got.height, 3508);
    EXPECT_EQ(maxDifference(got, glass.pixels), 0);
    // The waits really were the printer's.
    EXPECT_GT(took, 29.0);
    RecordProperty("seconds", std::to_string(took));
    std::printf("page through sane-airscan after %.1f s\n", took);
}

// ---------------------------------------------------------------------------
// The clients people carry, replayed as their own code and trackers describe
// them (docs/escl.md, "Clients as they are"): each scans a grey and a colour
// page with the printer's real waits and the clients' real timeouts, both
// cut to a fifth, so that every page takes longer than the client waits for
// any one answer.
const double kClientTimeScale = 0.2;

struct ClientModel
{
    const char *name;
    double timeout;     // s: an answer not come by then fails the scan
    double pause;       // s between tries after a 503
    int tries;          // tries after a 503 before giving up (0: no limit)
    bool pollsStatus;   // after a 503, waits for ImagesToTransfer in ScannerStatus
    bool bareTicket;    // ScanSettings with a mode and DocumentFormatExt alone
    int dpi;            // what the client asks for (a bare ticket asks nothing: 300)
    double pace;        // the printer's waits times this: a grey page longer than the timeout
};

class EsclClients : public EsclTest, public ::testing::WithParamInterface<ClientModel>
{
protected:
    // One scan as the client makes it; the page's bytes, or a failure.
    std::string scan(const ClientModel &c, bool colour, std::string &failure)
    {
        const int timeoutMs = int(c.timeout * kClientTimeScale * 1000);
        const auto ask = [&](const std::string &raw) {
            const Reply r = exchange(daemon->port(), raw, timeoutMs);
            if (r.status == 0)
                failure = "no answer within the client's timeout to " + raw.substr(0, raw.find('\r'));
            return r;
        };
        const std::string host = daemon->host();
        if (ask(request("GET", "/eSCL/ScannerCapabilities", host)).status != 200 ||
            ask(request("GET", "/eSCL/ScannerStatus", host)).status != 200)
            return failure.empty() ? (failure = "capabilities or status refused", "") : "";
        const char *mode = colour ? "RGB24" : "Grayscale8";
        const std::string ticket =
            c.bareTicket ? std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings "
                                       "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                                       "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>"
                                       "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>") +
                             mode + "</scan:ColorMode><scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>"
                                    "</scan:ScanSettings>"
                         : scanSettings(mode, "image/png", c.dpi, 2480, 3508);
        const Reply created = ask(request("POST", "/eSCL/ScanJobs", host, ticket, "text/xml"));
        if (created.status != 201)
            return failure.empty() ? (failure = "POST answered " + std::to_string(created.status), "") : "";
        const std::string job = jobPath(created);
        const std::string id = job.substr(job.rfind('/') + 1);
        for (int tries = 0;;) {
            const Reply r = ask(request("GET", job + "/NextDocument", host));
            if (r.status == 200 && r.complete) {
                if (ask(request("GET", job + "/NextDocument", host)).status != 404)
                    failure = "a second page";
                ask(request("DELETE", job, host));
                return r.body;
            }
            if (r.status != 503)
                return failure.empty() ? (failure = "NextDocument answered " + std::to_string(r.status), "") : "";
            EXPECT_EQ(r.headers.count("retry-after"), 1u);
            if (c.pollsStatus) {
                // JobInfo until the page waits for its transfer, then the page.
                for (;; ++tries) {
                    if (c.tries && tries >= c.tries)
                        return failure = "ImagesToTransfer never came", "";
                    std::this_thread::sleep_for(std::chrono::duration<double>(c.pause * kClientTimeScale));
                    const std::string status = ask(request("GET", "/eSCL/ScannerStatus", host)).body;
                    const size_t at = status.find(id);
                    if (at != std::string::npos && element(status.substr(at), "ImagesToTransfer") == "1")
                        break;
                }
            } else {
                if (c.tries && ++tries > c.tries)
                    return failure = "too many 503s", "";
                std::this_thread::sleep_for(std::chrono::duration<double>(c.pause * kClientTimeScale));
            }
        }
    }
};

TEST_P(EsclClients, FinishesAGreyAndAColourScanLongerThanItsTimeout)
{
    const ClientModel c = GetParam();
    // The printer's real waits (about 38 s grey, 63 s colour; slower for a
    // client that waits longer than that) and the service's default hold
    // before a 503, cut like the client's times.
    const auto scaled = [](double seconds) { return std::to_string(seconds * kClientTimeScale); };
    const auto paced = [&](double seconds) { return scaled(seconds * c.pace); };
    startDaemon("upload-pause " + paced(5) + "\nscan-wait-gray " + paced(24) + "\nscan-wait-color " + paced(48) +
                    "\nfetch-tries 6\nfetch-pause " + paced(3) + "\nrelease-pause " + paced(6) + "\n",
                "page-wait " + scaled(escl::Config().pageWaitSeconds) + "\n", printerWithDensity(dir, c.dpi));
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        const auto start = Clock::now();
        std::string failure;
        const std::string page = scan(c, colour, failure);
        const double took = since(start);
        ASSERT_EQ(failure, "") << daemon->log();
        EXPECT_GT(took, c.timeout * kClientTimeScale) << "the page came sooner than the client's timeout";
        const std::string file = dir + "/page.png";
        spit(file, page);
        const Picture got = readImage(file, !colour);
        EXPECT_EQ(maxDifference(got, onGlass(devicePage(colour), c.dpi).pixels), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AsTheyAre, EsclClients,
    ::testing::Values(
        // ScanJobForegroundService.kt; ScanBridge #195.
        ClientModel{"ScanBridge", 25, 1, 60, true, false, 100, 1},
        // EsclClient.cs: 120 s for NextDocument, a 503 retried every 2 s;
        // a printer more than three times slower than this one.
        ClientModel{"NAPS2", 120, 2, 0, false, false, 100, 3.3},
        // AirSane #38's access log: a 503 retried about twice a second; its
        // timeout is not known, taken as sane-airscan's POST's 30 s.
        ClientModel{"AppleAirScan", 30, 0.5, 0, false, false, 100, 1},
        // A ticket without resolution, region or intent (Mopria, AirSane
        // #114; Windows reads DocumentFormatExt alone, AirSane PR #135).
        ClientModel{"WindowsAndMopria", 30, 1, 0, false, true, 300, 1}),
    [](const ::testing::TestParamInfo<ClientModel> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests one at a time; every answer a proper status, no CORS header, and
// the daemon goes on.
class EsclHttp : public EsclTest
{
};

TEST_F(EsclHttp, AnswersEveryRequestWithAProperStatus)
{
    startDaemon();
    const std::string host = daemon->host();
    const std::string caps = "/eSCL/ScannerCapabilities";
    const std::string good = scanSettings("Grayscale8", "image/jpeg");
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
        "<scan:ColorMode>&d;</scan:ColorMode></scan:ScanSettings>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
        "<scan:ColorMode>&x;</scan:ColorMode></scan:ScanSettings>";
    std::string chunked = "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 20; ++i)
        chunked += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    // One resolution across and another down: the backend has one for both.
    std::string uneven = scanSettings("RGB24", "image/jpeg", 100);
    uneven.replace(uneven.find("<scan:YResolution>100<"), 22, "<scan:YResolution>150<");
    const std::string unknownJob = "/eSCL/ScanJobs/00000000-0000-0000-0000-000000000000";
    const std::string adminUri = "<scan:AdminURI>http://" + host + "/<";
    const std::string iconUri = "<scan:IconURI>http://" + host + "/icon-128.png<";
    struct Row
    {
        const char *name;
        std::string raw;
        int status;
        const char *inBody; // nullptr: not looked at
    };
    const Row rows[] = {
        {"capabilities", request("GET", caps, host), 200, "<scan:MaxWidth>2480</scan:MaxWidth>"},
        {"capabilities name the glass height", request("GET", caps, host), 200, "<scan:MaxHeight>3508</scan:MaxHeight>"},
        {"HEAD where GET is served", request("HEAD", caps, host), 200, nullptr},
        {"HEAD of the status", request("HEAD", "/eSCL/ScannerStatus", host), 200, nullptr},
        {"two Host headers", "GET " + caps + " HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\n"
                             "Connection: close\r\n\r\n", 400, nullptr},
        {"two Host headers, both this machine", "GET " + caps + " HTTP/1.1\r\nHost: " + host + "\r\nhost: localhost\r\n"
                                                "Connection: close\r\n\r\n", 400, nullptr},
        {"capabilities name the resolution", request("GET", caps, host), 200, "<scan:XResolution>300</scan:XResolution>"},
        {"capabilities name the finest resolution", request("GET", caps, host), 200,
         "<scan:MaxOpticalXResolution>300</scan:MaxOpticalXResolution>"},
        {"capabilities offer PDF", request("GET", caps, host), 200, "<scan:DocumentFormatExt>application/pdf<"},
        {"status", request("GET", "/eSCL/ScannerStatus", host), 200, "<pwg:State>Idle</pwg:State>"},
        {"host localhost", request("GET", caps, "localhost"), 200, nullptr},
        {"host localhost with port", request("GET", caps, "localhost:" + std::to_string(daemon->port())), 200, nullptr},
        {"host [::1]", request("GET", caps, "[::1]:" + std::to_string(daemon->port())), 200, nullptr},
        {"host upper case", request("GET", caps, "LOCALHOST"), 200, nullptr},
        {"wrong host", request("GET", caps, "evil.example"), 421, nullptr},
        {"wrong host with port", request("GET", caps, "evil.example:" + std::to_string(daemon->port())), 421, nullptr},
        {"host with a path in it", request("GET", caps, "localhost/x"), 421, nullptr},
        {"rebinding to a foreign address", request("GET", caps, "203.0.113.9"), 421, nullptr},
        {"no host (HTTP/1.0)", "GET " + caps + " HTTP/1.0\r\n\r\n", 400, nullptr},
        {"unknown path", request("GET", "/eSCL/Nothing", host), 404, nullptr},
        {"outside the base", request("GET", "/etc/passwd", host), 404, nullptr},
        {"dot segments", request("GET", "/eSCL/../eSCL/ScannerStatus", host), 404, nullptr},
        {"wrong method", request("PUT", caps, host, "x", "text/xml"), 405, nullptr},
        {"POST to status", request("POST", "/eSCL/ScannerStatus", host, good, "text/xml"), 405, nullptr},
        {"GET ScanJobs", request("GET", "/eSCL/ScanJobs", host), 405, nullptr},
        {"bad encoding", request("POST", "/eSCL/ScanJobs", host,
                                 "<?xml version=\"1.0\" encoding=\"UCS-4\"?><ScanSettings>\xff\xff\xff\x7f\x1b[31m</ScanSettings>",
                                 "text/xml"), 400, nullptr},
        {"malformed XML", request("POST", "/eSCL/ScanJobs", host, "<scan:ScanSettings><a></b>", "text/xml"), 400, nullptr},
        {"empty body", request("POST", "/eSCL/ScanJobs", host, "", "text/xml"), 400, nullptr},
        {"other document", request("POST", "/eSCL/ScanJobs", host, "<html/>", "application/xml"), 400, nullptr},
        {"entity expansion", request("POST", "/eSCL/ScanJobs", host, laughs, "text/xml"), 400, nullptr},
        {"external entity", request("POST", "/eSCL/ScanJobs", host, external, "text/xml"), 400, nullptr},
        {"bad number", request("POST", "/eSCL/ScanJobs", host,
                               scanSettings("RGB24", "image/jpeg", 300, -5), "text/xml"), 400, nullptr},
        {"not XML", request("POST", "/eSCL/ScanJobs", host, good, "application/json"), 415, nullptr},
        {"no content type", request("POST", "/eSCL/ScanJobs", host, good), 415, nullptr},
        {"form post", request("POST", "/eSCL/ScanJobs", host, "a=b", "application/x-www-form-urlencoded"), 415, nullptr},
        {"oversized body", request("POST", "/eSCL/ScanJobs", host, std::string(70000, ' ') + good, "text/xml"), 413,
         nullptr},
        {"oversized length only", "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + host +
                                      "\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n", 413, nullptr},
        {"oversized chunked body", chunked, 413, nullptr},
        {"black and white", request("POST", "/eSCL/ScanJobs", host,
                                    scanSettings("BlackAndWhite1", "image/jpeg"), "text/xml"), 409, nullptr},
        {"different X and Y resolutions", request("POST", "/eSCL/ScanJobs", host, uneven, "text/xml"), 409, nullptr},
        {"format not offered", request("POST", "/eSCL/ScanJobs", host,
                                       scanSettings("RGB24", "image/tiff"), "text/xml"), 409, nullptr},
        {"region beyond the glass", request("POST", "/eSCL/ScanJobs", host,
                                            scanSettings("RGB24", "image/jpeg", 300, 10, 10, 9000, 0), "text/xml"), 409,
         nullptr},
        {"feeder", request("POST", "/eSCL/ScanJobs", host,
                           "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
                           "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><pwg:InputSource>Feeder"
                           "</pwg:InputSource></scan:ScanSettings>", "text/xml"), 409, nullptr},
        {"ScanSettings of another vocabulary", request("POST", "/eSCL/ScanJobs", host,
                                                       "<s:ScanSettings xmlns:s=\"urn:example:other\"><s:ColorMode>RGB24"
                                                       "</s:ColorMode></s:ScanSettings>", "text/xml"), 400, nullptr},
        {"region below the smallest offered", request("POST", "/eSCL/ScanJobs", host,
                                                      scanSettings("RGB24", "image/jpeg", 300, 15, 3508), "text/xml"),
         409, nullptr},
        {"two Content-Length headers that differ",
         "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: text/xml\r\nContent-Length: " +
             std::to_string(good.size()) + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + good,
         400, nullptr},
        {"capabilities name the glass as the physical size", request("GET", caps, host), 200,
         "<scan:MaxPhysicalHeight>3508</scan:MaxPhysicalHeight>"},
        {"unknown job page", request("GET", unknownJob + "/NextDocument", host), 404, nullptr},
        {"unknown job info", request("GET", unknownJob + "/ScanImageInfo", host), 404, nullptr},
        {"unknown job delete", request("DELETE", unknownJob, host), 404, nullptr},
        {"HEAD of an unknown job's page", request("HEAD", unknownJob + "/NextDocument", host), 404, nullptr},
        {"CORS preflight", request("OPTIONS", caps, host, "", "",
                                   "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"), 405, nullptr},
        {"no HTTP request line", "HELLO THERE\r\n\r\n", 400, nullptr},
        // The page for browsers at "/", under the same rules.
        {"the page", request("GET", "/", host), 200, "<noscript>"},
        {"HEAD of the page", request("HEAD", "/", host), 200, nullptr},
        {"the page by another name", request("GET", "/", "evil.example"), 421, nullptr},
        {"the page's script", request("GET", "/app.js", host), 200, "X-Pelorin-Token"},
        {"the icon", request("GET", "/icon-128.png", host), 200, "PNG"},
        {"capabilities name the page", request("GET", caps, host), 200, adminUri.c_str()},
        {"capabilities name the icon", request("GET", caps, host), 200,
         iconUri.c_str()},
        {"the page's state without its cookie", request("GET", "/api/state", host), 403, nullptr},
        {"a scan from the page without its cookie", request("POST", "/api/scan", host, "{}", "application/json",
                                                            "Origin: http://" + host + "\r\n"), 403, nullptr},
        {"a scan from the page as a form", request("POST", "/api/scan", host, "a=b", "application/x-www-form-urlencoded"),
         415, nullptr},
        {"the page written to", request("PUT", "/", host, "x", "text/html"), 405, nullptr},
        {"the page as another site's image", request("GET", "/", host, "", "",
                                                     "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"),
         403, nullptr},
        {"the page through a link of another site", request("GET", "/", host, "", "",
                                                            "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"),
         200, "http-equiv=\"refresh\""},
        {"the page's address typed", request("GET", "/", host, "", "",
                                             "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"),
         200, "<noscript>"},
        {"header without colon", "GET " + caps + " HTTP/1.1\r\nHost: " + host + "\r\nnonsense\r\n\r\n", 400, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Reply r = exchange(daemon->port(), row.raw, 30000);
        EXPECT_EQ(r.status, row.status) << r.body;
        // Only the browser's own way to the page makes a session.
        if (row.raw.compare(0, 6, "GET / ") == 0) {
            EXPECT_EQ(r.headers.count("set-cookie") > 0, r.body.find("<noscript>") != std::string::npos);
        }
        if (row.raw.compare(0, 5, "HEAD ") == 0) {
            EXPECT_EQ(r.body, "");
        }
        if (row.inBody) {
            EXPECT_NE(r.body.find(row.inBody), std::string::npos) << r.body;
        }
        for (const auto &h : r.headers)
            EXPECT_NE(h.first.compare(0, 12, "access-contr"), 0) << "a CORS header: " << h.first;
        EXPECT_TRUE(daemon->running()) << daemon->log();
    }
    // The page runs nothing but its own files and keeps its cookie from scripts.
    Reply page = exchange(daemon->port(), request("GET", "/", host));
    EXPECT_NE(page.headers["content-security-policy"].find("script-src 'self';"), std::string::npos) << page.headers["content-security-policy"];
    EXPECT_EQ(page.headers["content-security-policy"].find("unsafe"), std::string::npos);
    EXPECT_NE(page.headers["set-cookie"].find("; HttpOnly; SameSite=Strict"), std::string::npos) << page.headers["set-cookie"];
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_EQ(page.body.find("style="), std::string::npos);
    // The resolutions offered are the backend's, all of them and no more.
    std::string offered, rest = exchange(daemon->port(), request("GET", caps, host)).body;
    for (size_t at; (at = rest.find("<scan:DiscreteResolution>")) != std::string::npos;) {
        rest = rest.substr(at + 25);
        offered += element(rest, "XResolution") + "x" + element(rest, "YResolution") + " ";
    }
    EXPECT_EQ(offered, "75x75 100x100 150x150 200x200 300x300 ");
    // The page's refusals are told once a minute for each kind: a hostile
    // page in a browser cannot flood the log.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(daemon->port(), request("GET", "/api/state", host)).status, 403);
    // Refusals reach the log escaped: nothing a client sends can forge a line.
    exchange(daemon->port(), request("GET", "/eSCL/x\x1b[31m\"", "localhost"));
    const Reply wrongHost = exchange(daemon->port(), request("GET", caps, "a\nb"));
    EXPECT_EQ(wrongHost.status / 100, 4);
    const std::string log = daemon->log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // The XML library's own messages stay out of the log.
    EXPECT_EQ(countLines(log, "error"), 0) << log;
    EXPECT_EQ(countLines(log, "refused GET /eSCL/ScannerCapabilities from 127.0.0.1: 421"), 4) << log;
    EXPECT_EQ(countLines(log, "refused GET /api/state from 127.0.0.1: 403 (session)"), 1) << log;
    // Nothing was scanned.
    EXPECT_EQ(countLines(log, "outcome"), 0) << log;
}

// ---------------------------------------------------------------------------
// Jobs on the printer.
class EsclJobs : public EsclTest
{
};

TEST_F(EsclJobs, GivesThePageInEachFormatOnceThenNotFound)
{
    struct Row
    {
        const char *mode;
        const char *format;
        int asked;   // the client's resolution
        int dpi;     // the offered one nearest to it
        int density; // of the device's pages; 0: none, the page covers the glass
        int left, top, width, height; // pixels at dpi; width 0: the whole glass
    };
    // Pages at their own density are the file's pixels on the glass; any
    // other page is scaled by the backend, and is compared where each pixel
    // lies on the glass.
    const Row rows[] = {
        {"Grayscale8", "image/png", 100, 100, 100, 0, 0, 0, 0},
        {"RGB24", "image/png", 100, 100, 100, 30, 60, 200, 150},
        {"RGB24", "image/png", 100, 100, 100, 380, 550, 120, 100}, // across the page's corner
        {"RGB24", "image/jpeg", 100, 100, 100, 0, 0, 0, 0},
        {"Grayscale8", "image/jpeg", 100, 100, 100, 0, 0, 0, 0},
        {"RGB24", "application/pdf", 100, 100, 100, 0, 0, 0, 0},
        {"Grayscale8", "application/pdf", 100, 100, 100, 0, 0, 300, 450},
        {"RGB24", "image/png", 80, 75, 100, 0, 0, 0, 0},
        {"Grayscale8", "image/png", 75, 75, 0, 0, 0, 0, 0},
        {"RGB24", "image/png", 75, 75, 0, 150, 300, 200, 250},
    };
    int density = -1;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.format + " asked " + std::to_string(row.asked) +
                     " dpi, density " + std::to_string(row.density) + ", area " + std::to_string(row.width));
        if (row.density != density) {
            if (daemon) {
                EXPECT_EQ(daemon->stop(), 0);
                daemon.reset();
                bus.unplug(device);
            }
            startDaemon("", "", row.density ? printerWithDensity(dir, row.density) : demoPrinter());
            density = row.density;
        }
        const bool isColour = std::string(row.mode) == "RGB24";
        const bool whole = row.width == 0;
        const int width = whole ? pixels(kGlassWidthMm, row.dpi) : row.width;
        const int height = whole ? pixels(kGlassHeightMm, row.dpi) : row.height;
        // The region in 1/300 inch.
        const int scale = 300 / row.dpi;
        const std::string settings =
            whole ? scanSettings(row.mode, row.format, row.asked, 2480, 3508)
                  : scanSettings(row.mode, row.format, row.asked, row.width * scale, row.height * scale,
                                 row.left * scale, row.top * scale);
        ASSERT_EQ(300 % row.dpi, 0);
        const Reply created = daemon->post("/eSCL/ScanJobs", settings);
        ASSERT_EQ(created.status, 201) << created.body << daemon->log();
        // An absolute URL, on the name the client used.
        const std::string location = created.headers.at("location");
        EXPECT_EQ(location.compare(0, 7 + daemon->host().size(), "http://" + daemon->host()), 0) << location;
        const std::string job = jobPath(created);
        const std::string id = job.substr(job.rfind('/') + 1);
        ASSERT_FALSE(id.empty());

        const Reply page = daemon->get(job + "/NextDocument");
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_TRUE(page.complete);
        EXPECT_EQ(page.headers.at("content-type"), row.format);
        const std::string file = dir + "/page";
        spit(file, page.body);
        const Picture device = devicePage(isColour);
        const bool ownPixels = row.density == row.dpi;
        const Picture glass = onGlass(device, row.dpi);
        const auto placed = [&](const Picture &got) {
            // The page where it lies on the glass: at its density, or
            // stretched over the glass without one.
            return row.density ? sanetest::meanDifference(got, row.dpi, row.left * 25.4 / row.dpi,
                                                          row.top * 25.4 / row.dpi, onGlass(device, row.density),
                                                          row.density, row.density)
                               : sanetest::meanDifference(got, row.dpi, row.left * 25.4 / row.dpi,
                                                          row.top * 25.4 / row.dpi, device,
                                                          device.width * 25.4 / kGlassWidthMm,
                                                          device.height * 25.4 / kGlassHeightMm);
        };
        if (std::string(row.format) == "image/png") {
            const Picture got = readImage(file, !isColour);
            EXPECT_EQ(got.width, width);
            EXPECT_EQ(got.height, height);
            if (ownPixels)
                EXPECT_EQ(maxDifference(got, cut(glass, row.left, row.top, width, height)), 0);
            else
                EXPECT_LT(placed(got), 6.0) << "the page is not where it belongs on the glass";
        } else if (std::string(row.format) == "image/jpeg") {
            const Picture got = decodeJpeg(file, !isColour);
            EXPECT_EQ(got.width, width);
            EXPECT_EQ(got.height, height);
            ASSERT_TRUE(ownPixels);
            EXPECT_LT(meanDifference(got, cut(glass, row.left, row.top, width, height)), 3.0);
        } else {
            // The page is the scanned area's true size: the pixels at their
            // resolution, in points; the whole glass is A4.
            const testutil::ProcResult info = testutil::run("pdfinfo", {QString::fromStdString(file)});
            ASSERT_EQ(info.exitCode, 0) << info.err.constData();
            const std::string text = info.out.toStdString();
            double w = 0, h = 0;
            const size_t at = text.find("Page size:");
            ASSERT_NE(at, std::string::npos) << text;
            ASSERT_EQ(std::sscanf(text.c_str() + at, "Page size: %lf x %lf pts", &w, &h), 2) << text;
            EXPECT_NEAR(w, width * 72.0 / row.dpi, 0.01) << text;
            EXPECT_NEAR(h, height * 72.0 / row.dpi, 0.01) << text;
            if (whole) {
                EXPECT_NEAR(w * 25.4 / 72, kGlassWidthMm, 1.0) << text;
                EXPECT_NEAR(h * 25.4 / 72, kGlassHeightMm, 1.0) << text;
            }
            EXPECT_NE(text.find("Pages:           1\n"), std::string::npos) << text;
            // The JPEG is in the file as it is, in the mode asked for.
            const testutil::ProcResult images = testutil::run("pdfimages", {"-list", QString::fromStdString(file)});
            const std::string list = images.out.toStdString();
            EXPECT_EQ(countLines(list, "jpeg"), 1) << list;
            EXPECT_EQ(countLines(list, isColour ? " rgb " : " gray "), 1) << list;
            // Its pixels are the frame's: "page num type width height ...".
            int imageWidth = 0, imageHeight = 0;
            const size_t line = list.find("\n   1 ");
            ASSERT_NE(line, std::string::npos) << list;
            EXPECT_EQ(std::sscanf(list.c_str() + line, " %*d %*d %*s %d %d", &imageWidth, &imageHeight), 2) << list;
            EXPECT_EQ(imageWidth, width) << list;
            EXPECT_EQ(imageHeight, height) << list;
        }

        const Reply info = daemon->get(job + "/ScanImageInfo");
        EXPECT_EQ(info.status, 200);
        EXPECT_EQ(element(info.body, "ActualWidth"), std::to_string(width));
        EXPECT_EQ(element(info.body, "ActualHeight"), std::to_string(height));
        EXPECT_EQ(element(info.body, "ActualBytesPerLine"), std::to_string(width * (isColour ? 3 : 1)));
        // One page: then no more.
        EXPECT_EQ(daemon->get(job + "/NextDocument").status, 404);
        const std::string status = daemon->get("/eSCL/ScannerStatus").body;
        const std::string mine = status.substr(status.find(id));
        EXPECT_EQ(element(mine, "JobState"), "Completed") << status;
        EXPECT_EQ(element(mine, "JobStateReason"), "JobCompletedSuccessfully") << status;
        EXPECT_EQ(element(status, "State"), "Idle");
        EXPECT_EQ(daemon->files(), std::vector<std::string>()) << "the fetched page stayed on disk";
        EXPECT_EQ(daemon->del(job).status, 200);
        // The log names the resolution the page was made at.
        EXPECT_EQ(countLines(daemon->log(), "job " + id + " client 127.0.0.1 mode " + row.mode + " format " +
                                                row.format + " " + std::to_string(row.dpi) + " dpi outcome completed"),
                  1)
            << daemon->log();
    }
}

TEST_F(EsclJobs, SecondJobWhilePrinterScansGets503)
{
    startDaemon("scan-wait-gray 6\n");
    const std::string settings = scanSettings("Grayscale8", "image/jpeg");
    const Reply first = daemon->post("/eSCL/ScanJobs", settings);
    ASSERT_EQ(first.status, 201) << first.body;
    const Reply second = daemon->post("/eSCL/ScanJobs", settings);
    EXPECT_EQ(second.status, 503) << second.body;
    EXPECT_EQ(element(daemon->get("/eSCL/ScannerStatus").body, "State"), "Processing");
    EXPECT_EQ(daemon->get(jobPath(first) + "/NextDocument").status, 200);
    // Free again once the page is scanned.
    const Reply third = daemon->post("/eSCL/ScanJobs", settings);
    EXPECT_EQ(third.status, 201) << third.body;
    EXPECT_EQ(daemon->get(jobPath(third) + "/NextDocument").status, 200);
}

// Another program holds the printer (its lock, taken here as the
// application or scanimage would): sane_start says DEVICE_BUSY at once, and
// the client gets 503 and no job.
TEST_F(EsclJobs, PrinterHeldByAnotherProgramGives503AndNoJob)
{
    startDaemon();
    devicelock::DeviceLock other;
    ASSERT_EQ(other.take(bus.busNumber(), usbmtp::Bus::deviceNumber(device)), devicelock::Outcome::Taken);
    const auto asked = Clock::now();
    const Reply r = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    EXPECT_EQ(r.status, 503) << r.body << daemon->log();
    EXPECT_LT(since(asked), 2.0);
    EXPECT_EQ(r.headers.count("retry-after"), 1u);
    std::string status = daemon->get("/eSCL/ScannerStatus").body;
    EXPECT_EQ(element(status, "JobInfo"), "") << status;
    // Free again: the next job scans.
    other.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the backend keeps off a busy printer for 1 s
    const Reply next = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    ASSERT_EQ(next.status, 201) << next.body << daemon->log();
    EXPECT_EQ(daemon->get(jobPath(next) + "/NextDocument").status, 200);
}

// The printer itself says it is busy, or its interface is claimed: the
// backend learns it once it talks to the device. Either sane_start says so
// (503, no job) or the scan ends with it (the job is aborted with the
// reason, the page request fails); the printer is free again either way.
TEST_F(EsclJobs, PrinterBusyAtTheDeviceEndsTheJobWithItsReason)
{
    struct Row
    {
        const char *name;
        bool claimBusy;
        const char *initialStatus;
    };
    const Row rows[] = {{"interface claimed by another program", true, "1"},
                        {"the printer reports itself busy", false, "0"}};
    int busyLines = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        usbmtp::DeviceSetup setup = demoPrinter();
        setup.claimBusy = row.claimBusy;
        setup.initialStatus = row.initialStatus;
        startDaemon(std::string(), std::string(), setup);
        const Reply r = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
        if (r.status == 503) {
            EXPECT_EQ(element(daemon->get("/eSCL/ScannerStatus").body, "JobInfo"), "");
        } else {
            ASSERT_EQ(r.status, 201) << r.body << daemon->log();
            const std::string job = jobPath(r);
            const std::string id = job.substr(job.rfind('/') + 1);
            EXPECT_EQ(daemon->get(job + "/NextDocument").status, 500);
            const std::string status = waitForJob(id, {"Aborted"});
            EXPECT_EQ(element(status.substr(status.find(id)), "JobStateReason"), "ResourcesAreNotReady") << status;
            EXPECT_EQ(element(status, "State"), "Idle") << status;
            // One line for this job (the log file goes on from row to row).
            EXPECT_EQ(countLines(daemon->log(), "failed: Device busy"), ++busyLines) << daemon->log();
        }
        EXPECT_EQ(daemon->stop(), 0);
        EXPECT_EQ(daemon->files(), std::vector<std::string>());
        daemon.reset();
        bus.unplug(device);
    }
}

TEST_F(EsclJobs, DeleteDuringTheWaitFreesThePrinterAtOnce)
{
    startDaemon("scan-wait-gray 30\n");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "image/png"));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = jobPath(created);
    const std::string id = job.substr(job.rfind('/') + 1);
    waitForJob(id, {"Processing"});
    // A client waiting for the page hears that there is none.
    Reply waiting;
    std::thread waiter([&] { waiting = daemon->get(job + "/NextDocument"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    EXPECT_EQ(daemon->del(job).status, 200);
    std::string status;
    while (since(start) < 5) {
        status = daemon->get("/eSCL/ScannerStatus").body;
        if (element(status, "State") == "Idle")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double freed = since(start);
    EXPECT_LT(freed, 1.0) << status;
    RecordProperty("freed_seconds", std::to_string(freed));
    waiter.join();
    EXPECT_EQ(waiting.status, 404);
    EXPECT_EQ(element(status, "JobState"), "Canceled") << status;
    EXPECT_EQ(element(status, "JobStateReason"), "JobCanceledByUser") << status;
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
    // The printer itself is free: the next job scans.
    const Reply next = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    EXPECT_EQ(next.status, 201) << next.body;
    EXPECT_EQ(countLines(daemon->log(), "outcome canceled"), 1) << daemon->log();
    EXPECT_EQ(daemon->del(jobPath(next)).status, 200);
}

// A page large enough that it cannot sit in the socket buffers (6 x 8 inch).
// A page of 300 dpi: noise (its JPEG has some size), or a pattern of the
// whole A4 glass (a real page's size).
std::string bigNoisePage(const std::string &path, bool wholeGlass = false)
{
    const int width = wholeGlass ? 2480 : 1800, height = wholeGlass ? 3508 : 2400;
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    uint32_t seed = 12345;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t x = i / 3 % size_t(width), y = i / 3 / size_t(width);
        pixels[i] = wholeGlass ? (unsigned char)((x / 40 + y / 40) % 2 ? 230 : 40 + (i % 3) * 60)
                               : (unsigned char)(seed >> 24);
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // At 300 dpi it is the backend's own pixels, with no scaling to wait for.
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = 300;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels.data() + size_t(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
    return path;
}

// Opens a connection, sends the request and reads only the first bytes.
int openAndRead(int port, const std::string &raw, size_t bytes, std::string &got)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer, so the server soon has to wait for the client.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buffer[1024];
    while (got.size() < bytes) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return fd;
}

TEST_F(EsclJobs, ClientThatDisconnectsOrStopsReadingHoldsNothing)
{
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = bigNoisePage(dir + "/big.jpg");
    startDaemon("", "request-timeout 2\n", setup);
    const std::string settings = scanSettings("RGB24", "image/png", 300, 1800, 2400);
    const Reply created = daemon->post("/eSCL/ScanJobs", settings);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = jobPath(created);
    const std::string raw = request("GET", job + "/NextDocument", daemon->host());

    // Gone after the first kilobytes: the page stays for another try.
    std::string got;
    int fd = openAndRead(daemon->port(), raw, 2048, got);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got.substr(0, 200);
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->files().size(), 1u) << "the page went with the broken transfer";

    // Stops reading: the printer takes the next job meanwhile, and the
    // stalled connection is closed after the request timeout.
    got.clear();
    fd = openAndRead(daemon->port(), raw, 2048, got);
    ASSERT_GE(fd, 0);
    const Reply next = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "image/jpeg"));
    EXPECT_EQ(next.status, 201) << next.body;
    EXPECT_EQ(daemon->get(jobPath(next) + "/NextDocument").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Whatever is still buffered, then the end: far less than the page.
    size_t rest = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        rest += size_t(n);
    }
    close(fd);
    const Reply whole = daemon->get(job + "/NextDocument");
    ASSERT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.complete);
    EXPECT_LT(got.size() + rest, whole.body.size()) << "the stalled client got the whole page";
    EXPECT_GT(whole.body.size(), size_t(1) << 20);
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
}

TEST_F(EsclJobs, StatusDuringAScanIsAnsweredAtOnce)
{
    // All from one address: its share must hold them.
    startDaemon("scan-wait-color 5\n", "max-connections-per-address 60\n");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    ASSERT_EQ(created.status, 201);
    std::vector<Reply> replies(50);
    std::vector<std::thread> threads;
    for (auto &r : replies)
        threads.emplace_back([&r, this] { r = daemon->get("/eSCL/ScannerStatus", 20000); });
    for (auto &t : threads)
        t.join();
    double slowest = 0;
    for (const Reply &r : replies) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(element(r.body, "State"), "Processing");
        slowest = std::max(slowest, r.seconds);
    }
    RecordProperty("slowest_status_seconds", std::to_string(slowest));
    std::printf("slowest of 50 parallel status requests: %.3f s\n", slowest);
    EXPECT_LT(slowest, 5.0);
    // One at a time, as clients poll: at once, from what the service knows.
    std::vector<double> times;
    for (int i = 0; i < 100; ++i) {
        const Reply r = daemon->get(i % 2 ? "/eSCL/ScannerStatus" : "/eSCL/ScannerCapabilities");
        EXPECT_EQ(r.status, 200);
        times.push_back(r.seconds);
    }
    EXPECT_EQ(element(daemon->get("/eSCL/ScannerStatus").body, "State"), "Processing") << "the scan ended before";
    std::sort(times.begin(), times.end());
    const double p99 = times[98];
    RecordProperty("status_p99_seconds", std::to_string(p99));
    RecordProperty("post_seconds", std::to_string(created.seconds));
    std::printf("during a scan: status and capabilities p99 %.4f s; POST ScanJobs %.4f s\n", p99, created.seconds);
    EXPECT_LT(p99, 0.1);
    EXPECT_LT(created.seconds, 1.0);
    EXPECT_EQ(daemon->get(jobPath(created) + "/NextDocument").status, 200);
}

// With "searchable-pdf yes", a PDF an eSCL client asks for carries the
// text of the page, found by pdftotext whole; without it, none.
TEST_F(EsclJobs, APdfIsSearchableWhenTheSettingsSaySo)
{
    const std::string page = dir + "/text.jpg";
    const testutil::ProcResult made = testutil::run(
        "convert", {"-size", "2480x3508", "xc:gray(96%)", "-fill", "black", "-density", "300", "-units",
                    "PixelsPerInch", "-pointsize", "12", "-font", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                    "-annotate", "+250+500", QString::fromUtf8("合同编号和发票金额必须一致"), "-colorspace", "Gray",
                    "-quality", "90", QString::fromStdString(page)});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = setup.greyPicture = page;
    for (const bool searchable : {true, false}) {
        SCOPED_TRACE(searchable ? "searchable" : "as before");
        if (daemon) {
            EXPECT_EQ(daemon->stop(), 0);
            daemon.reset();
            bus.unplug(device);
        }
        startDaemon("", searchable ? "searchable-pdf yes\n" : "", setup);
        const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "application/pdf", 300, 2480, 3508));
        ASSERT_EQ(created.status, 201) << created.body;
        const Reply pdf = daemon->get(jobPath(created) + "/NextDocument");
        ASSERT_EQ(pdf.status, 200);
        EXPECT_EQ(pdf.headers.at("content-type"), "application/pdf");
        spit(dir + "/page.pdf", pdf.body);
        const testutil::ProcResult text = testutil::run("pdftotext", {QString::fromStdString(dir + "/page.pdf"), "-"});
        EXPECT_EQ(text.exitCode, 0) << text.err.constData();
        // The text is there, its characters side by side (how well they are
        // read is the recogniser's own tests' matter).
        EXPECT_EQ(text.out.contains(QString::fromUtf8("合同编号和发票金额").toUtf8()), searchable) << text.out.constData();
        const testutil::ProcResult info = testutil::run("pdfinfo", {QString::fromStdString(dir + "/page.pdf")});
        EXPECT_TRUE(info.out.simplified().contains("Page size: 595.2 x 841.92 pts")) << info.out.constData();
    }
}

// A field of /proc/PID/status in kB.
long statusKb(pid_t pid, const std::string &field)
{
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The service's memory: a page of A4 at 300 dpi in colour costs at most the
// raw frame and a fifth more above what it holds at rest, in each format;
// a crowd of connections leaves it near its rest again.
TEST_F(EsclJobs, APageAndACrowdCostBoundedMemory)
{
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = bigNoisePage(dir + "/a4.jpg", true);
    startDaemon("", "", setup);
    const pid_t pid = daemon->pid();
    const auto rest = [&] {
        // Once the connections' threads are gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return statusKb(pid, "VmRSS");
    };
    daemon->get("/eSCL/ScannerCapabilities");
    const long idleKb = rest();
    const long frameKb = 2480L * 3508 * 3 / 1024;
    for (const char *format : {"image/jpeg", "image/png", "application/pdf"}) {
        SCOPED_TRACE(format);
        // The peak from here on.
        spit("/proc/" + std::to_string(pid) + "/clear_refs", "5");
        const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", format, 300, 2480, 3508));
        ASSERT_EQ(created.status, 201) << created.body;
        const Reply page = daemon->get(jobPath(created) + "/NextDocument");
        ASSERT_EQ(page.status, 200);
        const long peakKb = statusKb(pid, "VmHWM");
        RecordProperty(std::string("peak_kb_") + (format + 6), std::to_string(peakKb));
        std::printf("%s: idle %ld kB, peak %ld kB, frame %ld kB\n", format, idleKb, peakKb, frameKb);
        EXPECT_LE(peakKb, idleKb + frameKb * 12 / 10);
    }
    const long afterPagesKb = rest();
    std::printf("after the pages: %ld kB\n", afterPagesKb);
    EXPECT_LE(afterPagesKb, idleKb + 4096) << "the page's memory was not given back";
    // Five hundred status requests at once from many addresses, as many as
    // the service takes at a time.
    std::vector<std::thread> crowd;
    std::atomic<int> answered{0};
    for (int i = 0; i < 500; ++i)
        crowd.emplace_back([&, i] {
            const std::string source = "127.0.0." + std::to_string(2 + i % 20);
            if (exchange(daemon->port(), request("GET", "/eSCL/ScannerStatus", daemon->host()), 30000, source).status ==
                200)
                ++answered;
        });
    for (std::thread &t : crowd)
        t.join();
    EXPECT_GT(answered, 100);
    const long afterKb = rest();
    std::printf("after 500 requests: %ld kB (idle %ld kB), anon %ld file %ld\n", afterKb, idleKb, statusKb(pid, "RssAnon"), statusKb(pid, "RssFile"));
    RecordProperty("after_crowd_kb", std::to_string(afterKb));
    EXPECT_LE(afterKb, idleKb + 4096);
}

TEST_F(EsclJobs, PageNobodyFetchesIsDroppedWithItsFile)
{
    startDaemon("", "page-keep 1\n");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "application/pdf"));
    ASSERT_EQ(created.status, 201);
    const std::string job = jobPath(created);
    const std::string id = job.substr(job.rfind('/') + 1);
    waitForJob(id, {"Completed"});
    EXPECT_EQ(daemon->files().size(), 1u);
    const auto start = Clock::now();
    while (!daemon->files().empty() && since(start) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
    EXPECT_EQ(daemon->get(job + "/NextDocument").status, 404);
    EXPECT_EQ(countLines(daemon->log(), "page not fetched in time"), 1) << daemon->log();
}

// ---------------------------------------------------------------------------
// The printer comes and goes.
class EsclDevices : public EsclTest
{
};

TEST_F(EsclDevices, UnpluggedPrinterIsDownLeavesAndComesBack)
{
    startDaemon("", "exit-when-idle 0\ndown-for 3\n");
    const std::string uuid = element(daemon->get("/eSCL/ScannerCapabilities").body, "UUID");
    EXPECT_EQ(uuid.size(), 36u);
    const auto waitState = [this](const std::string &state) {
        const auto start = Clock::now();
        while (since(start) < 15 && element(daemon->get("/eSCL/ScannerStatus").body, "State") != state)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return element(daemon->get("/eSCL/ScannerStatus").body, "State");
    };
    const auto wait = [this](int status) {
        const auto start = Clock::now();
        while (since(start) < 15 && daemon->get("/eSCL/ScannerCapabilities").status != status)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return daemon->get("/eSCL/ScannerCapabilities").status;
    };
    // Unplugged: the scanner is Down for a while, takes no job, then is gone.
    bus.unplug(device);
    const auto unplugged = Clock::now();
    EXPECT_EQ(waitState("Down"), "Down");
    EXPECT_EQ(daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/png")).status, 503);
    EXPECT_EQ(wait(404), 404);
    EXPECT_GE(since(unplugged), 2.5);
    EXPECT_EQ(countLines(daemon->log(), "is gone"), 1) << daemon->log();
    device = bus.addDevice(demoPrinter());
    EXPECT_EQ(wait(200), 200);
    EXPECT_EQ(waitState("Idle"), "Idle");
    // The same printer keeps its UUID.
    EXPECT_EQ(element(daemon->get("/eSCL/ScannerCapabilities").body, "UUID"), uuid);
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/png"));
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(daemon->get(jobPath(created) + "/NextDocument").status, 200);
}

// Lines of the emulated bus's log of listings (one per look at the bus).
int listings(const std::string &path)
{
    return countLines(readText(path), "");
}

// The printer is found through USB add and remove events for the printers'
// ids (those of the backend's pelorin.conf): SANE is asked at the start and
// when such a device comes or goes, never on a timer, and never for a USB
// device of other ids.
TEST_F(EsclDevices, FoundByUsbEventsWithoutLookingOnATimer)
{
    const std::string listLog = dir + "/listings";
    setenv("USBMTP_LIST_LOG", listLog.c_str(), 1);
    // poll-interval stays at the tests' 0.2 s: it must not matter here.
    startDaemon("usb-ids 2a5c:6200 1234:5678\n", "exit-when-idle 0\ndown-for 1\n");
    unsetenv("USBMTP_LIST_LOG");
    EXPECT_EQ(countLines(daemon->log(), "looked for every"), 0) << daemon->log();
    const auto quiet = [&](const char *when) {
        const int before = listings(listLog);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(listings(listLog), before) << "the bus was looked at without a USB event " << when;
    };
    const auto waitStatus = [this](int status) {
        const auto start = Clock::now();
        while (since(start) < 10 && daemon->get("/eSCL/ScannerCapabilities").status != status)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return since(start);
    };
    quiet("after the start");

    // Another device of the bus: nothing is asked.
    usbmtp::DeviceSetup other;
    other.product = 0x9999;
    other.scanner = false;
    const int before = listings(listLog);
    bus.addDevice(other);
    quiet("after a device of other ids came");
    EXPECT_EQ(listings(listLog), before);

    // Unplugged: Down at once, gone after down-for.
    bus.unplug(device);
    const auto unplugged = Clock::now();
    while (since(unplugged) < 10 && element(daemon->get("/eSCL/ScannerStatus").body, "State") != "Down")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(since(unplugged), 1.5) << daemon->log();
    EXPECT_LT(waitStatus(404), 3.0);

    // A printer of the second id of pelorin.conf, plugged in later: served
    // within moments.
    usbmtp::DeviceSetup second = demoPrinter();
    second.vendor = 0x1234;
    second.product = 0x5678;
    bus.addDevice(second);
    EXPECT_LT(waitStatus(200), 1.5) << daemon->log();
    EXPECT_EQ(element(daemon->get("/eSCL/ScannerStatus").body, "State"), "Idle");
    quiet("after the printer came");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "image/jpeg"));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(daemon->get(jobPath(created) + "/NextDocument").status, 200);
}

// Without USB events (a libusb or a system that has none), the service looks
// for printers every poll-interval and says so.
TEST_F(EsclDevices, LooksOnATimerWithoutUsbEvents)
{
    setenv("USBMTP_NO_HOTPLUG", "1", 1);
    startDaemon("", "exit-when-idle 0\ndown-for 1\n");
    unsetenv("USBMTP_NO_HOTPLUG");
    EXPECT_EQ(countLines(daemon->log(), "printers are looked for every 0.2 s: this libusb gives no USB add and "
                                        "remove events"), 1) << daemon->log();
    bus.unplug(device);
    const auto unplugged = Clock::now();
    while (since(unplugged) < 10 && element(daemon->get("/eSCL/ScannerStatus").body, "State") != "Down")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(since(unplugged), 1.5) << daemon->log();
    while (since(unplugged) < 10 && daemon->get("/eSCL/ScannerCapabilities").status != 404)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device = bus.addDevice(demoPrinter());
    const auto plugged = Clock::now();
    while (since(plugged) < 10 && daemon->get("/eSCL/ScannerCapabilities").status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(since(plugged), 1.5) << daemon->log();
}

TEST_F(EsclDevices, EndsAfterAWhileWithoutPrinter)
{
    startDaemon("", "exit-when-idle 1\n");
    bus.unplug(device);
    const auto start = Clock::now();
    while (daemon->running() && since(start) < 15)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(daemon->running());
    EXPECT_EQ(countLines(daemon->log(), "no printer for 1 s: ending"), 1) << daemon->log();
    EXPECT_EQ(entries(daemon->scratch()), std::vector<std::string>());
    daemon.reset();
}

TEST_F(EsclDevices, RefusesABadConfigurationClearly)
{
    const std::string conf = dir + "/bad.conf";
    spit(conf, "port 8095\nlisten not-an-address\n");
    const testutil::ProcResult r = testutil::run(PELORIN_ESCL_EXE, {"--config", QString::fromStdString(conf)});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.indexOf("is no numeric address"), -1) << r.err.constData();
    spit(conf, "frobnicate yes\n");
    const testutil::ProcResult unknown = testutil::run(PELORIN_ESCL_EXE, {"--config", QString::fromStdString(conf)});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.indexOf("bad.conf:1: unknown setting \"frobnicate\""), -1) << unknown.err.constData();
}

} // namespace

// ---------------------------------------------------------------------------
// Discovery: in a network namespace of the test's own (as root) with a veth
// pair for multicast, a system D-Bus and avahi-daemon of its own on a tmpfs
// /run. The program runs itself again inside: `unshare --net --mount`.
class EsclDiscovery : public EsclTest
{
protected:
    static bool inside() { return qgetenv("PELORIN_ESCL_NETNS") == "1"; }

    // Starts a program in the background; its process id.
    static pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }

    static int sh(const std::string &command)
    {
        return testutil::run("sh", {"-c", QString::fromStdString(command)}).exitCode;
    }

    // The resolved entries of a type avahi-browse sees ("=" lines).
    static std::vector<std::string> browse(const char *type = "_uscan._tcp")
    {
        const testutil::ProcResult r = testutil::run("avahi-browse", {"-rtp", type},
                                                     QProcessEnvironment::systemEnvironment(), QByteArray(), 20000);
        std::vector<std::string> lines;
        for (const QByteArray &line : r.out.split('\n'))
            if (line.startsWith("=;"))
                lines.push_back(line.toStdString());
        return lines;
    }

    // Waits until browse() has entries (or none).
    static std::vector<std::string> waitForBrowse(bool wanted, const char *type = "_uscan._tcp", double seconds = 20)
    {
        const auto start = Clock::now();
        std::vector<std::string> lines;
        while (since(start) < seconds) {
            lines = browse(type);
            if (lines.empty() != wanted)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return lines;
    }

    void TearDown() override
    {
        EsclTest::TearDown();
        daemon.reset();
        for (pid_t pid : helpers)
            usbmtp::stopProcess(pid);
    }

    std::vector<pid_t> helpers;
};

TEST_F(EsclDiscovery, AnnouncedWithItsTxtWithdrawnWhenUnpluggedBackWhenReplugged)
{
    if (!inside()) {
        if (geteuid() != 0) {
            ASSERT_FALSE(testutil::provided("root")) << "not root although the test command runs as root";
            GTEST_SKIP() << "a network namespace of its own needs root";
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELORIN_ESCL_NETNS", "1");
        const testutil::ProcResult probe = testutil::run("unshare", {"--net", "--mount", "--fork", "true"}, env);
        if (probe.exitCode != 0) {
            ASSERT_FALSE(testutil::provided("root")) << "root cannot make a network namespace: " << probe.err.constData();
            GTEST_SKIP() << "no network namespace to be had: " << probe.err.constData();
        }
        const testutil::ProcResult r = testutil::run(
            "unshare", {"--net", "--mount", "--fork", "--", QCoreApplication::applicationFilePath(),
                        "--gtest_filter=EsclDiscovery.*"},
            env, QByteArray(), 170000);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        return;
    }
    // Inside: the namespace's own network, /run and buses.
    ASSERT_EQ(sh("ip link set lo up && ip link add d0 type veth peer name d1 && "
                 "ip link set d0 multicast on up && ip link set d1 multicast on up && "
                 "ip addr add 192.0.2.1/24 dev d0 && ip addr add 192.0.2.2/24 dev d1"), 0);
    ASSERT_EQ(sh("mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon"), 0);
    spit("/run/avahi.conf", "[server]\nhost-name=escltest\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=d0\n"
                            "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                            "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    // No system bus and no Avahi yet: the daemon serves and says once that
    // it is not announced; it keeps trying, first the bus, then Avahi.
    const int tlsPort = freePort();
    startDaemon("", "listen 127.0.0.1\ninterface d0\ntls-port " + std::to_string(tlsPort) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    helpers.push_back(spawn({"dbus-daemon", "--system", "--nofork", "--nopidfile"}, dir + "/dbus.log"));
    for (int i = 0; i < 50 && access("/run/dbus/system_bus_socket", F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(countLines(daemon->log(), "not announced"), 1) << daemon->log();

    helpers.push_back(spawn({"avahi-daemon", "--no-drop-root", "--no-chroot", "-f", "/run/avahi.conf"},
                            dir + "/avahi.log"));
    std::vector<std::string> found = waitForBrowse(true);
    ASSERT_EQ(found.size(), 1u) << daemon->log() << sanetest::readText(dir + "/avahi.log");
    const std::string &entry = found[0];
    EXPECT_NE(entry.find(";d0;IPv4;"), std::string::npos) << entry;
    EXPECT_NE(entry.find(";_uscan._tcp;local;escltest.local;192.0.2.1;" + std::to_string(daemon->port()) + ";"),
              std::string::npos) << entry;
    const std::string uuid = element(daemon->get("/eSCL/ScannerCapabilities").body, "UUID");
    for (const std::string &txt : {std::string("\"txtvers=1\""), std::string("\"vers=2.63\""), std::string("\"rs=eSCL\""),
                                   std::string("\"uuid=") + uuid + "\"", std::string("\"is=platen\""),
                                   std::string("\"duplex=F\""), std::string("\"cs=color,grayscale\""),
                                   std::string("\"pdl=application/pdf,image/jpeg,image/png\""),
                                   "\"ty=Pelorin " + usbmtp::DeviceSetup().productName + "\"",
                                   "\"adminurl=http://escltest.local:" + std::to_string(daemon->port()) + "/\"",
                                   "\"representation=http://escltest.local:" + std::to_string(daemon->port()) +
                                       "/icon-128.png\""})
        EXPECT_NE(entry.find(txt), std::string::npos) << txt << " missing in " << entry;
    // Over TLS under the same name, its page and icon there too.
    const std::vector<std::string> secure = waitForBrowse(true, "_uscans._tcp");
    ASSERT_EQ(secure.size(), 1u) << daemon->log();
    const std::string name = entry.substr(0, entry.find(";_uscan._tcp;"));
    EXPECT_EQ(secure[0].compare(0, name.size() + 14, name + ";_uscans._tcp;"), 0) << secure[0] << "\n" << entry;
    EXPECT_NE(secure[0].find(";escltest.local;192.0.2.1;" + std::to_string(tlsPort) + ";"), std::string::npos) << secure[0];
    for (const std::string &txt : {"\"uuid=" + uuid + "\"", "\"adminurl=https://escltest.local:" + std::to_string(tlsPort) + "/\"",
                                   "\"representation=https://escltest.local:" + std::to_string(tlsPort) + "/icon-128.png\""})
        EXPECT_NE(secure[0].find(txt), std::string::npos) << txt << " missing in " << secure[0];
    // The published name and the interface's address are names of this machine.
    const std::string port = std::to_string(daemon->port());
    const Reply icon = exchange(daemon->port(), request("GET", "/icon-128.png", "escltest.local:" + port));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body.compare(0, 4, "\x89PNG"), 0);
    EXPECT_EQ(exchange(daemon->port(), request("GET", "/eSCL/ScannerStatus", "escltest.local:" + port)).status, 200);
    EXPECT_EQ(exchange(daemon->port(), request("GET", "/eSCL/ScannerStatus", "192.0.2.1:" + port)).status, 200);
    EXPECT_EQ(exchange(daemon->port(), request("GET", "/eSCL/ScannerStatus", "escltest.example:" + port)).status, 421);

    bus.unplug(device);
    EXPECT_EQ(waitForBrowse(false).size(), 0u) << "still announced after the printer left";
    device = bus.addDevice(demoPrinter());
    found = waitForBrowse(true);
    ASSERT_EQ(found.size(), 1u) << daemon->log();
    EXPECT_NE(found[0].find("\"uuid=" + uuid + "\""), std::string::npos) << found[0];

    // The same UUID after a restart of the daemon.
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_EQ(waitForBrowse(false).size(), 0u) << "still announced after the daemon ended";
    ASSERT_TRUE(daemon->start()) << daemon->log();
    found = waitForBrowse(true);
    ASSERT_EQ(found.size(), 1u) << daemon->log();
    EXPECT_NE(found[0].find("\"uuid=" + uuid + "\""), std::string::npos) << found[0];
}

// A client that opens connections and sends nothing takes only its share,
// and only until the request timeout; then the service answers again.
TEST_F(EsclHttp, IdleConnectionsAreBoundedAndTimedOut)
{
    startDaemon("", "max-connections-per-address 4\nrequest-timeout 3\n");
    // Four connections that say nothing. libmicrohttpd counts a closed
    // connection until its next round of clean-up, so one of them may be
    // refused for the start-up requests: it is opened again then.
    const auto open = [this] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(daemon->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        send(fd, "GET /eSCL/Scanner", 17, MSG_NOSIGNAL); // and nothing more
        return fd;
    };
    const auto closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    };
    std::vector<int> idle;
    for (int round = 0; round < 10 && idle.size() < 4; ++round) {
        while (idle.size() < 4)
            idle.push_back(open());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto it = idle.begin(); it != idle.end();) {
            if (closed(*it)) {
                close(*it);
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    ASSERT_EQ(idle.size(), 4u);
    EXPECT_EQ(daemon->get("/eSCL/ScannerStatus", 5000).status, 0) << "a fifth connection was served";
    // The idle ones are closed after the timeout, and the service answers again.
    const auto start = Clock::now();
    Reply r;
    while (since(start) < 10 && (r = daemon->get("/eSCL/ScannerStatus", 5000)).status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(since(start), 1.0);
    for (int fd : idle) {
        char c;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_LE(recv(fd, &c, 1, 0), 0) << "an idle connection is still open";
        close(fd);
    }
}

// SIGTERM while a client waits for a page that is a minute away: the scan is
// cancelled, the client hears of it, and the service ends at once, cleanly.
TEST_F(EsclJobs, EndsPromptlyWhileAClientWaitsForItsPage)
{
    startDaemon("scan-wait-color 60\n");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    ASSERT_EQ(created.status, 201);
    Reply waiting;
    std::thread waiter([&] { waiting = daemon->get(jobPath(created) + "/NextDocument"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
    EXPECT_LT(since(start), 3.0);
    waiter.join();
    EXPECT_NE(waiting.status, 200);
    EXPECT_LT(waiting.seconds, 10.0);
    EXPECT_EQ(countLines(daemon->log(), "outcome canceled"), 1) << daemon->log();
    EXPECT_EQ(entries(daemon->scratch()), std::vector<std::string>());
    daemon.reset();
}

// A second copy cannot take the port of the first: it says so and ends,
// and the first goes on serving every request.
TEST_F(EsclDevices, SecondInstanceDoesNotShareThePort)
{
    startDaemon();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SANE_CONFIG_DIR", QString::fromStdString(dir + "/daemon"));
    env.insert("TMPDIR", QString::fromStdString(daemon->scratch()));
    const testutil::ProcResult r =
        testutil::run(PELORIN_ESCL_EXE, {"--config", QString::fromStdString(daemon->configPath())}, env);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.indexOf("cannot listen on any address at port " + QByteArray::number(daemon->port())), -1)
        << r.err.constData();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(daemon->get("/eSCL/ScannerStatus").status, 200);
}

// A client may ask for the next page as soon as it has the last byte, before
// the server has seen the end of that transfer: it must hear "no more
// pages", not get the page a second time.
TEST_F(EsclJobs, PageAskedAgainDuringItsTransferIsNotSentTwice)
{
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = bigNoisePage(dir + "/big.jpg");
    startDaemon("", "", setup);
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/png", 300, 1800, 2400));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = jobPath(created);
    // The first transfer, read slowly to its end.
    std::string got;
    const int fd = openAndRead(daemon->port(), request("GET", job + "/NextDocument", daemon->host()), 4096, got);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
    Reply second;
    std::thread asker([&] { second = daemon->get(job + "/NextDocument"); });
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
    asker.join();
    EXPECT_GT(got.size(), size_t(1) << 20);
    EXPECT_EQ(second.status, 404) << "the page went out twice";
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
}

// Runs what in a child process as the user nobody (uid 65534) and hands back
// the text it returns; a test of the user's own rights needs root.
std::string asNobody(const std::function<std::string()> &what)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const std::string out = what();
        if (write(fds[1], out.data(), out.size()) < 0)
            _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

// Users of this machine: the job belongs to the user, whatever loopback
// address it comes by; another user allowed to scan (nobody, put in the
// scanner group of a mount namespace of the test's own) reaches none of it.
class EsclLocalUsers : public EsclTest
{
protected:
    static bool inside() { return qgetenv("PELORIN_ESCL_MOUNTNS") == "1"; }
};

TEST_F(EsclLocalUsers, AJobIsItsUsersOnlyByWhateverAddress)
{
    if (!inside()) {
        if (geteuid() != 0) {
            ASSERT_FALSE(testutil::provided("root")) << "not root although the test command runs as root";
            GTEST_SKIP() << "another user and a mount namespace of its own need root";
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELORIN_ESCL_MOUNTNS", "1");
        const testutil::ProcResult r = testutil::run(
            "unshare", {"--mount", "--fork", "--", QCoreApplication::applicationFilePath(),
                        "--gtest_filter=EsclLocalUsers.*"},
            env, QByteArray(), 170000);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        return;
    }
    // nobody in the scanner group, for this namespace alone.
    std::string groups = readText("/etc/group");
    const size_t at = groups.find("\nscanner:") == std::string::npos ? groups.find("scanner:") : groups.find("\nscanner:") + 1;
    if (at == 0 || at == std::string::npos) {
        groups += "scanner:x:64999:nobody\n";
    } else {
        const size_t end = groups.find('\n', at);
        const bool empty = groups[end - 1] == ':';
        groups.insert(end, empty ? "nobody" : ",nobody");
    }
    spit(dir + "/group", groups);
    ASSERT_EQ(system(("mount --make-rprivate / && mount --bind " + dir + "/group /etc/group").c_str()), 0);
    startDaemon();
    const std::string host = daemon->host();
    EXPECT_EQ(asNobody([&] {
                  return std::to_string(exchange(daemon->port(), request("GET", "/eSCL/ScannerCapabilities", host)).status);
              }),
              "200")
        << "nobody may scan here" << daemon->log();
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "image/png"));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = jobPath(created);
    ASSERT_NE(daemon->get("/eSCL/ScannerStatus").body.find(job), std::string::npos);
    // Another user, from the very same address: nothing of the job, not
    // even a look.
    EXPECT_EQ(asNobody([&] {
                  std::string statuses;
                  for (const std::string &raw : {request("GET", job + "/NextDocument", host),
                                                 request("GET", job + "/ScanImageInfo", host), request("DELETE", job, host),
                                                 request("HEAD", job + "/NextDocument", host)})
                      statuses += std::to_string(exchange(daemon->port(), raw, 60000).status) + " ";
                  return statuses;
              }),
              "404 404 404 404 ");
    // The user, from another loopback address: a look with HEAD takes
    // nothing, then the page.
    const std::string other = "127.0.0.2";
    const Reply head = exchange(daemon->port(), request("HEAD", job + "/NextDocument", host), 60000, other);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(exchange(daemon->port(), request("GET", job + "/ScanImageInfo", host), 60000, other).status, 200);
    const Reply page = exchange(daemon->port(), request("GET", job + "/NextDocument", host), 60000, other);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(page.body.size()));
    EXPECT_EQ(waitForJob(job.substr(job.rfind('/') + 1), {"Completed"}).find("Canceled"), std::string::npos);
}

// Two addresses open all the connections they may and send a byte now and
// then; a third address is served all the while, the slow ones are cut
// after the deadline for a request's head, and the log hears of the
// refusals in a line or two, not one a connection.
TEST_F(EsclHttp, SlowClientsOnTwoAddressesLeaveRoomForAThird)
{
    startDaemon("", "max-connections 20\nmax-connections-per-address 8\nheader-timeout 3\n");
    std::vector<int> slow;
    std::atomic<bool> stop{false};
    for (const char *from : {"127.0.0.2", "127.0.0.3"})
        for (int k = 0; k < 30; ++k) {
            const int fd = connectFrom(daemon->port(), from);
            if (fd >= 0)
                slow.push_back(fd);
        }
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : slow)
                send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const auto start = Clock::now();
    int served = 0, asked = 0;
    while (since(start) < 5) {
        ++asked;
        const Reply r = exchange(daemon->port(), request("GET", "/eSCL/ScannerStatus", daemon->host()), 3000,
                                 "127.0.0.4");
        served += r.status == 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Cut after the deadline, however often they send.
    int cut = 0;
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        char c;
        cut += poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
    stop = true;
    trickle.join();
    for (int fd : slow)
        close(fd);
    EXPECT_EQ(served, asked) << daemon->log();
    EXPECT_EQ(cut, int(slow.size()));
    const std::string log = daemon->log();
    EXPECT_EQ(countLines(log, "too many connections from one address"), 2) << log;
    EXPECT_LE(countLines(log, "no whole request within 3 s"), 4) << log;
    EXPECT_GE(countLines(log, "no whole request within 3 s"), 2) << log;
}

// A service killed outright leaves its folder and an unfetched page; the
// next one it starts takes them away, and leaves a running one's alone.
TEST_F(EsclDevices, KilledServiceLeavesNothingForTheNext)
{
    startDaemon("", "exit-when-idle 0\n");
    const Reply created = daemon->post("/eSCL/ScanJobs", scanSettings("RGB24", "image/jpeg"));
    ASSERT_EQ(created.status, 201) << created.body;
    waitForJob(jobPath(created).substr(jobPath(created).rfind('/') + 1), {"Completed"});
    ASSERT_EQ(daemon->files().size(), 1u);
    daemon->kill();
    ASSERT_EQ(entries(daemon->scratch()).size(), 1u);
    // Another user's folder of the same name stays.
    const std::string foreign = daemon->scratch() + "/pelorin-escl.1-1.AbCdEf";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    EXPECT_EQ(countLines(daemon->log(), "left by a service that no longer runs"), 1) << daemon->log();
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
    std::vector<std::string> left = entries(daemon->scratch());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_NE(std::find(left.begin(), left.end(), "pelorin-escl.1-1.AbCdEf"), left.end());
    rmdir(foreign.c_str());
}

// On loopback every local account could connect: one whose user may not
// use the printer is refused, whoever runs the service.
TEST_F(EsclHttp, LocalUserWithoutAccessToThePrinterIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    startDaemon();
    // nobody: not root, not in the scanner group, no session.
    EXPECT_EQ(asNobody([&] {
                  return std::to_string(
                      exchange(daemon->port(), request("GET", "/eSCL/ScannerCapabilities", daemon->host())).status);
              }),
              "403");
    EXPECT_EQ(countLines(daemon->log(), "(uid 65534): not allowed to use the printer"), 1) << daemon->log();
    // Root is.
    EXPECT_EQ(daemon->get("/eSCL/ScannerCapabilities").status, 200);
}

// The whole glass as offered, at every offered resolution: the pixels of a
// scan of the whole glass beside the service.
TEST_F(EsclJobs, WholeGlassGivesTheDirectScansPixelsAtEveryResolution)
{
    startDaemon();
    const std::string caps = daemon->get("/eSCL/ScannerCapabilities").body;
    const int maxWidth = std::stoi(element(caps, "MaxWidth"));
    const int maxHeight = std::stoi(element(caps, "MaxHeight"));
    for (int dpi : {75, 100, 150, 200, 300}) {
        SCOPED_TRACE(dpi);
        const Reply created =
            daemon->post("/eSCL/ScanJobs", scanSettings("Grayscale8", "image/jpeg", dpi, maxWidth, maxHeight));
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string job = jobPath(created);
        ASSERT_EQ(daemon->get(job + "/NextDocument").status, 200);
        const std::string info = daemon->get(job + "/ScanImageInfo").body;
        EXPECT_EQ(element(info, "ActualWidth"), std::to_string(pixels(kGlassWidthMm, dpi)));
        EXPECT_EQ(element(info, "ActualHeight"), std::to_string(pixels(kGlassHeightMm, dpi)));
    }
}

// ---------------------------------------------------------------------------
// Left running: many jobs of every kind, some cancelled, some never fetched;
// the service's memory, descriptors and threads are the same at the end as
// after the first jobs. The printer's waits are short, its pages small.
class EsclSoak : public EsclTest
{
protected:
    struct Use
    {
        long rssKb = 0;
        int fds = 0, threads = 0;
    };

    Use use() const
    {
        Use u;
        const std::string proc = "/proc/" + std::to_string(daemon->pid());
        std::istringstream status(readText(proc + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0)
                u.rssKb = std::stol(line.substr(6));
            if (line.compare(0, 8, "Threads:") == 0)
                u.threads = std::stoi(line.substr(8));
        }
        u.fds = int(entries(proc + "/fd").size());
        return u;
    }

    // Once the last connection's thread has ended and nothing is left to
    // drop: what the service holds at rest.
    Use atRest()
    {
        Use u;
        const auto start = Clock::now();
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            u = use();
        } while (since(start) < 10 && (!daemon->files().empty() || u.threads != use().threads));
        return u;
    }
};

TEST_F(EsclSoak, ThreeHundredJobsLeaveMemoryDescriptorsAndThreadsFlat)
{
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.scanDelayMs = 0;
    // No wait for the page, but tries enough for the firmware's own start
    // (it looks for the control file every 20 ms): three looks in a row
    // take a few milliseconds on a fast machine, and came too early.
    startDaemon("control-script /bin/true\nscan-wait-gray 0\nscan-wait-color 0\nrelease-pause 0\n"
                "fetch-tries 40\nfetch-pause 0.05\n",
                "page-keep 1\n", setup);
    // Three printers side by side, a client each.
    bus.addDevice(setup);
    bus.addDevice(setup);
    const std::vector<std::string> bases{"/eSCL", "/eSCL-2", "/eSCL-3"};
    for (const std::string &base : bases) {
        const auto start = Clock::now();
        while (since(start) < 10 && daemon->get(base + "/ScannerCapabilities").status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(daemon->get(base + "/ScannerCapabilities").status, 200) << base << daemon->log();
    }
    const char *modes[] = {"Grayscale8", "RGB24"};
    const char *formats[] = {"image/jpeg", "image/png", "application/pdf"};
    const int kRounds = 100, kSettled = 10;
    std::atomic<int> fetched{0}, cancelled{0}, abandoned{0};
    // Round i of one printer's client.
    const auto job = [&](const std::string &base, int i) {
        SCOPED_TRACE(base + " " + std::to_string(i));
        const std::string mode = modes[i % 2], format = formats[(i / 2) % 3];
        Reply created;
        // The printer may still be ending the last job, cancelled or not.
        for (int tries = 0; tries < 100; ++tries) {
            created = daemon->post(base + "/ScanJobs", scanSettings(mode, format));
            if (created.status != 503)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string path = jobPath(created);
        if (i % 7 == 0) {
            EXPECT_EQ(daemon->del(path).status, 200);
            ++cancelled;
        } else if (i % 11 == 0) {
            // Never fetched: dropped after page-keep.
            const std::string id = path.substr(path.rfind('/') + 1);
            const auto start = Clock::now();
            std::string status;
            while (since(start) < 30) {
                status = daemon->get(base + "/ScannerStatus").body;
                const size_t at = status.find(id);
                if (at != std::string::npos && element(status.substr(at), "JobState") == "Completed")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ++abandoned;
        } else {
            const Reply page = daemon->get(path + "/NextDocument");
            ASSERT_EQ(page.status, 200) << page.body;
            EXPECT_TRUE(page.complete);
            EXPECT_EQ(page.headers.at("content-type"), format);
            ++fetched;
        }
    };
    const auto rounds = [&](int from, int to) {
        std::vector<std::thread> clients;
        for (const std::string &base : bases)
            clients.emplace_back([&, base] {
                for (int i = from; i <= to; ++i)
                    job(base, i);
            });
        for (std::thread &t : clients)
            t.join();
    };
    const auto start = Clock::now();
    rounds(1, kSettled);
    const Use settled = atRest();
    // Memory at rest after each block of rounds: its trend, against the
    // scatter of the same samples.
    const int kBlock = 15;
    std::vector<long> rss{settled.rssKb};
    for (int from = kSettled + 1; from <= kRounds; from += kBlock) {
        rounds(from, std::min(kRounds, from + kBlock - 1));
        rss.push_back(atRest().rssKb);
    }
    const double seconds = since(start);
    const Use end = atRest();
    const int jobs = int(bases.size()) * kRounds;
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("rss_kb_settled", std::to_string(settled.rssKb));
    RecordProperty("rss_kb_end", std::to_string(end.rssKb));
    std::cout << jobs << " jobs on " << bases.size() << " printers (" << fetched << " fetched, " << cancelled
              << " cancelled, " << abandoned << " never fetched) in " << seconds << " s; after " << kSettled * bases.size()
              << " / at the end: RSS " << settled.rssKb << " / " << end.rssKb << " kB, descriptors " << settled.fds
              << " / " << end.fds << ", threads " << settled.threads << " / " << end.threads << "\n";
    EXPECT_EQ(end.fds, settled.fds);
    EXPECT_EQ(end.threads, settled.threads);
    // A page kept per job would add 10 MB or more over these jobs (a colour
    // page here is ~80 kB raw) with little scatter; the allocator's noise
    // moves single samples by a few MB either way.
    const testutil::Growth growth = testutil::growthOf(rss);
    std::cout << growth.text << "\n";
    const double trend = growth.perStep * double(rss.size() - 1);
    EXPECT_LT(trend, std::max(4096.0, 2 * growth.scatter)) << "resident memory grows job after job: " << growth.text;
    EXPECT_EQ(daemon->files(), std::vector<std::string>());
    // Every job ended, cancelled or not (a cancel may come after the page).
    const std::string log = daemon->log();
    EXPECT_EQ(countLines(log, "outcome completed") + countLines(log, "outcome canceled"), jobs);
    EXPECT_GE(countLines(log, "outcome canceled"), 1);
}

// A network namespace of the test's own, entered before the emulated bus is
// made, so that the printer, the service and the test all live in it.
struct OwnNetworkNamespace
{
    OwnNetworkNamespace()
    {
        entered = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
    }
    bool entered = false;
};

class EsclNetns : private OwnNetworkNamespace, public EsclTest
{
protected:
    void SetUp() override
    {
        EsclTest::SetUp();
        if (!entered) {
            if (testutil::provided("root"))
                FAIL() << "needs root for a network namespace";
            GTEST_SKIP() << "needs root for a network namespace";
        }
    }

    // One request to address:port (IPv4 or IPv6 text); the answer's head and
    // body. From the network namespace ns when one is given (a host of its own).
    static std::string ask(const std::string &address, int port, const std::string &raw, int ns = -1)
    {
        sockaddr_storage s{};
        socklen_t len = 0;
        if (address.find(':') == std::string::npos) {
            auto &a = reinterpret_cast<sockaddr_in &>(s);
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            len = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in6 &>(s);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
            len = sizeof a;
        }
        const int here = ns >= 0 ? open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC) : -1;
        if (ns >= 0) {
            EXPECT_EQ(setns(ns, CLONE_NEWNET), 0);
        }
        const int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (here >= 0) {
            EXPECT_EQ(setns(here, CLONE_NEWNET), 0);
            close(here);
        }
        std::string all;
        if (connect(fd, reinterpret_cast<sockaddr *>(&s), len) == 0) {
            send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    break;
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                all.append(buffer, size_t(n));
            }
        }
        close(fd);
        return all;
    }
};

// Addresses of a served interface that come after the start are served
// without a restart, an IPv6 one once its duplicate check is over; a client
// that reaches the service by an IPv6 literal gets a Location it can follow
// from where it stands (no zone needed).
TEST_F(EsclNetns, AddressesThatComeAfterTheStartAreServed)
{
    ASSERT_EQ(system("ip link add escl0 type veth peer name escl1 && ip link set escl1 up && ip link set escl0 up"), 0);
    startDaemon("", "listen 127.0.0.1\ninterface escl0\nannounce no\n");
    const int port = daemon->port();
    const auto served = [&](const std::string &address, const std::string &host) {
        const auto start = Clock::now();
        std::string answer;
        while (since(start) < 10) {
            answer = ask(address, port, request("GET", "/eSCL/ScannerStatus", host));
            if (answer.compare(0, 12, "HTTP/1.1 200") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_EQ(system("ip addr add 10.78.0.1/24 dev escl0"), 0);
    EXPECT_TRUE(served("10.78.0.1", "10.78.0.1:" + std::to_string(port))) << daemon->log();
    ASSERT_EQ(system("ip -6 addr add fd00:78::1/64 dev escl0"), 0);
    const std::string v6Host = "[fd00:78::1]:" + std::to_string(port);
    EXPECT_TRUE(served("fd00:78::1", v6Host)) << daemon->log();
    EXPECT_EQ(countLines(daemon->log(), "serving eSCL on 10.78.0.1:" + std::to_string(port) + " too"), 1)
        << daemon->log();
    const std::string created = ask("fd00:78::1", port, request("POST", "/eSCL/ScanJobs", v6Host,
                                                                scanSettings("Grayscale8", "image/jpeg"), "text/xml"));
    ASSERT_EQ(created.compare(0, 12, "HTTP/1.1 201"), 0) << created;
    EXPECT_NE(created.find("\r\nLocation: /eSCL/ScanJobs/"), std::string::npos) << created;
    // By name, the absolute form the other clients know.
    const std::string byName = escltest::exchange(port, request("GET", "/eSCL/ScannerStatus", "localhost")).body;
    const std::string job = element(byName, "JobUuid");
    waitForJob(job, {"Completed", "Aborted"});
    EXPECT_EQ(ask("fd00:78::1", port, request("DELETE", "/eSCL/ScanJobs/" + job, v6Host)).compare(0, 12, "HTTP/1.1 200"), 0);
}

// A network namespace for a host of the test's own, joined to this one by a
// veth pair: link "<name>0" here, "<name>1" there. Closed with the test.
struct OtherHost
{
    int ns = -1;
    OtherHost(const std::string &name, const std::string &here, const std::string &there)
    {
        const int testNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(unshare(CLONE_NEWNET), 0);
        ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(setns(testNs, CLONE_NEWNET), 0);
        const std::string link = "ip link add " + name + "0 type veth peer name " + name + "1 && " + here +
                                 " && ip link set " + name + "0 up && ip link set " + name + "1 netns /proc/" +
                                 std::to_string(getpid()) + "/fd/" + std::to_string(ns);
        EXPECT_EQ(system(link.c_str()), 0) << link;
        EXPECT_EQ(setns(ns, CLONE_NEWNET), 0);
        EXPECT_EQ(system(("ip link set lo up && ip link set " + name + "1 up && " + there).c_str()), 0) << there;
        EXPECT_EQ(setns(testNs, CLONE_NEWNET), 0);
        close(testNs);
    }
    ~OtherHost() { close(ns); }
};

// A job belongs to the host that made it, not to one of its addresses: a
// dual-stack phone posts over IPv4 and fetches over IPv6 (or a new
// temporary IPv6 address); another host on another link is refused.
TEST_F(EsclNetns, AJobIsReachedFromEveryAddressOfItsHostOnly)
{
    OtherHost phone("escla", "ip addr add 10.80.0.1/24 dev escla0 && ip -6 addr add fd00:80::1/64 dev escla0 nodad",
                    "ip addr add 10.80.0.2/24 dev escla1 && ip -6 addr add fd00:80::2/64 dev escla1 nodad && "
                    "ip -6 addr add fd00:80::3/64 dev escla1 nodad");
    OtherHost laptop("esclb", "ip addr add 10.81.0.1/24 dev esclb0",
                     "ip addr add 10.81.0.2/24 dev esclb1");
    startDaemon("", "listen 127.0.0.1\nlisten 10.80.0.1\nlisten fd00:80::1\nlisten 10.81.0.1\nannounce no\n");
    const int port = daemon->port();
    const std::string v4 = "10.80.0.1:" + std::to_string(port), v6 = "[fd00:80::1]:" + std::to_string(port);
    const std::string created = ask("10.80.0.1", port,
                                    request("POST", "/eSCL/ScanJobs", v4, scanSettings("Grayscale8", "image/png"),
                                            "text/xml"), phone.ns);
    ASSERT_EQ(created.compare(0, 12, "HTTP/1.1 201"), 0) << created << daemon->log();
    const size_t at = created.find("/eSCL/ScanJobs/");
    const std::string job = created.substr(at, created.find("\r\n", at) - at);
    // Another host: nothing of the job, not even a look.
    const std::string otherHost = "10.81.0.1:" + std::to_string(port);
    for (const char *what : {"/ScanImageInfo", "/NextDocument"})
        EXPECT_EQ(ask("10.81.0.1", port, request("GET", job + what, otherHost), laptop.ns).compare(0, 12, "HTTP/1.1 404"), 0)
            << what;
    EXPECT_EQ(ask("10.81.0.1", port, request("DELETE", job, otherHost), laptop.ns).compare(0, 12, "HTTP/1.1 404"), 0);
    // The phone's other addresses: the page, then the end.
    const std::string page = ask("fd00:80::1", port, request("GET", job + "/NextDocument", v6), phone.ns);
    EXPECT_EQ(page.compare(0, 12, "HTTP/1.1 200"), 0) << page.substr(0, 300) << daemon->log();
    EXPECT_NE(page.find("\x89PNG"), std::string::npos);
    // A new temporary address is another source: bound to it, as the
    // phone's system would pick it.
    const std::string end = [&] {
        const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(setns(phone.ns, CLONE_NEWNET), 0);
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(setns(here, CLONE_NEWNET), 0);
        close(here);
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd00:80::3", &from.sin6_addr);
        inet_pton(AF_INET6, "fd00:80::1", &to.sin6_addr);
        to.sin6_port = htons(uint16_t(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
        const std::string raw = request("DELETE", job, v6);
        send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        close(fd);
        return std::string(buffer, size_t(std::max<ssize_t>(n, 0)));
    }();
    EXPECT_EQ(end.compare(0, 12, "HTTP/1.1 200"), 0) << end;
}

// A user of this machine is one whatever address of it the request comes
// by: one who may not use the printer is refused on the machine's own
// network address as on loopback.
TEST_F(EsclNetns, LocalUserWithoutAccessIsRefusedOnEveryAddressOfTheMachine)
{
    ASSERT_EQ(system("ip link add escl0 type veth peer name escl1 && ip addr add 10.82.0.1/24 dev escl0 && "
                     "ip -6 addr add fd00:82::1/64 dev escl0 nodad && ip link set escl0 up && ip link set escl1 up"), 0);
    startDaemon("", "listen 127.0.0.1\nlisten 10.82.0.1\nlisten fd00:82::1\nannounce no\n");
    const int port = daemon->port();
    for (const std::string address : {"10.82.0.1", "fd00:82::1"}) {
        SCOPED_TRACE(address);
        const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
        const std::string raw = request("GET", "/eSCL/ScannerCapabilities", host + ":" + std::to_string(port));
        EXPECT_EQ(asNobody([&] { return ask(address, port, raw).substr(0, 12); }), "HTTP/1.1 403");
        EXPECT_EQ(ask(address, port, raw).substr(0, 12), "HTTP/1.1 200");
    }
    EXPECT_EQ(countLines(daemon->log(), "(uid 65534): not allowed to use the printer"), 2) << daemon->log();
}

// sane-airscan on an IPv6 link-local address (with its zone, as a client on
// the link has it): the job's Location is one it can follow from there.
TEST_F(EsclNetns, AirscanScansOverAnIpv6LinkLocalAddress)
{
    ASSERT_EQ(system("ip link add escl0 type veth peer name escl1 && ip link set escl1 up && ip link set escl0 up && "
                     "ip -6 addr add fe80::78:1/64 dev escl0 nodad"), 0);
    startDaemon("", "listen 127.0.0.1\ninterface escl0\nannounce no\n");
    const std::string url = "http://[fe80::78:1%25escl0]:" + std::to_string(daemon->port()) + "/eSCL";
    const std::string out = dir + "/page.pnm";
    const testutil::ProcResult r = airscan(dir, url, {"--mode", "Gray", "--resolution", "100"}, out);
    ASSERT_TRUE(r.finished) << r.err.constData() << daemon->log();
    ASSERT_EQ(r.exitCode, 0) << r.err.constData() << daemon->log();
    const Picture got = readPnm(out);
    EXPECT_EQ(got.channels, 1);
    EXPECT_EQ(got.width, pixels(kGlassWidthMm, 100));
    EXPECT_EQ(got.height, pixels(kGlassHeightMm, 100));
    EXPECT_EQ(countLines(daemon->log(), "client fe80::78:1 mode Grayscale8"), 1) << daemon->log();
}

// A client on a link of its own that drops in the middle of a page (Wi-Fi
// gone, a phone locked) and resets its connection: the page was in the
// kernel's hands, not the client's, so it is there for the next NextDocument.
TEST_F(EsclNetns, APageLostOnTheWayIsThereForTheNextRequest)
{
    // The client's network namespace, reached by this thread through setns.
    const int testNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(testNs, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    const int clientNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(testNs, CLONE_NEWNET), 0);
    ASSERT_GE(clientNs, 0);
    const auto inClient = [&](const std::function<void()> &what) {
        ASSERT_EQ(setns(clientNs, CLONE_NEWNET), 0);
        what();
        ASSERT_EQ(setns(testNs, CLONE_NEWNET), 0);
    };
    // A slow link (5 kB/s towards the client): a small page is in the
    // kernel's hands at once and takes two seconds to arrive.
    const std::string moveLink = "ip link add escl0 type veth peer name escl1 && ip addr add 10.79.0.1/24 dev escl0 && "
                                 "tc qdisc add dev escl0 root tbf rate 40kbit burst 1600 latency 10s && "
                                 "ip link set escl0 up && ip link set escl1 netns /proc/" + std::to_string(getpid()) +
                                 "/fd/" + std::to_string(clientNs);
    ASSERT_EQ(system(moveLink.c_str()), 0);
    inClient([] { ASSERT_EQ(system("ip addr add 10.79.0.2/24 dev escl1 && ip link set escl1 up"), 0); });
    // A page of noise, so that its JPEG has some size (about 6 kB).
    usbmtp::DeviceSetup setup = demoPrinter();
    setup.colourPicture = bigNoisePage(dir + "/big.jpg");
    startDaemon("", "listen 127.0.0.1\nlisten 10.79.0.1\nannounce no\nrequest-timeout 2\n", setup);
    const std::string host = "10.79.0.1:" + std::to_string(daemon->port());
    const auto connectClient = [&] {
        int fd = -1;
        inClient([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(daemon->port()));
        inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        return fd;
    };
    const auto readSome = [](int fd, size_t bytes) {
        std::string got;
        char buffer[65536];
        while (got.size() < bytes) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    };
    // The client's job: made from its own address, so only it may fetch.
    int fd = connectClient();
    const std::string post =
        request("POST", "/eSCL/ScanJobs", host, scanSettings("RGB24", "image/jpeg", 100, 300, 300), "text/xml");
    send(fd, post.data(), post.size(), MSG_NOSIGNAL);
    const std::string created = readSome(fd, 1 << 16);
    close(fd);
    ASSERT_EQ(created.compare(0, 12, "HTTP/1.1 201"), 0) << created;
    const size_t at = created.find("/eSCL/ScanJobs/");
    ASSERT_NE(at, std::string::npos) << created;
    const std::string job = created.substr(at, created.find("\r\n", at) - at);
    const std::string get = request("GET", job + "/NextDocument", host);

    // The first kilobytes arrive, then the link goes and the client resets.
    fd = connectClient();
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    const std::string part = readSome(fd, 2048);
    ASSERT_EQ(part.compare(0, 12, "HTTP/1.1 200"), 0) << part.substr(0, 200);
    inClient([] { ASSERT_EQ(system("ip link set escl1 down"), 0); });
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    const auto start = Clock::now();
    while (since(start) < 10 && countLines(daemon->log(), "the page did not reach 10.79.0.2 whole") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(countLines(daemon->log(), "the page did not reach 10.79.0.2 whole; kept for the next request"), 1)
        << daemon->log();
    inClient([] { ASSERT_EQ(system("ip link set escl1 up"), 0); });

    // Back: the whole page, once.
    fd = connectClient();
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    const std::string whole = readSome(fd, 1 << 24);
    close(fd);
    ASSERT_EQ(whole.compare(0, 12, "HTTP/1.1 200"), 0) << whole.substr(0, 200);
    const size_t body = whole.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const std::string page = whole.substr(body + 4);
    const std::string begun = part.substr(part.find("\r\n\r\n") + 4);
    EXPECT_GT(page.size(), begun.size() + 2048);
    EXPECT_EQ(whole.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), whole.find("Content-Length:"));
    EXPECT_EQ(page.compare(page.size() - 2, 2, "\xFF\xD9"), 0) << "the page's JPEG is not whole";
    EXPECT_EQ(page.compare(0, begun.size(), begun), 0) << "another page than the one begun";
    fd = connectClient();
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readSome(fd, 1 << 16).compare(0, 12, "HTTP/1.1 404"), 0);
    close(fd);
    close(clientNs);
    close(testNs);
}
