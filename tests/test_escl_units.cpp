// The eSCL daemon's parts that need no printer, in-process (so also under
// the sanitizers): the ScanSettings reader, the Host check, the escaping of
// XML and log text, the settings file and the page encoders.
#include "config.h"
#include "document.h"
#include "encode.h"
#include "connections.h"
#include "log.h"
#include "esclapi.h"
#include "pageedit.h"
#include "printer.h"
#include "sanesession.h"
#include "settings.h"
#include "backendconf.h"
#include "usbwatch.h"
#include "server.h"
#include "webui.h"
#include "xmlwriter.h"

#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace escl;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
// search in the result then fails as a normal test expectation.
std::string sanetestReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EsclSettings, ReadsWhatClientsSendInAnyOrderAndPrefix)
{
    // One document and what the reader must make of it. In rows with ok false the remaining fields
    // are only fillers: the loop leaves such a row before it compares them. In accepted rows a
    // zero means the document gave no such value.
    struct Row
    {
        const char *name;
        std::string xml;
        bool ok;
        std::string colorMode, format;
        int resolution;
        long width, height;
    };
    const std::string ns = "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";
    // The first two rows give the plain and the extended format in opposite orders, and the
    // extended one wins both times. In the row with foreign elements inside, the 75 sits in a
    // foreign wrapper, so the whole subtree is skipped and the resolution stays 0.
    const Row rows[] = {
        {"sane-airscan's order",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings " + ns +
             "><pwg:Version>2.63</pwg:Version><scan:Intent>Photo</scan:Intent><pwg:ScanRegions><pwg:ScanRegion>"
             "<pwg:Height>594</pwg:Height><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
             "<pwg:Width>420</pwg:Width><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion>"
             "</pwg:ScanRegions><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
             "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
             "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
             "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt></scan:ScanSettings>",
         true, "RGB24", "image/png", 300, 420, 594},
        {"other prefixes, extended format first",
         "<e:ScanSettings xmlns:e=\"http://schemas.hp.com/imaging/escl/2011/05/03\" xmlns:p=\"x\">"
         "<e:DocumentFormatExt>application/pdf</e:DocumentFormatExt><p:DocumentFormat>image/jpeg</p:DocumentFormat>"
         "<e:YResolution> 150 </e:YResolution><e:ColorMode>Grayscale8</e:ColorMode></e:ScanSettings>",
         true, "Grayscale8", "application/pdf", 150, 0, 0},
        {"nothing but the root", "<ScanSettings/>", true, "", "", 0, 0, 0},
        {"another vocabulary's ScanSettings", "<x:ScanSettings xmlns:x=\"urn:other\"><x:ColorMode>RGB24</x:ColorMode></x:ScanSettings>",
         false, "", "", 0, 0, 0},
        {"another vocabulary's elements inside",
         "<scan:ScanSettings " + ns + " xmlns:x=\"urn:other\"><x:ColorMode>RGB24</x:ColorMode><x:Job><scan:XResolution>75"
         "</scan:XResolution></x:Job><scan:ColorMode>Grayscale8</scan:ColorMode></scan:ScanSettings>",
         true, "Grayscale8", "", 0, 0, 0},
        {"not XML", "ScanSettings", false, "", "", 0, 0, 0},
        {"unclosed", "<ScanSettings><ColorMode>RGB24</ScanSettings>", false, "", "", 0, 0, 0},
        {"another root", "<ScannerStatus/>", false, "", "", 0, 0, 0},
        {"internal entity", "<!DOCTYPE s [<!ENTITY a \"RGB24\">]><ScanSettings><ColorMode>&a;</ColorMode></ScanSettings>",
         false, "", "", 0, 0, 0},
        {"external DTD", "<!DOCTYPE s SYSTEM \"http://example.invalid/x.dtd\"><ScanSettings/>", false, "", "", 0, 0, 0},
        {"resolution no number", "<ScanSettings><XResolution>3OO</XResolution></ScanSettings>", false, "", "", 0, 0, 0},
        {"resolution too large", "<ScanSettings><XResolution>99999999999</XResolution></ScanSettings>", false, "", "", 0,
         0, 0},
        {"region without height", "<ScanSettings><ScanRegion><Width>10</Width></ScanRegion></ScanSettings>", false, "",
         "", 0, 0, 0},
        {"negative offset",
         "<ScanSettings><ScanRegion><Width>10</Width><Height>10</Height><XOffset>-1</XOffset></ScanRegion></ScanSettings>",
         false, "", "", 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScanSettings s;
        std::string error;
        EXPECT_EQ(parseScanSettings(row.xml.data(), row.xml.size(), s, error), row.ok) << error;
        // The message and the result must agree: a refusal has a text, an accepted document leaves
        // it untouched.
        EXPECT_EQ(error.empty(), row.ok);
        if (!row.ok)
            continue;
        EXPECT_EQ(s.colorMode, row.colorMode);
        EXPECT_EQ(s.format, row.format);
        // The second row sends only YResolution, with blanks around its 150, so the vertical value
        // stands in when the horizontal one is 0. When both are set, only the horizontal one is
        // compared.
        EXPECT_EQ(s.xResolution ? s.xResolution : s.yResolution, row.resolution);
        EXPECT_EQ(s.width, row.width);
        EXPECT_EQ(s.height, row.height);
    }
}

TEST(EsclHostHeader, TakesNamesAndPortsRefusesTheRest)
{
    HostNames names;
    char host[256] = "";
    // The array starts zeroed and its last byte is kept out of the call, so the name stays
    // terminated even when gethostname cuts a long one short.
    gethostname(host, sizeof host - 1);
    // Keeps what stands before the first dot: "printhost.lan" would give "printhost". Without a
    // dot, find returns npos and substr takes the whole name.
    const std::string shortName = std::string(host).substr(0, std::string(host).find('.'));
    const struct
    {
        std::string header;
        bool allowed;
    } rows[] = {
        {"localhost", true}, {"LocalHost:8095", true}, {"localhost.", true}, {"127.0.0.1:8095", true},
        {"127.1.2.3", true}, {"[::1]:8095", true}, {"[::1]", true}, {shortName, true},
        {shortName + ".local:8095", true}, {"evil.example", false}, {"localhost.evil.example", false},
        {"localhost:80:80", false}, {"localhost:http", false}, {"localhost:", false}, {"[::1", false},
        {"[::1]x", false}, {"", false}, {"local host", false}, {"localhost/..", false}, {"128.0.0.1", false},
        {"[::2]", false}, {"lo\ncalhost", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(names.allowed(row.header), row.allowed) << row.header;
    // The name is handed over with its final dot, while the header below comes without it and with
    // a port. Both forms have to meet in one comparison.
    names.setPublishedName("printhost-2.local.");
    EXPECT_TRUE(names.allowed("printhost-2.local:8095"));
}

// Builds a socket address from a numeric literal; the port stays 0. The storage is large enough
// for both families, and callers must pass valid literals because the conversion's result is not
// looked at.
sockaddr_storage addressOf(const std::string &text)
{
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto &a = reinterpret_cast<sockaddr_in &>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    } else {
        auto &a = reinterpret_cast<sockaddr_in6 &>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    }
    return s;
}

// One host may use any address of its IPv6 /64: its connections count
// together there, an IPv4 address's alone.
TEST(EsclConnections, AnIpv6HostIsCountedByItsPrefix)
{
    // The bits apply to real IPv6 addresses only; IPv4, mapped IPv4 and ::1 come back without a
    // prefix length. With 60 bits, the fourth group 0002 keeps its upper 12 bits, which are zero,
    // so 2001:db8:1:2:... becomes 2001:db8:1::/60.
    const struct
    {
        const char *address;
        int bits;
        const char *share;
    } rows[] = {
        {"192.0.2.7", 64, "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa::1", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2:aaaa::1", 60, "2001:db8:1::/60"},
        {"2001:db8:1:2:aaaa::1", 128, "2001:db8:1:2:aaaa::1/128"},
        {"fe80::1:2:3:4", 64, "fe80::/64"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"::1", 64, "::1"},
    };
    for (const auto &row : rows) {
        const sockaddr_storage s = addressOf(row.address);
        EXPECT_EQ(shareOf(reinterpret_cast<const sockaddr *>(&s), row.bits), row.share) << row.address;
    }
    // The total of 20 is far above what this test opens, so a refusal can only come from the limit
    // of 3 per share.
    Connections::Limits limits;
    limits.total = 20;
    limits.perAddress = 3;
    Connections connections(limits);
    std::vector<Connections::Conn *> open;
    for (const char *a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"}) {
        const sockaddr_storage s = addressOf(a);
        // Taking a connection has two steps: admit answers whether there is room, then opened
        // returns the record that must later be given to closed.
        ASSERT_TRUE(connections.admit(reinterpret_cast<const sockaddr *>(&s))) << a;
        open.push_back(connections.opened(-1, reinterpret_cast<const sockaddr *>(&s)));
    }
    const sockaddr_storage sameHost = addressOf("2001:db8:1:2::99"), otherHost = addressOf("2001:db8:1:3::1");
    EXPECT_FALSE(connections.admit(reinterpret_cast<const sockaddr *>(&sameHost))) << "a fourth address of the /64";
    EXPECT_TRUE(connections.admit(reinterpret_cast<const sockaddr *>(&otherHost)));
    // The record leaves the vector together with its connection, so the loop at the end closes the
    // other two and does not close this one twice.
    connections.closed(open.back());
    open.pop_back();
    EXPECT_TRUE(connections.admit(reinterpret_cast<const sockaddr *>(&sameHost))) << "room again once one closed";
    for (Connections::Conn *c : open)
        connections.closed(c);
}

TEST(EsclEscaping, XmlAndLogTextCannotBreakOut)
{
    EXPECT_EQ(xmlEscape("a<b>&\"'c"), "a&lt;b&gt;&amp;&quot;&apos;c");
    // The length is given so that all three bytes are passed. XML 1.0 has no way to write the
    // control character 0x01, not even as a character reference, so it is replaced rather than
    // escaped.
    EXPECT_EQ(xmlEscape(std::string("x\x01y", 3)), "x?y");
    EXPECT_EQ(escapeForLog("ok text 1.2"), "ok text 1.2");
    // A newline could start a forged log line and an escape byte could drive a terminal. These,
    // the quote, the backslash and each byte outside ASCII become \x and two hex digits, so the
    // two bytes of an accented letter give two escapes.
    EXPECT_EQ(escapeForLog("a\nb\x1b[31m\"\\\xc3\xa9"), "a\\x0ab\\x1b[31m\\x22\\x5c\\xc3\\xa9");
    // The text of a leaf tries to close its own element and open another. It must come out as
    // character data, with the markup signs escaped, in the finished document.
    XmlWriter x("scan:X");
    x.leaf("scan:Name", "</scan:Name><evil/>");
    const std::string doc = x.finish();
    EXPECT_EQ(doc.find("<evil/>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("&lt;/scan:Name&gt;&lt;evil/&gt;"), std::string::npos) << doc;
}

TEST(EsclConfig, ReadsSettingsAndNamesTheFaultyLine)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/escl.conf";
    const std::string longest = "note " + std::string(250, 'n') + "\n";
    // With the five bytes of "note=" this makes 256, one more than the single length byte of a TXT
    // string can state; 250 still fits.
    const std::string tooLong = "note " + std::string(251, 'n') + "\n";
    const struct
    {
        const char *text;
        bool ok;
        const char *error;
    } rows[] = {
        {"# nothing\n\n", true, ""},
        {"listen 192.0.2.1 # the office\ninterface eth0\nport 9000\npage-keep 60\nnote Room 2\n", true, ""},
        {"port 0\n", false, "escl.conf:1: \"port\" needs a valid value"},
        {"port 70000\n", false, "escl.conf:1: \"port\" needs a valid value"},
        {"\nport\n", false, "escl.conf:2: \"port\" needs a valid value"},
        {"poll-interval -1\n", false, "\"poll-interval\" needs a valid value"},
        {"announce maybe\n", false, "\"announce\" needs a valid value"},
        {"lisen 1.2.3.4\n", false, "escl.conf:1: unknown setting \"lisen\""},
        // The note is one TXT string with "note=": 255 bytes at most.
        {longest.c_str(), true, ""},
        {tooLong.c_str(), false, "escl.conf:1: \"note\" is longer than 250 bytes"},
        // Two addresses cannot take every connection.
        {"max-connections 64\nmax-connections-per-address 32\n", false,
         "\"max-connections-per-address\" must be less than half of \"max-connections\""},
        {"max-connections 64\nmax-connections-per-address 31\nheader-timeout 2\ndown-for 0\npage-wait 5\n", true, ""},
        {"header-timeout 0\n", false, "\"header-timeout\" needs a valid value"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before loadConfig reads it. Opening it again for the next row drops the
        // previous content.
        std::ofstream(path) << row.text;
        Config c;
        std::string error;
        EXPECT_EQ(loadConfig(path, false, c, error), row.ok) << error;
        // The expected text is searched for inside the message, so a row may leave out the file
        // name and line number where they are not its point.
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    // The table above checks only acceptance; this text checks that the values arrive in their
    // fields. The note's inner blank must survive, so the value is the rest of the line and not
    // just its next word.
    std::ofstream(path) << "listen 192.0.2.1\ninterface eth0\nport 9000\nnote Room 2\nheader-timeout 7\ndown-for 9\n";
    Config c;
    std::string error;
    ASSERT_TRUE(loadConfig(path, false, c, error));
    EXPECT_EQ(c.addresses, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(c.interfaces, std::vector<std::string>{"eth0"});
    EXPECT_EQ(c.port, 9000);
    EXPECT_EQ(c.note, "Room 2");
    EXPECT_EQ(c.headerTimeoutSeconds, 7);
    EXPECT_EQ(c.downSeconds, 9);
    // The default file may be missing; a named one may not.
    Config d;
    // The second argument says whether the file may be missing. With true the load succeeds and
    // the defaults stay, with false the same path is an error.
    EXPECT_TRUE(loadConfig(path + ".none", true, d, error));
    EXPECT_EQ(d.port, kDefaultPort);
    EXPECT_TRUE(d.addresses.empty() && d.interfaces.empty());
    EXPECT_FALSE(loadConfig(path + ".none", false, d, error));
}

// The printers' USB ids and the time a scan takes come from the backend's
// pelorin.conf, found where the backend looks for it; a bad line leaves the
// ids as they were.
TEST(EsclConfig, PrintersUsbIdsAndWaitsAreTheBackendsOwn)
{
    QTemporaryDir tmp;
    const std::string a = tmp.path().toStdString() + "/a", b = tmp.path().toStdString() + "/b",
                      none = tmp.path().toStdString() + "/none";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    // The second usb-ids line holds an id of two digits a side and is the bad line here: the
    // expected ids are still the two from the line before it. The four times are chosen to give
    // sums no default has.
    std::ofstream(a + "/pelorin.conf") << "# ids\nusb-ids 1234:5678 2a5c:6210\nusb-ids 12:34\n"
                                          "upload-pause 2\nscan-wait-gray 10\nscan-wait-color 20.5\n"
                                          "fetch-pause 1\nrelease-pause 0.5\n";
    // This folder has the file but sets neither ids nor times, so a search that stops here must
    // yield the defaults even though folder a comes later in the list.
    std::ofstream(b + "/pelorin.conf") << "control-script /bin/true\n";
    // Turns the ids into one comparable text, four hex digits a side. Each id ends in a blank,
    // which is why the expected strings below do too. One entry takes ten characters and its
    // terminator, which fits the buffer of 16.
    const auto text = [](const std::vector<UsbId> &ids) {
        std::string out;
        char one[16];
        for (const UsbId &id : ids) {
            std::snprintf(one, sizeof one, "%04x:%04x ", id.vendor, id.product);
            out += one;
        }
        return out;
    };
    const std::string defaults = "2a5c:6200 2a5c:6210 ";
    // The printer's usual 38 s and 62 s (as measured at its real waits),
    // or a's settings: 2 + 10 + 1 + 0.5 and 2 + 20.5 + 1 + 0.5.
    struct Row
    {
        // The first field is a search list separated by colons, the second the default folder. The
        // default counts only when the list allows it: a list holding just the missing folder
        // gives the defaults, although the default folder has a file.
        std::string saneConfigDir, configDir, ids;
        double gray, colour;
    } rows[] = {
        {a, none, "1234:5678 2a5c:6210 ", 13.5, 24},
        {none + ":" + a, none, "1234:5678 2a5c:6210 ", 13.5, 24}, // the first folder holding the file
        {b + ":" + a, none, defaults, 38, 62},                    // the first file found is the only one read
        {none + ":", a, "1234:5678 2a5c:6210 ", 13.5, 24},        // a trailing ':' adds the default folders
        {none, a, defaults, 38, 62},
        {"", a, "1234:5678 2a5c:6210 ", 13.5, 24},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.saneConfigDir + " " + row.configDir);
        // The search list is passed as an argument, so the rows can vary it without touching the
        // process's environment.
        const BackendFacts facts = backendFacts(row.saneConfigDir.c_str(), row.configDir);
        EXPECT_EQ(text(facts.usbIds), row.ids);
        // Index 0 is the time to a first page in grey, index 1 in colour. For folder a they differ
        // only by the scan wait, 10 against 20.5 seconds, hence 13.5 and 24.
        EXPECT_DOUBLE_EQ(facts.firstPageSeconds[0], row.gray);
        EXPECT_DOUBLE_EQ(facts.firstPageSeconds[1], row.colour);
    }
    std::vector<UsbId> ids;
    for (const char *bad : {"", "2a5c", "2a5c:62000", "2a5c:6200x", "zz5c:6200", "2a5c:6200 x"})
        EXPECT_FALSE(parseUsbIds(bad, ids)) << bad;
    // A refused list must add nothing, not even the well-formed id that opens "2a5c:6200 x".
    EXPECT_TRUE(ids.empty());
}

TEST(EsclEncode, EachFormatCarriesThePageAndItsSize)
{
    QTemporaryDir dir;
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        Image image;
        image.width = 150;
        image.height = 100;
        image.channels = channels;
        image.dpi = 150;
        // Here x counts samples, not pixels, and rows follow each other without padding. The
        // values step by 3 along a row and by 5 from row to row, so a shifted or skipped row shows
        // in the comparison.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width * channels; ++x)
                image.pixels.push_back((unsigned char)((x * 3 + y * 5) & 0xff));
        std::string png, jpeg, pdf;
        ASSERT_TRUE(encodePng(image, png));
        ASSERT_TRUE(encodeJpeg(image, jpeg));
        ASSERT_TRUE(encodePdf(image, pdf));
        // A PNG signature begins with the byte 0x89, so its letters are looked for from position
        // 1.
        EXPECT_EQ(png.compare(1, 3, "PNG"), 0);
        EXPECT_EQ(jpeg.compare(0, 3, "\xff\xd8\xff"), 0);
        EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
        // The PNG holds exactly these pixels.
        const std::string file = dir.path().toStdString() + "/page.png";
        std::ofstream(file, std::ios::binary) << png;
        // ImageMagick decodes the PNG to bare samples on standard output, one byte for grey and
        // three for colour, in the same layout as the image's own pixels. A separate decoder is
        // used so that the encoder is not judged by its own library calls.
        const testutil::ProcResult r = testutil::run(
            "convert", {QString::fromStdString(file), channels == 1 ? "gray:-" : "rgb:-"});
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.out == QByteArray(reinterpret_cast<const char *>(image.pixels.data()), int(image.pixels.size())));
        // The PDF page is 1 x 2/3 inch: 72 x 48 points.
        EXPECT_NE(pdf.find("/MediaBox [ 0 0 72 48 ]"), std::string::npos) << pdf.substr(0, 600);
        // and the JPEG is in it byte for byte.
        EXPECT_NE(pdf.find(jpeg.substr(0, 200)), std::string::npos);
    }
    Image broken;
    broken.width = 10;
    broken.height = 10;
    broken.channels = 3;
    broken.dpi = 300;
    // A 10 x 10 colour picture needs 300 bytes. The encoders must compare sizes before they touch
    // the rows, or they would read past the end of these 10.
    broken.pixels.resize(10); // far too few
    std::string out;
    EXPECT_FALSE(encodePng(broken, out));
    EXPECT_FALSE(encodeJpeg(broken, out));
    EXPECT_FALSE(encodePdf(broken, out));
    EXPECT_FALSE(encode(broken, "image/tiff", out));
}

// A document of a grey PNG page and a colour JPEG page of other sizes and
// resolutions: one PDF, each page its true size, each picture as written.
TEST(EsclDocument, PagesOfBothKindsAtTheirTrueSizeInOnePdf)
{
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    struct Made { int width, height, channels, dpi; const char *mime; };
    const Made made[] = {{150, 100, 1, 150, kMimePng}, {60, 90, 3, 30, kMimeJpeg}};
    std::vector<DocumentPage> pages;
    std::vector<Image> images;
    for (const Made &m : made) {
        // The shades run from 20 to 219, clear of black and white, and change at each block edge.
        // The block to the right of the first has 1 * 37 + 20 = 57 in its first channel; the term
        // with c keeps the three channels apart, so swapped colours would show.
        Image image;
        image.width = m.width;
        image.height = m.height;
        image.channels = m.channels;
        image.dpi = m.dpi;
        // Blocks of 10 x 10 pixels, each of its own shade (and colour).
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x)
                for (int c = 0; c < m.channels; ++c)
                    image.pixels.push_back((unsigned char)((x / 10 * 37 + y / 10 * 71 + c * 101) % 200 + 20));
        std::string bytes;
        ASSERT_TRUE(encode(image, m.mime, bytes));
        // This compares pointers, not text. It works because the table holds the constants
        // themselves; a copy of the same text would not match.
        const std::string file = base + "/" + std::to_string(pages.size()) + (m.mime == kMimePng ? ".png" : ".jpg");
        std::ofstream(file, std::ios::binary) << bytes;
        // The document writer gets paths, not pixels, so each page's bytes must be complete on
        // disk by now. The closed temporary stream above sees to that.
        pages.push_back(DocumentPage{file, m.mime == kMimePng, m.dpi, PageEdit(), nullptr, {}});
        images.push_back(image);
    }
    const std::string pdf = base + "/document.pdf";
    FILE *f = std::fopen(pdf.c_str(), "wb");
    ASSERT_TRUE(writePdf(pages, f));
    ASSERT_EQ(std::fclose(f), 0);
    const testutil::ProcResult info = testutil::run("pdfinfo", {"-f", "1", "-l", "9", QString::fromStdString(pdf)});
    ASSERT_EQ(info.exitCode, 0) << info.err.constData();
    EXPECT_TRUE(info.err.isEmpty()) << info.err.constData();
    // pdfinfo lines its columns up with runs of blanks; simplified() folds them to single ones so
    // that the text can be matched.
    EXPECT_TRUE(info.out.simplified().contains("Pages: 2")) << info.out.constData();
    // 1 x 2/3 inch, then 2 x 3 inches.
    EXPECT_TRUE(info.out.simplified().contains("Page 1 size: 72 x 48 pts")) << info.out.constData();
    EXPECT_TRUE(info.out.simplified().contains("Page 2 size: 144 x 216 pts")) << info.out.constData();
    // Rendered at each page's resolution: its blocks again, the right way
    // round (inside each block: the renderer may place edges a pixel off).
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const Image &image = images[i];
        const QString out = QString::fromStdString(base + "/render" + std::to_string(i));
        // At the page's own resolution one rendered pixel stands for one scanned pixel. Smoothing
        // is off because it would blend neighbouring blocks, and -singlefile keeps the page number
        // out of the output name, so the name below is known.
        QStringList args{"-f", QString::number(i + 1), "-l", QString::number(i + 1), "-r", QString::number(image.dpi),
                         "-aa", "no", "-aaVector", "no", "-singlefile"};
        if (image.channels == 1)
            args << "-gray";
        const testutil::ProcResult r = testutil::run("pdftoppm", args << QString::fromStdString(pdf) << out);
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        const testutil::ProcResult raw = testutil::run(
            "convert", {out + (image.channels == 1 ? ".pgm" : ".ppm"), image.channels == 1 ? "gray:-" : "rgb:-"});
        // The sizes must agree before the loop runs, because it indexes the rendered samples with
        // positions computed from the original.
        ASSERT_EQ(size_t(raw.out.size()), image.pixels.size());
        int worst = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                for (int c = 0; c < image.channels; ++c) {
                    const size_t k = (size_t(y) * image.width + x) * image.channels + c;
                    // Looks at positions 2 to 7 of each block's 0 to 9, which leaves two pixels of
                    // margin on every side.
                    if (x % 10 >= 2 && x % 10 <= 7 && y % 10 >= 2 && y % 10 <= 7)
                        worst = std::max(worst, std::abs(int((unsigned char)raw.out[int(k)]) - int(image.pixels[k])));
                }
        // The PNG page must come back exactly. The JPEG page is lossy, so a sample there may be
        // off by up to 16.
        EXPECT_LE(worst, i == 0 ? 0 : 16);
    }
    // A page file gone: no PDF, and the caller hears why.
    bool missing = false;
    // Only the recorded path changes; the first page is still there, so the failure comes in the
    // middle of the document. The writer does not close the stream in either case, that stays with
    // the caller.
    pages[1].file += ".gone";
    FILE *g = std::fopen((base + "/second.pdf").c_str(), "wb");
    EXPECT_FALSE(writePdf(pages, g, &missing));
    std::fclose(g);
    EXPECT_TRUE(missing);
}

// A page turned and cut on the browser's page: a box drawn on the turned
// page cuts the part shown there, in the PDF (by /Rotate and /CropBox, the
// picture untouched) and in the image, which for PNG is lossless. The
// expected pixels are ImageMagick's turn and cut of the scan.
TEST(EsclPageEdit, TurnedAndCutAsDrawnInThePdfAndTheImage)
{
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    Image image;
    image.width = 60;
    image.height = 90;
    image.channels = 1;
    image.dpi = 30;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.pixels.push_back((unsigned char)((x / 3 * 37 + y / 3 * 71) % 200 + 20));
    std::string bytes;
    ASSERT_TRUE(encode(image, kMimePng, bytes));
    const std::string scan = base + "/scan.png";
    std::ofstream(scan, std::ios::binary) << bytes;
    PageEdit edit;
    // One quarter turn clockwise, the same direction as ImageMagick's "-rotate 90" below. The turn
    // comes before the crop because the box is given in fractions of the page as shown: 0.1 and
    // 0.5 of 90 pixels are 9 and 45, 0.2 and 0.3 of 60 are 12 and 18.
    edit.turn(1);
    // On the turned page (90 x 60 pixels): 45 x 18 pixels from (9, 12).
    ASSERT_TRUE(edit.cropShown(0.1, 0.2, 0.5, 0.3));
    EXPECT_FALSE(PageEdit().cropShown(0.3, 0.3, 0, 0.2)) << "a box of no size";
    const auto pixelsOf = [&](const QString &file) {
        return testutil::run("convert", {file, "-depth", "8", "gray:-"}).out;
    };
    const QString expected = QString::fromStdString(base + "/expected.png");
    // +repage drops the offset that a crop leaves in the file, so the expected picture is a plain
    // 45 x 18 image.
    ASSERT_EQ(testutil::run("convert", {QString::fromStdString(scan), "-rotate", "90", "-crop", "45x18+9+12", "+repage",
                                        expected}).exitCode, 0);
    // The image.
    const std::string edited = base + "/edited.png";
    FILE *f = std::fopen(edited.c_str(), "wb");
    // The fifth argument asks for the uncut page: false here applies turn and cut, true further
    // down applies the turn alone.
    ASSERT_TRUE(writeEdited(scan, true, image.dpi, edit, false, f));
    ASSERT_EQ(std::fclose(f), 0);
    const testutil::ProcResult size = testutil::run("identify", {"-format", "%wx%h", QString::fromStdString(edited)});
    EXPECT_EQ(size.out, "45x18");
    EXPECT_EQ(pixelsOf(QString::fromStdString(edited)), pixelsOf(expected));
    // Uncut, as the crop box is drawn on: turned only.
    f = std::fopen(edited.c_str(), "wb");
    ASSERT_TRUE(writeEdited(scan, true, image.dpi, edit, true, f));
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(testutil::run("identify", {"-format", "%wx%h", QString::fromStdString(edited)}).out, "90x60");
    // The PDF: the picture as scanned, the page turned and cut.
    const std::string pdf = base + "/document.pdf";
    f = std::fopen(pdf.c_str(), "wb");
    ASSERT_TRUE(writePdf({DocumentPage{scan, true, image.dpi, edit, nullptr, {}}}, f));
    ASSERT_EQ(std::fclose(f), 0);
    // Takes 64 bytes just behind the chunk name IDAT, the start of the compressed rows. Finding
    // them in the PDF shows that the picture was carried over and not decoded and packed again.
    EXPECT_NE(sanetestReadAll(pdf).find(bytes.substr(bytes.find("IDAT") + 4, 64)), std::string::npos)
        << "the scan's compressed rows, as they were";
    const testutil::ProcResult box = testutil::run("pdfinfo", {"-box", QString::fromStdString(pdf)});
    // 60 x 90 pixels at 30 dpi: 144 x 216 points; kept: x 12..30, y 36..81 from the top.
    EXPECT_TRUE(box.out.simplified().contains("Page rot: 90")) << box.out.constData();
    // A pixel is 72 / 30 = 2.4 points, and PDF counts y from the bottom. Columns 12 to 30 give
    // 28.8 to 72; rows 36 to 81 from the top give 216 - 194.4 = 21.6 and 216 - 86.4 = 129.6. The
    // box is in the unturned page's coordinates, since the rotation applies only on display.
    EXPECT_TRUE(box.out.simplified().contains("CropBox: 28.80 21.60 72.00 129.60")) << box.out.constData();
    const QString render = QString::fromStdString(base + "/render");
    ASSERT_EQ(testutil::run("pdftoppm", {"-cropbox", "-r", "30", "-aa", "no", "-aaVector", "no", "-gray", "-singlefile",
                                         QString::fromStdString(pdf), render}).exitCode, 0);
    EXPECT_EQ(testutil::run("identify", {"-format", "%wx%h", render + ".pgm"}).out, "45x18");
    // Inside each block of 3 x 3 pixels: the renderer may place edges a
    // pixel off.
    const QByteArray got = pixelsOf(render + ".pgm"), want = pixelsOf(expected);
    ASSERT_EQ(got.size(), want.size());
    int differ = 0;
    // The cut starts at (9, 12), both multiples of 3, so it begins on a block edge and each
    // block's centre lies at 1, 4, 7 and so on. That makes 6 rows of 15 blocks to compare.
    for (int y = 1; y < 18; y += 3)
        for (int x = 1; x < 45; x += 3)
            differ += got[y * 45 + x] != want[y * 45 + x];
    EXPECT_EQ(differ, 0);
}

// The page's small readers: the JSON it is sent and the browser's languages.
TEST(EsclPage, ReadsItsJsonAndTheBrowsersLanguage)
{
    std::map<std::string, std::string> v;
    ASSERT_TRUE(parseFlatJson(" {\"printer\":\"eSCL\", \"dpi\": 300,\"t\":\"a\\\"b\\u4e2d\\n\"} ", v));
    EXPECT_EQ(v["printer"], "eSCL");
    // Numbers are kept as the text they were written in, so a flat map of strings holds every
    // value.
    EXPECT_EQ(v["dpi"], "300");
    EXPECT_EQ(v["t"], "a\"b\xe4\xb8\xad\n");
    // Nested objects, arrays and anything after the closing brace are refused, and so are half a
    // surrogate pair, which has no UTF-8 form, and a raw control character inside a string.
    for (const char *bad : {"", "{", "{\"a\":}", "{\"a\":\"b\"", "{\"a\":\"b\"} x", "[1]", "{\"a\":{\"b\":1}}",
                            "{\"a\":\"\\ud800\"}", "{\"a\":\"\x01\"}"})
        EXPECT_FALSE(parseFlatJson(bad, v)) << bad;
    // The angle brackets are escaped although JSON does not require it: inside a script element a
    // literal closing tag would end the script, wherever it stands.
    EXPECT_EQ(jsonString("a\"</script>\n"), "\"a\\\"\\u003c/script\\u003e\\u000a\"");
    // Weight counts before position: English at 0.2 loses to Chinese at 0.7, though it is named
    // first. Any Chinese tag in any case selects zh-CN, languages the page does not have are
    // passed over, and English is the answer when nothing fits.
    const struct { const char *header, *lang; } cases[] = {
        {"", "en"}, {"zh-CN,zh;q=0.9,en;q=0.8", "zh-CN"}, {"en-US,en;q=0.9,zh-CN;q=0.8", "en"},
        {"fr-FR, zh-TW;q=0.5", "zh-CN"}, {"de, fr", "en"}, {"en;q=0.2, ZH-hans;q=0.7", "zh-CN"}};
    for (const auto &c : cases)
        EXPECT_EQ(pickLanguage(c.header), c.lang) << c.header;
}

TEST(EsclEncode, AFileThatCannotBeWrittenFailsTheEncoderCleanly)
{
    // Written row by row into a file that takes nothing: each encoder stops
    // at the first failed write and leaves nothing of its own behind.
    Image image;
    // 2000 x 300 colour pixels are 1.8 million bytes of fast-changing values. The output is far
    // larger than a stdio buffer, so writes reach the device while rows are still being encoded.
    image.width = 2000;
    image.height = 300;
    image.channels = 3;
    image.dpi = 300;
    for (size_t i = 0; i < size_t(image.width) * image.height * 3; ++i)
        image.pixels.push_back((unsigned char)((i * 7919) >> 3));
    for (const char *mime : {kMimeJpeg, kMimePng, kMimePdf}) {
        SCOPED_TRACE(mime);
        // /dev/full opens normally and then fails each write for lack of space, which gives a full
        // disk without filling one.
        FILE *full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_FALSE(encodeTo(image, mime, full));
        std::fclose(full);
        // The same page into a real file is fine and as large as in memory.
        std::string inMemory;
        ASSERT_TRUE(encode(image, mime, inMemory));
        FILE *f = std::tmpfile();
        ASSERT_TRUE(encodeTo(image, mime, f));
        // The position after encoding is the number of bytes written, so both ways of encoding
        // must produce the same length.
        EXPECT_EQ(std::ftell(f), long(inMemory.size()));
        std::fclose(f);
    }
    // Rows beyond the height, or too few, are refused.
    FILE *f = std::tmpfile();
    std::unique_ptr<PageWriter> w = PageWriter::create(kMimePng, f, 4, 2, 1, 300);
    ASSERT_TRUE(w);
    const unsigned char row[4] = {1, 2, 3, 4};
    EXPECT_TRUE(w->addRow(row));
    // The writer was created for two rows and got one, so it must refuse to finish instead of
    // leaving a picture with a missing line.
    EXPECT_FALSE(w->finish());
    std::fclose(f);
    // A PDF page is measured in points, which come from pixels divided by resolution; with 0 there
    // is no page size to write.
    EXPECT_FALSE(PageWriter::create(kMimePdf, std::tmpfile(), 4, 2, 1, 0)) << "a PDF needs its resolution";
}

TEST(EsclFrames, OnlyFramesWhoseLinesHoldTheirPixelsAreRead)
{
    // A line needs at least pixels times channels bytes, and more is padding. Only 8 bits a sample
    // are taken, so the 16-bit row is refused though its 200 bytes match. In the last row three
    // times 1 << 30 is more than 32 bits can hold as a signed number; a wrapped product would turn
    // negative and let the frame pass.
    const struct
    {
        SANE_Frame format;
        int depth, pixels, bytes, lines;
        bool usable;
    } rows[] = {
        {SANE_FRAME_GRAY, 8, 100, 100, 50, true},
        {SANE_FRAME_GRAY, 8, 100, 104, -1, true},      // padded, height unknown
        {SANE_FRAME_RGB, 8, 100, 300, 50, true},
        {SANE_FRAME_RGB, 8, 100, 100, 50, false},      // one byte a pixel for three channels
        {SANE_FRAME_RGB, 8, 100, 299, 50, false},
        {SANE_FRAME_GRAY, 8, 100, 99, 50, false},
        {SANE_FRAME_GRAY, 16, 100, 200, 50, false},
        {SANE_FRAME_GRAY, 1, 100, 13, 50, false},
        {SANE_FRAME_RED, 8, 100, 100, 50, false},
        {SANE_FRAME_GRAY, 8, 0, 0, 50, false},
        {SANE_FRAME_RGB, 8, 1 << 30, 1 << 30, 1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.format) + " " + std::to_string(row.pixels) + " " + std::to_string(row.bytes));
        SANE_Parameters p{};
        p.format = row.format;
        p.last_frame = SANE_TRUE;
        p.depth = row.depth;
        p.pixels_per_line = row.pixels;
        p.bytes_per_line = row.bytes;
        p.lines = row.lines;
        EXPECT_EQ(usableFrame(p), row.usable);
    }
}

// A printer SANE cannot open: each job ends at once in its worker. The last
// reference to the printer is dropped while that worker may still be
// finishing; the worker holds the printer until it is done.
TEST(EsclPrinter, DroppedWhileItsWorkerEndsAndFailuresLeaveItFree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    std::ofstream(d + "/dll.conf") << "";
    // SANE's dll backend reads its list of backends from this folder during sane_init, so both the
    // file and the variable must be in place before that call.
    setenv("SANE_CONFIG_DIR", d.c_str(), 1);
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    PrinterSetup setup;
    setup.device = {"pelorin:none", "Pelorin", "none"};
    setup.caps.resolutions = {75, 150, 300};
    setup.caps.maxWidthMm = 210;
    setup.caps.maxHeightMm = 297;
    setup.basePath = "/eSCL";
    setup.spoolDir = d;
    JobRequest request;
    request.mime = kMimeJpeg;
    request.brx = 210;
    request.bry = 297;
    const Owner owner{"192.0.2.7", "192.0.2.7"};
    // How far the worker has got when the reference goes differs from round to round, so many
    // rounds cover many timings. Odd rounds shut the printer down first, even ones simply drop it.
    for (int k = 0; k < 200; ++k) {
        auto printer = std::make_shared<Printer>(setup);
        const StartOutcome out = printer->start(request, owner);
        // Refused at the start: no job, and the printer is free again.
        EXPECT_NE(out.result, StartResult::Started);
        EXPECT_TRUE(printer->view().jobs.empty());
        if (k % 2)
            printer->shutdown();
        printer.reset();
    }
    auto printer = std::make_shared<Printer>(setup);
    printer->start(request, owner);
    printer->shutdown();
    EXPECT_FALSE(printer->scanning());
    EXPECT_EQ(printer->start(request, owner).result, StartResult::Gone) << "a printer shut down takes no job";
    // The last reference here is given up before sane_exit, so that the printer does not outlive
    // the library it uses.
    printer.reset();
    sane_exit();
    // Nothing written in the spool folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"dll.conf"});
}

// A connection on loopback: the service's end and the client's.
struct Link
{
    int server = -1, client = -1;
    // Port 0 lets the kernel choose a free port, which getsockname then reports for the client.
    // One thread is enough: the connection completes in the listener's queue before accept is
    // called.
    Link(int clientBuffer)
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer is set before connecting because the TCP window scale is settled in
        // the handshake. A small value limits how much the client's kernel accepts unread.
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientBuffer, sizeof clientBuffer);
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~Link()
    {
        close(server);
        // reset() closes the client early and marks it with -1, so the descriptor is not closed a
        // second time; its number might belong to another file by then.
        if (client >= 0)
            close(client);
    }
    // As much of a page as the kernel takes at once.
    size_t sendPage(size_t bytes)
    {
        const std::string page(bytes, 'p');
        size_t sent = 0;
        while (sent < page.size()) {
            // Sends without waiting, so the loop ends when the socket's buffers are full and the
            // result may be less than was asked for. MSG_NOSIGNAL turns a vanished peer into an
            // error instead of a signal that ends the process.
            const ssize_t n = send(server, page.data() + sent, page.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        return sent;
    }
    void reset()
    {
        // With lingering on and a time of 0, close sends a reset instead of the orderly end of a
        // connection. That is how the service sees a client that has died or broken off.
        struct linger l = {1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(client);
        client = -1;
    }
};

// The kernel may have taken every byte of a page the client never gets:
// the page counts as delivered only once the client acknowledged them all.
TEST(EsclDelivery, APageIsTheClientsOnlyOnceItHasAcknowledgedEveryByte)
{
    {
        // Read to the end: delivered.
        Link link(1 << 20);
        const size_t sent = link.sendPage(100000);
        ASSERT_GT(sent, 0u);
        std::thread reader([&] {
            char buffer[65536];
            size_t got = 0;
            while (got < sent) {
                const ssize_t n = recv(link.client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        });
        // An expectation and not an assertion: an assertion would return at once, and destroying a
        // thread that has not been joined ends the whole program.
        EXPECT_TRUE(clientHasEverything(link.server, 5000));
        reader.join();
    }
    {
        // Taken by the kernel, never read, then the client is gone.
        Link link(4096);
        // More than 8192 bytes must have left the sender. Linux doubles the requested 4096 for the
        // receive buffer, so the rest cannot all be with the client and stays unacknowledged on
        // the service's side.
        ASSERT_GT(link.sendPage(1 << 20), 8192u);
        std::thread gone([&] {
            // The pause lets the call below begin waiting first, so the reset arrives during the
            // wait and not before it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            link.reset();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(clientHasEverything(link.server, 5000));
        // The bound is below the time limit given to the call, so the answer must come from
        // noticing the reset and not from the limit running out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the reset was not noticed";
        gone.join();
    }
    {
        // A client that stops reading: not delivered once the time is up.
        Link link(4096);
        ASSERT_GT(link.sendPage(1 << 20), 8192u);
        // The client stays connected and silent, so neither an acknowledgement nor a reset ends
        // the wait; the short limit alone does.
        EXPECT_FALSE(clientHasEverything(link.server, 300));
    }
}

} // namespace
