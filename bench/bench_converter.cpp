// Times CFileCtrl::ConverterPic on a generated A4 scan (2480 x 3508 at 300 dpi)
// for every output format, grey and colour, and the same work done by
// ImageMagick's convert in the same run. Prints a Markdown table.
//
//   bench_converter [--runs N] [--size-index I] [--quality-index Q] [--smoke]
//
// The convert program is taken from PELORIN_BENCH_CONVERT, else
// /usr/bin/convert.

#include "cfilectrl.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Devices have no globals to define here: only the converter is linked in.

namespace {

struct Format
{
    int id;
    const char *ext;
};

const Format kFormats[] = {{0, "jpeg"}, {1, "pdf"}, {2, "png"}, {3, "bmp"}, {4, "tif"}, {5, "ppm"}};

// A page-like picture: paper tone, coloured blocks and sensor noise, so that
// the encoders see something like a real scan.
QImage makeScan(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(4711);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int r = 236, g = 232, b = 224;
            if ((y / 120) % 3 == 1 && (x / 160) % 4 != 3) { // text-like rows
                r = 40 + (x * 3) % 60;
                g = 40;
                b = 60 + (y * 5) % 80;
            }
            if (x > w / 2 && y > h / 2) { // a colour photo area
                r = 60 + 160 * x / w;
                g = 200 - 120 * y / h;
                b = 90 + ((x ^ y) & 63);
            }
            const int n = int(rng.bounded(9)) - 4;
            line[x] = qRgb(qBound(0, r + n, 255), qBound(0, g + n, 255), qBound(0, b + n, 255));
        }
    }
    return img;
}

int qualityOf(int index) { return index == 1 ? 60 : index == 2 ? 40 : 100; }

// The same job for convert: grey, resize, quality, output format.
QStringList convertArgs(const QString &in, const QString &out, const Format &f, bool grey,
                        int sizeIndex, int qualityIndex)
{
    QStringList args{in};
    if (grey)
        args << "-colorspace" << "Gray";
    const int q = qualityOf(qualityIndex);
    if (QLatin1String(f.ext) == QLatin1String("pdf")) {
        // The PDF page embeds the whole picture as JPEG at quality 94 (Qt's
        // PDF writer), whatever the size and quality indexes.
        // Debian's ImageMagick policy refuses the coder named PDF; its PDF/A
        // coder is the same writer.
        args << "-compress" << "jpeg" << "-quality" << "94" << "-density" << "220";
        args << "PDFA:" + out;
        return args;
    } else {
        if (sizeIndex == 1)
            args << "-resize" << "50%";
        else if (sizeIndex == 2)
            args << "-resize" << "25%";
        if (QLatin1String(f.ext) == QLatin1String("png")) {
            // Qt turns quality into zlib level (100 - q) * 9 / 91 with adaptive
            // filters; ImageMagick reads level * 10 + 5 the same way.
            args << "-quality" << QString::number((100 - q) * 9 / 91 * 10 + 5);
        } else if (QLatin1String(f.ext) == QLatin1String("tif")) {
            args << "-compress" << "none"; // Qt writes uncompressed TIFF
        } else {
            args << "-quality" << QString::number(q);
        }
    }
    args << out;
    return args;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    int runs = 3, sizeIndex = 1, qualityIndex = 1;
    int width = 2480, height = 3508;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--size-index" && i + 1 < args.size())
            sizeIndex = args[++i].toInt();
        else if (args[i] == "--quality-index" && i + 1 < args.size())
            qualityIndex = args[++i].toInt();
        else if (args[i] == "--smoke") {
            runs = 1;
            width = 248;
            height = 351;
        } else {
            std::fprintf(stderr, "usage: bench_converter [--runs N] [--size-index I] "
                                 "[--quality-index Q] [--smoke]\n");
            return 2;
        }
    }
    QString convert = qEnvironmentVariable("PELORIN_BENCH_CONVERT");
    if (convert.isEmpty())
        convert = "/usr/bin/convert";

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const QString scan = tmp.path() + "/01.jpg";
    if (!makeScan(width, height).save(scan, "jpeg", 90)) {
        std::fprintf(stderr, "cannot write the test scan\n");
        return 1;
    }

    std::printf("Picture %d x %d (JPEG), size index %d, quality index %d, median of %d runs\n\n",
                width, height, sizeIndex, qualityIndex, runs);
    std::printf("| format | mode | Pelorin ms | convert ms | Pelorin / convert |\n");
    std::printf("|---|---|---:|---:|---:|\n");
    std::fflush(stdout);

    bool ok = true;
    for (const Format &f : kFormats) {
        for (bool grey : {true, false}) {
            std::vector<double> ours, theirs;
            for (int r = 0; r < runs; ++r) {
                const QString outDir = tmp.path() + QString("/out-%1-%2-%3").arg(f.ext).arg(grey).arg(r);
                QDir().mkpath(outDir);
                QElapsedTimer t;
                t.start();
                CFileCtrl conv;
                const int rc = conv.ConverterPic(scan, outDir, f.id, sizeIndex, qualityIndex, grey ? 0 : 1);
                ours.push_back(t.nsecsElapsed() / 1e6);
                if (rc != 0 || QDir(outDir).isEmpty()) {
                    std::fprintf(stderr, "conversion to %s failed\n", f.ext);
                    ok = false;
                }

                const QString imOut = tmp.path() + QString("/im-%1-%2.%3").arg(grey).arg(r).arg(f.ext);
                QProcess im;
                t.restart();
                im.start(convert, convertArgs(scan, imOut, f, grey, sizeIndex, qualityIndex));
                const bool done = im.waitForFinished(300000);
                theirs.push_back(t.nsecsElapsed() / 1e6);
                if (!done || im.exitCode() != 0 || !QFileInfo::exists(imOut)) {
                    std::fprintf(stderr, "%s failed for %s: %s\n", qPrintable(convert), f.ext,
                                 im.readAllStandardError().constData());
                    ok = false;
                }
                QFile::remove(imOut);
                QDir(outDir).removeRecursively();
            }
            const double a = median(ours), b = median(theirs);
            std::printf("| %s | %s | %.0f | %.0f | %.2f |\n", f.ext, grey ? "grey" : "colour", a, b, a / b);
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
