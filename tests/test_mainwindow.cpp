// The main window right after construction, and its destination chooser.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Compares a freshly built main window with tables of expected values, then drives its buttons and
// compares again. The form tests look widgets up by object name, so the names are part of what is
// checked, while the controller tests also read the window's public fields and button group
// directly. The chooser test answers a modal dialog from a timer, which has to be armed before the
// click that opens the dialog, because that click does not return until the dialog is closed. Each
// test builds its own window, so no widget state passes from one to the next.
struct WidgetRow
{
    const char *name;
    const char *cls;
    // Relative to the central widget, which is the direct parent of the radio buttons too. rJpeg
    // at {100, 320} therefore falls inside groupBox, which spans x from 20 to 370 and y from 260
    // to 460.
    QRect geometry;
    const char *styleSheet;
    const char *text; // nullptr: the widget has no text of its own
};

// Creation order, geometry, style sheets and texts of the form.
const WidgetRow kForm[] = {
    {"label_bg", "QLabel", {0, 0, 971, 711}, "background-color: rgb(255, 255, 255);", ""},
    {"label_2", "QLabel", {20, 500, 71, 41}, "", "保存至:"},
    {"label_8", "QLabel", {400, 10, 541, 451}, "border: 1px solid #000;", ""},
    {"label_4", "QLabel", {20, 140, 68, 23}, "", "尺寸:"},
    {"label_5", "QLabel", {20, 200, 68, 23}, "", "画质:"},
    {"connectStatus", "QLabel", {140, 20, 81, 23}, "color:red", "离线"},
    {"label_6", "QLabel", {20, 20, 81, 23}, "", "打印机状态:"},
    {"label_3", "QLabel", {20, 80, 68, 23}, "", "色彩:"},
    {"label", "QLabel", {430, 30, 481, 401}, "background-color: rgb(213, 213, 213);", ""},
    {"refresh", "QPushButton", {270, 10, 101, 41}, "", "刷新"},
    {"cFlags", "QComboBox", {140, 80, 231, 31}, "", nullptr},
    {"cPagesize", "QComboBox", {140, 140, 231, 31}, "", nullptr},
    {"cQuality", "QComboBox", {140, 200, 231, 31}, "", nullptr},
    {"pStatusInfo", "QLineEdit", {20, 640, 921, 41}, "color:black", "[信息]准备就绪！"},
    {"groupBox", "QGroupBox", {20, 260, 351, 201}, "", "保存文件格式"},
    {"rJpeg", "QRadioButton", {100, 320, 61, 29}, "", "JPEG"},
    {"rPdf", "QRadioButton", {220, 320, 61, 29}, "", "PDF"},
    {"rPng", "QRadioButton", {100, 360, 61, 29}, "", "PNG"},
    {"rBmp", "QRadioButton", {220, 360, 61, 29}, "", "BMP"},
    {"rTif", "QRadioButton", {100, 400, 61, 29}, "", "TIF"},
    {"rPpm", "QRadioButton", {220, 400, 61, 29}, "", "PPM"},
    {"cDstpath", "QComboBox", {90, 500, 661, 41}, "", nullptr},
    {"toolButton", "QToolButton", {820, 500, 121, 41}, "", "浏览..."},
    {"openButton", "QPushButton", {620, 570, 131, 51}, "", "开始扫描"},
    {"closeButton", "QPushButton", {810, 570, 131, 51}, "", "退出"},
};

// Holds the names of kForm with groupBox moved to second place. A later name is drawn above an
// earlier one, so the frame covers label_bg but stays below the radio buttons; a group box on top
// of them would take their clicks.
const char *const kStacking[] = {
    "label_bg", "groupBox", "label_2", "label_8", "label_4", "label_5", "connectStatus",
    "label_6", "label_3", "label", "refresh", "cFlags", "cPagesize", "cQuality",
    "pStatusInfo", "rJpeg", "rPdf", "rPng", "rBmp", "rTif", "rPpm", "cDstpath",
    "toolButton", "openButton", "closeButton"};

// Tries the widget classes in turn, because QWidget itself has no common text accessor.
QString widgetText(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    // Covers push, tool and radio buttons at once, as all three derive from QAbstractButton.
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    // Combo boxes end up here. Their rows in kForm hold a null text, so this empty result is not
    // compared with anything.
    return QString();
}

