/*
 * Runs CFileCtrl::ConverterPic on generated pictures and checks the files it leaves: format, size,
 * colour, quality, name, permissions and behaviour on failure. The fixture gives each test its own
 * input and output directories and a fixed clock, so result names are known in advance and two
 * conversions into one directory meet under the same name. Expected pictures come from Qt's own
 * conversions, while PDF pages are examined through pdfinfo and pdftoppm. Failure tests compare
 * the directory's whole content, which also reveals partial and temporary files.
 */
#include "cfilectrl.h"
#include "testutil.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// Readable names of the PDF table's cases.
void PrintTo(const QSize &size, std::ostream *os)
{
    *os << size.width() << "x" << size.height();
}

namespace {

// The name below spells out this moment as yyyyMMddHHmmss, so the two constants have to change
// together.
const QDateTime kFixedTime(QDate(2021, 3, 5), QTime(14, 7, 9));
const QString kFixedName = QStringLiteral("PelorinPic_20210305140709");

// A colour picture without white or grey areas: red to blue across, more
// green downwards, with a fine texture so that JPEG quality shows in size.
QImage makePicture(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // The texture adds 0 to 8 equally to the three channels, so it leaves their
            // differences alone. For 901 x 701, red stays within 30 to 237, green 40 to 227 and
            // blue 71 to 228, inside the range of a byte.
            const int t = (x * 7 + y * 13) % 9;
            line[x] = qRgb(30 + 200 * x / w + t, 40 + 180 * y / h + t, 220 - 150 * x / w + t);
        }
    }
    return img;
}

// Largest spread between the channels of any pixel: 0 for a grey picture.
int maxChannelSpread(const QImage &img)
{
    // Grey and palette images store pixels in other layouts; after this conversion each pixel can
    // be read as one QRgb.
    const QImage rgb = img.convertToFormat(QImage::Format_RGB32);
    int spread = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const int r = qRed(line[x]), g = qGreen(line[x]), b = qBlue(line[x]);
            spread = std::max({spread, std::abs(r - g), std::abs(g - b), std::abs(r - b)});
        }
    }
    return spread;
}

// Hidden and system entries are included so that a temporary file left behind under a dotted name
// is noticed. QDir sorts by name by default, which lets tests compare against a fixed list.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class ConverterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        QDir(tmp.path()).mkpath("in");
        QDir(tmp.path()).mkpath("out");
        // The clock is shared by all converters in the process, so TearDown removes it again for
        // the tests that follow.
        setConverterClock([] { return kFixedTime; });
    }
    void TearDown() override { setConverterClock(nullptr); }

    QString in(const QString &name) const { return tmp.path() + "/in/" + name; }
    QString out() const { return tmp.path() + "/out"; }

    // The ASSERT macros return without a value and can't be used in a function that returns one,
    // so a failed save is reported with EXPECT and the test goes on.
    QString picture(int w, int h, const QString &name = "01.jpg")
    {
        const QString path = in(name);
        // Stored as PNG whatever the name says: the converter must detect it.
        EXPECT_TRUE(makePicture(w, h).save(path, "png"));
        return path;
    }

    QTemporaryDir tmp;
};

// ---------------------------------------------------------------- raster

struct RasterFormat
{
    // The ending of the file name, which can differ from the reader's name for the format: "tif"
    // against "tiff".
    const char *ext;
    const char *readerFormat;
};

// Type 1 is PDF and has tests of its own. Types 0, -1 and 6 reach the default, which expects
// numbers without a format of their own to give JPEG.
RasterFormat rasterFormat(int fileType)
{
    switch (fileType) {
    case 2: return {"png", "png"};
    case 3: return {"bmp", "bmp"};
    case 4: return {"tif", "tiff"};
    case 5: return {"ppm", "ppm"};
    default: return {"jpeg", "jpeg"};
    }
}

using RasterCase = std::tuple<int, int, int>; // file type, size index, colour index

class RasterTable : public ConverterTest, public ::testing::WithParamInterface<RasterCase>
{
};

