#include "guipause.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {
GuiPauseHook &hookSlot()
{
    static GuiPauseHook hook;
    return hook;
}
}

void setGuiPauseHook(GuiPauseHook hook)
{
    hookSlot() = std::move(hook);
}

void guiPause(int ms)
{
    if (hookSlot()) {
        hookSlot()(ms);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    auto sleepOut = [&clock, ms] {
        const qint64 left = ms - clock.elapsed();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
    };
    // Console tools have no application object: nothing to keep alive.
    if (!QCoreApplication::instance()) {
        sleepOut();
        return;
    }
    // A precise timer can still fire a little early; loop until the full
    // time has passed. Once the application is quitting, a nested event loop
    // returns at once without its timer: then the rest is slept out, so the
    // pause neither spins nor piles up timers.
    for (qint64 left = ms - clock.elapsed(); left > 0; left = ms - clock.elapsed()) {
        if (QCoreApplication::closingDown()) {
            sleepOut();
            return;
        }
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        bool fired = false;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&fired, &loop] {
            fired = true;
            loop.quit();
        });
        timer.start(int(left));
        loop.exec(QEventLoop::AllEvents);
        if (!fired) {
            sleepOut();
            return;
        }
    }
}
