// The converter given arbitrary bytes as the fetched picture, with every
// format, size, quality and colour mode: it returns -1 and writes nothing,
// or returns 0 and leaves one complete file that reads back.
#include "cfilectrl.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {
QTemporaryDir *workDir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Pixmaps need the application object; it lives as long as the process.
    new QApplication(*argc, *argv);
    workDir = new QTemporaryDir;
    // libFuzzer ends the process with exit(), so no destructor of ours runs.
    atexit([] { delete workDir; });
    return workDir->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the options, the rest is the picture.
    const int format = data[0] % 7;     // 6: outside the table, written as JPEG
    const int pageSize = (data[0] / 7) % 3;
    const int quality = (data[0] / 21) % 3;
    const int colour = (data[0] / 63) % 2;
    const QString picture = workDir->filePath("01.jpg");
    const QString out = workDir->filePath("out");
    QDir(out).removeRecursively();
    if (!QDir().mkpath(out))
        abort();
    {
        QFile file(picture);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1));
    }

    CFileCtrl converter;
    const int result = converter.ConverterPic(picture, out, format, pageSize, quality, colour);
    const QStringList written = QDir(out).entryList(QDir::Files | QDir::Hidden);
    if (result == -1) {
        if (!written.isEmpty())
            abort(); // a failed conversion left a file
        return 0;
    }
    if (result != 0 || written.size() != 1)
        abort();
    const QString saved = out + "/" + written[0];
    if (format == 1) {
        if (!QFile(saved).open(QIODevice::ReadOnly) || QFile(saved).size() < 8)
            abort();
        QFile pdf(saved);
        pdf.open(QIODevice::ReadOnly);
        if (!pdf.read(5).startsWith("%PDF-"))
            abort();
    } else if (QImage(saved).isNull()) {
        abort(); // success reported for a file that does not read back
    }
    return 0;
}