TEST_P(RasterTable, WritesFormatSizeAndColour)
{
    const auto [fileType, sizeIdx, colourIdx] = GetParam();
    const QImage source = makePicture(901, 701);
    const QString src = picture(901, 701);

    CFileCtrl conv;
    // The arguments after the directory are file type, size index, quality index and colour index.
    ASSERT_EQ(conv.ConverterPic(src, out(), fileType, sizeIdx, 1, colourIdx), 0);

    const RasterFormat fmt = rasterFormat(fileType);
    const QString name = kFixedName + "." + fmt.ext;
    ASSERT_EQ(entries(out()), QStringList{name}) << "exactly the result, no leftovers";

    QImageReader reader(out() + "/" + name);
    // Looking at the content keeps the reader from trusting the file's ending, so a file with the
    // right name but another encoding fails the next check.
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format(), QByteArray(fmt.readerFormat));
    const QImage written = reader.read();
    ASSERT_FALSE(written.isNull()) << qPrintable(reader.errorString());

    QSize expected(901, 701);
    // Halving 901 x 701 in whole numbers gives a box of 450 x 350. Height limits the fit, and 350
    // * 901 / 701 = 449.86 is cut to 449. Quartering gives 225 x 175 and likewise 224.93, cut to
    // 224. Index 3 keeps the full size, like 0.
    if (sizeIdx == 1)
        expected = QSize(449, 350); // fits 450 x 350, aspect kept
    else if (sizeIdx == 2)
        expected = QSize(224, 175); // fits 225 x 175
    EXPECT_EQ(written.size(), expected);

    if (colourIdx == 0) {
        // A small spread is allowed because lossy encoding and colour conversion can separate
        // equal channels by a step or two.
        EXPECT_LE(maxChannelSpread(written), 2);
        // Grey of the source, not a blank or inverted picture.
        for (const QPointF rel : {QPointF(0.1, 0.1), QPointF(0.5, 0.5), QPointF(0.9, 0.8)}) {
            // The same relative point is looked up in both pictures, so the comparison works at
            // each output size. The tolerance of 16 leaves room for texture, scaling and JPEG
            // loss.
            const QRgb want = source.pixel(int(rel.x() * 901), int(rel.y() * 701));
            const QRgb got = written.pixel(int(rel.x() * expected.width()),
                                           int(rel.y() * expected.height()));
            EXPECT_NEAR(qGray(got), qGray(want), 16);
        }
    } else {
        // At the left edge red and blue are about 190 apart, so a picture that kept its colours
        // clears this limit easily. Colour index 2 is expected to behave like 1.
        EXPECT_GT(maxChannelSpread(written), 100);
        const QRgb got = written.pixel(expected.width() / 2, expected.height() / 2);
        const QRgb want = source.pixel(450, 350);
        EXPECT_NEAR(qRed(got), qRed(want), 16);
        EXPECT_NEAR(qGreen(got), qGreen(want), 16);
        EXPECT_NEAR(qBlue(got), qBlue(want), 16);
    }
}

// The lists combine to 7 * 4 * 3 = 84 cases. File types -1 and 6, size index 3 and colour index 2
// check values beyond the regular choices.
INSTANTIATE_TEST_SUITE_P(AllRasterFormats, RasterTable,
                         ::testing::Combine(::testing::Values(0, 2, 3, 4, 5, -1, 6),
                                            ::testing::Values(0, 1, 2, 3),
                                            ::testing::Values(0, 1, 2)));

