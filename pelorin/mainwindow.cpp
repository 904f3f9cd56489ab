#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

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
    // The scan workflow comes with its own issue.
}

void MainWindow::on_refresh_clicked()
{
    // The connection refresh comes with its own issue.
}
