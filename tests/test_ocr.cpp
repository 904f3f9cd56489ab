// Searchable PDFs of scanned pages: pages made with known text (Chinese in a
// CJK font, English in a Latin one) at 300 dpi, recognised, written with the
// text layer, and read back as a person's viewer or search would.
#include "document.h"
#include "encode.h"
#include "geometry.h"
#include "recognizer.h"
#include "searchable.h"
#include "textlayer.h"

#include "testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

const char kCjkFont[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const char kLatinFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

const int kLineStep = 150; // pixels from one line's baseline to the next

struct TextLine
{
    std::string text;
    bool cjk;
};

// The page's lines, as they are printed on it.
const TextLine kLines[] = {
    {"扫描仪驱动程序已经安装完成", true},
    {"请将文件放在玻璃板上然后按扫描", true},
    {"合同编号和发票金额必须一致", true},
    {"The scanner driver has been installed.", false},
    {"Place the document on the glass and press Scan.", false},
    {"Invoice 2027 total amount due", false},
};

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A grey A4 sheet at 300 dpi covering the glass, with the lines above in
// 12 pt, 150 pixels apart.
std::string makePage(const std::string &dir)
{
    // Paper is greyer than the scanner's white lid.
    QStringList args{"-size", "2480x3508", "xc:gray(96%)", "-fill", "black", "-pointsize", "12", "-density", "300"};
    int y = 500;
    for (const TextLine &line : kLines) {
        args << "-font" << (line.cjk ? kCjkFont : kLatinFont) << "-annotate"
             << QString("+250+%1").arg(y) << QString::fromStdString(line.text);
        y += kLineStep;
    }
    const std::string png = dir + "/page.png";
    args << "-colorspace" << "Gray" << "-depth" << "8" << QString::fromStdString(png);
    const testutil::ProcResult r = testutil::run("convert", args);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return png;
}

// The same page as it may lie on the glass.
enum class Lie { Upright, UpsideDown, QuarterRight, Skewed, Receipt };

std::string makeLyingPage(const std::string &dir, Lie lie)
{
    const std::string page = makePage(dir);
    const std::string out = dir + "/lying.png";
    QStringList args{QString::fromStdString(page)};
    switch (lie) {
    case Lie::Upright: break;
    case Lie::UpsideDown: args << "-rotate" << "180"; break;
    case Lie::QuarterRight: args << "-rotate" << "90"; break;
    case Lie::Skewed:
        // 3 degrees clockwise, on the glass's size.
        args << "-background" << "gray(96%)" << "-rotate" << "3" << "+repage" << "-gravity" << "center" << "-extent"
             << "2480x3508";
        break;
    case Lie::Receipt: {
        // A receipt of 80 x 150 mm off the glass's centre: paper greyer
        // than the white lid, its lines in 10 pt.
        args = QStringList{"-size", "2480x3508", "xc:white", "-fill", "gray(93%)", "-draw",
                           "rectangle 1300,900 2245,2671", "-fill", "black", "-pointsize", "10", "-density", "300",
                           "-font", kCjkFont};
        int y = 1050;
        for (const char *line : {"合计金额", "发票号码 2027", "谢谢惠顾"}) {
            args << "-annotate" << QString("+1380+%1").arg(y) << QString::fromUtf8(line);
            y += 120;
        }
        break;
    }
    }
    args << "-colorspace" << "Gray" << "-depth" << "8" << QString::fromStdString(out);
    const testutil::ProcResult r = testutil::run("convert", args);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return out;
}

// The page's pixels (8-bit grey).
std::vector<unsigned char> greyPixels(const std::string &png, int &width, int &height)
{
    const testutil::ProcResult size = testutil::run("identify", {"-format", "%w %h", QString::fromStdString(png)});
    std::istringstream(size.out.toStdString()) >> width >> height;
    const testutil::ProcResult raw = testutil::run("convert", {QString::fromStdString(png), "-depth", "8", "gray:-"});
    return std::vector<unsigned char>(raw.out.begin(), raw.out.end());
}

// Levenshtein distance over characters.
size_t distance(const std::u32string &a, const std::u32string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string pdftotext(const std::string &pdf, const QStringList &options = {})
{
    const testutil::ProcResult r = testutil::run("pdftotext", options + QStringList{QString::fromStdString(pdf), "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();
    return r.out.toStdString();
}

// A grey 300-dpi page as the service keeps it for a PDF (a JPEG), written
// as a one-page PDF with its text and placement; the PDF's path, empty when
// it could not be written. jpeg: the page's JPEG.
std::string writeSearchable(const std::string &base, const std::vector<unsigned char> &pixels, int width, int height,
                            std::shared_ptr<const ocr::PageText> text, const ocr::Placement &placement,
                            std::string &jpeg)
{
    escl::Image image;
    image.width = width;
    image.height = height;
    image.channels = 1;
    image.dpi = 300;
    image.pixels = pixels;
    if (!escl::encodeJpeg(image, jpeg))
        return std::string();
    const std::string jpegFile = base + ".jpg", pdf = base + ".pdf";
    std::ofstream(jpegFile, std::ios::binary) << jpeg;
    FILE *f = std::fopen(pdf.c_str(), "wb");
    const bool ok = f && escl::writePdf({escl::DocumentPage{jpegFile, false, 300, escl::PageEdit(), text, placement}}, f);
    return f && std::fclose(f) == 0 && ok ? pdf : std::string();
}

class Ocr : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        recognizer = new ocr::Recognizer;
        std::string error;
        loaded = recognizer->load(ocr::kDefaultLanguages, "", error);
        loadError = error;
    }
    static void TearDownTestSuite()
    {
        delete recognizer;
        recognizer = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(loaded) << loadError;
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString();
    }

    static ocr::Recognizer *recognizer;
    static bool loaded;
    static std::string loadError;
    QTemporaryDir tmp;
    std::string dir;
};

ocr::Recognizer *Ocr::recognizer = nullptr;
bool Ocr::loaded = false;
std::string Ocr::loadError;

// A page of Chinese and English lines: recognised within the goal's time,
// written as a searchable PDF of the scan as it is, and read back with
// every Chinese phrase whole (no spaces inserted), English words one space
// apart, in reading order, at most 1 % of characters wrong, each line's
// words where the line is on the picture.
TEST_F(Ocr, ASearchablePdfReadsRightInChineseAndEnglish)
{
    const std::string png = makePage(dir);
    int width = 0, height = 0;
    const std::vector<unsigned char> pixels = greyPixels(png, width, height);
    ASSERT_EQ(pixels.size(), size_t(width) * height);
    ocr::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 1;
    picture.dpi = 300;
    picture.pixels = pixels.data();
    auto text = std::make_shared<ocr::PageText>();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(recognizer->recognize(picture, *text, error)) << error;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("recognition_seconds", std::to_string(seconds));
    std::printf("recognised in %.2f s:\n%s", seconds, ocr::plainText(*text).c_str());

    // The page as the service keeps a PDF page: a JPEG, in the PDF as it is.
    std::string jpeg;
    const std::string pdf = writeSearchable(dir + "/searchable", pixels, width, height, text, ocr::Placement(), jpeg);
    ASSERT_FALSE(pdf.empty());
    EXPECT_NE(readAll(pdf).find(jpeg), std::string::npos) << "the scan's JPEG, byte for byte";
    if (const char *keep = std::getenv("PELORIN_OCR_KEEP"))
        testutil::run("cp", {QString::fromStdString(pdf), QString::fromLocal8Bit(keep)});

    const std::string read = pdftotext(pdf);
    std::printf("pdftotext:\n%s", read.c_str());
    size_t at = 0;
    std::u32string expected, got;
    for (const TextLine &line : kLines) {
        SCOPED_TRACE(line.text);
        const size_t found = read.find(line.text, at);
        EXPECT_NE(found, std::string::npos) << "not found whole, after the lines before it";
        if (found != std::string::npos)
            at = found + line.text.size();
        expected += ocr::fromUtf8(line.text) + U"\n";
    }
    // The error rate over the page's characters, read as a person's viewer.
    std::string lines;
    std::istringstream in(read);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.find_first_not_of(" \f") != std::string::npos)
            lines += l + "\n";
    got = ocr::fromUtf8(lines);
    const double errorRate = double(distance(expected, got)) / double(expected.size());
    RecordProperty("character_error_rate", std::to_string(errorRate));
    std::printf("character error rate %.4f\n", errorRate);
    EXPECT_LE(errorRate, 0.01);
    // Where pdftotext places each line's words: on the line as printed.
    const std::string boxes = pdftotext(pdf, {"-bbox"});
    for (const char *word : {"scanner", "glass", "Invoice"}) {
        SCOPED_TRACE(word);
        const size_t w = boxes.find(std::string(">") + word + "<");
        ASSERT_NE(w, std::string::npos) << boxes.substr(0, 2000);
        const size_t tag = boxes.rfind("<word", w);
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        ASSERT_EQ(std::sscanf(boxes.c_str() + tag, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &xMin, &yMin,
                              &xMax, &yMax), 4);
        // The line's baseline on the picture, in points.
        const size_t index = std::string(word) == "scanner" ? 3 : std::string(word) == "glass" ? 4 : 5;
        const double baseline = (500 + kLineStep * index) * 72.0 / 300;
        EXPECT_GT(yMax, baseline - 6) << yMin << " " << yMax;
        EXPECT_LT(yMin, baseline) << yMin << " " << yMax;
        EXPECT_GT(xMin, 250 * 72.0 / 300 - 2);
    }
}

// Pages as they lie on the glass: each found upright and straight, a
// receipt cut to itself, and its text read right.
TEST_F(Ocr, EachPageIsFoundUprightStraightAndCut)
{
    struct Row
    {
        const char *name;
        Lie lie;
        int turns;          // expected quarter turns clockwise
        double skew;        // expected degrees clockwise
        bool cropped;
        std::vector<std::string> phrases;
    };
    const Row rows[] = {
        {"upright", Lie::Upright, 0, 0, false, {kLines[0].text, kLines[4].text}},
        {"upside down", Lie::UpsideDown, 2, 0, false, {kLines[0].text, kLines[4].text}},
        {"a quarter to the right", Lie::QuarterRight, 3, 0, false, {kLines[1].text, kLines[3].text}},
        {"skewed 3 degrees", Lie::Skewed, 0, -3, false, {kLines[2].text, kLines[5].text}},
        {"a receipt off the centre", Lie::Receipt, 0, 0, true, {"合计金额", "谢谢惠顾"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string png = makeLyingPage(dir, row.lie);
        int width = 0, height = 0;
        const std::vector<unsigned char> pixels = greyPixels(png, width, height);
        ocr::Picture picture;
        picture.width = width;
        picture.height = height;
        picture.dpi = 300;
        picture.pixels = pixels.data();
        ocr::Searchable result;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ocr::makeSearchable(*recognizer, picture, ocr::Treatment(), result, error)) << error;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string text = ocr::plainText(result.text);
        std::printf("%s: %.2f s, %d turns, %.2f degrees, cropped %d (%d,%d)-(%d,%d)\n%s", row.name, seconds,
                    result.placement.quarterTurns, result.placement.skewDegrees, int(result.placement.cropped),
                    result.placement.content.x0, result.placement.content.y0, result.placement.content.x1,
                    result.placement.content.y1, text.c_str());
        EXPECT_EQ(result.placement.quarterTurns, row.turns);
        EXPECT_NEAR(result.placement.skewDegrees, row.skew, 0.5);
        EXPECT_EQ(result.placement.cropped, row.cropped);
        EXPECT_EQ(result.text.width, result.placement.quarterTurns % 2 ? height : width) << "the page keeps its size";
        if (row.cropped) {
            const ocr::Box &b = result.placement.content;
            EXPECT_NEAR(b.x0, 1300, 40);
            EXPECT_NEAR(b.y0, 900, 40);
            EXPECT_NEAR(b.x1, 2246, 40);
            EXPECT_NEAR(b.y1, 2672, 40);
        }
        for (const std::string &phrase : row.phrases)
            EXPECT_NE(text.find(phrase), std::string::npos) << phrase;

        // The PDF: the scan as it was, placed upright and straight, the page
        // the document's own size, its text found.
        std::string jpeg;
        const std::string pdf = writeSearchable(dir + "/lying", pixels, width, height,
                                                std::make_shared<ocr::PageText>(result.text), result.placement, jpeg);
        ASSERT_FALSE(pdf.empty());
        const std::string read = pdftotext(pdf, {"-cropbox"});
        for (const std::string &phrase : row.phrases)
            EXPECT_NE(read.find(phrase), std::string::npos) << phrase << " in the PDF:\n" << read;
        const QString render = QString::fromStdString(dir + "/render");
        ASSERT_EQ(testutil::run("pdftoppm", {"-cropbox", "-r", "150", "-gray", "-singlefile", QString::fromStdString(pdf),
                                             render}).exitCode, 0);
        int rw = 0, rh = 0;
        const std::vector<unsigned char> shown = greyPixels((render + ".pgm").toStdString(), rw, rh);
        if (row.cropped) {
            // 80 x 150 mm and the margin.
            EXPECT_NEAR(rw, (2271 - 1275) / 2, 4);
            EXPECT_NEAR(rh, (2697 - 875) / 2, 4);
        } else {
            EXPECT_EQ(rw, 1240);
            EXPECT_EQ(rh, 1754);
        }
        ocr::Grey rendered;
        rendered.width = rw;
        rendered.height = rh;
        rendered.pixels = shown;
        if (!row.cropped) {
            EXPECT_EQ(recognizer->quarterTurns(rendered.picture(150)), 0) << "the page as shown, upright";
            EXPECT_LE(std::fabs(ocr::skewOf(rendered)), 0.5) << "the page as shown, straight";
        }
    }
}

// The text layer alone: a word that touches its CJK neighbour, Latin words
// with one real space, every character mapped back to Unicode.
TEST(OcrTextLayer, WritesCjkTouchingAndLatinWordsOneSpaceApart)
{
    ocr::PageText page;
    page.width = 1000;
    page.height = 1000;
    ocr::Line line;
    line.box = {100, 100, 900, 150};
    const auto word = [](const std::u32string &t, int x0, int x1) {
        ocr::Word w;
        w.text = t;
        w.box = {x0, 100, x1, 150};
        return w;
    };
    line.words = {word(U"扫", 100, 140), word(U"描", 150, 190), word(U"仪", 200, 240), word(U"USB", 300, 380),
                  word(U"driver", 420, 560), word(U"𠀀", 600, 640)};
    page.lines.push_back(line);
    ocr::TextFonts fonts;
    fonts.add(page);
    const std::string ops = ocr::textOperators(page, fonts, 720, 720);
    EXPECT_NE(ops.find("3 Tr"), std::string::npos) << "invisible text";
    EXPECT_EQ(ocr::plainText(page), "扫描仪USB driver𠀀\n");
    const std::string map = fonts.toUnicode(0);
    // A character beyond the first plane as its UTF-16 pair.
    EXPECT_NE(map.find("<D840DC00>"), std::string::npos) << map;
}

} // namespace