// The grey picture must be exactly what the toolkit's own grey pixmap gives,
// whatever the source format (JPEG scan, grey PNG, PNG with alpha).
TEST_F(ConverterTest, GreyOutputMatchesToolkitConversion)
{
    QImage alpha = makePicture(301, 203).convertToFormat(QImage::Format_ARGB32);
    // One half-transparent pixel gives the alpha channel something to carry, so the conversion
    // also has to deal with partial transparency.
    alpha.setPixel(5, 5, qRgba(10, 200, 30, 128));
    const QList<QPair<QString, QImage>> sources{
        {"scan.jpg", makePicture(301, 203)},
        {"grey.png", makePicture(301, 203).convertToFormat(QImage::Format_Grayscale8)},
        {"alpha.png", alpha}};
    for (const auto &[name, img] : sources) {
        ASSERT_TRUE(img.save(in(name)));
        for (int sizeIdx : {0, 1}) {
            const QString dir = out() + "/" + name + QString::number(sizeIdx);
            ASSERT_TRUE(QDir().mkpath(dir));
            CFileCtrl conv;
            // BMP stores pixels without loss, which is what makes an exact comparison possible
            // below.
            ASSERT_EQ(conv.ConverterPic(in(name), dir, 3, sizeIdx, 0, 0), 0);

            // The reference starts from the saved file and not from the picture in memory, because
            // saving scan.jpg has already changed its pixels.
            const QImage loaded(in(name));
            QPixmap ref = QPixmap::fromImage(loaded.convertToFormat(QImage::Format_Grayscale8));
            // For 301 x 203 the box is 150 x 101; keeping the aspect gives 101 * 301 / 203 =
            // 149.76, so the result is 149 x 101.
            if (sizeIdx == 1)
                ref = ref.scaled(ref.width() / 2, ref.height() / 2, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
            const QImage got(dir + "/" + kFixedName + ".bmp");
            // QImage treats pictures of different pixel formats as unequal even when they look the
            // same, so the reference takes on the format that was read.
            const QImage want = ref.toImage().convertToFormat(got.format());
            EXPECT_TRUE(got == want) << qPrintable(name) << " size index " << sizeIdx;
        }
    }
}

TEST_F(ConverterTest, JpegQualityIsTheToolkitsOwnEncodingAtThatQuality)
{
    const QString src = picture(901, 701);
    // Quality index -> quality; indexes outside 1 and 2 mean 100.
    const struct
    {
        int index;
        int quality;
    } rows[] = {{0, 100}, {1, 60}, {2, 40}, {7, 100}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.index);
        // The fixed clock gives each row the same file name, so separate directories keep the
        // results apart.
        const QString dir = out() + QString("/q%1").arg(row.index);
        ASSERT_TRUE(QDir().mkpath(dir));
        CFileCtrl conv;
        ASSERT_EQ(conv.ConverterPic(src, dir, 0, 0, row.index, 1), 0);
        // The same picture through the toolkit's writer at the expected quality.
        QByteArray want;
        QBuffer buffer(&want);
        buffer.open(QIODevice::WriteOnly);
        // Encoding the same source pixels with the same Qt writer gives the same bytes, so a
        // difference in quality shows as a difference in content. Index 7 stands for values
        // outside the known range.
        ASSERT_TRUE(QImage(src).save(&buffer, "jpeg", row.quality));
        const QByteArray got = testutil::readFile(dir + "/" + kFixedName + ".jpeg");
        ASSERT_FALSE(got.isEmpty());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole JPEG files.
        EXPECT_TRUE(got == want) << "written at another quality than " << row.quality;
    }
}

// ---------------------------------------------------------------- PDF

struct PdfInfo
{
    int pages = 0;
    double widthMm = 0;
    double heightMm = 0;
};

// Reads the page count and size from pdfinfo's text. A missing field is reported and then becomes
// 0, so the caller's own comparisons fail as well.
PdfInfo pdfInfo(const QString &path)
{
    PdfInfo info;
    const auto res = testutil::run("pdfinfo", {path});
    EXPECT_TRUE(res.finished && res.exitCode == 0) << "pdfinfo (poppler-utils) failed: " << res.err.constData();
    const QString text = QString::fromUtf8(res.out);
    const auto pages = QRegularExpression(R"(Pages:\s+(\d+))").match(text);
    const auto size = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)").match(text);
    EXPECT_TRUE(pages.hasMatch() && size.hasMatch()) << qPrintable(text);
    info.pages = pages.captured(1).toInt();
    // PDF sizes are in points, 72 to an inch: a side of 850.39 points is 300 mm.
    info.widthMm = size.captured(1).toDouble() * 25.4 / 72.0;
    info.heightMm = size.captured(2).toDouble() * 25.4 / 72.0;
    return info;
}

// At 30 dots per inch a page 300 mm high becomes about 354 pixels, enough to judge colour and
// coverage. With -singlefile the output name has no page number, so it is known to be render.ppm.
QImage renderPdf(const QString &pdf, const QString &dir)
{
    const QString base = dir + "/render";
    const auto res = testutil::run("pdftoppm", {"-r", "30", "-singlefile", pdf, base});
    EXPECT_TRUE(res.finished && res.exitCode == 0) << "pdftoppm failed: " << res.err.constData();
    return QImage(base + ".ppm");
}