TEST(MainWindowForm, WidgetsGeometryStylesAndTexts)
{
    MainWindow w;
    QWidget *central = w.centralWidget();
    ASSERT_NE(central, nullptr);
    EXPECT_EQ(central->objectName(), "centralwidget");
    EXPECT_EQ(w.objectName(), "MainWindow");
    EXPECT_EQ(w.windowTitle(), "MainWindow"); // the entry point replaces it

    // Limiting the search to direct children keeps out the helper widgets that Qt creates inside
    // controls such as combo boxes, which would upset the count.
    QList<QWidget *> controls = central->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // The loop below starts from the table's names and would not notice an extra widget; the count
    // does.
    ASSERT_EQ(controls.size(), int(std::size(kForm)));
    for (const WidgetRow &row : kForm) {
        SCOPED_TRACE(row.name);
        auto *widget = central->findChild<QWidget *>(row.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(widget, nullptr);
        // className() gives the exact runtime class, so a promoted subclass with its own
        // meta-object fails here even though a cast would succeed.
        EXPECT_STREQ(widget->metaObject()->className(), row.cls);
        EXPECT_EQ(widget->geometry(), row.geometry);
        EXPECT_EQ(widget->styleSheet(), QString::fromUtf8(row.styleSheet));
        // A null text skips the check, whereas "" demands an empty one, as for label_bg.
        if (row.text) {
            EXPECT_EQ(widgetText(widget), QString::fromUtf8(row.text));
        }
        EXPECT_TRUE(widget->isEnabled());
    }
    // The radio buttons sit on the group box but are not its children.
    EXPECT_TRUE(w.findChild<QGroupBox *>("groupBox")->children().isEmpty());

    auto *menubar = w.findChild<QMenuBar *>("menubar");
    ASSERT_NE(menubar, nullptr);
    // QMainWindow::menuBar() creates a bar if the window has none. Finding the bar by name first
    // proves that it came from the form and not from this call.
    EXPECT_EQ(w.menuBar(), menubar);
    EXPECT_TRUE(menubar->actions().isEmpty());
}

TEST(MainWindowForm, StackingOrderFromBottomToTop)
{
    MainWindow w;
    QStringList order;
    // Qt keeps a parent's child list in stacking order, since raise() and lower() move entries
    // within it. Children that are not widgets are skipped because they have no place in that
    // order.
    for (QObject *child : w.centralWidget()->children())
        if (child->isWidgetType())
            order << child->objectName();
    QStringList expected;
    for (const char *name : kStacking)
        expected << name;
    EXPECT_EQ(order, expected);
}

// With no item data attached, an entry can be told apart just by its position or its text.
// Reordering the items therefore changes what a stored index means.
TEST(MainWindowForm, ComboItemsHaveTextsButNoData)
{
    MainWindow w;
    const struct
    {
        const char *name;
        QStringList items;
        // Expected start index, so 1 selects "A4" for cPagesize and "标准" for cQuality.
        int current;
    } boxes[] = {
        {"cFlags", {"黑白", "彩色"}, 0},
        {"cPagesize", {"Auto", "A4", "A5"}, 1},
        {"cQuality", {"高清", "标准", "一般"}, 1},
    };
    for (const auto &box : boxes) {
        SCOPED_TRACE(box.name);
        auto *combo = w.findChild<QComboBox *>(box.name);
        ASSERT_NE(combo, nullptr);
        ASSERT_EQ(combo->count(), box.items.size());
        for (int i = 0; i < combo->count(); ++i) {
            EXPECT_EQ(combo->itemText(i), box.items[i]);
            EXPECT_FALSE(combo->itemData(i).isValid());
        }
        EXPECT_EQ(combo->currentIndex(), box.current);
    }
    auto *dst = w.findChild<QComboBox *>("cDstpath");
    EXPECT_FALSE(dst->isEditable());
    ASSERT_EQ(dst->count(), 1);
    EXPECT_EQ(dst->itemText(0), QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    EXPECT_FALSE(dst->itemData(0).isValid());
    EXPECT_EQ(dst->currentIndex(), 0);
}

TEST(MainWindowController, StartValuesAndFormatGroup)
{
    MainWindow w;
    // The first three fields must agree with the start indexes 0, 1 and 1 of cFlags, cPagesize and
    // cQuality, and the fourth with the checked id 0 of the format group.
    EXPECT_EQ(w.intyCSelColorType, 0);
    EXPECT_EQ(w.intCSelSizeType, 1);
    EXPECT_EQ(w.intCSelPicQualityType, 1);
    EXPECT_EQ(w.intCSelFileType, 0);
    EXPECT_TRUE(w.strUserSetPath.isEmpty());
    // With Qt::NoFocus neither a click nor the Tab key gives the status line the keyboard.
    EXPECT_EQ(w.findChild<QLineEdit *>("pStatusInfo")->focusPolicy(), Qt::NoFocus);

    ASSERT_NE(w.group, nullptr);
    // The window as parent means that the group is deleted along with it.
    EXPECT_EQ(w.group->parent(), &w);
    EXPECT_TRUE(w.group->exclusive());
    const char *ids[] = {"rJpeg", "rPdf", "rPng", "rBmp", "rTif", "rPpm"};
    ASSERT_EQ(w.group->buttons().size(), 6);
    // The position in ids is the expected button id, for example 4 for rTif. A button that was not
    // added to the group yields -1 and fails.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(w.group->id(w.findChild<QRadioButton *>(ids[i])), i) << ids[i];
    EXPECT_EQ(w.group->checkedId(), 0);
    // checkedId() reports a single button, so the checked ones are counted to show that no second
    // one is on.
    int checked = 0;
    for (QAbstractButton *b : w.group->buttons())
        checked += b->isChecked();
    EXPECT_EQ(checked, 1);

    // Checking another format unchecks JPEG.
    w.findChild<QRadioButton *>("rTif")->click();
    EXPECT_EQ(w.group->checkedId(), 4);
    EXPECT_FALSE(w.findChild<QRadioButton *>("rJpeg")->isChecked());
}

TEST(MainWindowController, ButtonLockTouchesOnlyTheThreeDeviceButtons)
{
    MainWindow w;
    EXPECT_EQ(w.ctrlButtonStatus(false), 0);
    for (const char *name : {"refresh", "openButton", "closeButton"})
        EXPECT_FALSE(w.findChild<QWidget *>(name)->isEnabled()) << name;
    // Samples controls outside the lock, which must stay usable while the three device buttons are
    // off.
    for (const char *name : {"toolButton", "cFlags", "cPagesize", "cQuality", "cDstpath", "rJpeg", "rPpm"})
        EXPECT_TRUE(w.findChild<QWidget *>(name)->isEnabled()) << name;
    EXPECT_EQ(w.ctrlButtonStatus(true), 0);
    for (const char *name : {"refresh", "openButton", "closeButton"})
        EXPECT_TRUE(w.findChild<QWidget *>(name)->isEnabled()) << name;
}

TEST(MainWindowController, SlotsAreConnectedByName)
{
    MainWindow w;
    const QMetaObject *mo = w.metaObject();
    EXPECT_STREQ(mo->className(), "MainWindow");
    QStringList methods;
    // Starting at methodOffset() leaves out the methods inherited from QMainWindow. The comparison
    // also fixes the order in which the slots are declared.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        methods << QString::fromLatin1(mo->method(i).methodSignature());
    // Names of the form on_<object>_<signal> are what QMetaObject::connectSlotsByName() looks for,
    // so renaming a button without its slot breaks the link without a compile error.
    EXPECT_EQ(methods, (QStringList{"on_openButton_clicked()", "on_closeButton_clicked()",
                                  "on_toolButton_clicked()", "on_refresh_clicked()"}));

    // The exit button closes the window.
    w.show();
    // Without this wait the final isVisible() check could pass on a window that had not come up
    // yet.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.findChild<QPushButton *>("closeButton"), Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
}

// setupUi() has to leave an object name alone if one is already set. Here "Scanner" survives,
// while a window without a name becomes "MainWindow".
TEST(MainWindowForm, SetupKeepsANameAndRetranslateRestoresTextsOnly)
{
    QMainWindow named;
    named.setObjectName("Scanner");
    Ui::MainWindow form;
    form.setupUi(&named);
    EXPECT_EQ(named.objectName(), "Scanner");
    EXPECT_EQ(named.size(), QSize(970, 741));

    // Each value is moved away from its default first; otherwise a retranslateUi() that did
    // nothing would pass as well.
    form.connectStatus->setText("在线");
    form.refresh->setText("x");
    form.cFlags->setItemText(1, "y");
    form.cFlags->setCurrentIndex(1);
    form.rPng->setChecked(true);
    form.pStatusInfo->setText("[信息]z");
    form.retranslateUi(&named);
    EXPECT_EQ(form.connectStatus->text(), QString("离线"));
    EXPECT_EQ(form.refresh->text(), QString("刷新"));
    EXPECT_EQ(form.cFlags->itemText(1), QString("彩色"));
    // Item texts are replaced in place, so the selected index survives a retranslation.
    EXPECT_EQ(form.cFlags->currentIndex(), 1);
    EXPECT_TRUE(form.rPng->isChecked());
    EXPECT_FALSE(form.rJpeg->isChecked());
    // The status line is left out of retranslation, which keeps a message already on display.
    EXPECT_EQ(form.pStatusInfo->text(), QString("[信息]z"));
    EXPECT_EQ(named.windowTitle(), "MainWindow");
}

// Answers the modal directory chooser as soon as it shows.
void answerDirectoryDialog(const QString &dir)
{
    // The timer fires inside the event loop that the modal dialog runs, the one place where code
    // can act while the click is still waiting.
    QTimer::singleShot(0, [dir] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            // The function rearms itself until a file dialog is the active modal widget, so each
            // call must be paired with a click that opens one.
            answerDirectoryDialog(dir); // not up yet
            return;
        }
        EXPECT_EQ(dialog->windowTitle(), "Save path");
        EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir::currentPath());
        // An empty directory stands for the user pressing Cancel.
        if (dir.isEmpty()) {
            dialog->reject();
        } else {
            dialog->setDirectory(dir);
            dialog->selectFile(dir);
            // accept() is protected in QFileDialog but public in QDialog. The cast gets past the
            // access check, and the virtual call still runs the file dialog's own version.
            static_cast<QDialog *>(dialog)->accept();
        }
    });
}

