/*
 * Checks guiPause mostly against real time: the tests read a wall clock around the pause, and two
 * also read the processor time used, which tells a sleeping wait from a busy one. Timers, posted
 * events and the quit test depend on a running QCoreApplication. The pause hook and the Qt message
 * handler are shared by the whole process, so a test that replaces one puts it back before it
 * ends.
 */
#include "guipause.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// Processor time of the whole process, all threads together. It stands still while the process
// sleeps, so only the difference of two readings says how hard a wait worked.
double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Counter : public QObject
{
public:
    int events = 0;
    bool event(QEvent *e) override
    {
        // Only the posted User event is counted; Qt's own events go on to QObject and cannot
        // disturb the expected count of 1.
        if (e->type() == QEvent::User) {
            ++events;
            return true;
        }
        return QObject::event(e);
    }
};

TEST(GuiPause, WaitsAtLeastTheTimeAndDeliversEvents)
{
    bool timerFired = false;
    QTimer::singleShot(50, [&] { timerFired = true; });
    Counter counter;
    // The event queue takes ownership and deletes the event after delivery, so it has to be on the
    // heap.
    QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));

    QElapsedTimer clock;
    clock.start();
    guiPause(300);
    const qint64 elapsed = clock.elapsed();

    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 3000);
    EXPECT_TRUE(timerFired) << "a timer due during the pause was not run";
    EXPECT_EQ(counter.events, 1) << "a posted event was not delivered during the pause";
}

TEST(GuiPause, SleepsInsteadOfSpinning)
{
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    guiPause(2000);
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_GE(clock.elapsed(), 2000);
    // 0.4 s over a 2 s pause is a fifth of one processor; a spinning wait would use close to 2 s.
    EXPECT_LT(cpu, 0.4) << "the pause kept the processor busy";
}

TEST(GuiPause, HookReplacesTheWait)
{
    std::vector<int> waits;
    setGuiPauseHook([&](int ms) { waits.push_back(ms); });
    QElapsedTimer clock;
    clock.start();
    guiPause(5000);
    guiPause(6000);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(waits, (std::vector<int>{5000, 6000}));

    // An empty hook brings the real wait back. The old one refers to the local vector, so it must
    // be gone before the test returns.
    setGuiPauseHook(GuiPauseHook());
    clock.restart();
    guiPause(100);
    EXPECT_GE(clock.elapsed(), 100);
    EXPECT_EQ(waits.size(), 2u) << "the hook was still called after it was removed";
}

// Once the application is told to quit, nested event loops return at once;
// the pause must then sleep out its time, neither spinning nor piling up
// timers, and the caller goes on afterwards.
TEST(GuiPause, QuittingApplicationSleepsOutThePause)
{
    // The -1 start values make the lower bound on elapsed fail if the timer body never runs.
    qint64 elapsed = -1;
    double cpu = -1;
    long grownKb = -1;
    // The body runs from a timer because quit() has an effect only once exec() is running.
    QTimer::singleShot(0, [&] {
        QCoreApplication::quit();
        const long rssBefore = testutil::residentKb();
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        guiPause(1500);
        elapsed = clock.elapsed();
        cpu = cpuSeconds() - cpuBefore;
        grownKb = testutil::residentKb() - rssBefore;
    });
    QCoreApplication::exec();

    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 5000);
    EXPECT_LT(cpu, 0.3) << "the pause spun while the application was quitting";
    EXPECT_LT(grownKb, 2048) << "the pause grew while the application was quitting";
}

// No interval a pause asks the toolkit for is ever negative, whatever is
// asked of it (the toolkit warns and the timer never fires).
TEST(GuiPause, NeverAsksForANegativeInterval)
{
    // Static because a message handler is a plain function pointer, so its lambda can capture
    // nothing; cleared in case the test is repeated in one process.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { warnings << text; });
    QElapsedTimer clock;
    clock.start();
    for (int ms : {-1000, -1, 0, 1, 2, 1, 0, 3})
        guiPause(ms);
    for (int i = 0; i < 200; ++i)
        guiPause(1);
    qInstallMessageHandler(previous);
    EXPECT_LT(clock.elapsed(), 10000) << "a pause did not end";
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

} // namespace