using PdfCase = std::tuple<QSize, int, int>; // picture, size index, colour index

class PdfTable : public ConverterTest, public ::testing::WithParamInterface<PdfCase>
{
};

// The page is expected to be 300 mm high with its width following the picture: 600 x 848 gives 600
// / 848 * 300 = 212.26, so 212 mm.
TEST_P(PdfTable, PageFollowsPictureAndColourMode)
{
    const auto [pictureSize, sizeIdx, colourIdx] = GetParam();
    const QString src = picture(pictureSize.width(), pictureSize.height());

    CFileCtrl conv;
    ASSERT_EQ(conv.ConverterPic(src, out(), 1, sizeIdx, 1, colourIdx), 0);
    const QString name = kFixedName + ".pdf";
    ASSERT_EQ(entries(out()), QStringList{name});

    // 300 mm high, width in proportion truncated to whole millimetres,
    // whatever the paper size index says.
    const int expectedWidth = int(double(pictureSize.width()) / pictureSize.height() * 300.0);
    // Half a millimetre of tolerance covers the rounding of sizes to points and in pdfinfo's text,
    // yet still catches a width that is a whole millimetre off.
    const PdfInfo info = pdfInfo(out() + "/" + name);
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.widthMm, expectedWidth, 0.5);
    EXPECT_NEAR(info.heightMm, 300.0, 0.5);

    // The rendering goes into the parent of the output directory, so it doesn't mix with the
    // converter's results.
    const QImage page = renderPdf(out() + "/" + name, tmp.path());
    ASSERT_FALSE(page.isNull());
    // The picture fills the page (it has no white): look near the far corner.
    const QRgb corner = page.pixel(page.width() * 97 / 100, page.height() * 97 / 100);
    // At 97 percent across and down the picture's grey value is around 200, while bare paper would
    // give 255.
    EXPECT_LT(qGray(corner), 240) << "picture does not reach the far corner of the page";
    // The grey limit is wider than for raster files, since the page has also been through the PDF
    // renderer.
    if (colourIdx == 0)
        EXPECT_LE(maxChannelSpread(page), 4);
    else
        EXPECT_GT(maxChannelSpread(page), 100);
}

// Portrait, landscape and square pictures with three size indexes and two colour modes make 18
// cases.
INSTANTIATE_TEST_SUITE_P(Pages, PdfTable,
                         ::testing::Combine(::testing::Values(QSize(600, 848), QSize(848, 600),
                                                              QSize(640, 640)),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::Values(0, 1)));

// ---------------------------------------------------------------- failures

// A directory nobody may write into. For root a mode does not do it, so the
// directory is made immutable instead; the flag is lifted again at the end.
class ReadOnlyDir
{
public:
    explicit ReadOnlyDir(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0555);
        // Whether the mode works is found by trying to write, not by looking at the user id, so
        // the immutable flag is used just where the mode has no effect.
        if (writable())
            setImmutable(true);
        // Setting the flag can fail, for lack of privilege or of support in the file system, so
        // the directory is probed again before the test may rely on it.
        m_ok = !writable();
    }
    ~ReadOnlyDir()
    {
        // The flag has to go first, because an immutable directory refuses a change of mode. With
        // both undone, the temporary directory around it can be deleted.
        if (m_immutable)
            setImmutable(false);
        ::chmod(QFile::encodeName(m_path).constData(), 0755);
    }
    bool ok() const { return m_ok; }

private:
    bool writable() const
    {
        const QByteArray probe = QFile::encodeName(m_path + "/probe");
        // O_EXCL insists on creating a new file, which tests the right to add entries to the
        // directory. The probe is removed at once so that the directory stays empty.
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(probe.constData());
        return true;
    }
    void setImmutable(bool on)
    {
        // Opening for reading works with mode 0555 and is enough for the flag calls.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return;
        int flags = 0;
        // The current flags are read first so that setting them back changes this one bit and
        // keeps the others.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            // Recorded only after success, so the destructor lifts the flag just when it was
            // really set.
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
                m_immutable = on;
        }
        ::close(fd);
    }

    QString m_path;
    bool m_ok = false;
    bool m_immutable = false;
};

