#pragma once
class QWindow;

namespace Merrowgate::Gui {

// Asks the window system to draw the user's attention to the window (the taskbar entry flashes or is
// marked urgent) until it is activated. Nothing without a window; failures are logged. UI thread only.
class TaskbarAttention {
public:
    static void Flash(QWindow* window);
};

} // namespace Merrowgate::Gui
