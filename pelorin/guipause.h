#ifndef GUIPAUSE_H
#define GUIPAUSE_H

#include <functional>

// Every fixed wait of the program (animation frames, the pause after an
// upload, the pause after releasing the device) goes through guiPause.
// It keeps the window alive: pending events are processed while it waits,
// but the thread sleeps between events instead of spinning.
void guiPause(int ms);

// Tests replace the wait (to count it and run without waiting). An empty
// function restores the real wait.
using GuiPauseHook = std::function<void(int ms)>;
void setGuiPauseHook(GuiPauseHook hook);

#endif
