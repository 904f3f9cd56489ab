#include "cfilectrl.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPixmap>
#include <QPrinter>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

ConverterClock &clockHook()
{
    static ConverterClock hook;
    return hook;
}

QDateTime now()
{
    const ConverterClock &hook = clockHook();
    return hook ? hook() : QDateTime::currentDateTime();
}

// A file the PDF writer may fill before it takes the final name, so that a
// failed or interrupted write never leaves a broken PDF under that name.
// It is removed unless it was renamed into place.
class PartFile
{
public:
    explicit PartFile(const QString &finalName) : m_final(finalName) {}
    ~PartFile()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // Creates an empty file beside the final one; false when the directory
    // is missing or not writable. Created like any new file (0666 less the
    // umask), not with the private mode of a temporary file.
    bool create()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString candidate = m_final + QStringLiteral(".%1")
                .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QLatin1Char('0'));
            const int fd = ::open(QFile::encodeName(candidate).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                m_path = candidate;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    const QString &path() const { return m_path; }

    // Moves the finished file over the final name, replacing an older file
    // of that name (which keeps its permissions).
    bool commit()
    {
        QFileInfo written(m_path);
        if (!written.exists() || written.size() == 0)
            return false;
        QFileInfo old(m_final);
        if (old.exists())
            QFile::setPermissions(m_path, old.permissions());
        if (::rename(QFile::encodeName(m_path).constData(),
                     QFile::encodeName(m_final).constData()) != 0)
            return false;
        m_path.clear();
        return true;
    }

private:
    QString m_final;
    QString m_path;
};

// The grey picture as a pixmap, the same as QPixmap::fromImage(gray) gives.
// A scan arrives as a 32-bit picture of the same size: its buffer takes the
// grey values in place, because a fresh buffer of that size costs more in
// page faults than the whole conversion.
QPixmap pixmapFromGray(QImage image, const QImage &gray)
{
    if (image.format() != QImage::Format_RGB32 || image.size() != gray.size())
        return QPixmap::fromImage(gray);
    const int w = gray.width();
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *src = gray.constScanLine(y);
        auto *dst = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            dst[x] = 0xff000000u | (uint(src[x]) * 0x010101u);
    }
    return QPixmap::fromImage(std::move(image));
}

} // namespace

void setConverterClock(ConverterClock clock)
{
    clockHook() = std::move(clock);
}

int CFileCtrl::ConverterPic(QString strOrgImgPath, QString strUserSetPath, int intCSelFileType,
                            int intCSelSizeType, int intCSelPicQualityType, int intyCSelColorType)
{
    try {
        QImage image(strOrgImgPath);
        if (image.isNull())
            return -1;

        QPixmap pixmap;
        if (intyCSelColorType == 0) {
            const QImage gray = image.convertToFormat(QImage::Format_Grayscale8, Qt::AutoColor);
            pixmap = pixmapFromGray(std::move(image), gray);
        } else {
            pixmap = QPixmap::fromImage(image, Qt::AutoColor);
        }

        int intCSelPicQuality;
        switch (intCSelPicQualityType) {
        case 1: intCSelPicQuality = 60; break;
        case 2: intCSelPicQuality = 40; break;
        default: intCSelPicQuality = 100; break;
        }

        QString strCSelFile;
        switch (intCSelFileType) {
        case 1: strCSelFile = QStringLiteral("pdf"); break;
        case 2: strCSelFile = QStringLiteral("png"); break;
        case 3: strCSelFile = QStringLiteral("bmp"); break;
        case 4: strCSelFile = QStringLiteral("tif"); break;
        case 5: strCSelFile = QStringLiteral("ppm"); break;
        default: strCSelFile = QStringLiteral("jpeg"); break;
        }

        const QString timestr = now().toString(QStringLiteral("yyyyMMddHHmmss"));
        const QString saveFile = strUserSetPath + QStringLiteral("/PelorinPic_") + timestr
                                 + QStringLiteral(".") + strCSelFile;

        if (strCSelFile == QLatin1String("pdf")) {
            PartFile part(saveFile);
            if (!part.create())
                return -1;
            {
                QPrinter printerPixmap(QPrinter::HighResolution);
                printerPixmap.setOutputFormat(QPrinter::PdfFormat);
                printerPixmap.setPageOrientation(QPageLayout::Portrait);
                printerPixmap.setOutputFileName(part.path());
                printerPixmap.setResolution(220);
                printerPixmap.setFullPage(false);

                if (intCSelSizeType == 1)
                    printerPixmap.setPageSize(QPageSize(QPageSize::A4));
                else if (intCSelSizeType == 2)
                    printerPixmap.setPageSize(QPageSize(QPageSize::A5));
                // Any other index is a custom size, set just below.

                const double dHeight = 300.0;
                const double dWidth = double(pixmap.width()) / double(pixmap.height()) * dHeight;
                // The page follows the picture, whatever the paper size above.
                printerPixmap.setPageSize(QPageSize(QSizeF(QSize(int(dWidth), int(dHeight))),
                                                    QPageSize::Millimeter, QString(),
                                                    QPageSize::ExactMatch));
                printerPixmap.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);

                QPainter painterPixmap;
                if (!painterPixmap.begin(&printerPixmap))
                    return -1;
                const QRect rect = painterPixmap.viewport();
                const float multiple = float(double(rect.width()) / double(pixmap.width()));
                const float yMultiple = float(double(rect.height()) / double(pixmap.height()));
                const float fMin = yMultiple > multiple ? multiple : yMultiple;
                painterPixmap.scale(fMin, fMin);
                painterPixmap.drawPixmap(0, 0, pixmap.width(), pixmap.height(), pixmap);
                if (!painterPixmap.end())
                    return -1;
            }
            return part.commit() ? 0 : -1;
        }

        QSize target = pixmap.size();
        if (intCSelSizeType == 1)
            target = QSize(pixmap.width() / 2, pixmap.height() / 2);
        else if (intCSelSizeType == 2)
            target = QSize(pixmap.width() / 4, pixmap.height() / 4);
        pixmap = pixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);

        // Written beside the final name and moved into place only when
        // complete: a failed write leaves no partial file behind.
        QSaveFile out(saveFile);
        if (!out.open(QIODevice::WriteOnly))
            return -1;
        const bool saveFlag = pixmap.save(&out, strCSelFile.toLatin1().constData(), intCSelPicQuality);
        if (!saveFlag) {
            out.cancelWriting();
            return -1;
        }
        return out.commit() ? 0 : -1;
    } catch (...) {
        return -1;
    }
}
