// The printer-scanner's firmware, as far as the files on its storage show it:
// a control file "scanStart.txt" arriving in "scan" starts a scan ("111" grey,
// "121" colour); while it runs, "scan/scanning.txt" holds "0", afterwards "1",
// and the picture is left as "scan/01.jpg".
//
//   usbmtp-scanner <store> <delay-ms> <work-dir> [<colour.jpg> <grey.jpg>]
//
// Without picture files a generated page is left.
#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <cstdio>

namespace {

bool writeAtomically(const QString &work, const QString &target, const QByteArray &data)
{
    // Made outside the store and renamed in, so the responder never sees half a file.
    const QString tmp = work + "/scanner.tmp";
    QFile f(tmp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) == 0;
}

QByteArray picture(bool colour)
{
    QImage img(320, 240, colour ? QImage::Format_RGB32 : QImage::Format_Grayscale8);
    QPainter p(&img);
    for (int y = 0; y < img.height(); ++y) {
        const QColor c = colour ? QColor::fromHsv(y * 359 / img.height(), 200, 230) : QColor(y, y, y);
        p.setPen(c);
        p.drawLine(0, y, img.width() - 1, y);
    }
    p.setPen(colour ? Qt::blue : Qt::black);
    p.drawRect(20, 20, 280, 200);
    p.end();
    QImage toSave = colour ? img : img.convertToFormat(QImage::Format_Grayscale8);
    QByteArray bytes;
    {
        QBuffer b(&bytes);
        b.open(QIODevice::WriteOnly);
        toSave.save(&b, "JPEG", 90);
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s <store> <delay-ms> <work-dir> [<colour.jpg> <grey.jpg>]\n", argv[0]);
        return 2;
    }
    QByteArray givenColour, givenGrey;
    if (argc == 6) {
        QFile c(QString::fromLocal8Bit(argv[4])), g(QString::fromLocal8Bit(argv[5]));
        if (!c.open(QIODevice::ReadOnly) || !g.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "cannot read the pictures %s and %s\n", argv[4], argv[5]);
            return 2;
        }
        givenColour = c.readAll();
        givenGrey = g.readAll();
    }
    const QString store = QString::fromLocal8Bit(argv[1]);
    const int delayMs = atoi(argv[2]);
    const QString work = QString::fromLocal8Bit(argv[3]);
    const QString scan = store + "/scan";
    const QString start = scan + "/scanStart.txt";
    setvbuf(stdout, nullptr, _IONBF, 0);

    for (;;) {
        QThread::msleep(20);
        QFile f(start);
        if (!f.exists() || f.size() < 3)
            continue;
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray control = f.readAll().trimmed();
        f.close();
        if (control != "111" && control != "121") {
            printf("ignoring control text '%s'\n", control.constData());
            QFile::remove(start);
            continue;
        }
        printf("scan started: %s\n", control.constData());
        writeAtomically(work, scan + "/scanning.txt", "0");
        QThread::msleep(static_cast<unsigned long>(delayMs));
        const bool colour = control == "121";
        const QByteArray &given = colour ? givenColour : givenGrey;
        writeAtomically(work, scan + "/01.jpg", given.isEmpty() ? picture(colour) : given);
        QFile::remove(start);
        writeAtomically(work, scan + "/scanning.txt", "1");
        printf("scan done\n");
    }
}