class FailureTable : public ConverterTest, public ::testing::WithParamInterface<int>
{
};

// Tries a file that doesn't exist, a text file named like a picture and, through the empty name,
// the input directory itself. The same converter object serves all three, so a failure must not
// disturb the next call.
TEST_P(FailureTable, BadInputWritesNothing)
{
    const int fileType = GetParam();
    testutil::writeFile(in("notes.jpg"), "this is not a picture\n");
    CFileCtrl conv;
    EXPECT_EQ(conv.ConverterPic(in("missing.jpg"), out(), fileType, 0, 0, 0), -1);
    EXPECT_EQ(conv.ConverterPic(in("notes.jpg"), out(), fileType, 0, 0, 1), -1);
    EXPECT_EQ(conv.ConverterPic(in(""), out(), fileType, 0, 0, 1), -1);
    EXPECT_TRUE(entries(out()).isEmpty()) << qPrintable(entries(out()).join(' '));
}

TEST_P(FailureTable, MissingDestinationFails)
{
    const int fileType = GetParam();
    const QString src = picture(320, 240);
    CFileCtrl conv;
    EXPECT_EQ(conv.ConverterPic(src, out() + "/gone", fileType, 1, 0, 0), -1);
    // The converter has to refuse a missing directory and not create it.
    EXPECT_FALSE(QFileInfo::exists(out() + "/gone"));
    // A file where the directory should be.
    testutil::writeFile(out() + "/plain", "x");
    EXPECT_EQ(conv.ConverterPic(src, out() + "/plain", fileType, 1, 0, 0), -1);
    // The plain file is still the one entry, so nothing was written beside it when it was given as
    // a directory.
    EXPECT_EQ(entries(out()), QStringList{"plain"});
}

TEST_P(FailureTable, ReadOnlyDestinationFails)
{
    const int fileType = GetParam();
    const QString src = picture(320, 240);
    const QString dest = out() + "/locked";
    // Declared inside the test, so it is destroyed, and the directory made writable again, before
    // the fixture deletes its temporary tree.
    ReadOnlyDir locked(dest);
    if (!locked.ok())
        GTEST_SKIP() << "running as root without the right to make a directory immutable: "
                        "a read-only mode does not stop root";
    CFileCtrl conv;
    // The source is a valid picture, so the destination is the one reason left for the failure.
    EXPECT_EQ(conv.ConverterPic(src, dest, fileType, 0, 0, 1), -1);
    EXPECT_TRUE(entries(dest).isEmpty()) << qPrintable(entries(dest).join(' '));
}

// JPEG, PDF, TIF, PPM
INSTANTIATE_TEST_SUITE_P(Formats, FailureTable, ::testing::Values(0, 1, 4, 5));

// A failed raster write (here: a picture too small for the size index, so the
// scaled picture is empty) leaves neither a partial file nor the older result
// damaged.
TEST_F(ConverterTest, FailedRasterWriteKeepsOlderResult)
{
    CFileCtrl conv;
    ASSERT_EQ(conv.ConverterPic(picture(320, 240, "big.png"), out(), 2, 0, 0, 1), 0);
    const QString result = out() + "/" + kFixedName + ".png";
    const QByteArray before = testutil::readFile(result);
    ASSERT_FALSE(before.isEmpty());
    // Size index 2 quarters each side, and 3 / 4 is 0 in whole numbers. The fixed clock aims this
    // failed write at the name of the earlier result, which is therefore the file at risk.
    EXPECT_EQ(conv.ConverterPic(picture(3, 3, "tiny.png"), out(), 2, 2, 0, 1), -1);
    EXPECT_EQ(entries(out()), QStringList{kFixedName + ".png"});
    // Comparing the bytes also catches a result that was rewritten or cut short under its old
    // name.
    EXPECT_EQ(testutil::readFile(result), before);
}

