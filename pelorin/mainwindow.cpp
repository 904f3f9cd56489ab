#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "cfilectrl.h"
#include "cmtpctrl.h"
#include "guipause.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QStandardPaths>

namespace {

// While the device is in use the exit button is locked; a close request from
// the desktop (Alt+F4, the task bar, logging out) is refused the same way, so
// that a scan is never cut off with the device claimed. The window itself
// keeps no event handling of its own.
class CloseGuard : public QObject
{
public:
    CloseGuard(QWidget *window, QWidget *exitButton) : QObject(window), m_exitButton(exitButton)
    {
        setObjectName(QStringLiteral("closeGuard"));
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close && !m_exitButton->isEnabled()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *m_exitButton;
};

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      intyCSelColorType(0),
      intCSelSizeType(1),
      intCSelPicQualityType(1),
      intCSelFileType(0),
      strUserSetPath(),
      group(nullptr),
      ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->pStatusInfo->setFocusPolicy(Qt::NoFocus);
    ui->connectStatus->setStyleSheet("color:red");

    group = new QButtonGroup(this);
    QAbstractButton *const formats[] = {ui->rJpeg, ui->rPdf, ui->rPng, ui->rBmp, ui->rTif, ui->rPpm};
    for (QAbstractButton *button : formats)
        group->addButton(button);
    int id = 0;
    for (QAbstractButton *button : formats)
        group->setId(button, id++);