// Returns the entries in display order, so a comparison reveals duplicates and wrong order alike.
QStringList destinations(MainWindow &w)
{
    auto *dst = w.findChild<QComboBox *>("cDstpath");
    QStringList items;
    for (int i = 0; i < dst->count(); ++i)
        items << dst->itemText(i);
    return items;
}

TEST(DestinationChooser, CancelNewRepeatAndCaseDifferentDirectories)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QDir(tmp.path()).mkpath("scans");
    // Differs from the first directory just in the case of one letter. A lookup that ignored case
    // would take it for "scans" and add no entry.
    QDir(tmp.path()).mkpath("Scans");
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QString scans = QDir::toNativeSeparators(tmp.filePath("scans"));
    const QString upper = QDir::toNativeSeparators(tmp.filePath("Scans"));

    MainWindow w;
    auto *dst = w.findChild<QComboBox *>("cDstpath");
    auto *browse = w.findChild<QToolButton *>("toolButton");

    answerDirectoryDialog(QString());
    browse->click();
    // Cancelling must add no empty entry and must not move the selection.
    EXPECT_EQ(destinations(w), QStringList{home});
    EXPECT_EQ(dst->currentIndex(), 0);

    answerDirectoryDialog(scans);
    browse->click();
    EXPECT_EQ(destinations(w), (QStringList{home, scans}));
    EXPECT_EQ(dst->currentText(), scans);

    // Going back to the home entry first makes the repeat meaningful: the existing entry has to be
    // selected again, not merely left selected.
    dst->setCurrentIndex(0);
    answerDirectoryDialog(scans);
    browse->click();
    EXPECT_EQ(destinations(w), (QStringList{home, scans}));
    EXPECT_EQ(dst->currentText(), scans);

    answerDirectoryDialog(upper);
    browse->click();
    EXPECT_EQ(destinations(w), (QStringList{home, scans, upper}));
    EXPECT_EQ(dst->currentText(), upper);

    // The chosen directory reaches the scan options only when a scan starts.
    EXPECT_TRUE(w.strUserSetPath.isEmpty());
}

} // namespace
