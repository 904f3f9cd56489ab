#ifndef WINDOWDRIVER_H
#define WINDOWDRIVER_H

// Drives the main window in process: the pauses are counted through the
// pause hook instead of waited, message boxes are answered by a timer and
// their texts recorded, and scans save into a temporary directory.
#include "cmtpctrl.h"
#include "guipause.h"
#include "mainwindow.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace testutil {

// A JPEG page. A colourful one stays colourful only when the converter keeps
// colours, so the saved file shows which colour mode the converter was given.
// With dpi > 0 the file gives that density (else Qt's default, 96 dpi).
inline QByteArray jpeg(const QSize &size, bool colour, int quality = 95, int dpi = 0)
{
    QImage image(size, QImage::Format_RGB32);
    if (dpi > 0) {
        image.setDotsPerMeterX(qRound(dpi / 0.0254));
        image.setDotsPerMeterY(qRound(dpi / 0.0254));
    }
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, colour ? qRgb(x % 256, 40 + y % 160, 200) : qRgb(x % 256, x % 256, x % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

struct Box
{
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class WindowDriver
{
public:
    // Counts the pauses and starts answering boxes; the work directory moves
    // into a temporary directory.
    void install()
    {
        CMtpCtrl::setLocalDir(work.filePath("Pelorintmp"));
        setGuiPauseHook([this](int ms) {
            pauses.push_back(ms);
            if (onPause)
                onPause(int(pauses.size()));
        });
        QObject::connect(&boxTimer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxes.push_back({box->windowTitle(), box->text(), box->standardButtons()});
                buttonsAtBox = buttonsEnabled();
                box->button(QMessageBox::Ok)->click();
            }
        });
        boxTimer.start(5);
    }

    void uninstall()
    {
        setGuiPauseHook(nullptr);
        boxTimer.stop();
        CMtpCtrl::setLocalDir(QString());
    }

    template <class T> T *w(const char *name) { return window.findChild<T *>(name); }

    bool buttonsEnabled()
    {
        return w<QPushButton>("openButton")->isEnabled() && w<QPushButton>("refresh")->isEnabled()
            && w<QPushButton>("closeButton")->isEnabled();
    }

    QString status() { return w<QLineEdit>("pStatusInfo")->text(); }
    QString statusStyle() { return w<QLineEdit>("pStatusInfo")->styleSheet(); }
    QString label() { return w<QLabel>("connectStatus")->text(); }
    QString labelStyle() { return w<QLabel>("connectStatus")->styleSheet(); }

    QStringList savedFiles() { return QDir(out.path()).entryList(QDir::Files); }

    // Presses the start button with the temporary directory as destination.
    void scan()
    {
        auto *dst = w<QComboBox>("cDstpath");
        if (dst->currentText() != out.path()) {
            dst->addItem(out.path());
            dst->setCurrentIndex(dst->count() - 1);
        }
        w<QPushButton>("openButton")->click();
    }

    int count(int ms) const { return int(std::count(pauses.begin(), pauses.end(), ms)); }

    QTemporaryDir work;
    QTemporaryDir out;
    MainWindow window;
    std::vector<int> pauses;
    std::function<void(int)> onPause;
    std::vector<Box> boxes;
    bool buttonsAtBox = true;
    QTimer boxTimer;
};

} // namespace testutil

#endif