// Two conversions at the fixed time get the same name. The sources differ in orientation, so the
// size of the remaining file tells which of them it came from. JPEG, PDF and TIF are each checked
// in their own directory.
TEST_F(ConverterTest, SameSecondReplacesEarlierFile)
{
    for (int fileType : {0, 1, 4}) {
        const QString dir = out() + QString("/t%1").arg(fileType);
        ASSERT_TRUE(QDir().mkpath(dir));
        CFileCtrl conv;
        ASSERT_EQ(conv.ConverterPic(picture(400, 300, "a.png"), dir, fileType, 0, 0, 1), 0);
        ASSERT_EQ(conv.ConverterPic(picture(300, 400, "b.png"), dir, fileType, 0, 0, 1), 0);
        const QStringList names = entries(dir);
        ASSERT_EQ(names.size(), 1) << qPrintable(names.join(' '));
        const QString path = dir + "/" + names.first();
        if (fileType == 1) {
            EXPECT_NEAR(pdfInfo(path).widthMm, 225, 0.5); // 300 x 400 -> 225 x 300 mm
        } else {
            EXPECT_EQ(QImage(path).size(), QSize(300, 400));
        }
    }
}

// ---------------------------------------------------------------- name

TEST_F(ConverterTest, NameCarriesLocalTimeAndExtension)
{
    const QString src = picture(200, 100);
    CFileCtrl conv;
    // New files usually ask for mode 0666, and a mask of 022 turns that into the 0644 checked
    // below. Setting it here makes the result independent of the user's own mask.
    const mode_t mask = ::umask(022);
    // JPEG, TIF and PDF, the last with a trailing separator (a doubled one
    // in the path names the same directory).
    ASSERT_EQ(conv.ConverterPic(src, out(), 0, 0, 0, 0), 0);
    ASSERT_EQ(conv.ConverterPic(src, out(), 4, 0, 0, 0), 0);
    ASSERT_EQ(conv.ConverterPic(src, out() + "/", 1, 0, 0, 0), 0);
    // A second moment gives the PPM file a different stamp, which shows that the clock is read for
    // each conversion and not once per converter.
    setConverterClock([] { return QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58)); });
    ASSERT_EQ(conv.ConverterPic(src, out(), 5, 0, 0, 0), 0);
    ::umask(mask);

    // Listed in name order, the order entries() returns: the 2021 files by their endings, then the
    // one from 2024.
    const QStringList want{"PelorinPic_20210305140709.jpeg", "PelorinPic_20210305140709.pdf",
                           "PelorinPic_20210305140709.tif", "PelorinPic_20241231235958.ppm"};
    EXPECT_EQ(entries(out()), want);
    // Written like any new file of the user's, not with a temporary file's mode.
    for (const QString &name : want) {
        struct stat st{};
        ASSERT_EQ(::stat(QFile::encodeName(out() + "/" + name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << qPrintable(name);
    }
}

// The times taken before and after the conversion enclose its stamp. If it starts at 10:00:00.900,
// the name says 10:00:00, which is earlier than the start by less than the second allowed below.
TEST_F(ConverterTest, RealClockNamesTheCurrentSecond)
{
    // Removes the fixed time that SetUp installed, so the converter falls back to the system
    // clock.
    setConverterClock(nullptr);
    const QString src = picture(200, 100);
    const QDateTime before = QDateTime::currentDateTime();
    CFileCtrl conv;
    ASSERT_EQ(conv.ConverterPic(src, out(), 2, 0, 0, 1), 0);
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList names = entries(out());
    ASSERT_EQ(names.size(), 1);
    const auto m = QRegularExpression(R"(^PelorinPic_(\d{14})\.png$)").match(names.first());
    ASSERT_TRUE(m.hasMatch()) << qPrintable(names.first());
    // The digits are parsed as local time, matching currentDateTime(), so the comparisons hold in
    // any time zone.
    const QDateTime stamp = QDateTime::fromString(m.captured(1), "yyyyMMddHHmmss");
    ASSERT_TRUE(stamp.isValid());
    // The name has whole seconds: the stamp lies in [before - 1 s, after].
    EXPECT_GE(stamp.toMSecsSinceEpoch(), before.toMSecsSinceEpoch() - 1000);
    EXPECT_LE(stamp.toMSecsSinceEpoch(), after.toMSecsSinceEpoch());
}

} // namespace
