#include "guipause.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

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

    setGuiPauseHook(GuiPauseHook());
    clock.restart();
    guiPause(100);
    EXPECT_GE(clock.elapsed(), 100);
    EXPECT_EQ(waits.size(), 2u) << "the hook was still called after it was removed";
}

} // namespace
