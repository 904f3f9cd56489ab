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
    // Console tools have no application object: nothing to keep alive.
    if (!QCoreApplication::instance()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
        return;
    }
    // A precise timer can still fire a little early; loop until the full
    // time has passed.
    while (clock.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(int(ms - clock.elapsed()), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
}
