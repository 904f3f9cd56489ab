/*
 * Declares a Qt main window that keeps the scan options as plain members and reaches its widgets
 * through ui.
 */
#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QButtonGroup>
#include <QMainWindow>
#include <QString>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Scan options, copied from the widgets when a scan starts.
    int intyCSelColorType;
    int intCSelSizeType;
    int intCSelPicQualityType;
    int intCSelFileType;
    QString strUserSetPath;
    QButtonGroup *group;

    int ctrlButtonStatus(bool i_bolCtrlStatus);

private slots:
    // Named in Qt's on_object_signal pattern for automatic connection: renaming a slot or its
    // widget breaks the match.
    void on_openButton_clicked();
    void on_closeButton_clicked();
    void on_toolButton_clicked();
    void on_refresh_clicked();

private:
    Ui::MainWindow *ui;
};

#endif