    ui->cPagesize->setCurrentIndex(1);
    ui->cQuality->setCurrentIndex(1);
    ui->pStatusInfo->setStyleSheet("color:black");
    ui->pStatusInfo->setText("[信息]准备就绪！");
    ui->cDstpath->addItem(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    new CloseGuard(this, ui->closeButton);
}

MainWindow::~MainWindow()
{
    delete ui;
}

int MainWindow::ctrlButtonStatus(bool i_bolCtrlStatus)
{
    ui->refresh->setEnabled(i_bolCtrlStatus);
    ui->openButton->setEnabled(i_bolCtrlStatus);
    ui->closeButton->setEnabled(i_bolCtrlStatus);
    return 0;
}

void MainWindow::on_closeButton_clicked()
{
    close();
}

void MainWindow::on_toolButton_clicked()
{
    const QString dir = QDir::toNativeSeparators(QFileDialog::getExistingDirectory(
        this, tr("Save path"), QDir::currentPath(), QFileDialog::ShowDirsOnly));
    if (dir.isEmpty())
        return;
    if (ui->cDstpath->findText(dir, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        ui->cDstpath->addItem(dir);
    ui->cDstpath->setCurrentIndex(ui->cDstpath->findText(dir, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void MainWindow::on_openButton_clicked()
{
    // The options in force are those shown when the button was pressed.
    intyCSelColorType = ui->cFlags->currentIndex();
    intCSelSizeType = ui->cPagesize->currentIndex();
    intCSelPicQualityType = ui->cQuality->currentIndex();
    intCSelFileType = group->checkedId();
    strUserSetPath = ui->cDstpath->currentText();

    CMtpCtrl *mtpCtrl = new CMtpCtrl();

    // Shows a warning in red, then the same text in a message box.
    auto warn = [this](const char *text) {
        ui->pStatusInfo->setStyleSheet("color:red");
        ui->pStatusInfo->setText(text);
        QMessageBox::information(this, tr("系统提示"), tr(text), QMessageBox::Ok, QMessageBox::NoButton);
    };
    // Every way back after the buttons were locked.
    auto fail = [&](const char *text) {
        warn(text);
        ctrlButtonStatus(true);
        delete mtpCtrl;
    };

    if (!mtpCtrl->kxCreateLocalTmpDir()) {
        warn("[警告]创建本地TMP目录失败！");
        delete mtpCtrl;
        return;
    }

    ctrlButtonStatus(false);

    const int connected = mtpCtrl->kxGetDeviceConnectStatus();
    if (connected == -1) {
        ui->connectStatus->setStyleSheet("color:red");
        ui->connectStatus->setText("离线");
        fail("[警告]打印机设备未正常连接/繁忙或被占用！请检查打印机连接状态后重试！");
        return;
    }
    ui->connectStatus->setStyleSheet("color:green");
    ui->connectStatus->setText("在线");
    // Another program's scan: the printer is there, but not ours to touch.
    if (connected == CMtpCtrl::kHeldElsewhere) {
        fail("[警告]打印机正在扫描中，请稍后再试！");
        return;
    }
    ui->pStatusInfo->setStyleSheet("color:black");
    ui->pStatusInfo->setText("[信息]打印机设备连接正常，准备开始扫描。");

    const int scanStatus = mtpCtrl->kxGetScanCtrlStatus();
    if (scanStatus == 1) {
        fail("[警告]打印机正在扫描中，请稍后再试！");
        return;
    }
    if (scanStatus == -1) {
        fail("[警告]打印机扫描状态异常，请与售后服务人员联系！");
        return;
    }
    ui->pStatusInfo->setText("[信息]打印机扫描状态正常，正在发送扫描指令...");

    if (!mtpCtrl->kxTransferCtrlFileToDevice(intyCSelColorType)) {
        fail("[警告]扫描指令未能正常下发，请检查打印机连接，重启电脑后重试！");
        return;
    }
    ui->pStatusInfo->setText("[信息]打印机正在扫描，请稍等！");

    // Three frames of a waiting animation, each shown after one second.
    auto animate = [this](const char *const (&frames)[3]) {
        for (const char *frame : frames) {
            guiPause(1000);
            ui->pStatusInfo->setText(frame);
        }
    };

    // The device is left alone while it scans; colour takes twice as long.
    const int cycles = intyCSelColorType == 0 ? 8 : 16;
    for (int i = 0; i < cycles; ++i)
        animate({"[信息]扫描处理中 [|]", "[信息]扫描处理中 [|] [|]", "[信息]扫描处理中 [|] [|] [|]"});

    bool bolGetImgFile = false;
    for (int i = 0; i < 6 && !bolGetImgFile; ++i) {
        animate({"[信息]获取扫描结果文件中 >>", "[信息]获取扫描结果文件中 >> >>",
                 "[信息]获取扫描结果文件中 >> >> >>"});
        bolGetImgFile = mtpCtrl->kxGetImgFile();
    }
    if (!bolGetImgFile) {
        fail("[警告]获取扫描结果文件失败！");
        return;
    }

    ui->pStatusInfo->setText("[信息]成功获取扫描结果文件！");
    ui->pStatusInfo->setText("[信息]正在进行图片转换处理...");

    const QString strOrgImgPath = CMtpCtrl::localPicturePath();
    {
        const QImage image(strOrgImgPath);
        const QPixmap pixmap = QPixmap::fromImage(image);
        const QPixmap scaled = pixmap.isNull()
            ? QPixmap()
            : pixmap.scaled(ui->label->width(), ui->label->height(), Qt::KeepAspectRatio,
                            Qt::SmoothTransformation);
        ui->label->setAlignment(Qt::AlignCenter);
        ui->label->setPixmap(scaled);
    }

    CFileCtrl *fileCtrl = new CFileCtrl();
    const int converted = fileCtrl->ConverterPic(strOrgImgPath, strUserSetPath, intCSelFileType,
                                                 intCSelSizeType, intCSelPicQualityType,
                                                 intyCSelColorType);
    if (converted != 0) {
        warn("[警告]文件转换处理失败！");
    } else {
        const char *done = "[成功]扫描成功，请在指定目录下查找扫描结果文件！";
        ui->pStatusInfo->setText(done);
        QMessageBox::information(this, tr("系统提示"), tr(done), QMessageBox::Ok, QMessageBox::NoButton);
    }
    ctrlButtonStatus(true);
    delete mtpCtrl;
    delete fileCtrl;
}

void MainWindow::on_refresh_clicked()
{
    CMtpCtrl *mtpCtrl = new CMtpCtrl();
    ctrlButtonStatus(false);
    const int connectFlag = mtpCtrl->kxGetDeviceConnectStatus();
    // A printer that another program is scanning with is there all the same.
    if (connectFlag == 0 || connectFlag == CMtpCtrl::kHeldElsewhere) {
        ui->connectStatus->setStyleSheet("color:green");
        ui->connectStatus->setText("在线");
    } else {
        ui->connectStatus->setStyleSheet("color:red");
        ui->connectStatus->setText("离线");
    }
    // Deleting the link releases the device: a refresh keeps nothing open.
    delete mtpCtrl;
    ctrlButtonStatus(true);
}
